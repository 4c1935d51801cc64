#pragma once
// The message box, the standard error box and the guard that keeps exceptions
// away from Qt's event loop.

#include <exception>
#include <functional>
#include <string>

/// The executable's file name without directory, cut at its first ".", every
/// character after the first lower-cased.
std::string ApplicationTitle();

/// The error box's text: a full stop is added when the last character sorts
/// after ".".
std::string ErrorBoxText(const std::string& message);

/// Modal box, no icon, one OK button (Enter and Esc close it).
void ShowMessage(const std::string& text);

/// The standard error box: stop icon, OK, ErrorBoxText of the message. An
/// exception outside the Exception family shows an empty text.
void ShowException(const std::exception_ptr& error);

/// Runs a window creation, button or menu handler; whatever escapes it is shown
/// in the standard error box and swallowed.
void RunHandler(const std::function<void()>& handler);

enum class BoxKind { Message, Error };
/// Tests only: when set, every box is reported here instead of being shown.
/// The hook may run an event loop to mimic the box's modal loop.
using BoxHook = std::function<void(BoxKind kind, const std::string& caption, const std::string& text)>;
void SetBoxHook(BoxHook hook);
