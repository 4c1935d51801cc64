#pragma once
// The on-screen log: a read-only list of text lines that only ever grows.
//
// A text document keeps a layout, format data and block maps for every line
// it has ever held, some 1 KB a line; a server that logs every datagram would
// grow without end. This view keeps the text as UTF-8 in large chunks plus the
// start of each line, and lays out only the lines it shows, keeping the last
// few hundred laid out for the next repaint.

#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QCache>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class QTextLayout;

/// Append-only text lines, stored as UTF-8 in fixed-size chunks with an index
/// in fixed-size blocks. Nothing is ever reallocated, so appending costs the
/// same at the millionth line as at the first (one contiguous buffer would
/// copy the whole log at every growth), and the few large blocks stay out of
/// the way of the short-lived allocations that handling a datagram makes.
class LogLines {
public:
    /// `chunkBytes` is the room in each chunk; a longer line gets a chunk of its own.
    explicit LogLines(std::size_t chunkBytes = std::size_t(1) << 20);

    /// Adds one line; `utf8` holds no line break.
    void append(std::string_view utf8);
    std::size_t size() const { return count_; }
    /// Line `index` (< size()); valid until the object is destroyed.
    std::string_view operator[](std::size_t index) const;
    /// The bytes of all lines together, without breaks.
    std::size_t bytes() const { return bytes_; }

private:
    struct Where {
        std::uint32_t chunk;
        std::uint32_t offset;
    };
    static constexpr std::size_t kIndexBlock = std::size_t(1) << 16; // lines
    const Where& where(std::size_t index) const { return index_[index / kIndexBlock][index % kIndexBlock]; }

    std::size_t chunkBytes_;
    std::deque<std::string> chunks_;                 // each reserved once and never moved
    std::vector<std::unique_ptr<Where[]>> index_;    // where each line starts
    std::size_t count_ = 0;
    std::size_t bytes_ = 0;
};

/// A read-only, append-only log view. The vertical scroll bar counts lines;
/// lines wrap at the viewport width (no horizontal scroll bar). While the view
/// shows the last line it follows new ones; scrolled up, it stays put. Whole
/// lines are selected with the mouse (Shift extends), Ctrl+A selects all and
/// Ctrl+C copies the selection; the keyboard scrolls (arrows, PageUp/PageDown,
/// Home/End with or without Ctrl). The operator cannot edit the text.
class LogMemo : public QAbstractScrollArea {
    Q_OBJECT
public:
    /// An empty log: one empty line, like an empty memo. White background,
    /// sunken frame; the font is the widget's own (set it with setFont).
    explicit LogMemo(QWidget* parent = nullptr);
    ~LogMemo() override;

    /// Adds `text` as a new last line ("\n" inside it starts further lines).
    /// O(length of text): the view catches up within 40 ms, once for all the
    /// lines that arrived in between.
    void appendLine(const QString& text);

    /// The number of lines, the initial empty one included (at least 1).
    qsizetype lineCount() const { return qsizetype(lines_.size()); }
    /// Line `index` (0-based, < lineCount()), without a line break.
    QString line(qsizetype index) const;
    /// Every line, joined by "\n".
    QString toPlainText() const;

    /// The selected lines joined by "\n"; empty when nothing is selected.
    QString selectedText() const;
    /// Selects every line.
    void selectAll();
    /// Puts the selected lines on the clipboard; does nothing without a selection.
    void copy() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void scheduleSync();
    void syncScrollBar();
    struct LaidOutLine;
    const LaidOutLine& laidOut(qsizetype index) const;
    int textWidth() const;
    qsizetype lineAt(int y) const;
    bool isSelected(qsizetype index) const;

    LogLines lines_;
    qsizetype anchor_ = -1;             // selection: the first line clicked ...
    qsizetype cursor_ = -1;             // ... and the line it extends to
    QBasicTimer syncTimer_;
    // Lines never change, so a line laid out once at the current width and
    // font is reused by every later repaint, scroll-bar update and click.
    mutable QCache<qsizetype, LaidOutLine> layouts_;
    mutable int laidOutWidth_ = -1;
};
