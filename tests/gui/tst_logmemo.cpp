// The on-screen log view on the offscreen platform: its lines, following the
// end, editing, and its bound.

#include "LogMemo.h"

#include <QApplication>
#include <QClipboard>
#include <QtTest>

#include <functional>

class TestLogMemo : public QObject {
    Q_OBJECT

    static void appendNumbered(LogMemo& memo, int from, int count)
    {
        for (int i = from; i < from + count; ++i)
            memo.appendLine(QStringLiteral("line %1").arg(i));
    }

    // As the keyboard delivers it: one key event a character, any script.
    static void type(QWidget& widget, const QString& text)
    {
        for (const QChar c : text)
            QTest::sendKeyEvent(QTest::Click, &widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }

    static bool showMemo(LogMemo& memo, QSize size = {400, 200})
    {
        memo.resize(size);
        memo.show();
        return QTest::qWaitForWindowExposed(&memo);
    }

    static void pressKeys(QWidget& widget, const QList<int>& keys) // key | modifiers
    {
        for (int key : keys)
            QTest::keyClick(&widget, Qt::Key(key & ~Qt::KeyboardModifierMask), Qt::KeyboardModifiers(key & Qt::KeyboardModifierMask));
    }

    static QStringList shownTexts(const LogMemo& memo)
    {
        QStringList texts;
        for (const LogMemo::ShownRow& row : memo.shownRows())
            texts.append(row.text);
        return texts;
    }

    // Where the top row starts: (column, line).
    static QPoint topOf(const LogMemo& memo)
    {
        const LogMemo::ShownRow top = memo.shownRows().first();
        return QPoint(int(top.column), int(top.line));
    }

    // The last row of the last line is in view.
    static bool showsTheEnd(const LogMemo& memo)
    {
        const LogMemo::ShownRow last = memo.shownRows().last();
        const qsizetype line = memo.lineCount() - 1;
        return last.line == line && last.column + last.text.size() == memo.line(line).size();
    }

    // Wheel notches, up when positive.
    static void turnWheel(LogMemo& memo, int notches)
    {
        const QPointF at(20, 20);
        QWheelEvent wheel(at, memo.viewport()->mapToGlobal(at), {}, QPoint(0, 120 * notches), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(memo.viewport(), &wheel);
    }

    // The middle of row `row` in view, `before` into the text.
    static QPoint rowPoint(const LogMemo& memo, int row, const QString& before = {})
    {
        const QFontMetrics metrics = memo.fontMetrics();
        return QPoint(4 + 1 + metrics.horizontalAdvance(before), 4 + metrics.height() * row + metrics.height() / 2);
    }

    static void drag(QWidget* viewport, QPoint from, QPoint to, const std::function<void()>& between)
    {
        QTest::mousePress(viewport, Qt::LeftButton, {}, from);
        between();
        QMouseEvent move(QEvent::MouseMove, to, viewport->mapToGlobal(to), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &move);
        between();
        QTest::mouseRelease(viewport, Qt::LeftButton, {}, to);
    }

private slots:
    void startsWithOneEmptyLine()
    {
        const LogMemo memo;
        QCOMPARE(memo.lineCount(), 1);
        QCOMPARE(memo.line(0), QString());
        QCOMPARE(memo.toPlainText(), QString());
    }

    void appends_data()
    {
        QTest::addColumn<QStringList>("appended");
        QTest::addColumn<QStringList>("lines"); // after the initial empty one

        QTest::newRow("ascii") << QStringList{QStringLiteral("R:01 02"), QStringLiteral("Id=false")}
                               << QStringList{QStringLiteral("R:01 02"), QStringLiteral("Id=false")};
        QTest::newRow("cyrillic") << QStringList{QStringLiteral("Необходимо ввести TCP port!"), QStringLiteral("ё")}
                                  << QStringList{QStringLiteral("Необходимо ввести TCP port!"), QStringLiteral("ё")};
        QTest::newRow("empty line") << QStringList{QString(), QStringLiteral("x")}
                                    << QStringList{QString(), QStringLiteral("x")};
        QTest::newRow("break inside") << QStringList{QStringLiteral("a\nб"), QStringLiteral("c")}
                                      << QStringList{QStringLiteral("a"), QStringLiteral("б"), QStringLiteral("c")};
    }

    void appends()
    {
        QFETCH(QStringList, appended);
        QFETCH(QStringList, lines);
        LogMemo memo;
        for (const QString& text : appended)
            memo.appendLine(text);
        QCOMPARE(memo.lineCount(), 1 + lines.size());
        for (qsizetype i = 0; i < lines.size(); ++i)
            QCOMPARE(memo.line(1 + i), lines[i]);
        QCOMPARE(memo.toPlainText(), u'\n' + lines.join(u'\n'));
    }

    // At the end the view follows new lines; scrolled up, it stays there
    // until the operator goes back to the end.
    void followsTheEndOnlyThere()
    {
        LogMemo memo;
        memo.resize(300, 120);
        appendNumbered(memo, 0, 50);
        memo.show();
        QVERIFY(QTest::qWaitForWindowExposed(&memo));
        QTRY_VERIFY(showsTheEnd(memo));
        QVERIFY(topOf(memo).y() > 0);

        appendNumbered(memo, 50, 20);
        QTRY_COMPARE(memo.shownRows().last().text, QStringLiteral("line 69"));

        QTest::keyClick(&memo, Qt::Key_PageUp);
        const QStringList kept = shownTexts(memo);
        QVERIFY(!showsTheEnd(memo));
        appendNumbered(memo, 70, 20);
        QTest::qWait(100); // past the view's catching up
        QCOMPARE(shownTexts(memo), kept);

        QTest::keyClick(&memo, Qt::Key_End, Qt::ControlModifier);
        appendNumbered(memo, 90, 5);
        QTRY_COMPARE(memo.shownRows().last().text, QStringLiteral("line 94"));
    }

    // Long lines wrap at the view's width in its font: how many fit at the
    // end follows every change of either, also for lines already shown.
    void wrapsAtTheCurrentWidthAndFont()
    {
        LogMemo memo;
        memo.resize(220, 160);
        for (int i = 0; i < 40; ++i)
            memo.appendLine(QStringLiteral("R:%1 ").arg(i) + QStringLiteral("00 1F 2A 3B ").repeated(6));
        memo.show();
        QVERIFY(QTest::qWaitForWindowExposed(&memo));
        QTRY_VERIFY(showsTheEnd(memo));
        const QPoint narrow = topOf(memo);
        QVERIFY(narrow.y() > 0);

        memo.resize(1400, 160); // one row a line: more lines fit
        QTRY_VERIFY(topOf(memo).y() < narrow.y());
        const QPoint wide = topOf(memo);
        QVERIFY(showsTheEnd(memo));

        QFont larger = memo.font();
        larger.setPixelSize(3 * QFontInfo(larger).pixelSize());
        memo.setFont(larger); // taller and wrapping again: fewer fit
        QTRY_VERIFY(topOf(memo).y() > wide.y());
        QVERIFY(showsTheEnd(memo));

        memo.resize(220, 160);
        memo.setFont(QFont());
        QTRY_COMPARE(topOf(memo), narrow);
    }

    // Edits through the keyboard, from a caret (and a selection's other end)
    // placed in the text; columns count UTF-16 units, the store keeps UTF-8.
    void editsWithTheKeyboard_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QPoint>("anchor"); // (column, line)
        QTest::addColumn<QPoint>("caret");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QList<int>>("keys"); // key | modifiers, after the typing
        QTest::addColumn<QString>("result");
        QTest::addColumn<QPoint>("caretAfter");

        const QString two = QStringLiteral("abcdef\nghij");
        QTest::newRow("type in the middle") << two << QPoint(3, 0) << QPoint(3, 0) << "XY" << QList<int>{}
                                            << "abcXYdef\nghij" << QPoint(5, 0);
        QTest::newRow("backspace in the middle") << two << QPoint(3, 0) << QPoint(3, 0) << "" << QList<int>{Qt::Key_Backspace, Qt::Key_Backspace}
                                                 << "adef\nghij" << QPoint(1, 0);
        QTest::newRow("delete in the middle") << two << QPoint(3, 1) << QPoint(3, 1) << "" << QList<int>{Qt::Key_Delete}
                                              << "abcdef\nghi" << QPoint(3, 1);
        QTest::newRow("backspace joins lines") << two << QPoint(0, 1) << QPoint(0, 1) << "" << QList<int>{Qt::Key_Backspace}
                                               << "abcdefghij" << QPoint(6, 0);
        QTest::newRow("delete joins lines") << two << QPoint(6, 0) << QPoint(6, 0) << "" << QList<int>{Qt::Key_Delete}
                                            << "abcdefghij" << QPoint(6, 0);
        QTest::newRow("enter splits") << two << QPoint(2, 0) << QPoint(2, 0) << "" << QList<int>{Qt::Key_Return}
                                      << "ab\ncdef\nghij" << QPoint(0, 1);
        QTest::newRow("backspace at the start") << two << QPoint(0, 0) << QPoint(0, 0) << "" << QList<int>{Qt::Key_Backspace}
                                                << two << QPoint(0, 0);
        QTest::newRow("typing replaces a selection over lines") << two << QPoint(4, 0) << QPoint(2, 1) << "Z" << QList<int>{}
                                                                << "abcdZij" << QPoint(5, 0);
        QTest::newRow("shift and arrows select, delete removes")
            << two << QPoint(5, 0) << QPoint(5, 0) << ""
            << QList<int>{(Qt::Key_Down | Qt::ShiftModifier).toCombined(), (Qt::Key_Left | Qt::ShiftModifier).toCombined(), Qt::Key_Delete}
            << "abcdej" << QPoint(5, 0);
        QTest::newRow("home and end of the line") << two << QPoint(2, 1) << QPoint(2, 1) << "" << QList<int>{Qt::Key_Home, Qt::Key_X, Qt::Key_End, Qt::Key_Y}
                                                  << "abcdef\nxghijy" << QPoint(6, 1);
        QTest::newRow("multi-byte characters") << QStringLiteral("абвгд ёж") << QPoint(2, 0) << QPoint(2, 0) << QStringLiteral("ш")
                                               << QList<int>{Qt::Key_Right, Qt::Key_Backspace, Qt::Key_End, Qt::Key_Backspace}
                                               << QStringLiteral("абшгд ё") << QPoint(7, 0);
    }

    void editsWithTheKeyboard()
    {
        QFETCH(QString, text);
        QFETCH(QPoint, anchor);
        QFETCH(QPoint, caret);
        QFETCH(QString, typed);
        QFETCH(QList<int>, keys);
        QFETCH(QString, result);
        QFETCH(QPoint, caretAfter);
        LogMemo memo;
        memo.resize(400, 200);
        memo.show();
        QVERIFY(QTest::qWaitForWindowExposed(&memo));
        memo.selectAll();
        memo.insert(text);
        memo.setCursorPosition({anchor.y(), anchor.x()});
        memo.setCursorPosition({caret.y(), caret.x()}, true);

        type(memo, typed);
        pressKeys(memo, keys);
        QCOMPARE(memo.toPlainText(), result);
        QCOMPARE(memo.cursorPosition(), (LogMemo::Position{caretAfter.y(), caretAfter.x()}));
        QCOMPARE(memo.anchorPosition(), memo.cursorPosition());
    }

    // Ctrl+V puts the clipboard's lines, breaks of any kind, in place of the
    // selection; Ctrl+Z takes the paste back whole and a second Ctrl+Z
    // redoes it. A run of typed characters is one edit.
    void pastesAndUndoes()
    {
        LogMemo memo;
        memo.resize(400, 200);
        memo.show();
        QVERIFY(QTest::qWaitForWindowExposed(&memo));
        memo.appendLine(QStringLiteral("head xx tail"));
        memo.appendLine(QStringLiteral("last"));
        memo.setCursorPosition({1, 5});
        memo.setCursorPosition({1, 7}, true);
        QApplication::clipboard()->setText(QStringLiteral("one\r\ntwo\nthree\rfour"));
        QTest::keyClick(&memo, Qt::Key_V, Qt::ControlModifier);
        const QString pasted = QStringLiteral("\nhead one\ntwo\nthree\nfour tail\nlast");
        QCOMPARE(memo.toPlainText(), pasted);
        QCOMPARE(memo.cursorPosition(), (LogMemo::Position{4, 4}));

        QTest::keyClick(&memo, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(memo.toPlainText(), QStringLiteral("\nhead xx tail\nlast"));
        QCOMPARE(memo.selectedText(), QStringLiteral("xx"));
        QTest::keyClick(&memo, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(memo.toPlainText(), pasted);

        memo.setCursorPosition({5, 4});
        type(memo, QStringLiteral("ing"));
        QTest::keyClick(&memo, Qt::Key_Backspace);
        QCOMPARE(memo.line(5), QStringLiteral("lastin"));
        QTest::keyClick(&memo, Qt::Key_Z, Qt::ControlModifier); // the backspace
        QCOMPARE(memo.line(5), QStringLiteral("lasting"));
        QTest::keyClick(&memo, Qt::Key_Z, Qt::ControlModifier); // and again
        QCOMPARE(memo.line(5), QStringLiteral("lastin"));
        memo.setCursorPosition({5, 0});
        type(memo, QStringLiteral("ab"));
        QTest::keyClick(&memo, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(memo.line(5), QStringLiteral("lastin"));
    }

    // Select all and Delete leaves no line; appended lines start from the
    // top, and undoing the delete puts the old lines back before them.
    void selectAllDeleteThenAppend()
    {
        LogMemo memo;
        memo.resize(300, 120);
        appendNumbered(memo, 0, 200);
        memo.show();
        QVERIFY(QTest::qWaitForWindowExposed(&memo));
        QTest::keyClick(&memo, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(&memo, Qt::Key_Delete);
        QCOMPARE(memo.toPlainText(), QString());
        QCOMPARE(memo.lineCount(), 1);
        QCOMPARE(shownTexts(memo), QStringList{QString()});

        memo.appendLine(QStringLiteral("next"));
        memo.appendLine(QStringLiteral("more"));
        QCOMPARE(memo.toPlainText(), QStringLiteral("next\nmore"));
        QCOMPARE(memo.cursorPosition(), (LogMemo::Position{0, 0}));

        QTest::keyClick(&memo, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(memo.lineCount(), 203);
        QCOMPARE(memo.line(200), QStringLiteral("line 199"));
        QCOMPARE(memo.line(201), QStringLiteral("next"));
    }

    // Appended lines go to the end as lines of their own: the operator's
    // selection, caret and half-typed line stay as they were.
    void appendLeavesTheOperatorsEditAlone()
    {
        LogMemo memo;
        memo.resize(300, 120);
        appendNumbered(memo, 0, 3);
        memo.show();
        QVERIFY(QTest::qWaitForWindowExposed(&memo));
        memo.setCursorPosition({3, 6});
        type(memo, QStringLiteral("typed"));
        memo.appendLine(QStringLiteral("R:01"));
        type(memo, QStringLiteral("!"));
        QCOMPARE(memo.line(3), QStringLiteral("line 2typed!"));
        QCOMPARE(memo.line(4), QStringLiteral("R:01"));

        memo.setCursorPosition({1, 2});
        memo.setCursorPosition({3, 4}, true);
        const QString selected = memo.selectedText();
        appendNumbered(memo, 10, 50);
        QCOMPARE(memo.anchorPosition(), (LogMemo::Position{1, 2}));
        QCOMPARE(memo.cursorPosition(), (LogMemo::Position{3, 4}));
        QCOMPARE(memo.selectedText(), selected);
        QCOMPARE(memo.lineCount(), 55);
        QCOMPARE(memo.line(54), QStringLiteral("line 59"));
    }

    // Past the capacity the oldest lines leave; positions stay on their text
    // and those on a line that left go to the start.
    void dropsTheOldestLinesPastTheCapacity()
    {
        LogMemo memo;
        memo.setCapacity(100);
        for (int i = 0; i < 3; ++i)
            memo.appendLine(QStringLiteral("%1").arg(i, 30, 10, QLatin1Char('x'))); // 30 bytes each
        memo.setCursorPosition({2, 3});
        memo.setCursorPosition({3, 5}, true);
        memo.appendLine(QStringLiteral("ёё")); // 90 + 4 bytes fit
        QCOMPARE(memo.lineCount(), 5);
        memo.appendLine(QStringLiteral("%1").arg(3, 30, 10, QLatin1Char('x'))); // the empty line and the first go
        QCOMPARE(memo.lineCount(), 4);
        QCOMPARE(memo.line(0), QStringLiteral("%1").arg(1, 30, 10, QLatin1Char('x')));
        QCOMPARE(memo.anchorPosition(), (LogMemo::Position{0, 3}));
        QCOMPARE(memo.cursorPosition(), (LogMemo::Position{1, 5}));

        for (int i = 4; i < 10; ++i)
            memo.appendLine(QStringLiteral("%1").arg(i, 30, 10, QLatin1Char('x')));
        QCOMPARE(memo.lineCount(), 3);
        QCOMPARE(memo.line(2), QStringLiteral("%1").arg(9, 30, 10, QLatin1Char('x')));
        QCOMPARE(memo.anchorPosition(), (LogMemo::Position{0, 0}));
        QCOMPARE(memo.cursorPosition(), (LogMemo::Position{0, 0}));
    }

    // The bound holds after the operator's edits as well, at once: the oldest
    // lines leave, and of a text larger than the whole bound only its end
    // stays, a lone line cut at a character. The bound counts UTF-8 bytes and
    // a byte a line break, so that empty lines cost too.
    void editsStayWithinTheCapacity_data()
    {
        QTest::addColumn<QString>("pasted"); // at the end of the last line
        QTest::addColumn<QString>("typed");  // after that, one key a character
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QPoint>("caret"); // (column, line)

        const QString a(29, u'a'); // three of them and the empty first line: 91 of 100 bytes
        const QString b(19, u'b');
        QStringList numbered;
        for (int i = 0; i < 12; ++i)
            numbered << QStringLiteral("L%1").arg(i, 2, 10, QLatin1Char('0')) + QString(16, u'x');
        QTest::newRow("paste that needs room") << u'\n' + b << QString() << QStringList{a, a, b} << QPoint(19, 2);
        QTest::newRow("typing that needs room") << QString() << QString(10, u'c') << QStringList{a, a, a + QString(10, u'c')}
                                                << QPoint(39, 2);
        QTest::newRow("paste larger than the bound") << u'\n' + numbered.join(u'\n') << QString() << numbered.mid(7)
                                                     << QPoint(19, 4);
        QTest::newRow("one line larger than the bound") << u'\n' + QString(80, u'ё') << QString()
                                                        << QStringList{QString(49, u'ё')} << QPoint(49, 0);
        const QString face = QStringLiteral("\U0001F600"); // four bytes, two UTF-16 units
        QTest::newRow("one line larger than the bound, emoji") << u'\n' + face.repeated(40) << QString()
                                                               << QStringList{face.repeated(24)} << QPoint(48, 0);
        QTest::newRow("only line breaks") << QString(1000, u'\n') << QString() << QStringList(100, QString())
                                          << QPoint(0, 99);
    }

    void editsStayWithinTheCapacity()
    {
        QFETCH(QString, pasted);
        QFETCH(QString, typed);
        QFETCH(QStringList, lines);
        QFETCH(QPoint, caret);
        LogMemo memo;
        memo.setCapacity(100);
        memo.resize(300, 120);
        for (int i = 0; i < 3; ++i)
            memo.appendLine(QString(29, u'a'));
        memo.show();
        QVERIFY(QTest::qWaitForWindowExposed(&memo));
        QTest::keyClick(&memo, Qt::Key_End, Qt::ControlModifier);
        if (!pasted.isEmpty()) {
            QApplication::clipboard()->setText(pasted);
            QTest::keyClick(&memo, Qt::Key_V, Qt::ControlModifier);
        }
        type(memo, typed);
        QCOMPARE(memo.toPlainText(), lines.join(u'\n'));
        QCOMPARE(memo.cursorPosition(), (LogMemo::Position{caret.y(), caret.x()}));
    }

    // Select all, copy, go to the end and paste, over and over: the text never
    // passes the bound, the end of each paste stays, and no more whole lines
    // leave than the bound needs (the undo text of a line may still count).
    void copyAndPasteAtTheEndStayWithinTheCapacity()
    {
        constexpr qsizetype capacity = 2000;
        LogMemo memo;
        memo.setCapacity(capacity);
        memo.resize(300, 120);
        appendNumbered(memo, 0, 300);
        memo.show();
        QVERIFY(QTest::qWaitForWindowExposed(&memo));
        for (int round = 0; round < 4; ++round) {
            const QString before = memo.toPlainText();
            QTest::keyClick(&memo, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClick(&memo, Qt::Key_C, Qt::ControlModifier);
            QTest::keyClick(&memo, Qt::Key_End, Qt::ControlModifier);
            QTest::keyClick(&memo, Qt::Key_V, Qt::ControlModifier);
            const QString all = before + QApplication::clipboard()->text();
            const QString now = memo.toPlainText();
            QVERIFY2(all.endsWith(now), qPrintable(QStringLiteral("round %1").arg(round)));
            QVERIFY(now.size() == all.size() || all[all.size() - now.size() - 1] == u'\n');
            const qsizetype held = now.toUtf8().size() + 1; // the bytes, and one for each line's break
            QVERIFY2(held <= capacity && held > capacity - 20, qPrintable(QString::number(held)));
        }
    }

    // At the bound every append drops the oldest lines, but not the last
    // edit's undo text while that edit is small and its lines are still
    // held; an edit of more than a quarter of the bound gives way at once.
    void undoOutlivesAppendsAtTheCapacity_data()
    {
        QTest::addColumn<int>("linesUp");    // the selection reaches the start of the line so far up
        QTest::addColumn<int>("backspaces");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("undoable");

        QTest::newRow("typed") << 0 << 0 << QStringLiteral("XYZ") << true;
        QTest::newRow("backspaced") << 0 << 3 << QString() << true;
        QTest::newRow("over a quarter of the bound") << 20 << 0 << QStringLiteral("X") << false;
    }

    void undoOutlivesAppendsAtTheCapacity()
    {
        QFETCH(int, linesUp);
        QFETCH(int, backspaces);
        QFETCH(QString, typed);
        QFETCH(bool, undoable);
        // The same edit on two memos at the bound; lines arrive in one of them.
        LogMemo quiet;
        LogMemo busy;
        for (LogMemo* memo : {&quiet, &busy}) {
            memo->setCapacity(400);
            memo->resize(300, 120);
            appendNumbered(*memo, 0, 100); // 800 bytes: past the bound
            memo->appendLine(QStringLiteral("R:UNDOME"));
            memo->show();
            QVERIFY(QTest::qWaitForWindowExposed(memo));
            const qsizetype last = memo->lineCount() - 1;
            memo->setCursorPosition({last - linesUp, linesUp > 0 ? 0 : 8});
            memo->setCursorPosition({last, 8}, true);
            for (int i = 0; i < backspaces; ++i)
                QTest::keyClick(memo, Qt::Key_Backspace);
            type(*memo, typed);
        }
        const QString edited = busy.line(busy.lineCount() - 1);
        QTest::keyClick(&quiet, Qt::Key_Z, Qt::ControlModifier);
        const QString undone = quiet.line(quiet.lineCount() - 1);
        QVERIFY(undone != edited);

        busy.appendLine(QStringLiteral("R:next"));
        QCOMPARE(busy.isUndoAvailable(), undoable);
        QTest::keyClick(&busy, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(busy.line(busy.lineCount() - 2), undoable ? undone : edited);
        QCOMPARE(busy.line(busy.lineCount() - 1), QStringLiteral("R:next"));

        // Once the edit's own line has left, there is nothing to undo.
        QTest::keyClick(&busy, Qt::Key_Z, Qt::ControlModifier); // redo
        appendNumbered(busy, 100, 60);
        QVERIFY(!busy.isUndoAvailable());
        const QString kept = busy.toPlainText();
        QTest::keyClick(&busy, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(busy.toPlainText(), kept);
    }

    void selectsAndCopiesWithTheMouse()
    {
        LogMemo memo;
        memo.resize(300, 200);
        memo.appendLine(QStringLiteral("first word"));
        memo.appendLine(QStringLiteral("второй R:01_02 x"));
        memo.appendLine(QStringLiteral("third"));
        memo.show();
        QVERIFY(QTest::qWaitForWindowExposed(&memo));
        QClipboard* clipboard = QApplication::clipboard();

        // Ctrl+C without a selection leaves the clipboard alone.
        clipboard->setText(QStringLiteral("untouched"));
        QTest::keyClick(&memo, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(clipboard->text(), QStringLiteral("untouched"));

        QTest::keyClick(&memo, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(&memo, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(clipboard->text(), memo.toPlainText());

        const QFontMetrics metrics = memo.fontMetrics();
        const auto at = [&](int line, const QString& before) {
            return QPoint(4 + metrics.horizontalAdvance(before), 4 + metrics.height() * line + metrics.height() / 2);
        };
        // A click and a Shift+click select from one place to the other.
        QTest::mouseClick(memo.viewport(), Qt::LeftButton, {}, at(1, QStringLiteral("fi")));
        QTest::mouseClick(memo.viewport(), Qt::LeftButton, Qt::ShiftModifier, at(2, QStringLiteral("вт")));
        memo.copy();
        QCOMPARE(clipboard->text(), QStringLiteral("rst word\nвт"));

        // A drag selects as well.
        QTest::mousePress(memo.viewport(), Qt::LeftButton, {}, at(3, QStringLiteral("th")));
        QMouseEvent move(QEvent::MouseMove, at(3, QStringLiteral("thir")), memo.viewport()->mapToGlobal(at(3, QStringLiteral("thir"))),
                         Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(memo.viewport(), &move);
        QTest::mouseRelease(memo.viewport(), Qt::LeftButton, {}, at(3, QStringLiteral("thir")));
        QCOMPARE(memo.selectedText(), QStringLiteral("ir"));

        // A double click selects the word.
        QTest::mouseDClick(memo.viewport(), Qt::LeftButton, {}, at(2, QStringLiteral("второй R:0")));
        QCOMPARE(memo.selectedText(), QStringLiteral("01_02"));

        // Cut takes it out.
        QTest::keyClick(&memo, Qt::Key_X, Qt::ControlModifier);
        QCOMPARE(clipboard->text(), QStringLiteral("01_02"));
        QCOMPARE(memo.line(2), QStringLiteral("второй R: x"));
    }

    // After every step of edits and appends, each line in view is drawn as
    // the memo holds it, also a line appended to an emptied memo (which takes
    // the place of the empty line the memo showed) and lines appended at the
    // bound. Steps: "append:TEXT", "fill:N" (N numbered appends), "clear"
    // (Ctrl+A, Delete), "at:LINE,COLUMN", "type:TEXT", "key:NAME", "undo",
    // "paste:TEXT".
    void drawsTheLinesHeld_data()
    {
        QTest::addColumn<int>("capacity");
        QTest::addColumn<QStringList>("steps");

        const int unbounded = int(LogMemo::kDefaultCapacity);
        QTest::newRow("datagrams after select all and delete")
            << unbounded << QStringList{"append:R:01 02", "clear", "append:R:03 04", "append:Id=false", "append:R:00 2A", "append:S:00 2A"};
        QTest::newRow("typing into an emptied memo")
            << unbounded << QStringList{"append:one", "clear", "type:ab", "append:R:01", "clear", "key:Return", "append:two"};
        QTest::newRow("undo and redo of a clear")
            << unbounded << QStringList{"append:one", "append:two", "clear", "append:R:01", "undo", "append:three", "undo", "append:four"};
        QTest::newRow("edits between appends")
            << unbounded << QStringList{"append:abc", "at:1,1", "key:Return", "type:X", "key:Backspace", "key:Backspace", "append:R:01", "paste:p\nq", "key:Delete", "undo", "append:R:02"};
        QTest::newRow("appends at the bound") << 30 << QStringList{"fill:8", "at:1,2", "type:x", "fill:8", "undo", "fill:1"};
        QTest::newRow("cleared at the bound") << 30 << QStringList{"fill:8", "clear", "append:R:01", "fill:3", "clear", "fill:8"};
    }

    void drawsTheLinesHeld()
    {
        QFETCH(int, capacity);
        QFETCH(QStringList, steps);
        LogMemo memo;
        memo.setCapacity(std::size_t(capacity));
        QVERIFY(showMemo(memo, {300, 200})); // room for every line
        int numbered = 0;
        for (const QString& step : steps) {
            const QString op = step.section(u':', 0, 0);
            const QString arg = step.section(u':', 1);
            if (op == u"append") {
                memo.appendLine(arg);
            } else if (op == u"fill") {
                appendNumbered(memo, numbered, arg.toInt());
                numbered += arg.toInt();
            } else if (op == u"clear") {
                pressKeys(memo, {(Qt::Key_A | Qt::ControlModifier).toCombined(), Qt::Key_Delete});
            } else if (op == u"at") {
                memo.setCursorPosition({arg.section(u',', 0, 0).toInt(), arg.section(u',', 1).toInt()});
            } else if (op == u"type") {
                type(memo, arg);
            } else if (op == u"key") {
                pressKeys(memo, {arg == u"Return" ? Qt::Key_Return : arg == u"Delete" ? Qt::Key_Delete : Qt::Key_Backspace});
            } else if (op == u"undo") {
                pressKeys(memo, {(Qt::Key_Z | Qt::ControlModifier).toCombined()});
            } else if (op == u"paste") {
                QApplication::clipboard()->setText(arg);
                pressKeys(memo, {(Qt::Key_V | Qt::ControlModifier).toCombined()});
            }
            QTRY_VERIFY2(showsTheEnd(memo), qPrintable(step)); // the view has caught up
            const QList<LogMemo::ShownRow> rows = memo.shownRows();
            QCOMPARE(rows.size(), memo.lineCount());
            for (qsizetype i = 0; i < rows.size(); ++i) {
                QCOMPARE(rows[i].line, i);
                QVERIFY2(rows[i].text == memo.line(i), qPrintable(QStringLiteral("%1: %2 drawn for %3").arg(step, rows[i].text, memo.line(i))));
            }
            memo.viewport()->repaint();
        }
    }

    // At the bound a view scrolled up keeps its text while the oldest lines
    // leave, until its own lines leave. A click, a drag and typing act on the
    // text drawn under the pointer, also when lines left after the paint and
    // the view has not caught up yet.
    void keepsItsTextWhileTheOldestLinesLeave()
    {
        LogMemo memo;
        memo.setCapacity(4500); // some 450 lines and their breaks
        QVERIFY(showMemo(memo, {300, 200}));
        appendNumbered(memo, 0, 1000);
        QTRY_VERIFY(showsTheEnd(memo));
        const int endTop = topOf(memo).y();
        turnWheel(memo, 10); // a row a line here
        QCOMPARE(topOf(memo).y(), endTop - 10 * QApplication::wheelScrollLines());
        memo.viewport()->repaint();
        QStringList drawn = shownTexts(memo);
        QVERIFY(drawn.size() > 6);
        int next = 1000;
        const auto moreLines = [&] {
            appendNumbered(memo, next, 100);
            next += 100;
        };

        moreLines();
        QCOMPARE(shownTexts(memo), drawn);
        QTest::mouseClick(memo.viewport(), Qt::LeftButton, {}, rowPoint(memo, 3));
        QTest::keyClick(&memo, Qt::Key_End, Qt::ShiftModifier);
        QCOMPARE(memo.selectedText(), drawn[3]);

        drag(memo.viewport(), rowPoint(memo, 1), rowPoint(memo, 4), moreLines);
        QCOMPARE(memo.selectedText(), drawn.mid(1, 3).join(u'\n') + u'\n');

        QTest::mouseClick(memo.viewport(), Qt::LeftButton, {}, rowPoint(memo, 5));
        moreLines();
        type(memo, QStringLiteral("MARK"));
        drawn[5].prepend(QStringLiteral("MARK"));
        QCOMPARE(memo.line(memo.cursorPosition().line), drawn[5]);
        QTest::qWait(100); // the view has caught up
        QCOMPARE(shownTexts(memo), drawn);
        memo.setCursorPosition({memo.lineCount() - 1, 0}); // no undo to keep
        QTest::keyClick(&memo, Qt::Key_PageUp); // away from the caret, to a view of its own
        turnWheel(memo, 10);
        drawn = shownTexts(memo);
        const int top = topOf(memo).y();

        for (int i = 0; i < 2; ++i)
            moreLines();
        QTest::qWait(100); // the view has caught up
        QVERIFY(topOf(memo).y() < top);
        QCOMPARE(shownTexts(memo), drawn);
        for (int i = 0; i < 5; ++i) // past the lines in view
            moreLines();
        QTRY_COMPARE(topOf(memo), QPoint(0, 0));
        QCOMPARE(memo.shownRows().first().text, memo.line(0));
    }

    // A line longer than the view (an 8192-byte datagram wraps to hundreds of
    // rows) scrolls by rows: at the end its last rows show, the wheel and
    // PgUp/PgDn reach every one of its rows, and the caret's row is always
    // in view.
    void scrollsThroughALongLineByRows()
    {
        LogMemo memo;
        QVERIFY(showMemo(memo));
        for (const char* text : {"R:01", "Id=false", "R:02"})
            memo.appendLine(QString::fromLatin1(text));
        QString hex = QStringLiteral("R:");
        for (int i = 0; i < 8192; ++i)
            hex += QStringLiteral("%1 ").arg(i % 256, 2, 16, QLatin1Char('0')).toUpper();
        memo.appendLine(hex);
        const int longLine = 4;
        QTRY_VERIFY(showsTheEnd(memo));
        QList<LogMemo::ShownRow> rows = memo.shownRows();
        QVERIFY(rows.size() > 6);
        for (const LogMemo::ShownRow& row : rows)
            QVERIFY(row.line == longLine && !row.text.isEmpty());

        // The wheel up to the top, three rows a notch: the tops seen, and
        // every row the line has.
        QMap<qsizetype, QString> rowsOfLine;
        QList<QPoint> tops;
        for (int notch = 0; notch < 200 && topOf(memo) != QPoint(0, 0); ++notch) {
            tops.prepend(topOf(memo));
            for (const LogMemo::ShownRow& row : memo.shownRows()) {
                if (row.line == longLine)
                    rowsOfLine.insert(row.column, row.text);
            }
            turnWheel(memo, 1);
        }
        QCOMPARE(topOf(memo), QPoint(0, 0));
        QCOMPARE(QStringList(rowsOfLine.values()).join(QString()), hex);
        QVERIFY(rowsOfLine.size() > 200);
        const QList<qsizetype> starts = rowsOfLine.keys();
        for (qsizetype i = 1; i < tops.size() - 1; ++i) {
            QCOMPARE(tops[i].y(), longLine);
            QCOMPARE(starts.indexOf(tops[i + 1].x()) - starts.indexOf(tops[i].x()), QApplication::wheelScrollLines());
        }

        // PgDn from the top to the end passes every row, PgUp back as well.
        const auto pageThrough = [&](Qt::Key key) {
            QSet<qsizetype> seen;
            for (int page = 0; page < 100; ++page) {
                for (const LogMemo::ShownRow& row : memo.shownRows()) {
                    if (row.line == longLine)
                        seen.insert(row.column);
                }
                QTest::keyClick(&memo, key);
            }
            return seen.size();
        };
        memo.setCursorPosition({0, 0});
        QCOMPARE(pageThrough(Qt::Key_PageDown), rowsOfLine.size());
        QVERIFY(showsTheEnd(memo));
        QCOMPARE(pageThrough(Qt::Key_PageUp), rowsOfLine.size());
        QCOMPARE(topOf(memo), QPoint(0, 0));

        // Down from the line above through every row: the caret's row stays
        // in view, and what is typed there shows.
        memo.setCursorPosition({longLine - 1, 0});
        const auto caretShown = [&] {
            const LogMemo::Position caret = memo.cursorPosition();
            for (const LogMemo::ShownRow& row : memo.shownRows()) {
                if (row.line == caret.line && row.column <= caret.column && caret.column <= row.column + row.text.size())
                    return true;
            }
            return false;
        };
        for (qsizetype row = 0; row < rowsOfLine.size(); ++row) {
            QTest::keyClick(&memo, Qt::Key_Down);
            QVERIFY2(caretShown(), qPrintable(QString::number(row)));
        }
        QTest::keyClick(&memo, Qt::Key_Up);
        type(memo, QStringLiteral("TYPED"));
        QVERIFY(shownTexts(memo).join(QString()).contains(QStringLiteral("TYPED")));
    }

    // The caret, Backspace, Delete and Shift+arrows step over whole
    // characters as a reader sees them (grapheme clusters), in any script.
    void stepsOverWholeCharacters_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("caret");
        QTest::addColumn<QList<int>>("keys");
        QTest::addColumn<QString>("result");
        QTest::addColumn<int>("caretAfter");
        QTest::addColumn<QString>("selected");

        const QString emoji = QStringLiteral(". \U0001F600 ."); // a surrogate pair
        const QString family = QStringLiteral("a\U0001F469\u200D\U0001F469\u200D\U0001F467b"); // joined by ZWJ
        const QString cafe = QStringLiteral("cafe\u0301 noir"); // e and a combining acute
        const QString cyrillic = QStringLiteral("\u0435\u0308\u0436 \u0451"); // ё decomposed, ж, ё
        const QString hebrew = QStringLiteral("\u05E9\u05C1\u05B8\u05DC\u05D5\u05B9\u05DD"); // shalom, pointed
        const int shift = Qt::ShiftModifier;
        QTest::newRow("emoji: right") << emoji << 2 << QList<int>{Qt::Key_Right} << emoji << 4 << "";
        QTest::newRow("emoji: left") << emoji << 4 << QList<int>{Qt::Key_Left} << emoji << 2 << "";
        QTest::newRow("emoji: backspace") << emoji << 4 << QList<int>{Qt::Key_Backspace} << ".  ." << 2 << "";
        QTest::newRow("emoji: delete") << emoji << 2 << QList<int>{Qt::Key_Delete} << ".  ." << 2 << "";
        QTest::newRow("emoji: shift+left") << emoji << 4 << QList<int>{Qt::Key_Left | shift} << emoji << 2 << "\U0001F600";
        QTest::newRow("emoji sequence: delete") << family << 1 << QList<int>{Qt::Key_Delete} << "ab" << 1 << "";
        QTest::newRow("emoji sequence: shift+right") << family << 1 << QList<int>{Qt::Key_Right | shift} << family << 9 << family.mid(1, 8);
        QTest::newRow("accent: left") << cafe << 5 << QList<int>{Qt::Key_Left} << cafe << 3 << "";
        QTest::newRow("accent: backspace") << cafe << 5 << QList<int>{Qt::Key_Backspace} << "caf noir" << 3 << "";
        QTest::newRow("accent: delete") << cafe << 3 << QList<int>{Qt::Key_Delete} << "caf noir" << 3 << "";
        QTest::newRow("accent: shift+right") << cafe << 3 << QList<int>{Qt::Key_Right | shift} << cafe << 5 << "e\u0301";
        QTest::newRow("cyrillic: right") << cyrillic << 0 << QList<int>{Qt::Key_Right} << cyrillic << 2 << "";
        QTest::newRow("cyrillic: delete") << cyrillic << 0 << QList<int>{Qt::Key_Delete} << cyrillic.mid(2) << 0 << "";
        QTest::newRow("cyrillic: shift+left twice") << cyrillic << 5 << QList<int>{Qt::Key_Left | shift, Qt::Key_Left | shift} << cyrillic << 3 << " \u0451";
        QTest::newRow("hebrew: right") << hebrew << 0 << QList<int>{Qt::Key_Right} << hebrew << 3 << "";
        QTest::newRow("hebrew: backspace") << hebrew << 3 << QList<int>{Qt::Key_Backspace} << hebrew.mid(3) << 0 << "";
        QTest::newRow("hebrew: delete") << hebrew << 4 << QList<int>{Qt::Key_Delete} << hebrew.left(4) + hebrew.mid(6) << 4 << "";
    }

    void stepsOverWholeCharacters()
    {
        QFETCH(QString, text);
        QFETCH(int, caret);
        QFETCH(QList<int>, keys);
        QFETCH(QString, result);
        QFETCH(int, caretAfter);
        QFETCH(QString, selected);
        LogMemo memo;
        QVERIFY(showMemo(memo));
        memo.appendLine(text);
        memo.setCursorPosition({1, caret});
        pressKeys(memo, keys);
        QCOMPARE(memo.line(1), result);
        QCOMPARE(memo.cursorPosition(), (LogMemo::Position{1, caretAfter}));
        QCOMPARE(memo.selectedText(), selected);
    }

    // A double click selects the word under the pointer with its accents, or
    // the one whole character there; Delete then takes it out.
    void selectsWholeWordsAndCharacters_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("from"); // where the character clicked on starts
        QTest::addColumn<QString>("selected");

        QTest::newRow("emoji") << QStringLiteral(". \U0001F600 .") << 2 << QStringLiteral("\U0001F600");
        QTest::newRow("accent, on the letter") << QStringLiteral("le cafe\u0301 noir") << 4 << QStringLiteral("cafe\u0301");
        QTest::newRow("accent, on the accented letter") << QStringLiteral("le cafe\u0301 noir") << 6 << QStringLiteral("cafe\u0301");
        QTest::newRow("cyrillic") << QStringLiteral("R: \u043F\u0440\u0438\u0432\u0435\u0442 \u043C\u0438\u0440") << 10 << QStringLiteral("\u043C\u0438\u0440");
        QTest::newRow("hebrew") << QStringLiteral("x \u05E9\u05C1\u05B8\u05DC\u05D5\u05B9\u05DD y") << 5 << QStringLiteral("\u05E9\u05C1\u05B8\u05DC\u05D5\u05B9\u05DD");
    }

    void selectsWholeWordsAndCharacters()
    {
        QFETCH(QString, text);
        QFETCH(int, from);
        QFETCH(QString, selected);
        LogMemo memo;
        QVERIFY(showMemo(memo));
        memo.appendLine(text);
        QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, text);
        clusters.setPosition(from);
        const qsizetype to = clusters.toNextBoundary();
        // The middle of the character's glyphs: in a left-to-right line, a
        // right-to-left word lies where its text would.
        const QFontMetricsF metrics(memo.font());
        const qreal middle = metrics.horizontalAdvance(text.left(from)) + metrics.horizontalAdvance(text.mid(from, to - from)) / 2;
        QTest::mouseDClick(memo.viewport(), Qt::LeftButton, {}, QPoint(4 + int(middle), rowPoint(memo, 1).y()));
        QCOMPARE(memo.selectedText(), selected);
        QTest::keyClick(&memo, Qt::Key_Delete);
        QCOMPARE(memo.line(1), QString(text).remove(text.indexOf(selected), selected.size()));
    }

    // Up and Down keep the x the caret was moved to, past shorter lines, as
    // a text field does; any other move sets it anew.
    void upAndDownKeepTheColumn()
    {
        LogMemo memo;
        QVERIFY(showMemo(memo));
        const QString hex = QStringLiteral("R:01 02 03 04 05 06 07 08");
        for (const QString& text : {hex, QStringLiteral("Id=false"), hex})
            memo.appendLine(text);
        memo.setCursorPosition({3, hex.size()});
        pressKeys(memo, {(Qt::Key_Up | Qt::ShiftModifier).toCombined()});
        QCOMPARE(memo.cursorPosition(), (LogMemo::Position{2, 8}));
        pressKeys(memo, {(Qt::Key_Up | Qt::ShiftModifier).toCombined()});
        QCOMPARE(memo.cursorPosition(), (LogMemo::Position{1, hex.size()}));
        QCOMPARE(memo.selectedText(), QStringLiteral("\nId=false\n") + hex);
        pressKeys(memo, {Qt::Key_Down, Qt::Key_Down});
        QCOMPARE(memo.cursorPosition(), (LogMemo::Position{3, hex.size()}));
        pressKeys(memo, {Qt::Key_Home, Qt::Key_Right, Qt::Key_Right, Qt::Key_Up, Qt::Key_Up});
        QCOMPARE(memo.cursorPosition(), (LogMemo::Position{1, 2}));
    }

    // A caret move, by key or by mouse, ends a run of typing: one undo takes
    // back only what was typed after it.
    void caretMoveEndsTheTypingRun_data()
    {
        QTest::addColumn<QList<int>>("keys");
        QTest::addColumn<bool>("click");

        QTest::newRow("left and right") << QList<int>{Qt::Key_Left, Qt::Key_Right} << false;
        QTest::newRow("home and end") << QList<int>{Qt::Key_Home, Qt::Key_End} << false;
        QTest::newRow("up and down") << QList<int>{Qt::Key_Up, Qt::Key_Down} << false;
        QTest::newRow("click on the caret's place") << QList<int>{} << true;
    }

    void caretMoveEndsTheTypingRun()
    {
        QFETCH(QList<int>, keys);
        QFETCH(bool, click);
        LogMemo memo;
        QVERIFY(showMemo(memo));
        memo.appendLine(QStringLiteral("first"));
        memo.appendLine(QStringLiteral("line "));
        memo.setCursorPosition({2, 5});
        type(memo, QStringLiteral("AB"));
        pressKeys(memo, keys);
        if (click)
            QTest::mouseClick(memo.viewport(), Qt::LeftButton, {}, rowPoint(memo, 2, QStringLiteral("line AB")) + QPoint(2, 0));
        QCOMPARE(memo.cursorPosition(), (LogMemo::Position{2, 7}));
        type(memo, QStringLiteral("CD"));
        QTest::keyClick(&memo, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(memo.line(2), QStringLiteral("line AB"));
    }

    // Backspace or Delete pressed again and again is one edit to undo, as
    // typing is, until the caret moves or another kind of key comes between.
    void keyDeletionsUndoAsOneRun_data()
    {
        QTest::addColumn<int>("column");
        QTest::addColumn<QList<int>>("keys");
        QTest::addColumn<QString>("edited");
        QTest::addColumn<QString>("undone");

        const QList<int> back3{Qt::Key_Backspace, Qt::Key_Backspace, Qt::Key_Backspace};
        QTest::newRow("three backspaces") << 8 << back3 << "R:UND" << "R:UNDOME";
        QTest::newRow("three deletes") << 2 << QList<int>{Qt::Key_Delete, Qt::Key_Delete, Qt::Key_Delete} << "R:OME"
                                       << "R:UNDOME";
        QTest::newRow("a caret move between") << 8
                                              << QList<int>{Qt::Key_Backspace, Qt::Key_Left, Qt::Key_Right, Qt::Key_Backspace}
                                              << "R:UNDO" << "R:UNDOM";
        QTest::newRow("delete after backspace") << 5 << QList<int>{Qt::Key_Backspace, Qt::Key_Delete} << "R:UNME"
                                                << "R:UNOME";
    }

    void keyDeletionsUndoAsOneRun()
    {
        QFETCH(int, column);
        QFETCH(QList<int>, keys);
        QFETCH(QString, edited);
        QFETCH(QString, undone);
        LogMemo memo;
        QVERIFY(showMemo(memo));
        memo.appendLine(QStringLiteral("R:UNDOME"));
        memo.setCursorPosition({1, column});
        pressKeys(memo, keys);
        QCOMPARE(memo.line(1), edited);
        QTest::keyClick(&memo, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(memo.line(1), undone);
    }
};

QTEST_MAIN(TestLogMemo)
#include "tst_logmemo.moc"
