#pragma once
// The on-screen log: text lines that the program appends to and the operator
// can edit.
//
// A text document keeps a layout, format data and block maps for every line
// it has ever held, some 1 KB a line; a server that logs every datagram would
// grow without end. This view keeps the text as UTF-8 in blocks of lines and
// lays out only the lines it shows, keeping recently laid-out lines up to a
// fixed number of bytes for the next repaint.

#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QCache>
#include <QString>

#include "LogLines.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

class QTextLayout;

/// The log view and editor. Lines wrap at the viewport width; the view's top
/// is a row of a line, and the wheel, PgUp and PgDn scroll by rows. It has no
/// scroll bars. Lines the program appends always go to the end and never move
/// the operator's caret or selection; while the view shows the last row it
/// follows new ones, scrolled up it keeps showing the same text while the
/// oldest lines leave (until its own lines leave). The operator
/// edits as in a plain text field: caret by click and keys, selection by
/// mouse (drag, double click for a word) and Shift plus keys, typing, Enter,
/// Backspace, Delete, Ctrl+A/C/X/V, Ctrl+Z for the last edit (a run of typing,
/// or of Backspace or Delete, up to a caret move is one), and the same actions on the context menu. The
/// caret and deletions step over whole characters as a reader sees them
/// (grapheme clusters); Up and Down keep the x they started from. The text is
/// bounded (see setCapacity).
class LogMemo : public QAbstractScrollArea {
    Q_OBJECT
public:
    /// The default bound on the text held, in UTF-8 bytes.
    static constexpr std::size_t kDefaultCapacity = std::size_t(64) << 20;

    /// A position in the text: line and UTF-16 offset in that line.
    struct Position {
        qsizetype line = 0;
        qsizetype column = 0;
        friend bool operator==(const Position&, const Position&) = default;
    };

    /// One empty line, like an empty memo. White background, sunken frame;
    /// the font is the widget's own (set it with setFont).
    explicit LogMemo(QWidget* parent = nullptr);
    ~LogMemo() override;

    /// Adds `text` as a new last line ("\n" inside it starts further lines),
    /// dropping the oldest lines when the text would pass the capacity.
    /// O(length of text): the view catches up within 40 ms, once for all the
    /// lines that arrived in between.
    void appendLine(const QString& text);

    /// Bounds the text held (UTF-8 bytes and a byte a line break, the last
    /// edit's undo text included) from the next change on, appends and edits
    /// alike; kDefaultCapacity until set.
    void setCapacity(std::size_t bytes) { capacity_ = bytes; }
    std::size_t capacity() const { return capacity_; }

    /// The number of lines shown (at least 1: an empty memo shows one empty line).
    qsizetype lineCount() const { return std::max<qsizetype>(1, qsizetype(lines_.size())); }
    /// Line `index` (0-based, < lineCount()), without a line break.
    QString line(qsizetype index) const;
    /// Every line, joined by "\n".
    QString toPlainText() const;

    /// The caret, and the other end of the selection (equal when nothing is selected).
    Position cursorPosition() const { return toView(caret_); }
    Position anchorPosition() const { return toView(anchor_); }
    /// Moves the caret to `at` (clamped to the text); keeps the selection's
    /// other end when `select` is true, else selects nothing.
    void setCursorPosition(Position at, bool select = false);

    /// The selected text, lines joined by "\n"; empty when nothing is selected.
    QString selectedText() const;
    void selectAll();
    /// Puts the selection on the clipboard; does nothing without a selection.
    void copy() const;
    void cut();
    /// Replaces the selection by the clipboard's text (line breaks of any kind).
    void paste();
    /// Removes the selected text.
    void deleteSelection();
    /// Replaces the selection by `text` ("\n" breaks lines) as one edit.
    void insert(const QString& text);
    /// Undoes the last edit; undoing again redoes it.
    void undo();
    bool isUndoAvailable() const;

    /// A row in view: its line, where in that line it starts, and its text.
    struct ShownRow {
        qsizetype line = 0;
        qsizetype column = 0;
        QString text;
    };
    /// The rows in view from the top, wholly or partly, as a paint now draws them.
    QList<ShownRow> shownRows() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    // Positions kept by the memo count lines from the first line ever held
    // (LogLines::dropped() plus the index), so that dropping the oldest
    // lines leaves them in place.
    struct Place {
        std::size_t line = 0;
        qsizetype column = 0;
        friend auto operator<=>(const Place&, const Place&) = default;
    };
    // A screen row: a line numbered as in Place, and a row of its layout.
    struct Row {
        std::size_t line = 0;
        int row = 0;
        friend auto operator<=>(const Row&, const Row&) = default;
    };
    struct LaidOutLine;
    struct Undo;
    enum class Edit { Other, Typing, Backspacing, Deleting };

    Position toView(Place place) const;
    Place toPlace(Position at) const;
    qsizetype indexOf(std::size_t line) const { return qsizetype(line - lines_.dropped()); }
    std::size_t lastLine() const { return lines_.dropped() + std::size_t(lineCount() - 1); }
    QString text(std::size_t line) const;
    QString textBetween(Place from, Place to) const;
    Place lineEnd(std::size_t line) const;
    void replace(Place from, Place to, const QString& text, Edit kind);
    void afterEdit(std::size_t changedFrom);
    void keepWithinCapacity();
    void keepPlacesInText();
    Place step(Place at, bool forward, bool word) const;
    Place rowStep(Place at, int rows, qreal x) const;
    Place rowEdge(Place at, bool end) const;
    qreal caretX() const;
    void moveCaret(Place to, bool select);
    void moveCaretByRows(int rows, bool select);
    void ensureCaretVisible();
    void restartBlink();

    Row rowOf(Place at) const;
    Row nextRow(Row at, bool forward) const;
    Row rowsAway(Row at, int rows, bool* clamped = nullptr) const;
    Row fitAbove(Row bottom) const;
    Row endTop() const;
    Row viewTop() const;
    void scrollTo(Row top);
    void scrollRows(int rows);
    int pageRows() const;
    template <typename Visit>
    void forEachLineShown(Visit visit) const;

    void scheduleSync();
    void syncView();
    const LaidOutLine& laidOut(qsizetype index) const;
    void forgetLayoutsFrom(std::size_t line);
    int textWidth() const;
    Place placeAt(QPointF point, bool onCharacter = false) const;

    LogLines lines_;
    std::size_t capacity_ = kDefaultCapacity;
    Place caret_;
    Place anchor_;
    bool dragging_ = false;
    bool caretShown_ = true;
    std::unique_ptr<Undo> undo_;
    Row top_;               // the row at the top of the view
    bool following_ = true; // the view shows the last row and follows new lines
    qreal desiredX_ = -1;   // where Up and Down aim, once one of them has moved the caret
    int wheelRows_ = 0;     // a part of a row that a fine-grained wheel turned, in 1/120
    QBasicTimer syncTimer_;
    QBasicTimer blinkTimer_;
    // Lines that are only appended to never change, so a line laid out once
    // at the current width and font serves every later repaint, scroll
    // and click; keyed by the line's number from the first line ever
    // held and bounded by an estimate of the bytes each layout takes.
    mutable QCache<std::size_t, LaidOutLine> layouts_;
    mutable std::unique_ptr<LaidOutLine> oversize_; // a line too large for the cache
    mutable int laidOutWidth_ = -1;
};
