// The on-screen log view on the offscreen platform: its lines, following the
// end, editing, and its bound.

#include "LogMemo.h"

#include <QApplication>
#include <QClipboard>
#include <QScrollBar>
#include <QtTest>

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
        const QScrollBar* bar = memo.verticalScrollBar();
        QTRY_VERIFY(bar->maximum() > 0);
        QCOMPARE(bar->value(), bar->maximum());

        const int first = bar->maximum();
        appendNumbered(memo, 50, 20);
        QTRY_COMPARE(bar->maximum(), first + 20);
        QCOMPARE(bar->value(), bar->maximum());

        QTest::keyClick(&memo, Qt::Key_PageUp);
        const int kept = bar->value();
        QVERIFY(kept < bar->maximum());
        const int before = bar->maximum();
        appendNumbered(memo, 70, 20);
        QTRY_COMPARE(bar->maximum(), before + 20);
        QCOMPARE(bar->value(), kept);

        QTest::keyClick(&memo, Qt::Key_End, Qt::ControlModifier);
        appendNumbered(memo, 90, 5);
        QTRY_COMPARE(bar->maximum(), before + 25);
        QCOMPARE(bar->value(), bar->maximum());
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
        const QScrollBar* bar = memo.verticalScrollBar();
        QTRY_VERIFY(bar->maximum() > 0);
        const int narrow = bar->maximum();

        memo.resize(1400, 160); // one row a line: more lines fit
        QTRY_VERIFY(bar->maximum() < narrow);
        const int wide = bar->maximum();
        QCOMPARE(bar->value(), wide);

        QFont larger = memo.font();
        larger.setPixelSize(3 * QFontInfo(larger).pixelSize());
        memo.setFont(larger); // taller and wrapping again: fewer fit
        QTRY_VERIFY(bar->maximum() > wide);

        memo.resize(220, 160);
        memo.setFont(QFont());
        QTRY_COMPARE(bar->maximum(), narrow);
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
            << QList<int>{int(Qt::Key_Down | Qt::ShiftModifier), int(Qt::Key_Left | Qt::ShiftModifier), Qt::Key_Delete}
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
        for (int key : keys)
            QTest::keyClick(&memo, Qt::Key(key & ~Qt::KeyboardModifierMask), Qt::KeyboardModifiers(key & Qt::KeyboardModifierMask));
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
        QTRY_COMPARE(memo.verticalScrollBar()->maximum(), 0);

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
};

QTEST_MAIN(TestLogMemo)
#include "tst_logmemo.moc"
