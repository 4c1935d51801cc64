#include "LogMemo.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTextLayout>

#include <algorithm>
#include <climits>
#include <memory>

namespace {

constexpr int kMargin = 4; // around the text, as a text document's margin
// Laid-out lines kept: a few screenfuls of the tallest view, whether at the
// end of the log or scrolled back.
constexpr qsizetype kLayoutCacheLines = 512;
// New lines show within this time: quicker than the eye, and painting once
// per line would cost a busy server more than handling the line.
constexpr int kSyncIntervalMs = 40;

} // namespace

struct LogMemo::LaidOutLine {
    QTextLayout layout;
    qreal height = 0;
};

LogLines::LogLines(std::size_t chunkBytes) : chunkBytes_(std::max<std::size_t>(1, chunkBytes)) {}

void LogLines::append(std::string_view utf8)
{
    if (chunks_.empty() || chunks_.back().size() + utf8.size() > chunkBytes_)
        chunks_.emplace_back().reserve(std::max(chunkBytes_, utf8.size()));
    if (count_ % kIndexBlock == 0)
        index_.push_back(std::make_unique_for_overwrite<Where[]>(kIndexBlock));
    std::string& chunk = chunks_.back();
    index_.back()[count_ % kIndexBlock] = {std::uint32_t(chunks_.size() - 1), std::uint32_t(chunk.size())};
    ++count_;
    chunk.append(utf8);
    bytes_ += utf8.size();
}

std::string_view LogLines::operator[](std::size_t index) const
{
    const Where at = where(index);
    const std::string& chunk = chunks_[at.chunk];
    // A line ends where the next one starts in the same chunk, else at its chunk's end.
    const std::size_t end = index + 1 < count_ && where(index + 1).chunk == at.chunk ? where(index + 1).offset : chunk.size();
    return std::string_view(chunk).substr(at.offset, end - at.offset);
}

LogMemo::LogMemo(QWidget* parent) : QAbstractScrollArea(parent), layouts_(kLayoutCacheLines)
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
    viewport()->setCursor(Qt::ArrowCursor);
    verticalScrollBar()->setRange(0, 0);
    verticalScrollBar()->setSingleStep(1);
}

LogMemo::~LogMemo() = default;

void LogMemo::appendLine(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    qsizetype from = 0;
    for (;;) {
        const qsizetype end = utf8.indexOf('\n', from);
        lines_.append(std::string_view(utf8.constData() + from, std::size_t((end < 0 ? utf8.size() : end) - from)));
        if (end < 0)
            break;
        from = end + 1;
    }
    scheduleSync();
}

QString LogMemo::line(qsizetype index) const
{
    Q_ASSERT(index >= 0 && index < lineCount());
    const std::string_view text = lines_[std::size_t(index)];
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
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

QString LogMemo::selectedText() const
{
    if (anchor_ < 0)
        return {};
    const qsizetype first = std::min(anchor_, cursor_);
    QString text;
    for (qsizetype i = first; i <= std::max(anchor_, cursor_); ++i) {
        if (i > first)
            text += u'\n';
        text += line(i);
    }
    return text;
}

void LogMemo::selectAll()
{
    anchor_ = 0;
    cursor_ = lineCount() - 1;
    viewport()->update();
}

void LogMemo::copy() const
{
    if (anchor_ >= 0)
        QGuiApplication::clipboard()->setText(selectedText());
}

bool LogMemo::isSelected(qsizetype index) const
{
    return anchor_ >= 0 && index >= std::min(anchor_, cursor_) && index <= std::max(anchor_, cursor_);
}

// Lines arrive one read event at a time, often hundreds a second: bring the
// scroll bar up to date and repaint at most once a frame, for every line that
// came in meanwhile, rather than once for each.
void LogMemo::scheduleSync()
{
    if (!syncTimer_.isActive())
        syncTimer_.start(kSyncIntervalMs, Qt::CoarseTimer, this);
}

void LogMemo::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != syncTimer_.timerId()) {
        QAbstractScrollArea::timerEvent(event);
        return;
    }
    syncTimer_.stop();
    syncScrollBar();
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
        laidOutWidth_ = textWidth();
    }
    if (const LaidOutLine* cached = layouts_.object(index))
        return *cached;
    auto laid = std::make_unique<LaidOutLine>();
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
    const LaidOutLine* kept = laid.get();
    layouts_.insert(index, laid.release());
    return *kept;
}

// The scroll bar's value is the first line shown; its maximum puts the last
// line at the bottom of the view. Only the last screenful is laid out.
void LogMemo::syncScrollBar()
{
    syncTimer_.stop();
    if (!isVisible())
        return; // showEvent catches up
    QScrollBar* bar = verticalScrollBar();
    const bool atEnd = bar->value() >= bar->maximum();
    const int room = viewport()->height() - 2 * kMargin;
    qsizetype fit = 0;
    qreal used = 0;
    for (qsizetype i = lineCount() - 1; i >= 0; --i) {
        used += laidOut(i).height;
        if (fit > 0 && used > room)
            break;
        ++fit;
    }
    const int lineHeight = std::max(1, QFontMetrics(font()).lineSpacing());
    bar->setPageStep(std::max(1, room / lineHeight - 1));
    bar->setRange(0, int(std::min<qsizetype>(lineCount() - fit, INT_MAX)));
    if (atEnd)
        bar->setValue(bar->maximum());
    viewport()->update();
}

void LogMemo::paintEvent(QPaintEvent* /*event*/)
{
    QPainter painter(viewport());
    const int width = viewport()->width();
    const int height = viewport()->height();
    qreal y = kMargin;
    for (qsizetype i = verticalScrollBar()->value(); i < lineCount() && y < height; ++i) {
        const LaidOutLine& laid = laidOut(i);
        const qreal rows = laid.height;
        const bool selected = isSelected(i);
        if (selected)
            painter.fillRect(QRectF(0, y, width, rows), palette().highlight());
        painter.setPen(selected ? palette().color(QPalette::HighlightedText) : palette().color(QPalette::Text));
        laid.layout.draw(&painter, QPointF(kMargin, y));
        y += rows;
    }
}

void LogMemo::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    syncScrollBar();
}

void LogMemo::showEvent(QShowEvent* event)
{
    QAbstractScrollArea::showEvent(event);
    syncScrollBar();
}

void LogMemo::changeEvent(QEvent* event)
{
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        layouts_.clear();
        syncScrollBar();
    }
}

void LogMemo::keyPressEvent(QKeyEvent* event)
{
    QScrollBar* bar = verticalScrollBar();
    if (event == QKeySequence::Copy) {
        copy();
    } else if (event == QKeySequence::SelectAll) {
        selectAll();
    } else {
        switch (event->key()) {
        case Qt::Key_Up: bar->triggerAction(QAbstractSlider::SliderSingleStepSub); break;
        case Qt::Key_Down: bar->triggerAction(QAbstractSlider::SliderSingleStepAdd); break;
        case Qt::Key_PageUp: bar->triggerAction(QAbstractSlider::SliderPageStepSub); break;
        case Qt::Key_PageDown: bar->triggerAction(QAbstractSlider::SliderPageStepAdd); break;
        case Qt::Key_Home: bar->triggerAction(QAbstractSlider::SliderToMinimum); break;
        case Qt::Key_End: bar->triggerAction(QAbstractSlider::SliderToMaximum); break;
        default: event->ignore(); return;
        }
    }
    event->accept();
}

// The line under `y` in viewport coordinates; above the view the line before
// the first one shown, below the text the last line, so that a drag past an
// edge extends the selection.
qsizetype LogMemo::lineAt(int y) const
{
    const qsizetype top = verticalScrollBar()->value();
    if (y < kMargin)
        return std::max<qsizetype>(0, top - 1);
    qreal bottom = kMargin;
    for (qsizetype i = top; i < lineCount(); ++i) {
        bottom += laidOut(i).height;
        if (y < bottom)
            return i;
    }
    return lineCount() - 1;
}

void LogMemo::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    const qsizetype index = lineAt(event->position().toPoint().y());
    if (!(event->modifiers() & Qt::ShiftModifier) || anchor_ < 0)
        anchor_ = index;
    cursor_ = index;
    viewport()->update();
}

void LogMemo::mouseMoveEvent(QMouseEvent* event)
{
    if (!(event->buttons() & Qt::LeftButton) || anchor_ < 0)
        return;
    const int y = event->position().toPoint().y();
    QScrollBar* bar = verticalScrollBar();
    if (y < 0)
        bar->triggerAction(QAbstractSlider::SliderSingleStepSub);
    else if (y >= viewport()->height())
        bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    cursor_ = lineAt(y);
    viewport()->update();
}

void LogMemo::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        event->accept();
    else
        QAbstractScrollArea::mouseReleaseEvent(event);
}
