#include "desktopprogram.h"

#include "demoinstallation.h"
#include "desktopwindow.h"

#include <profile.h>
#include <vyglobal.h>

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace {

// The library's translations, so the demo reads in English; they come with the installed
// package, and with an installation beside its databases.
void addTranslations(const QString &translationsDir, const QString &directory)
{
    QStringList candidates = {QCoreApplication::applicationDirPath(),
                              QCoreApplication::applicationDirPath()
                                  + QStringLiteral("/../translations")};
    if (!translationsDir.isEmpty())
        candidates.prepend(translationsDir);
    for (const QString &candidate : qAsConst(candidates)) {
        const QString file = QDir(candidate).filePath(QStringLiteral("vy_en.qm"));
        if (QFile::exists(file)) {
            QFile::copy(file, QDir(directory).filePath(QStringLiteral("vy_en.qm")));
            QSettings ini(QDir(directory).filePath(QStringLiteral("settings.ini")),
                          QSettings::IniFormat);
            ini.setValue(QStringLiteral("settings/language"), QStringLiteral("en"));
            return;
        }
    }
}

int fail(const QString &message)
{
    std::fprintf(stderr, "desktop: %s\n", qPrintable(message));
    return 1;
}

} // namespace

namespace DesktopProgram {

int run(int argc, char **argv, const QString &translationsDir)
{
    setDefaultCodec();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("vycore desktop example"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("The typed settings, the results and their clotting curves of an "
                       "installation, in one window."));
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
    parser.addOptions({demo, installation, select, screenshot});
    parser.process(app);

    std::unique_ptr<QTemporaryDir> temporary;
    QString directory = parser.value(installation);
    if (parser.isSet(demo)) {
        if (!directory.isEmpty())
            return fail(QStringLiteral("--demo and --installation exclude each other"));
        temporary = std::make_unique<QTemporaryDir>();
        QString error;
        if (!temporary->isValid() || !DemoInstallation::createDatabases(temporary->path(), &error))
            return fail(error.isEmpty() ? temporary->errorString() : error);
        addTranslations(translationsDir, temporary->path());
        directory = temporary->path();
    }
    // The profile finds the installation from the current directory, as the application does.
    if (!directory.isEmpty() && !QDir::setCurrent(directory))
        return fail(QStringLiteral("cannot change into %1").arg(directory));
    installTranslators();
    Profile::instance(); // start-up problems are shown in message boxes
    if (temporary) {
        QString error;
        if (!DemoInstallation::fill(&error))
            return fail(error);
    }

    DesktopWindow window;
    window.show();
    window.selectResult(parser.value(select).toInt());

    if (parser.isSet(screenshot)) {
        const QString file = QDir(QDir::currentPath()).absoluteFilePath(parser.value(screenshot));
        // Once the window has been laid out and painted.
        QTimer::singleShot(0, &window, [&window, file] {
            if (!window.grab().save(file, "PNG")) {
                fail(QStringLiteral("cannot write %1").arg(file));
                QApplication::exit(1);
                return;
            }
            std::printf("desktop: window saved to %s\n", qPrintable(file));
            QApplication::quit();
        });
    }
    return app.exec();
}

} // namespace DesktopProgram
