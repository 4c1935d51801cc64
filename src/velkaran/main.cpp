#include "Dialogs.h"
#include "MySqlConfig.h"
#include "Velkaran.h"

#include <QApplication>
#include <QByteArray>

#include <xcb/xcb.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <memory>

namespace {

// Without any display the window still runs, on Qt's offscreen platform.
void useOffscreenWithoutDisplay()
{
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        std::fprintf(stderr, "velkaran: no display found; the window runs on Qt's offscreen platform\n");
    }
}

// Qt's X11 platform aborts the program when it cannot connect. When X11 is
// the only platform Qt would try, look first, so that an unreachable display
// ends the program with a line that names it.
bool displayUnreachable()
{
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    const bool xcbOnly = platform.isEmpty()
        ? !qEnvironmentVariableIsEmpty("DISPLAY") && !qEnvironmentVariableIsSet("WAYLAND_DISPLAY")
              && qgetenv("XDG_SESSION_TYPE") != "wayland"
        : !platform.contains(';') && platform.split(':').constFirst() == "xcb";
    if (!xcbOnly)
        return false;
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool unreachable = xcb_connection_has_error(connection) != 0;
    xcb_disconnect(connection);
    if (unreachable) {
        const QByteArray display = qgetenv("DISPLAY");
        std::fprintf(stderr, "velkaran: cannot open display \"%s\"%s\n", display.constData(),
                     display.isEmpty() ? " (DISPLAY is not set)" : "");
    }
    return unreachable;
}

void run(QApplication& app)
{
    struct ClearGlobals {
        ~ClearGlobals() { Form2 = nullptr; Form1 = nullptr; }
    } clearGlobals;
    const auto form1 = std::make_unique<TForm1>();
    Form1 = form1.get();
    const auto form2 = std::make_unique<TForm2>();
    Form2 = form2.get();
    form1->show();
    app.exec();
}

} // namespace

int main(int argc, char** argv)
{
    // Past the file-size limit a write fails with EFBIG, and the log takes the
    // entry back, instead of the signal ending the program.
    std::signal(SIGXFSZ, SIG_IGN);
    std::setlocale(LC_ALL, "");
    useOffscreenWithoutDisplay();
    if (displayUnreachable())
        return 1;
    // The command line is not read: Qt gets the program's name alone, so its
    // own options (-qwindowtitle, -reverse ...) have no effect.
    static char fallbackName[] = "velkaran";
    int qtArgc = 1;
    char* qtArgv[] = {argc > 0 && argv[0] ? argv[0] : fallbackName, nullptr};
    try {
        QApplication app(qtArgc, qtArgv);
        try {
            run(app);
        } catch (...) {
            ShowException(std::current_exception());
        }
    } catch (...) {
        ShowException(std::current_exception());
    }
    return 0;
}
