/*
 * A 10 ms timer polls the application's active modal widget; when it is a visible QMessageBox not
 * handled yet, poll() copies what the box shows into a Box, chooses a button, records the choice
 * and closes the box. Boxes are recorded in the order they were seen, and texts() returns their
 * texts in that order.
 */
#include "messageboxcloser.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCursor>
#include <QPushButton>

MessageBoxCloser::MessageBoxCloser(QObject *parent)
    : QObject(parent)
{
    // The timer fires inside a box's own exec() loop, so a box shown with exec() is closed about
    // 10 ms after it appears.
    m_timer.setInterval(10);
    connect(&m_timer, &QTimer::timeout, this, &MessageBoxCloser::poll);
    m_timer.start();
}

MessageBoxCloser::~MessageBoxCloser() = default;

QStringList MessageBoxCloser::texts() const
{
    QStringList result;
    for (const Box &box : m_boxes)
        result.append(box.text);
    return result;
}

void MessageBoxCloser::poll()
{
    auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    // m_handled keeps a box that is still visible after its click from being recorded twice; being
    // a QPointer, it goes null once that box is deleted.
    if (!box || !box->isVisible() || box == m_handled)
        return;
    m_handled = box;

    Box seen;
    seen.icon = box->icon();
    seen.title = box->windowTitle();
    seen.text = box->text();
    seen.buttons = box->standardButtons();
    if (QPushButton *defaultButton = box->defaultButton())
        seen.defaultButton = box->standardButton(defaultButton);
    seen.windowFlags = box->windowFlags();
    seen.parent = box->parentWidget();
    if (const QCursor *cursor = QGuiApplication::overrideCursor())
        seen.overrideCursor = cursor->shape();

    // For example, with answer Cancel and a Yes/No box whose default is No, Cancel is missing, so
    // No is clicked and recorded.
    QAbstractButton *button = m_answer != QMessageBox::NoButton ? box->button(m_answer) : nullptr;
    if (!button)
        button = box->defaultButton();
    if (!button)
        button = box->escapeButton();
    if (!button && !box->buttons().isEmpty())
        button = box->buttons().constFirst();
    seen.clicked = button ? box->standardButton(button) : QMessageBox::NoButton;
    m_boxes.append(seen);

    // A box with no buttons is rejected, and its clicked stays NoButton.
    if (button)
        button->click();
    else
        box->reject();
}
