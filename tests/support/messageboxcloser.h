#ifndef MESSAGEBOXCLOSER_H
#define MESSAGEBOXCLOSER_H

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>

// Closes every QMessageBox that becomes the active modal widget and records what it showed,
// so code that runs a box with exec() never blocks a test. Needs a QApplication; boxes are
// watched by a timer, so they are seen inside their own modal event loop.
//
//     MessageBoxCloser closer;                 // watches while it lives
//     closer.setAnswer(QMessageBox::Cancel);   // optional; see answer()
//     Profile profile;                         // start-up shows its warnings
//     QCOMPARE(closer.texts(), QStringList{"..."});
//     QCOMPARE(closer.boxes().first().icon, QMessageBox::Warning);
class MessageBoxCloser : public QObject
{
    Q_OBJECT

public:
    struct Box
    {
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QString title;
        QString text;
        QMessageBox::StandardButtons buttons;
        // The button set with setDefaultButton, NoButton when none was set.
        QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
        Qt::WindowFlags windowFlags;
        QWidget *parent = nullptr; // for comparison only; may dangle after the box closed
        // Shape of the application's override cursor while the box was up, -1 for none.
        int overrideCursor = -1;
        // The button that closed the box.
        QMessageBox::StandardButton clicked = QMessageBox::NoButton;
    };

    explicit MessageBoxCloser(QObject *parent = nullptr);
    ~MessageBoxCloser() override;

    // The button to press. When the box lacks it (or it is NoButton, the initial state) the
    // box's default button is pressed, else its escape button, else its first button.
    void setAnswer(QMessageBox::StandardButton answer) { m_answer = answer; }
    QMessageBox::StandardButton answer() const { return m_answer; }

    QList<Box> boxes() const { return m_boxes; }
    QStringList texts() const;
    void clear() { m_boxes.clear(); }

private:
    void poll();

    QTimer m_timer;
    QList<Box> m_boxes;
    QPointer<QMessageBox> m_handled;
    QMessageBox::StandardButton m_answer = QMessageBox::NoButton;
};

#endif // MESSAGEBOXCLOSER_H
