#pragma once
// Where Qt's edit fields and push buttons behave otherwise than the Windows
// controls the windows were laid out with; both windows set theirs here.

#include <QKeySequence>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>

#include <limits>

/// The field holds text of any length. Qt's default cuts at 32,767
/// characters, so a longer stored setting would be saved back shorter.
inline void LiftLengthLimit(QLineEdit* edit)
{
    edit->setMaxLength(std::numeric_limits<int>::max());
}

/// Enter and the keypad's Enter press the button while it has the focus, as
/// Space does. Handled on the button itself: it never becomes a default
/// button, so Enter anywhere else in the window presses nothing.
inline void PressOnEnter(QPushButton* button)
{
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter})
        new QShortcut(QKeySequence(key), button, button, &QAbstractButton::click, Qt::WidgetShortcut);
}
