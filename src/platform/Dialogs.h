#pragma once
// The message box, the standard error box and the guard that keeps exceptions
// away from Qt's event loop.
//
// Both boxes are application-modal and run their own event loop, so queued
// datagrams and timers keep being served while they wait for the operator.
// Where nobody could see or close a box, on the offscreen platform or without
// a QApplication (before it exists, or in a Qt-free tool), a box writes
// BoxLine to standard error instead and returns at once, as if OK was pressed.

#include <exception>
#include <functional>
#include <string>

/// The application title: ApplicationTitleFrom the running executable's path
/// (QCoreApplication::applicationFilePath, or /proc/self/exe before the
/// application object exists).
std::string ApplicationTitle();

/// The title made from an executable path: the file name without directory,
/// cut at its first ".", its first character kept as it is and every later one
/// lower-cased ("/usr/bin/velkaran" gives "velkaran", "VELKARAN.EXE" gives
/// "Velkaran").
std::string ApplicationTitleFrom(const std::string& executablePath);

/// The error box's text: a full stop is added when the last byte sorts after
/// "." (compared as unsigned bytes, so a text ending in a non-ASCII character
/// gets one too); an empty text stays empty.
std::string ErrorBoxText(const std::string& message);

/// The one line that stands for a box on standard error: "caption: text",
/// every run of CR and LF in the text replaced by one space, ended by LF.
std::string BoxLine(const std::string& caption, const std::string& text);

/// Modal box, no icon, one OK button that Enter and Esc both trigger; the
/// application title as caption; the text shown as plain text. Returns when
/// the operator has closed it.
void ShowMessage(const std::string& text);

/// The standard error box: stop icon, OK, ErrorBoxText of the message of an
/// Exception; any other exception (or a null pointer) shows an empty text.
void ShowException(const std::exception_ptr& error);

/// Runs a window creation, button or menu handler; whatever escapes it is shown
/// in the standard error box and swallowed. Never throws.
void RunHandler(const std::function<void()>& handler) noexcept;

enum class BoxKind { Message, Error };
/// Tests only: when set, every box is reported here instead of being shown.
/// The hook may run an event loop to mimic the box's modal loop. An empty hook
/// restores the real boxes.
using BoxHook = std::function<void(BoxKind kind, const std::string& caption, const std::string& text)>;
void SetBoxHook(BoxHook hook);
