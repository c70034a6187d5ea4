/*
 * Tests a small message-box and cursor library whose free functions (information, question,
 * warning, critical, topLevelWidget, sleep) and guards (WaitCursor, BoolLocker) are driven against
 * a real QApplication. MessageBoxCloser answers each box and records it, so the tests can check
 * icon, title, text, buttons, default, parent and override cursor. init and cleanup keep every
 * test starting with no override cursor and no modal widget. main runs one group of calls before
 * any QApplication exists and stores the results in a global Headless. The withoutApplication slot
 * then checks them once the test runner starts.
 */
#include <QtTest>

#include <QApplication>
#include <QCursor>
#include <QDialog>
#include <QPushButton>
#include <QWidget>

#include "messageboxcloser.h"
#include "messagecapture.h"
#include "vyglobal.h"

using BoxFunction = QMessageBox::StandardButton (*)(const QString &, QMessageBox::StandardButtons,
                                                    QMessageBox::StandardButton);
// Registering the function-pointer type lets boxes_data pass the four box functions as a QTest
// data column.
Q_DECLARE_METATYPE(BoxFunction)

namespace {

// What the library did before any application object existed, filled in by main().
struct Headless
{
    // Defaults differ from every answer withoutApplication expects, so an assignment main skips
    // makes that test fail instead of passing by accident.
    QMessageBox::StandardButton warningAnswer = QMessageBox::Ok;
    QMessageBox::StandardButton informationAnswer = QMessageBox::Ok;
    QMessageBox::StandardButton coreAppAnswer = QMessageBox::Ok;
    bool topLevelNull = false;
    bool coreAppTopLevelNull = false;
    QStringList log;
};
Headless headless;

// Returns -1 when no override cursor is set; -1 is not a Qt::CursorShape, so it cannot be confused
// with a real shape such as ArrowCursor.
int overrideCursorShape()
{
    const QCursor *cursor = QGuiApplication::overrideCursor();
    return cursor ? int(cursor->shape()) : -1;
}

} // namespace

class tst_MessageBox : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void boxes_data();
    void boxes();
    void defaultButton_data();
    void defaultButton();
    void noParentWithoutActiveWindow();
    void parentIsActiveWindow();
    void parentIsModalWidget();
    void arrowInsideWaitCursor();
    void workerThreadBoxIsInert();

    void nestedWaitCursors();
    void workerThreadWaitCursorIsInert();
    void boolLocker();
    void boolLockerNesting();

    void sleepBlocksWithoutEvents();
    void sleepNonPositive();

    void withoutApplication();
};

void tst_MessageBox::init()
{
    // Each test assumes a clean start: no override cursor left on the stack and no modal widget
    // open.
    QCOMPARE(overrideCursorShape(), -1);
    QVERIFY(!QApplication::activeModalWidget());
}

void tst_MessageBox::cleanup()
{
    // Override cursors stack, so a test that fails inside a WaitCursor scope could leave several
    // behind; popping until none remain keeps the next init check from failing.
    while (QGuiApplication::overrideCursor())
        QGuiApplication::restoreOverrideCursor();
}

void tst_MessageBox::boxes_data()
{
    QTest::addColumn<BoxFunction>("function");
    QTest::addColumn<int>("icon");

    QTest::newRow("information") << BoxFunction(&information) << int(QMessageBox::Information);
    QTest::newRow("question") << BoxFunction(&question) << int(QMessageBox::Question);
    QTest::newRow("warning") << BoxFunction(&warning) << int(QMessageBox::Warning);
    QTest::newRow("critical") << BoxFunction(&critical) << int(QMessageBox::Critical);
}

void tst_MessageBox::boxes()
{
    QFETCH(BoxFunction, function);
    QFETCH(int, icon);

    // The expected box title is the application name, so it is set before the call.
    QCoreApplication::setApplicationName(QStringLiteral("Analyser"));
    MessageBoxCloser closer;
    closer.setAnswer(QMessageBox::Retry);
    const QString text = QStringLiteral("无法打开数据库文件 x.db");
    // The closer answers Retry even though Cancel is the default, which proves the returned value
    // comes from the click and not from the default.
    const auto answer =
        function(text, QMessageBox::Retry | QMessageBox::Cancel, QMessageBox::Cancel);

    QCOMPARE(answer, QMessageBox::Retry);
    QCOMPARE(closer.boxes().size(), 1);
    const MessageBoxCloser::Box box = closer.boxes().constFirst();
    QCOMPARE(int(box.icon), icon);
    QCOMPARE(box.title, QStringLiteral("Analyser"));
    QCOMPARE(box.text, text);
    QCOMPARE(box.buttons, QMessageBox::Retry | QMessageBox::Cancel);
    QCOMPARE(box.defaultButton, QMessageBox::Cancel);
    // QMessageBox adds its title and close hints to whatever flags it is given.
    QCOMPARE(int(box.windowFlags & (Qt::WindowType_Mask | Qt::MSWindowsFixedSizeDialogHint)),
             0x103);
}

void tst_MessageBox::defaultButton_data()
{
    QTest::addColumn<int>("buttons");
    QTest::addColumn<int>("defaultButton");

    QTest::newRow("ok, default ok") << int(QMessageBox::Ok) << int(QMessageBox::Ok);
    QTest::newRow("yes|no, default no")
        << int(QMessageBox::Yes | QMessageBox::No) << int(QMessageBox::No);
    QTest::newRow("yes|no, no default")
        << int(QMessageBox::Yes | QMessageBox::No) << int(QMessageBox::NoButton);
}

void tst_MessageBox::defaultButton()
{
    QFETCH(int, buttons);
    QFETCH(int, defaultButton);

    MessageBoxCloser closer;
    // No answer is set on the closer here, so whatever it clicks must come back as the function's
    // result.
    const auto answer = question(QStringLiteral("?"), QMessageBox::StandardButtons(buttons),
                                 QMessageBox::StandardButton(defaultButton));
    QCOMPARE(closer.boxes().size(), 1);
    // With NoButton nothing is forced: the box has no explicit default button.
    QCOMPARE(int(closer.boxes().constFirst().defaultButton), defaultButton);
    QCOMPARE(answer, closer.boxes().constFirst().clicked);
    // Even with NoButton as the default, a real button is returned.
    QVERIFY(answer != QMessageBox::NoButton);
}

void tst_MessageBox::noParentWithoutActiveWindow()
{
    // With no active window and no modal widget, topLevelWidget has nothing to return, and the box
    // gets no parent.
    QVERIFY(!QApplication::activeWindow());
    QCOMPARE(topLevelWidget(), nullptr);

    MessageBoxCloser closer;
    warning(QStringLiteral("alone"), QMessageBox::Ok, QMessageBox::Ok);
    QCOMPARE(closer.boxes().size(), 1);
    QCOMPARE(closer.boxes().constFirst().parent, nullptr);
}

void tst_MessageBox::parentIsActiveWindow()
{
    QWidget window;
    auto *child = new QPushButton(QStringLiteral("child"), &window);
    window.show();
    window.activateWindow();
    // Some platforms never activate windows, and without that the expected parent cannot be
    // checked.
    if (!QTest::qWaitForWindowActive(&window))
        QSKIP("the platform does not activate windows");
    child->setFocus();

    // Focus sits on the child button, yet the result is its top-level window.
    QCOMPARE(topLevelWidget(), &window);
    MessageBoxCloser closer;
    information(QStringLiteral("parented"), QMessageBox::Ok, QMessageBox::Ok);
    QCOMPARE(closer.boxes().size(), 1);
    QCOMPARE(closer.boxes().constFirst().parent, &window);
}

void tst_MessageBox::parentIsModalWidget()
{
    QWidget window;
    window.show();
    QDialog dialog(&window);
    dialog.setModal(true);
    dialog.show();
    // Showing a modal dialog is not immediate, so the check retries until Qt reports it as the
    // active modal widget.
    QTRY_COMPARE(QApplication::activeModalWidget(), &dialog);

    // The modal dialog wins over whatever window is active.
    QCOMPARE(topLevelWidget(), &dialog);
    MessageBoxCloser closer;
    critical(QStringLiteral("over the dialog"), QMessageBox::Ok, QMessageBox::Ok);
    QCOMPARE(closer.boxes().size(), 1);
    QCOMPARE(closer.boxes().constFirst().parent, &dialog);
    dialog.hide();
}

void tst_MessageBox::arrowInsideWaitCursor()
{
    MessageBoxCloser closer;
    {
        WaitCursor busy;
        QCOMPARE(overrideCursorShape(), int(Qt::WaitCursor));
        warning(QStringLiteral("while busy"), QMessageBox::Ok, QMessageBox::Ok);
        QCOMPARE(closer.boxes().size(), 1);
        // While busy, the box itself is shown under an arrow cursor, and the wait cursor comes
        // back once it closes.
        QCOMPARE(closer.boxes().constFirst().overrideCursor, int(Qt::ArrowCursor));
        QCOMPARE(overrideCursorShape(), int(Qt::WaitCursor));
    }
    QCOMPARE(overrideCursorShape(), -1);
}

void tst_MessageBox::workerThreadBoxIsInert()
{
    MessageBoxCloser closer;
    QMessageBox::StandardButton answer = QMessageBox::NoButton;
    QWidget sentinel;
    // Starting from a non-null sentinel proves the worker really wrote nullptr instead of leaving
    // the value untouched.
    QWidget *top = &sentinel; // overwritten by the worker
    // The worker's call is expected to log its text as a warning rather than show a box.
    QTest::ignoreMessage(QtWarningMsg, "from a worker");
    QScopedPointer<QThread> worker(QThread::create([&] {
        answer = warning(QStringLiteral("from a worker"), QMessageBox::Ok | QMessageBox::Cancel,
                         QMessageBox::Cancel);
        top = topLevelWidget();
    }));
    worker->start();
    QVERIFY(worker->wait(60000));
    // Off the GUI thread, the default button comes back and the closer sees no box.
    QCOMPARE(answer, QMessageBox::Cancel);
    QCOMPARE(top, nullptr);
    QVERIFY(closer.boxes().isEmpty());
}

void tst_MessageBox::nestedWaitCursors()
{
    {
        WaitCursor outer;
        QCOMPARE(overrideCursorShape(), int(Qt::WaitCursor));
        {
            WaitCursor inner(Qt::BusyCursor);
            // An explicit shape overrides the default WaitCursor; leaving the inner scope brings
            // the outer shape back.
            QCOMPARE(overrideCursorShape(), int(Qt::BusyCursor));
        }
        QCOMPARE(overrideCursorShape(), int(Qt::WaitCursor));
    }
    QCOMPARE(overrideCursorShape(), -1);
}

void tst_MessageBox::workerThreadWaitCursorIsInert()
{
    // A cursor that a wrongly popping worker would remove.
    QGuiApplication::setOverrideCursor(QCursor(Qt::CrossCursor));
    QSemaphore made;
    QSemaphore release;
    // The semaphores hold the worker's WaitCursor alive while the main thread checks the cursor,
    // then let it finish.
    QScopedPointer<QThread> worker(QThread::create([&] {
        WaitCursor cursor(Qt::BusyCursor);
        made.release();
        release.acquire();
    }));
    worker->start();
    QVERIFY(made.tryAcquire(1, 60000));
    // The worker's guard neither pushed its BusyCursor nor, on destruction, popped the main
    // thread's CrossCursor.
    QCOMPARE(overrideCursorShape(), int(Qt::CrossCursor));
    release.release();
    QVERIFY(worker->wait(60000));
    QCOMPARE(overrideCursorShape(), int(Qt::CrossCursor));
    QGuiApplication::restoreOverrideCursor();
    QCOMPARE(overrideCursorShape(), -1);
}

void tst_MessageBox::boolLocker()
{
    bool flag = false;
    {
        // The guard sets the flag to true and restores the value it saw on construction, whatever
        // the scope later writes.
        BoolLocker locker(flag, true);
        QCOMPARE(flag, true);
        flag = false; // changed inside the scope: the saved value still comes back
        flag = true;
    }
    QCOMPARE(flag, false);

    flag = true;
    {
        BoolLocker locker(flag, true);
        QCOMPARE(flag, true);
        flag = false;
    }
    QCOMPARE(flag, true);
}

void tst_MessageBox::boolLockerNesting()
{
    bool flag = false;
    {
        BoolLocker outer(flag, true);
        {
            BoolLocker inner(flag, false);
            QCOMPARE(flag, false);
        }
        // The inner guard saved true, the outer guard's value, and restores that rather than the
        // original false.
        QCOMPARE(flag, true); // the inner guard restores the outer one's value
    }
    QCOMPARE(flag, false);
}

void tst_MessageBox::sleepBlocksWithoutEvents()
{
    bool delivered = false;
    // A zero-delay timer is ready at once, so it is delivered only if something processes events.
    QTimer::singleShot(0, this, [&] { delivered = true; });
    QElapsedTimer timer;
    timer.start();
    sleep(120);
    QVERIFY2(timer.elapsed() >= 120, QByteArray::number(timer.elapsed()));
    // The timer stayed pending for the whole sleep, so sleep does not run the event loop;
    // QTRY_VERIFY then spins the loop to show the timer itself works.
    QVERIFY(!delivered);
    QTRY_VERIFY(delivered);
}

void tst_MessageBox::sleepNonPositive()
{
    bool delivered = false;
    QTimer::singleShot(0, this, [&] { delivered = true; });
    // Zero and negative durations return without processing events.
    sleep(0);
    sleep(-5);
    QVERIFY(!delivered);
    QTRY_VERIFY(delivered);
}

void tst_MessageBox::withoutApplication()
{
    QCOMPARE(headless.warningAnswer, QMessageBox::Cancel);
    QCOMPARE(headless.informationAnswer, QMessageBox::NoButton);
    QCOMPARE(headless.coreAppAnswer, QMessageBox::Yes);
    QVERIFY(headless.topLevelNull);
    QVERIFY(headless.coreAppTopLevelNull);
    // The log holds exactly the three box texts in call order, so the WaitCursor guards added no
    // messages.
    QCOMPARE(headless.log,
             QStringList({QStringLiteral("no application"), QStringLiteral("no widgets"),
                          QStringLiteral("core application")}));
}

int main(int argc, char *argv[])
{
    // Before any application object: nothing may crash and nothing is shown.
    {
        // Messages are captured only for the calls made before QApplication exists;
        // withoutApplication checks them later.
        MessageCapture log;
        headless.warningAnswer =
            warning(QStringLiteral("no application"), QMessageBox::Ok | QMessageBox::Cancel,
                    QMessageBox::Cancel);
        headless.informationAnswer =
            information(QStringLiteral("no widgets"), QMessageBox::Ok, QMessageBox::NoButton);
        headless.topLevelNull = topLevelWidget() == nullptr;
        {
            WaitCursor cursor;
        }
        {
            // The QCoreApplication is scoped so that it is destroyed before the QApplication below
            // is created.
            QCoreApplication core(argc, argv);
            headless.coreAppAnswer = question(QStringLiteral("core application"),
                                              QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
            headless.coreAppTopLevelNull = topLevelWidget() == nullptr;
            WaitCursor cursor;
        }
        headless.log = log.messages();
    }

    // Fixing the DPI at 96 keeps the widget geometry the tests see the same on every display.
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    tst_MessageBox test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_messagebox.moc"
