/*
 * Runs the desktop example as a whole program. It builds the application and a message-box watch,
 * reads the command line, and can create a demo installation in a temporary directory. It then
 * changes into the installation, checks its files, opens the profile, shows the window and enters
 * the event loop. Every failure before the event loop goes to standard error through fail() and
 * ends run() with exit code 1. The watch must exist before Profile::instance() so it can collect
 * the boxes of the profile's start-up. With --screenshot the event loop ends on its own, after a
 * paint or after the modules page settles, fails or times out.
 */
#include "desktopprogram.h"

#include "demoinstallation.h"
#include "desktopwindow.h"
#include "deviceaddress.h"
#include "installationfiles.h"
#include "modulepage.h"
#include "simulatorprocess.h"

#include <profile.h>
#include <vyglobal.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace {

// Prefixes the message with "desktop:" and returns 1, so a caller can end run() with `return
// fail(...)` and a failing exit code.
int fail(const QString &message)
{
    std::fprintf(stderr, "desktop: %s\n", qPrintable(message));
    return 1;
}

// The message boxes shown while it lives. On a platform whose windows nobody sees (offscreen,
// minimal) a modal box would wait for a click for ever; there each box is answered with its
// default button, the answer the library gives itself when it has no widgets to show a box
// with, and what it said is kept for the program to tell.
class MessageBoxWatch : public QObject
{
public:
    // m_unseen is decided once, from the platform name, so the watch must be built after
    // QApplication exists, as run() does.
    MessageBoxWatch()
        : m_unseen(QStringList{QStringLiteral("offscreen"), QStringLiteral("minimal")}.contains(
            QGuiApplication::platformName()))
    {
        // A filter on the application object sees the events of every object, so it also sees
        // boxes shown from inside the profile's start-up.
        qApp->installEventFilter(this);
    }

    QStringList texts() const { return m_texts; }
    // Boxes answered from now on are told on standard error at once.
    void tellAnswers() { m_tell = true; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Only a QMessageBox's Show event matters; every other event passes through untouched.
        auto *box = event->type() == QEvent::Show ? qobject_cast<QMessageBox *>(watched) : nullptr;
        if (!box)
            return false;
        // The text is kept on every platform, whether or not anyone sees the box, so run() can
        // report start-up problems afterwards.
        m_texts << box->text();
        // On a visible platform the box is left to the user.
        if (!m_unseen)
            return false;
        // Queued: the box's own event loop, which exec() enters after showing it, must run to
        // see the answer.
        QMetaObject::invokeMethod(
            box,
            [this, box] {
                // The answer is the default button, else the escape button, else the first button;
                // a box with no buttons at all is rejected.
                QAbstractButton *button = box->defaultButton();
                if (!button)
                    button = box->escapeButton();
                if (!button && !box->buttons().isEmpty())
                    button = box->buttons().constFirst();
                // Until tellAnswers() the texts are only collected, and run() reports them
                // together after the profile's start-up.
                if (m_tell)
                    fail(QStringLiteral("%1 (a message box nobody sees on the %2 platform, "
                                        "answered %3)")
                             .arg(box->text(), QGuiApplication::platformName(),
                                  button ? button->text().remove(QLatin1Char('&'))
                                         : QStringLiteral("by closing it")));
                if (button)
                    button->click();
                else
                    box->reject();
            },
            Qt::QueuedConnection);
        // The event is never consumed, so the box still shows and enters its own loop, where the
        // queued answer arrives.
        return false;
    }

private:
    // True on the offscreen and minimal platforms, where boxes are answered automatically.
    const bool m_unseen;
    bool m_tell = false;
    QStringList m_texts;
};

// The installation in the current directory, checked before the profile starts, which would
// tell a missing one only in a message box and create missing databases empty.
bool checkInstallation(QString *error)
{
    // Looks from the current directory, so run() must change into the installation before calling
    // this.
    const InstallationFiles::Lookup lookup = InstallationFiles::find();
    const QString here = QDir::toNativeSeparators(QDir::currentPath());
    // The missing profile database is reported before a missing other database; on success `error`
    // is left untouched.
    if (lookup.directory.isEmpty())
        *error = QStringLiteral("no installation in %1: its profile database \"%2\" is not there "
                                "(nor beside the program, nor in release/); give --installation "
                                "DIR or --demo, or create one with vyctl init")
                     .arg(here, lookup.profileName);
    else if (!lookup.missing.isEmpty())
        *error = QStringLiteral("the installation in %1 lacks its database %2; the profile would "
                                "create it empty, so it was not opened")
                     .arg(here, QDir::toNativeSeparators(lookup.missing));
    // `error` is only written when this returns false.
    return lookup.isComplete();
}

} // namespace

namespace DesktopProgram {

int run(int argc, char **argv, const QString &translationsDir, const QString &simulatorProgram)
{
    setDefaultCodec();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("vycore desktop example"));
    // Built right after the application, because its constructor needs the platform name.
    MessageBoxWatch boxes;

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("The typed settings, the results and their clotting curves of an "
                       "installation, in one window; and on a second page the modules of a "
                       "device."));
    parser.addHelpOption();
    const QCommandLineOption demo(QStringLiteral("demo"),
                                  QStringLiteral("Create a demo installation in a temporary "
                                                 "directory and show it."));
    const QCommandLineOption installation(
        QStringLiteral("installation"),
        QStringLiteral("The installation directory (default: the current directory)."),
        QStringLiteral("dir"));
    const QCommandLineOption select(QStringLiteral("select"),
                                    QStringLiteral("Select this result row at start (default 0)."),
                                    QStringLiteral("row"), QStringLiteral("0"));
    const QCommandLineOption screenshot(QStringLiteral("screenshot"),
                                        QStringLiteral("Save the window to this PNG file and "
                                                       "quit."),
                                        QStringLiteral("file"));
    const QCommandLineOption page(QStringLiteral("page"),
                                  QStringLiteral("The page shown at start: results (default) or "
                                                 "modules."),
                                  QStringLiteral("name"), QStringLiteral("results"));
    const QCommandLineOption device(
        QStringLiteral("device"),
        QStringLiteral("The device of the modules page (default sim, the simulator program): "
                       "sim:TREE.json, tcp://HOST:PORT, HOST:PORT or a serial port such as "
                       "/dev/ttyUSB0?baudrate=115200&parity=even."),
        QStringLiteral("address"), QStringLiteral("sim"));
    const QCommandLineOption simulator(
        QStringLiteral("simulator"),
        QStringLiteral("The simulator program for the device sim (default: vysim beside this "
                       "program, in the package it was built with, or on PATH)."),
        QStringLiteral("program"));
    const QCommandLineOption module(QStringLiteral("module"),
                                    QStringLiteral("The module the modules page shows once found "
                                                   "(default: the first found), e.g. 1/5/7."),
                                    QStringLiteral("path"));
    parser.addOptions({demo, installation, select, page, device, simulator, module, screenshot});
    // process() handles --help and parse errors itself by ending the program.
    parser.process(app);

    // The page name is checked before anything is created, so a bad --page leaves no temporary
    // directory behind.
    const QString pageName = parser.value(page);
    if (pageName != QLatin1String("results") && pageName != QLatin1String("modules"))
        return fail(QStringLiteral("--page %1: expected results or modules").arg(pageName));
    DeviceAddress line;
    QString addressError;
    // The device text is parsed here only for its error; the raw text goes to the modules page's
    // address field later.
    if (!DeviceAddress::parse(parser.value(device), &line, &addressError))
        return fail(addressError);

    // Holds the demo directory until run() returns; QTemporaryDir removes it by default when
    // destroyed.
    std::unique_ptr<QTemporaryDir> temporary;
    QString directory = parser.value(installation);
    if (parser.isSet(demo)) {
        if (!directory.isEmpty())
            return fail(QStringLiteral("--demo and --installation exclude each other"));
        temporary = std::make_unique<QTemporaryDir>();
        QString error;
        // An empty error means the temporary directory itself failed, so its own errorString is
        // reported.
        if (!temporary->isValid() || !DemoInstallation::createDatabases(temporary->path(), &error))
            return fail(error.isEmpty() ? temporary->errorString() : error);
        // English, when the package's translation is found.
        const QStringList dirs = InstallationFiles::translationDirs(translationsDir);
        // "en" is returned only when a vy_en.qm is found in dirs; otherwise the source language is
        // written, and writeSettings copies no translation.
        const QString language = InstallationFiles::language(QStringLiteral("en"), dirs);
        if (!InstallationFiles::writeSettings(
                temporary->path(),
                language.isEmpty() ? InstallationFiles::sourceLanguage() : language, dirs, &error))
            return fail(error);
        // From here the demo is opened like a directory given with --installation.
        directory = temporary->path();
    }
    // The profile finds the installation from the current directory, as the application does.
    if (!directory.isEmpty() && !QDir::setCurrent(directory))
        return fail(QStringLiteral("cannot change into %1").arg(directory));
    QString error;
    // Checked before Profile::instance(), which would create missing databases empty.
    if (!checkInstallation(&error))
        return fail(error);
    installTranslators();
    Profile::instance(); // tells start-up problems in message boxes, which the watch keeps
    // Any box text from the profile's start-up counts as a failure, listed one per indented line.
    if (!boxes.texts().isEmpty())
        return fail(QStringLiteral("cannot open the installation in %1:\n  %2")
                        .arg(QDir::toNativeSeparators(QDir::currentPath()),
                             boxes.texts().join(QStringLiteral("\n  "))));
    // From here on, boxes answered on an unseen platform are printed at once.
    boxes.tellAnswers();
    if (temporary) {
        // The demo is filled only after the profile has opened its databases.
        if (!DemoInstallation::fill(&error))
            return fail(error);
    }

    DesktopWindow window;
    ModulePage *modules = window.modulePage();
    modules->addressEdit()->setText(parser.value(device));
    modules->setSimulatorProgram(parser.isSet(simulator)
                                     ? parser.value(simulator)
                                     : SimulatorProcess::find(simulatorProgram));
    modules->setPreferredModule(parser.value(module));
    window.show();
    // toInt() gives 0 for text that is no number, so a malformed --select selects row 0.
    window.selectResult(parser.value(select).toInt());

    const bool modulesShown = pageName == QLatin1String("modules");
    if (parser.isSet(screenshot)) {
        // Resolved against the current directory, which by now is the installation directory, not
        // the directory the program started in.
        const QString file = QDir(QDir::currentPath()).absoluteFilePath(parser.value(screenshot));
        const auto save = [&window, file] {
            // A failed write ends the loop with exit code 1; success quits with 0.
            if (!window.grab().save(file, "PNG")) {
                fail(QStringLiteral("cannot write %1").arg(file));
                QApplication::exit(1);
                return;
            }
            std::printf("desktop: window saved to %s\n", qPrintable(file));
            std::fflush(stdout);
            QApplication::quit();
        };
        if (!modulesShown) {
            // Once the window has been laid out and painted.
            QTimer::singleShot(0, &window, save);
        } else {
            // Once the modules are found and the one shown has been read: queued, so that an
            // early end still finds the event loop running.
            QObject::connect(
                modules, &ModulePage::settled, &window,
                [modules, save] {
                    // Each line of the summary gets the "desktop:" prefix.
                    std::printf("desktop: %s\n",
                                qPrintable(modules->summary().replace(
                                    QLatin1Char('\n'), QLatin1String("\ndesktop: "))));
                    save();
                },
                Qt::QueuedConnection);
            QObject::connect(
                modules, &ModulePage::connectionFailed, &window,
                [](const QString &reason) {
                    // A failed connection ends the run with exit code 1 and leaves no screenshot.
                    fail(QStringLiteral("the modules page could not connect: %1").arg(reason));
                    QApplication::exit(1);
                },
                Qt::QueuedConnection);
            // For example, 40000 ms is shown as "40 s" in the message.
            const int boundMs = 40000;
            QTimer::singleShot(boundMs, &window, [modules, boundMs] {
                fail(QStringLiteral("the modules page did not settle within %1 s:\n%2")
                         .arg(boundMs / 1000)
                         .arg(modules->summary()));
                QApplication::exit(1);
            });
        }
    }
    // Switched only after the signals above are connected, because the first switch starts the
    // connection that emits them.
    if (modulesShown)
        window.showModules();
    return app.exec();
}

} // namespace DesktopProgram
