#include "vyglobal.h"

#include <QApplication>
#include <QCoreApplication>
#include <QCursor>
#include <QDebug>
#include <QThread>

#include <cerrno>
#include <ctime>

namespace {

bool onGuiApplicationThread()
{
    const QCoreApplication *app = QCoreApplication::instance();
    return app && app->thread() == QThread::currentThread();
}

// The override cursor belongs to QGuiApplication; the cursor guard needs no widgets.
bool canUseOverrideCursor()
{
    return qobject_cast<QGuiApplication *>(QCoreApplication::instance())
        && onGuiApplicationThread();
}

// Widgets exist only under a QApplication and on its thread; elsewhere a box would crash, so
// it is replaced by a log line and the caller gets the answer it named as default.
bool canShowWidgets()
{
    return qobject_cast<QApplication *>(QCoreApplication::instance()) && onGuiApplicationThread();
}

QWidget *dialogParent()
{
    QWidget *widget = QApplication::activeModalWidget();
    if (!widget)
        widget = QApplication::activeWindow();
    if (widget && widget->window())
        return widget->window();
    return widget;
}

// The one routine behind information/question/warning/critical and every box of the library.
QMessageBox::StandardButton showMessageBox(QMessageBox::Icon icon, const QString &text,
                                           QMessageBox::StandardButtons buttons,
                                           QMessageBox::StandardButton defaultButton)
{
    if (!canShowWidgets()) {
        qWarning().noquote() << text;
        return defaultButton;
    }
    // A box shown during a wait-cursor scope must show the normal arrow.
    const WaitCursor arrow(Qt::ArrowCursor);
    QMessageBox box(icon, QCoreApplication::applicationName(), text, buttons, dialogParent(),
                    Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    if (defaultButton != QMessageBox::NoButton)
        box.setDefaultButton(defaultButton);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

} // namespace

QMessageBox::StandardButton information(const QString &text, QMessageBox::StandardButtons buttons,
                                        QMessageBox::StandardButton defaultButton)
{
    return showMessageBox(QMessageBox::Information, text, buttons, defaultButton);
}

QMessageBox::StandardButton question(const QString &text, QMessageBox::StandardButtons buttons,
                                     QMessageBox::StandardButton defaultButton)
{
    return showMessageBox(QMessageBox::Question, text, buttons, defaultButton);
}

QMessageBox::StandardButton warning(const QString &text, QMessageBox::StandardButtons buttons,
                                    QMessageBox::StandardButton defaultButton)
{
    return showMessageBox(QMessageBox::Warning, text, buttons, defaultButton);
}

QMessageBox::StandardButton critical(const QString &text, QMessageBox::StandardButtons buttons,
                                     QMessageBox::StandardButton defaultButton)
{
    return showMessageBox(QMessageBox::Critical, text, buttons, defaultButton);
}

QWidget *topLevelWidget()
{
    if (!canShowWidgets())
        return nullptr;
    return dialogParent();
}

void sleep(int msecs)
{
    if (msecs <= 0)
        return;
    timespec remaining;
    remaining.tv_sec = msecs / 1000;
    remaining.tv_nsec = long(msecs % 1000) * 1000000L;
    // A signal handler may interrupt the sleep; the rest is slept after it.
    while (nanosleep(&remaining, &remaining) == -1 && errno == EINTR) { }
}

WaitCursor::WaitCursor(Qt::CursorShape shape)
{
    if (canUseOverrideCursor())
        QGuiApplication::setOverrideCursor(QCursor(shape));
}

WaitCursor::~WaitCursor()
{
    if (canUseOverrideCursor())
        QGuiApplication::restoreOverrideCursor();
}

BoolLocker::BoolLocker(bool &variable, bool value)
    : m_variable(&variable)
    , m_saved(variable)
{
    variable = value;
}

BoolLocker::~BoolLocker()
{
    *m_variable = m_saved;
}
