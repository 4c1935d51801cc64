// The on-screen log view on the offscreen platform: its lines, following the
// end, and copying a selection.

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

    // Lines that fill a chunk exactly, run past it, outgrow it or are empty at
    // its edge all come back whole, also after many later appends and past
    // the first block of the line index.
    void storesLinesAcrossChunks_data()
    {
        QTest::addColumn<int>("chunkBytes");
        QTest::addColumn<QStringList>("lines");

        QTest::newRow("fills exactly") << 4 << QStringList{"ab", "cd", "ef", "gh"};
        QTest::newRow("spills over") << 5 << QStringList{"abc", "def", "g", "hijk"};
        QTest::newRow("longer than a chunk") << 3 << QStringList{"a", "bcdefgh", "i", "jklmnop"};
        QTest::newRow("empty at the edges") << 2 << QStringList{"ab", "", "", "c", "", "de", ""};
        QTest::newRow("multi-byte") << 6 << QStringList{"ёж", "Ш", "абв", "x"};
    }

    void storesLinesAcrossChunks()
    {
        QFETCH(int, chunkBytes);
        QFETCH(QStringList, lines);
        LogLines store{std::size_t(chunkBytes)};
        std::vector<std::string> expected;
        std::vector<std::string_view> taken; // each line as it was appended
        for (int round = 0; round < 20000; ++round) {
            for (const QString& text : lines) {
                expected.push_back(text.toStdString() + (round % 2 ? std::to_string(round) : std::string()));
                store.append(expected.back());
                taken.push_back(store[store.size() - 1]);
            }
        }
        QCOMPARE(store.size(), expected.size());
        std::size_t bytes = 0;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            QCOMPARE(std::string(store[i]), expected[i]);
            QCOMPARE(std::string(taken[i]), expected[i]);
            bytes += expected[i].size();
        }
        QCOMPARE(store.bytes(), bytes);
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

    void copiesTheSelectedLines()
    {
        LogMemo memo;
        memo.resize(300, 200);
        memo.appendLine(QStringLiteral("first"));
        memo.appendLine(QStringLiteral("второй"));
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

        // A click and a Shift+click select whole lines, here the 2nd and 3rd.
        const int rowHeight = memo.fontMetrics().height();
        const auto middleOf = [&](int line) { return QPoint(20, 4 + rowHeight * line + rowHeight / 2); };
        QTest::mouseClick(memo.viewport(), Qt::LeftButton, {}, middleOf(1));
        QTest::mouseClick(memo.viewport(), Qt::LeftButton, Qt::ShiftModifier, middleOf(2));
        memo.copy();
        QCOMPARE(clipboard->text(), QStringLiteral("first\nвторой"));
    }
};

QTEST_MAIN(TestLogMemo)
#include "tst_logmemo.moc"
