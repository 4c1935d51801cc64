// hive_writer: saves settings through the program's own windows, over and
// over, until it is killed. The fault tests kill it with SIGKILL at random
// moments and then inspect the hive that $VELKARAN_HKLM names.
//
//   hive_writer port A B
//       Types A, then B, then A ... into the main window's port field and
//       presses "Port" each time (the save, then the server restart on that port).
//   hive_writer settings D1 H1 U1 P1 D2 H2 U2 P2
//       Fills the database settings dialog with the first set, then the
//       second ... and presses its save button each time.
//
// Prints "saving" once the first save is complete. A box (an error during a
// save) ends the process with status 3 and its text on standard error.

#include "Dialogs.h"
#include "MySqlConfig.h"
#include "Velkaran.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

constexpr int kMaxSaves = 1000000; // ends on its own should nobody kill it

int usage()
{
    std::fputs("usage: hive_writer port A B | hive_writer settings D1 H1 U1 P1 D2 H2 U2 P2\n", stderr);
    return 1;
}

void announceFirstSave(int save)
{
    if (save == 0) {
        std::puts("saving");
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char** argv)
{
    const bool port = argc == 4 && std::strcmp(argv[1], "port") == 0;
    const bool settings = argc == 10 && std::strcmp(argv[1], "settings") == 0;
    if (!port && !settings)
        return usage();

    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    SetBoxHook([](BoxKind, const std::string&, const std::string& text) {
        std::fprintf(stderr, "box: %s\n", text.c_str());
        std::fflush(stderr);
        ::_exit(3);
    });

    TForm1 form1;
    Form1 = &form1;
    TForm2 form2;
    Form2 = &form2;

    for (int save = 0; save < kMaxSaves; ++save) {
        if (port) {
            form1.Edit1->setText(QString::fromUtf8(argv[2 + save % 2]));
            form1.Button1->click();
        } else {
            char** set = argv + 2 + 4 * (save % 2);
            const std::array<QLineEdit*, 4> edits = {form2.Edit1, form2.Edit2, form2.Edit3, form2.Edit4};
            for (std::size_t i = 0; i < edits.size(); ++i)
                edits[i]->setText(QString::fromUtf8(set[i]));
            form2.Button1->click();
        }
        announceFirstSave(save);
    }
    Form2 = nullptr;
    Form1 = nullptr;
    return 0;
}
