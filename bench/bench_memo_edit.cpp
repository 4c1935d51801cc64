// bench_memo_edit: the operator's edits on a log view that holds 1,000,000
// lines, offscreen. Each edit goes in as the keys that make it (Ctrl+A and
// Delete, one typed character in the middle line, Ctrl+V of 1,000 lines
// there) and is timed together with the repaint that shows it; Ctrl+Z then
// takes it back (timed as well) so that every repetition starts alike.
//
// Then the clipboard on a memo full to its default bound: Ctrl+A and Ctrl+C,
// and Ctrl+End and Ctrl+V of that same text, each against its floor (the
// clipboard taking and giving back the same text alone, and that with the one
// conversion between the memo's UTF-8 and the clipboard's UTF-16), with the
// peak of resident memory that each step adds.
//
//   bench_memo_edit [--lines N] [--repeat N]
//
// Prints one row per edit (median and slowest of the repetitions) and exits
// with 3 when an edit's slowest run misses the target, 0 otherwise.

#include "BenchSupport.h"
#include "FormFonts.h"
#include "LogMemo.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// An edit the operator waits for longer than this is felt as a pause.
constexpr double kTargetMs = 100;

// A figure of /proc/self/status in KiB: "VmRSS:" now, "VmHWM:" the peak.
long statusKiB(std::string_view key)
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key, 0) == 0)
            return std::strtol(line.c_str() + key.size(), nullptr, 10);
    }
    return -1;
}

long rssKiB()
{
    return statusKiB("VmRSS:");
}

// A line as the read event writes it for a 14-byte datagram.
QString logLine(int i)
{
    return QStringLiteral("14.12.2026 20:%1:%2 127.0.0.1:40000 R:FD E8 00 %3 00 00 00 00 00 00 1F 2A 3B 4C ")
        .arg(i / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(i % 60, 2, 10, QLatin1Char('0'))
        .arg(i, 8, 16, QLatin1Char('0'));
}

void press(LogMemo& memo, Qt::Key key, Qt::KeyboardModifiers modifiers = {}, const QString& text = {})
{
    QKeyEvent event(QEvent::KeyPress, key, modifiers, text);
    QApplication::sendEvent(&memo, &event);
}

// Milliseconds for `edit` and the repaint after it.
double timed(LogMemo& memo, const std::function<void()>& edit)
{
    QApplication::processEvents();
    const auto start = Clock::now();
    edit();
    memo.viewport()->repaint();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Figure {
    std::string name;
    std::vector<double> ms;
    bool judged = true; // the undo rows only inform

    double median() const
    {
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2];
    }
    double slowest() const { return *std::max_element(ms.begin(), ms.end()); }
};

// Milliseconds of `step` and the peak resident memory it added (MiB).
struct Measured {
    double ms = 0;
    double peakMiB = 0;
};

Measured measured(const std::function<void()>& step)
{
    QApplication::processEvents();
    std::ofstream("/proc/self/clear_refs") << "5"; // the peak starts again from here
    const long before = rssKiB();
    const auto start = Clock::now();
    step();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return {ms, std::max(0L, statusKiB("VmHWM:") - before) / 1024.0};
}

struct Row : Figure {
    std::vector<double> peakMiB;

    explicit Row(std::string label) : Figure{std::move(label), {}, true} {}

    void add(Measured m)
    {
        ms.push_back(m.ms);
        peakMiB.push_back(m.peakMiB);
    }
    double peak() const { return *std::max_element(peakMiB.begin(), peakMiB.end()); }
};

// Ctrl+A, Ctrl+C and Ctrl+End, Ctrl+V of the same text on a memo full to its
// default bound, with log lines as unknown terminals leave them. Returns
// whether the targets were met.
bool clipboardRows(int repeat)
{
    LogMemo memo;
    memo.setFont(FormFont(QStringLiteral("System"), 11, true));
    memo.resize(658, 200);
    memo.show();
    memo.setFocus();
    const QString unknown = QStringLiteral("Id=false");
    for (std::size_t i = 0, bytes = 0; bytes < memo.capacity() + memo.capacity() / 16; ++i) {
        const QString line = logLine(int(i));
        memo.appendLine(line);
        memo.appendLine(unknown);
        bytes += std::size_t(line.size() + unknown.size());
    }
    QClipboard* clipboard = QApplication::clipboard();

    Row copy{"copy of the full memo (Ctrl+A, Ctrl+C)"}, copyFloor{"  floor: QClipboard::setText alone"},
        copyConverted{"  floor: QString::fromUtf8, setText"};
    Row paste{"paste of it at the end (Ctrl+End, Ctrl+V)"}, pasteFloor{"  floor: QClipboard::text alone"},
        pasteConverted{"  floor: text, QString::toUtf8"};
    std::vector<long> rssAfter;
    qsizetype units = 0;
    bool intact = true;
    for (int r = 0; r < repeat; ++r) {
        copy.add(measured([&] {
            press(memo, Qt::Key_A, Qt::ControlModifier);
            press(memo, Qt::Key_C, Qt::ControlModifier);
            memo.viewport()->repaint();
        }));
        QByteArray utf8 = clipboard->text().toUtf8();
        units = clipboard->text().size();
        const QString lastLine = clipboard->text().section(u'\n', -1);
        paste.add(measured([&] {
            press(memo, Qt::Key_End, Qt::ControlModifier);
            press(memo, Qt::Key_V, Qt::ControlModifier);
            memo.viewport()->repaint();
        }));
        rssAfter.push_back(rssKiB());
        intact = intact && memo.line(memo.lineCount() - 1) == lastLine
            && std::size_t(memo.toPlainText().toUtf8().size()) <= memo.capacity();

        // The floors, measured alike; the clipboard still holds the copy.
        QString back;
        QByteArray converted;
        const Measured taken = measured([&] { back = clipboard->text(); });
        pasteFloor.add(taken);
        const Measured toUtf8 = measured([&] { converted = back.toUtf8(); });
        pasteConverted.add({taken.ms + toUtf8.ms, std::max(taken.peakMiB, toUtf8.peakMiB)});
        back.clear();
        converted.clear();
        QString same;
        const Measured fromUtf8 = measured([&] { same = QString::fromUtf8(utf8); });
        utf8.clear();
        const Measured handed = measured([&] { clipboard->setText(same); });
        same.clear();
        copyFloor.add(handed);
        copyConverted.add({fromUtf8.ms + handed.ms, std::max(fromUtf8.peakMiB, handed.peakMiB)});
    }

    const double utf16MiB = double(units) * 2 / 1048576.0;
    std::printf("\n%-46s %10s %10s %10s  %-22s %s\n", "clipboard, a memo full to its bound", "median ms", "slowest ms",
                "peak MiB", "target", "met");
    std::printf("%s\n", std::string(110, '-').c_str());
    bool met = intact;
    const auto print = [&](const Row& row, const Row* floor) {
        std::string target;
        bool ok = true;
        if (floor) {
            const double ratio = row.median() / floor->median();
            ok = ratio <= 2 && row.peak() <= 3 * utf16MiB;
            target = bench::fixed(ratio, 2) + " x 2nd floor, <= 2";
            met = met && ok;
        }
        std::printf("%-46s %10.2f %10.2f %10.1f  %-22s %s\n", row.name.c_str(), row.median(), row.slowest(),
                    row.peak(), target.c_str(),
                    floor ? (ok ? "yes" : "NO") : "");
    };
    print(copy, &copyConverted);
    print(copyFloor, nullptr);
    print(copyConverted, nullptr);
    print(paste, &pasteConverted);
    print(pasteFloor, nullptr);
    print(pasteConverted, nullptr);
    std::printf("\n%d repetitions; the text: %lld characters, %.1f MiB as UTF-16; peak memory target <= 3 x that "
                "(%.0f MiB).\nResident memory after each paste (MiB):",
                repeat, static_cast<long long>(units), utf16MiB, 3 * utf16MiB);
    for (long kib : rssAfter)
        std::printf(" %.0f", kib / 1024.0);
    std::printf("%s\n", intact ? "" : "\nTHE MEMO DID NOT END WITH THE PASTED TEXT, OR PASSED ITS BOUND.");
    return met;
}

int positive(const char* option, const char* text)
{
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (!*text || *end || value <= 0) {
        std::fprintf(stderr, "bench_memo_edit: %s: not a positive number: %s\n", option, text);
        std::exit(2);
    }
    return int(value);
}

} // namespace

int main(int argc, char** argv)
{
    int lines = 1000000;
    int repeat = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view option = argv[i];
        if (option == "--lines")
            lines = positive(argv[i], argv[i + 1]);
        else if (option == "--repeat")
            repeat = positive(argv[i], argv[i + 1]);
        else
            argc = 0;
    }
    if (argc % 2 == 0) {
        std::fprintf(stderr, "usage: bench_memo_edit [--lines N] [--repeat N]\n");
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    LogMemo memo;
    // A million log lines of 86 characters are more than the default bound
    // holds; the figure is for a memo that holds them all.
    memo.setCapacity(std::size_t(lines) * 256);
    memo.setFont(FormFont(QStringLiteral("System"), 11, true));
    memo.resize(658, 200);
    memo.show();
    memo.setFocus();
    QApplication::processEvents();

    const long rssBefore = rssKiB();
    const auto fillStart = Clock::now();
    std::size_t textBytes = 0;
    for (int i = 1; i < lines; ++i) { // the memo's own empty line makes the count
        const QString line = logLine(i);
        textBytes += std::size_t(line.size());
        memo.appendLine(line);
    }
    const double fillSeconds = std::chrono::duration<double>(Clock::now() - fillStart).count();
    QApplication::processEvents();
    const long rssFilled = rssKiB();

    QString pasted;
    for (int i = 0; i < 1000; ++i)
        pasted += QStringLiteral("pasted ") + logLine(i) + u'\n';
    QApplication::clipboard()->setText(pasted);

    const int middle = lines / 2;
    Figure deleteAll{"select all and delete"}, undoDelete{"  undo of it", {}, false};
    Figure typing{"type one character in the middle line"}, undoTyping{"  undo of it", {}, false};
    Figure paste{"paste 1,000 lines in the middle line"}, undoPaste{"  undo of it", {}, false};
    bool intact = true;
    for (int r = 0; r < repeat; ++r) {
        memo.setCursorPosition({middle, 40});
        typing.ms.push_back(timed(memo, [&] { press(memo, Qt::Key_X, {}, QStringLiteral("x")); }));
        intact = intact && memo.line(middle).size() == logLine(middle).size() + 1;
        undoTyping.ms.push_back(timed(memo, [&] { press(memo, Qt::Key_Z, Qt::ControlModifier); }));

        memo.setCursorPosition({middle, 40});
        paste.ms.push_back(timed(memo, [&] { press(memo, Qt::Key_V, Qt::ControlModifier); }));
        intact = intact && memo.lineCount() == lines + 1000;
        undoPaste.ms.push_back(timed(memo, [&] { press(memo, Qt::Key_Z, Qt::ControlModifier); }));

        deleteAll.ms.push_back(timed(memo, [&] {
            press(memo, Qt::Key_A, Qt::ControlModifier);
            press(memo, Qt::Key_Delete);
        }));
        intact = intact && memo.toPlainText().isEmpty();
        undoDelete.ms.push_back(timed(memo, [&] { press(memo, Qt::Key_Z, Qt::ControlModifier); }));
        intact = intact && memo.lineCount() == lines && memo.line(middle) == logLine(middle);
    }

    std::printf("\n%-46s %10s %10s  %-14s %s\n", ("editing, " + std::to_string(lines) + " lines in the memo").c_str(),
                "median ms", "slowest ms", "target", "met");
    std::printf("%s\n", std::string(90, '-').c_str());
    bool met = intact;
    for (const Figure* f : {&deleteAll, &undoDelete, &typing, &undoTyping, &paste, &undoPaste}) {
        const bool ok = !f->judged || f->slowest() <= kTargetMs;
        met = met && ok;
        std::printf("%-46s %10.2f %10.2f  %-14s %s\n", f->name.c_str(), f->median(), f->slowest(),
                    f->judged ? ("<= " + std::to_string(int(kTargetMs)) + " ms").c_str() : "",
                    f->judged ? (ok ? "yes" : "NO") : "");
    }
    std::printf("\n%d repetitions, each edit with the repaint that shows it. Filling the memo: %.0f lines/s;\n"
                "resident memory +%.1f MiB for %.1f MiB of text (UTF-8).%s\n",
                repeat, (lines - 1) / fillSeconds, (rssFilled - rssBefore) / 1024.0, textBytes / 1048576.0,
                intact ? "" : " THE TEXT WAS NOT AS EXPECTED AFTER AN EDIT.");
    met = clipboardRows(repeat) && met;
    return met ? 0 : 3;
}
