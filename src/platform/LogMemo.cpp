#include "LogMemo.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QStringDecoder>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QVarLengthArray>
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

// What the bound counts for `lines`: their UTF-8 bytes and a byte for each
// line's break, so that empty lines cost too.
std::size_t held(const LogLines& lines)
{
    return lines.bytes() + lines.size();
}

// The end of `utf8` that takes at most `bytes`, from a character's start.
std::string_view lastBytes(std::string_view utf8, std::size_t bytes)
{
    std::size_t from = utf8.size() - std::min(bytes, utf8.size());
    while (from < utf8.size() && (static_cast<unsigned char>(utf8[from]) & 0xC0) == 0x80)
        ++from;
    return utf8.substr(from);
}

// UTF-16 units of the UTF-8 `utf8`.
qsizetype utf16Length(std::string_view utf8)
{
    qsizetype units = 0;
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        units += ((byte & 0xC0) != 0x80) + (byte >= 0xF0); // four bytes make a surrogate pair
    }
    return units;
}

// Where the end of `text` starts that the bound counts as at most `bytes`.
qsizetype lastPartFrom(QStringView text, std::size_t bytes)
{
    qsizetype at = text.size();
    for (std::size_t used = 0; at > 0;) {
        const char16_t unit = text[at - 1].unicode();
        const bool pair = QChar::isLowSurrogate(unit) && at > 1 && QChar::isHighSurrogate(text[at - 2].unicode());
        const std::size_t size = pair ? 4 : unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
        if (used + size > bytes)
            break;
        used += size;
        at -= pair ? 2 : 1;
    }
    return at;
}

// Appends the lines of `head + text + tail`; only `text` holds line breaks.
// Each line is encoded on its own into one reused buffer: a large paste is
// not held as UTF-8 a second time.
void appendJoined(LogLines& lines, QStringView head, QStringView text, QStringView tail)
{
    QStringEncoder encoder(QStringEncoder::Utf8, QStringConverter::Flag::Stateless);
    QVarLengthArray<char, 1024> utf8; // a log line's on the stack
    const auto add = [&](QStringView before, QStringView line, QStringView after) {
        utf8.resize(3 * (before.size() + line.size() + after.size()));
        char* out = encoder.appendToBuffer(utf8.data(), before);
        out = encoder.appendToBuffer(out, line);
        out = encoder.appendToBuffer(out, after);
        lines.append(std::string_view(utf8.data(), std::size_t(out - utf8.data())));
    };
    qsizetype from = 0;
    for (qsizetype end; (end = text.indexOf(u'\n', from)) >= 0; from = end + 1)
        add(from == 0 ? head : QStringView(), text.mid(from, end - from), {});
    add(from == 0 ? head : QStringView(), text.mid(from), tail);
}

// `text` with its line breaks of any kind (CR LF, CR, LF) as LF, in one pass.
QString withLineFeeds(const QString& text)
{
    qsizetype cr = text.indexOf(u'\r');
    if (cr < 0)
        return text; // shared, not copied
    QString fed(text.size(), Qt::Uninitialized);
    QChar* out = fed.data();
    qsizetype from = 0;
    for (; cr >= 0; cr = text.indexOf(u'\r', from)) {
        out = std::copy(text.begin() + from, text.begin() + cr, out);
        *out++ = u'\n';
        from = cr + 1 < text.size() && text[cr + 1] == u'\n' ? cr + 2 : cr + 1;
    }
    out = std::copy(text.begin() + from, text.end(), out);
    fed.truncate(out - fed.constData());
    return fed;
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
    Edit run = Edit::Other; // the kind of key run the edit is, while it may go on
    Place typedTo;          // the run goes on from here as part of the same edit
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
    appendJoined(lines_, {}, text, {});
    keepWithinCapacity();
    scheduleSync();
}

// The bound holds after every change. The oldest lines leave first; the last
// edit's undo text goes before them when that edit alone is more than a
// quarter of the bound, or when the next line to leave is the edit's own,
// after which there would be nothing to undo. A lone line longer than the
// bound keeps its end.
void LogMemo::keepWithinCapacity()
{
    const auto undoBytes = [this] { return undo_ ? held(undo_->removed) : 0; };
    while (held(lines_) + undoBytes() > capacity_) {
        if (undo_ && (undoBytes() > capacity_ / 4 || lines_.dropped() >= undo_->first || lines_.size() <= 1)) {
            undo_.reset();
        } else if (lines_.size() > 1 || capacity_ == 0) {
            lines_.dropFront(1);
        } else {
            const std::string_view line = lines_[0];
            const std::string_view end = lastBytes(line, capacity_ - 1);
            const qsizetype cut = utf16Length(line.substr(0, line.size() - end.size()));
            LogLines kept;
            kept.append(end);
            lines_.replace(0, 1, std::move(kept));
            for (Place* place : {&caret_, &anchor_}) {
                if (place->line == lines_.dropped())
                    place->column = std::max<qsizetype>(0, place->column - cut);
            }
            forgetLayoutsFrom(lines_.dropped());
        }
    }
    keepPlacesInText();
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
    return textBetween({lines_.dropped(), 0}, lineEnd(lastLine()));
}

// The text from `from` to `to`, lines joined by "\n". The lines between are
// decoded straight into a string sized for the most they can take (a UTF-8
// byte gives at most one UTF-16 unit): a full memo is copied without a second
// copy of its text.
QString LogMemo::textBetween(Place from, Place to) const
{
    if (from.line == to.line)
        return text(from.line).mid(from.column, to.column - from.column);
    const QString head = text(from.line).mid(from.column);
    const QString tail = text(to.line).left(to.column);
    const std::size_t first = std::size_t(indexOf(from.line)) + 1;
    const std::size_t count = to.line - from.line - 1;
    QString all(head.size() + qsizetype(lines_.bytes(first, count) + count) + 1 + tail.size(), Qt::Uninitialized);
    QChar* out = std::copy(head.begin(), head.end(), all.data());
    QStringDecoder decoder(QStringDecoder::Utf8);
    lines_.forEach(first, count, [&](std::string_view line) {
        *out++ = u'\n';
        out = decoder.appendToBuffer(out, QByteArrayView(line.data(), qsizetype(line.size())));
    });
    *out++ = u'\n';
    out = std::copy(tail.begin(), tail.end(), out);
    all.truncate(out - all.constData());
    all.squeeze();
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
    return textBetween(std::min(caret_, anchor_), std::max(caret_, anchor_));
}

void LogMemo::selectAll()
{
    anchor_ = {lines_.dropped(), 0};
    caret_ = lineEnd(lastLine());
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
    const QString pasted = withLineFeeds(QGuiApplication::clipboard()->text());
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
    // Of a text larger than the whole bound only its end could stay.
    const QStringView kept = std::size_t(inserted.size()) > capacity_
        ? QStringView(inserted).mid(lastPartFrom(inserted, capacity_))
        : QStringView(inserted);
    const std::size_t first = from.line - lines_.dropped();
    const std::size_t count = lines_.size() == 0 ? 0 : to.line - from.line + 1;
    const QString head = text(from.line).left(from.column);
    const QString tail = text(to.line).mid(to.column);
    LogLines with;
    // No text leaves no line: a line appended next is then the first.
    if (!(head.isEmpty() && kept.isEmpty() && tail.isEmpty() && first == 0 && count == lines_.size()))
        appendJoined(with, head, kept, tail);
    const std::size_t added = with.size();
    const Place caretBefore = caret_;
    const Place anchorBefore = anchor_;
    LogLines removed = lines_.replace(first, count, std::move(with));

    const qsizetype breaks = kept.count(u'\n');
    caret_ = {from.line + std::size_t(breaks), breaks ? kept.size() - kept.lastIndexOf(u'\n') - 1 : from.column + kept.size()};
    anchor_ = caret_;
    // Characters typed, or removed by Backspace or Delete, one after the other
    // in a line are one edit to undo.
    const Place runsOn = kind == Edit::Backspacing ? to : from;
    const bool goesOn = kind != Edit::Other && undo_ && undo_->run == kind && undo_->typedTo == runsOn
        && count == 1 && added == 1 && undo_->first == from.line && undo_->count == 1;
    if (goesOn)
        undo_->typedTo = caret_;
    else
        undo_ = std::make_unique<Undo>(
            Undo{from.line, added, std::move(removed), caretBefore, anchorBefore, kind, caret_});
    afterEdit(from.line);
}

// The lines from `changedFrom` on are new: the bound, the view and the caret
// catch up with them.
void LogMemo::afterEdit(std::size_t changedFrom)
{
    desiredX_ = -1;
    keepWithinCapacity();
    forgetLayoutsFrom(changedFrom);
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
    undo_ = std::make_unique<Undo>(Undo{last->first, restored, std::move(taken), caret_, anchor_, Edit::Other, {}});
    caret_ = last->caret;
    anchor_ = last->anchor;
    afterEdit(last->first);
}

// ------------------------------------------------------------ caret moves

// One character (or word) back or forward; across a line break to the end of
// the line before or the start of the next.
LogMemo::Place LogMemo::step(Place at, bool forward, bool word) const
{
    const QString line = text(at.line);
    if (forward && at.column >= line.size())
        return at.line < lastLine() ? Place{at.line + 1, 0} : at;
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
// of typing or deleting: what follows it is an edit of its own.
void LogMemo::moveCaret(Place to, bool select)
{
    caret_ = to;
    if (!select)
        anchor_ = to;
    desiredX_ = -1;
    if (undo_)
        undo_->run = Edit::Other;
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
    return fitAbove({lastLine(), laidOut(lineCount() - 1).layout.lineCount() - 1});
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
    const int page = pageRows();
    const auto removeTowards = [&](bool forward) {
        if (caret_ != anchor_) {
            deleteSelection();
        } else if (const Place other = step(caret_, forward, ctrl); other != caret_) {
            replace(caret_, other, {}, forward ? Edit::Deleting : Edit::Backspacing);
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
        case Qt::Key_End: moveCaret(ctrl ? lineEnd(lastLine()) : rowEdge(caret_, true), shift); break;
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
    Place found = lineEnd(lastLine());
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
