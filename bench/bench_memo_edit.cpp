// bench_memo_edit: the operator's edits on a log view that holds 1,000,000
// lines, offscreen. Each edit goes in as the keys that make it (Ctrl+A and
// Delete, one typed character in the middle line, Ctrl+V of 1,000 lines
// there) and is timed together with the repaint that shows it; Ctrl+Z then
// takes it back (timed as well) so that every repetition starts alike.
//
//   bench_memo_edit [--lines N] [--repeat N]
//
// Prints one row per edit (median and slowest of the repetitions) and exits
// with 3 when an edit's slowest run misses the target, 0 otherwise.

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
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// An edit the operator waits for longer than this is felt as a pause.
constexpr double kTargetMs = 100;

long rssKiB()
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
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
    return met ? 0 : 3;
}
