#include "Dialogs.h"
#include "MySqlConfig.h"
#include "Velkaran.h"

#include <QApplication>

#include <clocale>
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
    std::setlocale(LC_ALL, "");
    useOffscreenWithoutDisplay();
    try {
        QApplication app(argc, argv);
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
