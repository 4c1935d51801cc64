#pragma once
// Keys pressed the way the operator presses them: on the control that has the
// keyboard focus in the active window. Both windows have a push button
// Button1 and an edit field Edit1.

#include <QApplication>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

/// The columns focus (a control's object name), key, modifiers and presses
/// (of Button1), with the rows both windows share: Enter on the button
/// presses it, Enter in the edit field presses nothing.
inline void AddEnterKeyRows()
{
    QTest::addColumn<QString>("focus");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<int>("presses");

    QTest::newRow("Return on the button") << "Button1" << int(Qt::Key_Return) << int(Qt::NoModifier) << 1;
    QTest::newRow("keypad Enter on the button") << "Button1" << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << 1;
    QTest::newRow("Return in Edit1") << "Edit1" << int(Qt::Key_Return) << int(Qt::NoModifier) << 0;
    QTest::newRow("keypad Enter in Edit1") << "Edit1" << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << 0;
}

/// Shows the window of `button`, tabs the focus onto the row's control and
/// presses the row's key there; returns how often `button` was pressed, or -1
/// when the window did not become active or the focus did not arrive.
inline int ButtonPressesOnRowKey(QPushButton* button)
{
    QFETCH(QString, focus);
    QFETCH(int, key);
    QFETCH(int, modifiers);

    QWidget* window = button->window();
    QWidget* target = window->findChild<QWidget*>(focus);
    window->show();
    window->activateWindow();
    if (!target || !QTest::qWaitForWindowActive(window))
        return -1;
    target->setFocus(Qt::TabFocusReason);
    if (QApplication::focusWidget() != target)
        return -1;
    const QSignalSpy presses(button, &QAbstractButton::clicked);
    QTest::keyClick(target, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    return int(presses.size());
}
