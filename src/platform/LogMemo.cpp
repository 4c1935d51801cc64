#include "LogMemo.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QWheelEvent>

#include <algorithm>
#include <iterator>

namespace {

constexpr int kMargin = 4; // around the text, as a text document's margin
// Laid-out lines kept, by the bytes they take: a few screenfuls of the tallest
// view, whether of short lines or of 24 KB ones.
constexpr qsizetype kLayoutCacheBytes = qsizetype(8) << 20;
// What a laid-out line costs, about, as measured in the memo's font: some
// 2 KB a line and 30 bytes a character (glyphs, advances, attributes).
constexpr qsizetype layoutCost(qsizetype characters) { return 2048 + 30 * characters; }
// New lines show within this time: quicker than the eye, and painting once
// per line would cost a busy server more than handling the line.
constexpr int kSyncIntervalMs = 40;

// The edge of the character after or before `column` as a reader sees it (a
// grapheme cluster: an emoji, a letter with its accents), so that no caret
// move or deletion splits one. `clusters` holds the line.
qsizetype clusterEdge(QTextBoundaryFinder& clusters, qsizetype column, bool forward)
{
    clusters.setPosition(column);
    const qsizetype edge = forward ? clusters.toNextBoundary() : clusters.toPreviousBoundary();
    return edge >= 0 ? edge : forward ? clusters.string().size() : 0;
}

// Whether the cluster that starts at `column` belongs to a word: its base
// character is a letter, a digit or an underscore.
bool startsWordCharacter(const QString& text, qsizetype column)
{
    if (column >= text.size())
        return false;
    const char32_t base = QStringView(text).mid(column, 2).toUcs4().front();
    return QChar::isLetterOrNumber(base) || base == U'_';
}

} // namespace

// ------------------------------------------------------------------- LogMemo

struct LogMemo::LaidOutLine {
    std::size_t number = 0;
    QTextLayout layout;
    qreal height = 0;
};

// The last edit and what undoes it: the lines it took out, and how many lines
// it put in from `first` on.
struct LogMemo::Undo {
    std::size_t first = 0;
    std::size_t count = 0;
    LogLines removed;
    Place caret;
    Place anchor;
    bool typing = false;
    Place typedTo; // typing goes on from here as part of the same edit
};

LogMemo::LogMemo(QWidget* parent) : QAbstractScrollArea(parent), layouts_(kLayoutCacheBytes)
{
    lines_.append({}); // an empty memo shows one empty line
    setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFocusPolicy(Qt::StrongFocus);
    QPalette colours = palette();
    colours.setColor(QPalette::Base, Qt::white);
    colours.setColor(QPalette::Text, Qt::black);
    setPalette(colours);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    viewport()->setCursor(Qt::IBeamCursor);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

LogMemo::~LogMemo() = default;

void LogMemo::appendLine(const QString& text)
{
    // The empty line an empty memo shows has the number the first appended
    // line gets: its layout is not that line's.
    if (lines_.size() == 0)
        forgetLayoutsFrom(lines_.dropped());
    const QByteArray utf8 = text.toUtf8();
    qsizetype from = 0;
    for (;;) {
        const qsizetype end = utf8.indexOf('\n', from);
        const std::string_view piece(utf8.constData() + from, std::size_t((end < 0 ? utf8.size() : end) - from));
        // The undo text counts: it is held as well. It goes first, as it
        // restores lines that would be dropped next anyway.
        if (undo_ && lines_.bytes() + undo_->removed.bytes() + piece.size() > capacity_)
            undo_.reset();
        while (lines_.size() > 0 && lines_.bytes() + piece.size() > capacity_)
            lines_.dropFront(1);
        lines_.append(piece);
        if (end < 0)
            break;
        from = end + 1;
    }
    keepPlacesInText();
    scheduleSync();
}

// Caret and anchor on a line that has been dropped move to the first line.
void LogMemo::keepPlacesInText()
{
    const Place first{lines_.dropped(), 0};
    caret_ = std::max(caret_, first);
    anchor_ = std::max(anchor_, first);
}

QString LogMemo::text(std::size_t number) const
{
    const std::size_t index = number - lines_.dropped();
    if (number < lines_.dropped() || index >= lines_.size())
        return {}; // the empty line an empty memo shows
    const std::string_view utf8 = lines_[index];
    return QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
}

QString LogMemo::line(qsizetype index) const
{
    Q_ASSERT(index >= 0 && index < lineCount());
    return text(lines_.dropped() + std::size_t(index));
}

QString LogMemo::toPlainText() const
{
    QString all;
    all.reserve(qsizetype(lines_.bytes() + lines_.size()));
    for (qsizetype i = 0; i < lineCount(); ++i) {
        if (i > 0)
            all += u'\n';
        all += line(i);
    }
    return all;
}

LogMemo::Place LogMemo::lineEnd(std::size_t number) const
{
    return {number, text(number).size()};
}

LogMemo::Position LogMemo::toView(Place place) const
{
    return {indexOf(place.line), place.column};
}

LogMemo::Place LogMemo::toPlace(Position at) const
{
    const std::size_t number = lines_.dropped() + std::size_t(std::clamp<qsizetype>(at.line, 0, lineCount() - 1));
    return {number, std::clamp<qsizetype>(at.column, 0, text(number).size())};
}

void LogMemo::setCursorPosition(Position at, bool select)
{
    moveCaret(toPlace(at), select);
}

QString LogMemo::selectedText() const
{
    const Place from = std::min(caret_, anchor_);
    const Place to = std::max(caret_, anchor_);
    if (from.line == to.line)
        return text(from.line).mid(from.column, to.column - from.column);
    QString selected = text(from.line).mid(from.column);
    for (std::size_t number = from.line + 1; number < to.line; ++number)
        selected += u'\n' + text(number);
    return selected + u'\n' + text(to.line).left(to.column);
}

void LogMemo::selectAll()
{
    anchor_ = {lines_.dropped(), 0};
    caret_ = lineEnd(lines_.dropped() + std::size_t(lineCount() - 1));
    desiredX_ = -1;
    restartBlink();
}

void LogMemo::copy() const
{
    if (caret_ != anchor_)
        QGuiApplication::clipboard()->setText(selectedText());
}

void LogMemo::cut()
{
    copy();
    deleteSelection();
}

void LogMemo::paste()
{
    QString pasted = QGuiApplication::clipboard()->text();
    pasted.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    pasted.replace(u'\r', u'\n');
    if (!pasted.isEmpty())
        insert(pasted);
}

void LogMemo::deleteSelection()
{
    if (caret_ != anchor_)
        replace(anchor_, caret_, {}, Edit::Other);
}

void LogMemo::insert(const QString& text)
{
    replace(anchor_, caret_, text, Edit::Other);
}

// Every edit comes here: the lines from `from` to `to` are taken out whole
// and put back as one piece of text, so the store sees a replacement of whole
// lines and the edit costs the length of those lines, not of the log.
void LogMemo::replace(Place from, Place to, const QString& inserted, Edit kind)
{
    if (to < from)
        std::swap(from, to);
    const std::size_t first = from.line - lines_.dropped();
    const std::size_t count = lines_.size() == 0 ? 0 : to.line - from.line + 1;
    const QString joined = text(from.line).left(from.column) + inserted + text(to.line).mid(to.column);
    LogLines with;
    // No text leaves no line: a line appended next is then the first.
    if (!(joined.isEmpty() && first == 0 && count == lines_.size())) {
        for (const QString& piece : joined.split(u'\n'))
            with.append(piece.toStdString());
    }
    const std::size_t added = with.size();
    const Place caretBefore = caret_;
    const Place anchorBefore = anchor_;
    LogLines removed = lines_.replace(first, count, std::move(with));

    const qsizetype breaks = inserted.count(u'\n');
    caret_ = {from.line + std::size_t(breaks),
              breaks ? inserted.size() - inserted.lastIndexOf(u'\n') - 1 : from.column + inserted.size()};
    anchor_ = caret_;
    // Characters typed one after the other in a line are one edit to undo.
    const bool goesOn = kind == Edit::Typing && undo_ && undo_->typing && undo_->typedTo == from && count == 1
        && added == 1 && undo_->first == from.line && undo_->count == 1;
    if (goesOn)
        undo_->typedTo = caret_;
    else
        undo_ = std::make_unique<Undo>(
            Undo{from.line, added, std::move(removed), caretBefore, anchorBefore, kind == Edit::Typing, caret_});
    desiredX_ = -1;
    forgetLayoutsFrom(from.line);
    syncView();
    ensureCaretVisible();
    restartBlink();
}

bool LogMemo::isUndoAvailable() const
{
    // Appends only add lines after the edit's; dropping the oldest may have
    // taken some of its lines.
    return undo_ && undo_->first >= lines_.dropped() && undo_->first - lines_.dropped() + undo_->count <= lines_.size();
}

void LogMemo::undo()
{
    if (!isUndoAvailable()) {
        undo_.reset();
        return;
    }
    const std::unique_ptr<Undo> last = std::move(undo_);
    const std::size_t restored = last->removed.size();
    LogLines taken = lines_.replace(last->first - lines_.dropped(), last->count, std::move(last->removed));
    undo_ = std::make_unique<Undo>(Undo{last->first, restored, std::move(taken), caret_, anchor_, false, {}});
    caret_ = last->caret;
    anchor_ = last->anchor;
    keepPlacesInText();
    desiredX_ = -1;
    forgetLayoutsFrom(last->first);
    syncView();
    ensureCaretVisible();
    restartBlink();
}

// ------------------------------------------------------------ caret moves

// One character (or word) back or forward; across a line break to the end of
// the line before or the start of the next.
LogMemo::Place LogMemo::step(Place at, bool forward, bool word) const
{
    const QString line = text(at.line);
    const std::size_t lastLine = lines_.dropped() + std::size_t(lineCount() - 1);
    if (forward && at.column >= line.size())
        return at.line < lastLine ? Place{at.line + 1, 0} : at;
    if (!forward && at.column == 0)
        return at.line > lines_.dropped() ? lineEnd(at.line - 1) : at;
    if (!word) {
        QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, line);
        return {at.line, clusterEdge(clusters, at.column, forward)};
    }
    const QTextLayout& layout = laidOut(indexOf(at.line)).layout;
    return {at.line, forward ? layout.nextCursorPosition(int(at.column), QTextLayout::SkipWords)
                             : layout.previousCursorPosition(int(at.column), QTextLayout::SkipWords)};
}

// `rows` screen rows up (negative) or down, at `x` in the row reached; past
// the first or the last row, the start or the end of the text.
LogMemo::Place LogMemo::rowStep(Place at, int rows, qreal x) const
{
    bool clamped = false;
    const Row to = rowsAway(rowOf(at), rows, &clamped);
    if (clamped)
        return rows < 0 ? Place{to.line, 0} : lineEnd(to.line);
    return {to.line, laidOut(indexOf(to.line)).layout.lineAt(to.row).xToCursor(x)};
}

qreal LogMemo::caretX() const
{
    const QTextLine row = laidOut(indexOf(caret_.line)).layout.lineForTextPosition(int(caret_.column));
    return row.isValid() ? row.cursorToX(int(caret_.column)) : 0;
}

// The start or the end of the caret's screen row.
LogMemo::Place LogMemo::rowEdge(Place at, bool end) const
{
    const QTextLayout& layout = laidOut(indexOf(at.line)).layout;
    const QTextLine row = layout.lineForTextPosition(int(at.column));
    if (!row.isValid())
        return at;
    if (!end)
        return {at.line, row.textStart()};
    // A wrapped row ends before the break, not at the start of the next row.
    const bool wrapped = row.lineNumber() + 1 < layout.lineCount();
    return {at.line, row.textStart() + row.textLength() - (wrapped ? 1 : 0)};
}

// Every caret move but Up and Down forgets the x they aim at, and ends a run
// of typing: what is typed after it is an edit of its own.
void LogMemo::moveCaret(Place to, bool select)
{
    caret_ = to;
    if (!select)
        anchor_ = to;
    desiredX_ = -1;
    if (undo_)
        undo_->typing = false;
    ensureCaretVisible();
    restartBlink();
}

// Up and Down keep to the x of the row where they started, as a text field
// does, past shorter lines.
void LogMemo::moveCaretByRows(int rows, bool select)
{
    const qreal x = desiredX_ >= 0 ? desiredX_ : caretX();
    moveCaret(rowStep(caret_, rows, x), select);
    desiredX_ = x;
}

void LogMemo::ensureCaretVisible()
{
    if (!isVisible())
        return;
    const Row caret = rowOf(caret_);
    if (caret < viewTop())
        scrollTo(caret);
    else if (const Row earliest = fitAbove(caret); viewTop() < earliest)
        scrollTo(earliest);
}

void LogMemo::restartBlink()
{
    caretShown_ = true;
    const int flash = QApplication::cursorFlashTime();
    if (flash > 0 && hasFocus())
        blinkTimer_.start(flash / 2, this);
    else
        blinkTimer_.stop();
    viewport()->update();
}

void LogMemo::focusInEvent(QFocusEvent* event)
{
    QAbstractScrollArea::focusInEvent(event);
    restartBlink();
}

void LogMemo::focusOutEvent(QFocusEvent* event)
{
    QAbstractScrollArea::focusOutEvent(event);
    blinkTimer_.stop();
    viewport()->update();
}

// ------------------------------------------------------------ layout, paint

// Lines arrive one read event at a time, often hundreds a second: bring the
// view up to date and repaint at most once a frame, for every line that came
// in meanwhile, rather than once for each.
void LogMemo::scheduleSync()
{
    if (!syncTimer_.isActive())
        syncTimer_.start(kSyncIntervalMs, Qt::CoarseTimer, this);
}

void LogMemo::timerEvent(QTimerEvent* event)
{
    if (event->timerId() == syncTimer_.timerId()) {
        syncView();
    } else if (event->timerId() == blinkTimer_.timerId()) {
        caretShown_ = !caretShown_;
        viewport()->update();
    } else {
        QAbstractScrollArea::timerEvent(event);
    }
}

int LogMemo::textWidth() const
{
    return std::max(1, viewport()->width() - 2 * kMargin);
}

// The returned line stays valid until the next call.
const LogMemo::LaidOutLine& LogMemo::laidOut(qsizetype index) const
{
    if (textWidth() != laidOutWidth_) {
        layouts_.clear();
        oversize_.reset();
        laidOutWidth_ = textWidth();
    }
    const std::size_t number = lines_.dropped() + std::size_t(index);
    if (const LaidOutLine* cached = layouts_.object(number))
        return *cached;
    if (oversize_ && oversize_->number == number)
        return *oversize_;
    auto laid = std::make_unique<LaidOutLine>();
    laid->number = number;
    laid->layout.setText(line(index));
    laid->layout.setCacheEnabled(true); // keeps the shaped glyphs for repaints
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    laid->layout.setTextOption(option);
    laid->layout.setFont(font());
    laid->layout.beginLayout();
    for (QTextLine row = laid->layout.createLine(); row.isValid(); row = laid->layout.createLine()) {
        row.setLineWidth(textWidth());
        row.setPosition(QPointF(0, laid->height));
        laid->height += row.height();
    }
    laid->layout.endLayout();
    const qsizetype cost = layoutCost(laid->layout.text().size());
    if (cost > layouts_.maxCost()) {
        oversize_ = std::move(laid);
        return *oversize_;
    }
    const LaidOutLine* kept = laid.get();
    layouts_.insert(number, laid.release(), cost);
    return *kept;
}

// An edit changes its lines and renumbers every line after them.
void LogMemo::forgetLayoutsFrom(std::size_t number)
{
    const QList<std::size_t> keys = layouts_.keys();
    for (std::size_t key : keys) {
        if (key >= number)
            layouts_.remove(key);
    }
    if (oversize_ && oversize_->number >= number)
        oversize_.reset();
}

// ------------------------------------------------------------ rows, scrolling

// The view's top and every row it counts hold line numbers as Place does, so
// that the oldest lines leaving moves nothing in view, and need no catching
// up between a paint and the click that follows it.

LogMemo::Row LogMemo::rowOf(Place at) const
{
    const QTextLine row = laidOut(indexOf(at.line)).layout.lineForTextPosition(int(at.column));
    return {at.line, row.isValid() ? row.lineNumber() : 0};
}

// The row below or above `at`; `at` itself at the end or the start of the text.
LogMemo::Row LogMemo::nextRow(Row at, bool forward) const
{
    if (forward) {
        if (at.row + 1 < laidOut(indexOf(at.line)).layout.lineCount())
            return {at.line, at.row + 1};
        return indexOf(at.line) + 1 < lineCount() ? Row{at.line + 1, 0} : at;
    }
    if (at.row > 0)
        return {at.line, at.row - 1};
    if (at.line <= lines_.dropped())
        return at;
    return {at.line - 1, laidOut(indexOf(at.line - 1)).layout.lineCount() - 1};
}

// `rows` rows down (up when negative) from `at`, as far as the text goes;
// `clamped` tells whether it ended at its start or end first.
LogMemo::Row LogMemo::rowsAway(Row at, int rows, bool* clamped) const
{
    for (; rows != 0; rows += rows < 0 ? 1 : -1) {
        const Row next = nextRow(at, rows > 0);
        if (next == at)
            break;
        at = next;
    }
    if (clamped)
        *clamped = rows != 0;
    return at;
}

// The earliest top that still shows row `bottom` whole (or its top, when it
// alone is taller than the view).
LogMemo::Row LogMemo::fitAbove(Row bottom) const
{
    const qreal room = viewport()->height() - 2 * kMargin;
    const auto height = [this](Row at) { return laidOut(indexOf(at.line)).layout.lineAt(at.row).height(); };
    Row top = bottom;
    qreal used = height(bottom);
    for (Row above = nextRow(top, false); above != top; above = nextRow(top, false)) {
        used += height(above);
        if (used > room)
            break;
        top = above;
    }
    return top;
}

// The top that puts the last row at the bottom of the view.
LogMemo::Row LogMemo::endTop() const
{
    const std::size_t last = lines_.dropped() + std::size_t(lineCount() - 1);
    return fitAbove({last, laidOut(lineCount() - 1).layout.lineCount() - 1});
}

// The top as far as the text still has it: the first row once its line has left.
LogMemo::Row LogMemo::viewTop() const
{
    if (top_.line < lines_.dropped())
        return {lines_.dropped(), 0};
    const qsizetype index = std::min(indexOf(top_.line), lineCount() - 1);
    return {lines_.dropped() + std::size_t(index), std::min(top_.row, laidOut(index).layout.lineCount() - 1)};
}

void LogMemo::scrollTo(Row top)
{
    top_ = top;
    following_ = top_ >= endTop();
    viewport()->update();
}

void LogMemo::scrollRows(int rows)
{
    scrollTo(std::min(rowsAway(viewTop(), rows), endTop()));
}

// Rows a page moves: one less than the view shows, so one row stays in sight.
int LogMemo::pageRows() const
{
    const qreal row = std::max<qreal>(1, QFontMetricsF(font()).height());
    return std::max(1, int((viewport()->height() - 2 * kMargin) / row) - 1);
}

// `visit(index, laid, y, firstRow)` for each line in view from the top: its
// layout, the y its rows are placed from, and its first row in view; the
// walk ends at the bottom of the view or when `visit` returns false.
template <typename Visit>
void LogMemo::forEachLineShown(Visit visit) const
{
    const Row top = viewTop();
    const int height = viewport()->height();
    qreal y = kMargin;
    for (qsizetype i = indexOf(top.line); i < lineCount() && y < height; ++i) {
        const LaidOutLine& laid = laidOut(i);
        const int firstRow = i == indexOf(top.line) ? top.row : 0;
        const qreal above = laid.layout.lineAt(firstRow).y();
        if (!visit(i, laid, y - above, firstRow))
            return;
        y += laid.height - above;
    }
}

QList<LogMemo::ShownRow> LogMemo::shownRows() const
{
    QList<ShownRow> rows;
    const int height = viewport()->height();
    forEachLineShown([&](qsizetype index, const LaidOutLine& laid, qreal y, int firstRow) {
        for (int r = firstRow; r < laid.layout.lineCount(); ++r) {
            const QTextLine row = laid.layout.lineAt(r);
            if (y + row.y() >= height)
                return false;
            rows.append({index, row.textStart(), laid.layout.text().mid(row.textStart(), row.textLength())});
        }
        return true;
    });
    return rows;
}

// Edits, a resize and new lines all come here: the view keeps its top, or,
// while it follows the end, shows the last row at the bottom. Only the last
// screenful is laid out.
void LogMemo::syncView()
{
    syncTimer_.stop();
    if (!isVisible())
        return; // showEvent catches up
    const Row end = endTop();
    top_ = following_ ? end : std::min(viewTop(), end);
    following_ = top_ == end;
    viewport()->update();
}

void LogMemo::paintEvent(QPaintEvent* /*event*/)
{
    QPainter painter(viewport());
    painter.setPen(palette().color(QPalette::Text));
    // Rows scrolled past stay out of the top margin.
    const QRectF shown(0, kMargin, viewport()->width(), viewport()->height() - kMargin);
    painter.setClipRect(shown);
    const Place from = std::min(caret_, anchor_);
    const Place to = std::max(caret_, anchor_);
    QTextCharFormat selected;
    selected.setBackground(palette().highlight());
    selected.setForeground(palette().highlightedText());
    const qreal breakWidth = QFontMetricsF(font()).horizontalAdvance(u' ');
    forEachLineShown([&](qsizetype i, const LaidOutLine& laid, qreal y, int /*firstRow*/) {
        const std::size_t number = lines_.dropped() + std::size_t(i);
        QList<QTextLayout::FormatRange> ranges;
        if (from != to && number >= from.line && number <= to.line) {
            const qsizetype start = number == from.line ? from.column : 0;
            const qsizetype end = number == to.line ? to.column : laid.layout.text().size();
            if (end > start)
                ranges.append({int(start), int(end - start), selected});
            if (number < to.line && laid.layout.lineCount() > 0) {
                // The selected line break shows as a space-wide block.
                const QTextLine last = laid.layout.lineAt(laid.layout.lineCount() - 1);
                painter.fillRect(QRectF(kMargin + last.naturalTextWidth(), y + last.y(), breakWidth, last.height()),
                                 palette().highlight());
            }
        }
        laid.layout.draw(&painter, QPointF(kMargin, y), ranges, shown);
        if (number == caret_.line && caretShown_ && hasFocus())
            laid.layout.drawCursor(&painter, QPointF(kMargin, y), int(caret_.column), 1);
        return true;
    });
}

void LogMemo::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    syncView();
}

void LogMemo::showEvent(QShowEvent* event)
{
    QAbstractScrollArea::showEvent(event);
    syncView();
}

void LogMemo::changeEvent(QEvent* event)
{
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        layouts_.clear();
        oversize_.reset();
        syncView();
    }
}

// ------------------------------------------------------------ keys, mouse

void LogMemo::keyPressEvent(QKeyEvent* event)
{
    const bool shift = event->modifiers() & Qt::ShiftModifier;
    const bool ctrl = event->modifiers() & Qt::ControlModifier;
    const std::size_t firstLine = lines_.dropped();
    const std::size_t lastLine = firstLine + std::size_t(lineCount() - 1);
    const int page = pageRows();
    const auto removeTowards = [&](bool forward) {
        if (caret_ != anchor_) {
            deleteSelection();
        } else if (const Place other = step(caret_, forward, ctrl); other != caret_) {
            replace(caret_, other, {}, Edit::Other);
        }
    };
    if (event == QKeySequence::Copy) {
        copy();
    } else if (event == QKeySequence::Cut) {
        cut();
    } else if (event == QKeySequence::Paste) {
        paste();
    } else if (event == QKeySequence::Undo) {
        undo();
    } else if (event == QKeySequence::SelectAll) {
        selectAll();
    } else {
        switch (event->key()) {
        case Qt::Key_Left: moveCaret(step(caret_, false, ctrl), shift); break;
        case Qt::Key_Right: moveCaret(step(caret_, true, ctrl), shift); break;
        case Qt::Key_Up: moveCaretByRows(-1, shift); break;
        case Qt::Key_Down: moveCaretByRows(1, shift); break;
        case Qt::Key_PageUp: scrollRows(-page); moveCaretByRows(-page, shift); break;
        case Qt::Key_PageDown: scrollRows(page); moveCaretByRows(page, shift); break;
        case Qt::Key_Home: moveCaret(ctrl ? Place{firstLine, 0} : rowEdge(caret_, false), shift); break;
        case Qt::Key_End: moveCaret(ctrl ? lineEnd(lastLine) : rowEdge(caret_, true), shift); break;
        case Qt::Key_Backspace: removeTowards(false); break;
        case Qt::Key_Delete: removeTowards(true); break;
        case Qt::Key_Return:
        case Qt::Key_Enter: insert(QStringLiteral("\n")); break;
        default: {
            const QString typed = event->text();
            if (typed.isEmpty() || !(typed.front().isPrint() || typed.front().isSurrogate())) {
                event->ignore();
                return;
            }
            replace(anchor_, caret_, typed, Edit::Typing);
        }
        }
    }
    event->accept();
}

// The place under `point` in viewport coordinates, on the rows as they are
// drawn: the nearest caret position, or with `onCharacter` the start of the
// character under it. Past the top or bottom edge the row drawn there, and
// below the text its last row, so that a drag past an edge extends the
// selection there.
LogMemo::Place LogMemo::placeAt(QPointF point, bool onCharacter) const
{
    const qreal wanted = std::max<qreal>(kMargin, std::min<qreal>(point.y(), viewport()->height() - 1));
    Place found = lineEnd(lines_.dropped() + std::size_t(lineCount() - 1));
    forEachLineShown([&](qsizetype i, const LaidOutLine& laid, qreal y, int firstRow) {
        if (wanted >= y + laid.height && i + 1 < lineCount())
            return true;
        const QTextLayout& layout = laid.layout;
        int row = firstRow;
        while (row + 1 < layout.lineCount() && wanted - y >= layout.lineAt(row + 1).y())
            ++row;
        found = {lines_.dropped() + std::size_t(i), layout.lineAt(row).xToCursor(
            point.x() - kMargin, onCharacter ? QTextLine::CursorOnCharacter : QTextLine::CursorBetweenCharacters)};
        return false;
    });
    return found;
}

void LogMemo::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    dragging_ = true;
    moveCaret(placeAt(event->position()), event->modifiers() & Qt::ShiftModifier);
}

void LogMemo::mouseMoveEvent(QMouseEvent* event)
{
    if (!dragging_ || !(event->buttons() & Qt::LeftButton))
        return;
    const qreal y = event->position().y();
    if (y < 0)
        scrollRows(-1);
    else if (y >= viewport()->height())
        scrollRows(1);
    moveCaret(placeAt(event->position()), true);
}

void LogMemo::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mouseReleaseEvent(event);
        return;
    }
    dragging_ = false;
    event->accept();
}

// A double click selects the word under the pointer (letters, digits and
// underscores, with their accents), or the one character there that is not
// part of a word.
void LogMemo::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mouseDoubleClickEvent(event);
        return;
    }
    const Place at = placeAt(event->position(), true);
    const QString line = text(at.line);
    QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, line);
    const auto before = [&](qsizetype column) { return clusterEdge(clusters, column, false); };
    const auto after = [&](qsizetype column) { return clusterEdge(clusters, column, true); };
    const auto wordBefore = [&](qsizetype column) { return column > 0 && startsWordCharacter(line, before(column)); };
    qsizetype start = at.column;
    qsizetype end = at.column;
    if (startsWordCharacter(line, end) || wordBefore(start)) {
        while (wordBefore(start))
            start = before(start);
        while (startsWordCharacter(line, end))
            end = after(end);
    } else if (end < line.size()) {
        end = after(end);
    }
    dragging_ = false;
    moveCaret({at.line, start}, false);
    moveCaret({at.line, end}, true);
}

void LogMemo::wheelEvent(QWheelEvent* event)
{
    const int turned = event->angleDelta().y();
    if (turned == 0) {
        event->ignore();
        return;
    }
    // A notch is 120; a fine-grained wheel sends parts of one, kept until
    // they make a row.
    wheelRows_ += turned * QApplication::wheelScrollLines();
    const int rows = wheelRows_ / 120;
    wheelRows_ -= rows * 120;
    scrollRows(-rows);
    event->accept();
}

void LogMemo::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu menu(this);
    const bool selection = caret_ != anchor_;
    const auto add = [&](const QString& label, QKeySequence::StandardKey key, bool enabled, auto action) {
        QAction* item = menu.addAction(label);
        item->setShortcut(key);
        item->setEnabled(enabled);
        connect(item, &QAction::triggered, this, action);
    };
    add(tr("&Undo"), QKeySequence::Undo, isUndoAvailable(), [this] { undo(); });
    menu.addSeparator();
    add(tr("Cu&t"), QKeySequence::Cut, selection, [this] { cut(); });
    add(tr("&Copy"), QKeySequence::Copy, selection, [this] { copy(); });
    add(tr("&Paste"), QKeySequence::Paste, !QGuiApplication::clipboard()->text().isEmpty(), [this] { paste(); });
    add(tr("&Delete"), QKeySequence::Delete, selection, [this] { deleteSelection(); });
    menu.addSeparator();
    add(tr("Select &All"), QKeySequence::SelectAll, true, [this] { selectAll(); });
    menu.exec(event->globalPos());
}
