/*
 * Shows the message and error boxes and builds their caption from the executable's name. Every box
 * goes through showBox. A hook set by SetBoxHook takes the box first. Without a QApplication, or
 * on the offscreen platform, the box becomes one BoxLine on standard error. Otherwise a modal
 * QMessageBox runs. ShowException turns an exception into text through ErrorBoxText, and
 * RunHandler passes whatever a handler throws to ShowException.
 */
#include "Dialogs.h"

#include "Exceptions.h"

#include <QAbstractButton>
#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QString>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <utility>

namespace {

// A function-local static, built on first use, so SetBoxHook and showBox share the one object.
BoxHook& boxHook()
{
    static BoxHook hook;
    return hook;
}

// The path of the running executable while no QCoreApplication exists: the
// same source Qt uses on Linux, with argv[0] as the fallback.
std::string executablePathWithoutApp()
{
    std::error_code error;
    const auto target = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error)
        return target.string();
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::string argv0;
    // getline stops at the first NUL, so this reads only the first argument; an unreadable file
    // leaves it empty.
    std::getline(cmdline, argv0, '\0');
    return argv0;
}

void showBox(BoxKind kind, const std::string& text)
{
    // The caption is worked out before the hook is tried, so a hook receives the same caption a
    // real box would show.
    const std::string caption = ApplicationTitle();
    if (const auto& hook = boxHook()) {
        hook(kind, caption, text);
        return;
    }
    // qobject_cast yields null both when no application object exists and when it is only a
    // QCoreApplication.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())
        || QGuiApplication::platformName() == QLatin1String("offscreen")) {
        std::fputs(BoxLine(caption, text).c_str(), stderr);
        return;
    }
    QMessageBox box(kind == BoxKind::Error ? QMessageBox::Critical : QMessageBox::NoIcon,
                    QString::fromStdString(caption), QString::fromStdString(text), QMessageBox::Ok);
    // Registry and network texts come from outside: never read them as markup.
    box.setTextFormat(Qt::PlainText);
    box.button(QMessageBox::Ok)->setIcon(QIcon()); // a plain OK, as on Windows
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Ok);
    box.exec();
}

} // namespace

std::string ApplicationTitleFrom(const std::string& executablePath)
{
    QString name = QString::fromStdString(std::filesystem::path(executablePath).filename().string());
    // Cut at the first dot, so "Tool.v2.bin" becomes "Tool".
    if (const qsizetype dot = name.indexOf(u'.'); dot >= 0)
        name.truncate(dot);
    if (name.isEmpty())
        return {};
    return (name.left(1) + name.mid(1).toLower()).toStdString();
}

std::string ApplicationTitle()
{
    if (QCoreApplication::instance())
        return ApplicationTitleFrom(QCoreApplication::applicationFilePath().toStdString());
    return ApplicationTitleFrom(executablePathWithoutApp());
}

std::string BoxLine(const std::string& caption, const std::string& text)
{
    std::string line = caption + ": ";
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r' && text[i] != '\n')
            line += text[i];
        else if (i + 1 == text.size() || (text[i + 1] != '\r' && text[i + 1] != '\n'))
            line += ' ';
    }
    return line + '\n';
}

std::string ErrorBoxText(const std::string& message)
{
    // "Failed" gains a full stop; "Failed!" does not, since '!' sorts before '.'.
    if (!message.empty() && static_cast<unsigned char>(message.back()) > static_cast<unsigned char>('.'))
        return message + '.';
    return message;
}

void ShowMessage(const std::string& text)
{
    showBox(BoxKind::Message, text);
}

void ShowException(const std::exception_ptr& error)
{
    std::string message;
    try {
        // A null pointer skips the rethrow and leaves the message empty.
        if (error)
            std::rethrow_exception(error);
    } catch (const Exception& e) {
        message = e.Message();
    } catch (...) {
        // Outside the family: shown as an Exception without a message.
    }
    showBox(BoxKind::Error, ErrorBoxText(message));
}

void RunHandler(const std::function<void()>& handler) noexcept
{
    std::exception_ptr error;
    try {
        handler();
    } catch (...) {
        error = std::current_exception();
    }
    // The box is shown after the catch block ends, and the second try keeps the noexcept promise
    // if showing it throws.
    if (!error)
        return;
    try {
        ShowException(error);
    } catch (...) {
        // The box itself failed (out of memory): nothing left to show it with.
    }
}

void SetBoxHook(BoxHook hook)
{
    boxHook() = std::move(hook);
}
