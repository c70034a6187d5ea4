#include "installation.h"

#include "commands.h"
#include "interrupt.h"
#include "output.h"

#include <demoinstallation.h>
#include <profile.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QSqlDatabase>
#include <QTemporaryDir>

#include <qplatformdefs.h>

#include <cerrno>
#include <cstring>

namespace {

QString where(const Options &options)
{
    return options.directory.isEmpty()
        ? QStringLiteral("the current directory (%1)").arg(QDir::currentPath())
        : QDir::toNativeSeparators(options.directory);
}

// The profile's connections onto the databases of an installation, closed so that nothing of
// SQLite's (a journal beside a database) follows its directory when that is renamed or removed.
void closeDatabases()
{
    for (const QString &file : DemoInstallation::databaseFiles())
        QSqlDatabase::database(file, false).close();
}

// The installation is made in a hidden directory beside the target and renamed into place only
// when it is whole: a failed or interrupted init leaves nothing, and every command finds either
// no installation or a complete one. rename(2) also replaces an empty directory in one step; a
// directory holding anything else, or the current directory, is not replaced.
Outcome runInit(Context &context, const Request &r, QJsonObject *json)
{
    const Options &options = context.options;
    Interrupt::install();
    const QString directory = options.directory.isEmpty() ? QStringLiteral(".") : options.directory;
    for (const QString &file : DemoInstallation::databaseFiles()) {
        if (QFileInfo::exists(QDir(directory).filePath(file)))
            return Outcome::usage(
                QStringLiteral("%1 holds %2 already: init only makes new installations")
                    .arg(QDir::toNativeSeparators(directory), file));
    }
    QString target = QDir(directory).absolutePath();
    const QFileInfo existing(target);
    if (existing.exists()) {
        if (!existing.isDir())
            return Outcome::usage(QStringLiteral("%1 is not a directory").arg(target));
        if (!QDir(target)
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
                 .isEmpty())
            return Outcome::usage(
                QStringLiteral("%1 is not empty: init makes an installation in a new or "
                               "an empty directory")
                    .arg(QDir::toNativeSeparators(target)));
        target = existing.canonicalFilePath(); // the directory itself, not a link to it
        if (target == QDir::current().canonicalPath())
            return Outcome::usage(
                QStringLiteral("init puts the finished installation in place of the empty "
                               "directory, which the current directory cannot be: give "
                               "--installation, or run it from elsewhere"));
    }
    const QFileInfo targetInfo(target);
    if (!QDir().mkpath(targetInfo.absolutePath()))
        return Outcome::failure(
            ExitInstallation,
            QStringLiteral("cannot create the directory %1").arg(targetInfo.absolutePath()));
    QTemporaryDir staging(
        QDir(targetInfo.absolutePath())
            .filePath(QStringLiteral(".%1.init-XXXXXX").arg(targetInfo.fileName())));
    if (!staging.isValid())
        return Outcome::failure(ExitInstallation,
                                QStringLiteral("cannot create a directory beside %1: %2")
                                    .arg(QDir::toNativeSeparators(target), staging.errorString()));

    QString error;
    if (!DemoInstallation::createDatabases(staging.path(), &error))
        return Outcome::failure(ExitInstallation, error);
    if (r.demo) {
        Options inStaging = options;
        inStaging.directory = staging.path();
        Outcome f = openInstallation(inStaging, {});
        QStringList problems;
        bool filled = false;
        if (!f.failed()) {
            LogCollector log;
            filled = DemoInstallation::fill(&error);
            problems = log.warnings();
        }
        closeDatabases();
        if (f.failed())
            return f;
        if (!filled || !problems.isEmpty())
            return Outcome::failure(ExitInstallation,
                                    QStringLiteral("cannot fill the demo installation: %1")
                                        .arg(filled ? problems.join(QStringLiteral("; ")) : error));
    }

    // The permissions a new directory gets, or those of the empty one it replaces.
    mode_t mode = 0;
    if (existing.exists()) {
        QT_STATBUF status;
        if (QT_STAT(QFile::encodeName(target).constData(), &status) == 0)
            mode = status.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0777 & ~mask;
    }
    if (mode)
        ::chmod(QFile::encodeName(staging.path()).constData(), mode);
    if (Interrupt::requested())
        return Outcome::interrupted(
            QStringLiteral("nothing was created at %1").arg(QDir::toNativeSeparators(target)));
    if (::rename(QFile::encodeName(staging.path()).constData(),
                 QFile::encodeName(target).constData())
        != 0)
        return Outcome::failure(
            ExitInstallation,
            QStringLiteral("cannot move the new installation into place at %1: %2")
                .arg(QDir::toNativeSeparators(target),
                     QString::fromLocal8Bit(std::strerror(errno))));
    staging.setAutoRemove(false);

    json->insert(QStringLiteral("directory"), target);
    json->insert(QStringLiteral("demo"), r.demo);
    context.print(
        QStringLiteral("created an installation in %1: %2%3\n")
            .arg(QDir::toNativeSeparators(target),
                 DemoInstallation::databaseFiles().join(QStringLiteral(", ")),
                 r.demo ? QStringLiteral(", with demo patients, results and curves") : QString()));
    return Outcome();
}

bool parseInit(const QStringList &args, const Options &, Request *request, QString *error)
{
    if (!args.isEmpty() && args.constFirst() != QLatin1String("demo")) {
        *error = QStringLiteral("init takes only the word demo");
        return false;
    }
    request->demo = !args.isEmpty();
    return true;
}

} // namespace

LogCollector *LogCollector::s_current = nullptr;

LogCollector::LogCollector()
{
    s_current = this;
    m_previous = qInstallMessageHandler(&LogCollector::handler);
}

LogCollector::~LogCollector()
{
    qInstallMessageHandler(m_previous);
    s_current = nullptr;
}

void LogCollector::handler(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (type == QtDebugMsg || type == QtInfoMsg) {
        if (s_current->m_previous)
            s_current->m_previous(type, context, text);
        return;
    }
    s_current->m_warnings.append(text);
}

// The profile starts from inside the directory, as in the application, so that its settings.ini
// and the profile's candidate directories apply. The files are checked first, because start-up
// would report a missing profile database only as a log line, and would create any other
// missing database as an empty file.
Outcome openInstallation(const Options &options, const QStringList &dataTables)
{
    const QString directory = options.directory.isEmpty() ? QStringLiteral(".") : options.directory;
    const QFileInfo info(directory);
    if (!info.isDir())
        return Outcome::failure(ExitInstallation,
                                QStringLiteral("no installation at %1: there is no such directory")
                                    .arg(QDir::toNativeSeparators(directory)));
    if (!QDir::setCurrent(directory))
        return Outcome::failure(
            ExitInstallation,
            QStringLiteral("cannot change into %1").arg(QDir::toNativeSeparators(directory)));

    const QSettings ini(QStringLiteral("settings.ini"), QSettings::IniFormat);
    const QString profileName =
        ini.value(QStringLiteral("db/profile"), QStringLiteral("profile.db")).toString();
    const QStringList candidates = {QStringLiteral("."), QCoreApplication::applicationDirPath(),
                                    QStringLiteral("release")};
    QString base;
    for (const QString &candidate : candidates) {
        if (QDir(candidate).exists(profileName)) {
            base = candidate;
            break;
        }
    }
    if (base.isEmpty())
        return Outcome::failure(
            ExitInstallation,
            QStringLiteral("no installation in %1: its profile database \"%2\" is not "
                           "there (nor beside vyctl, nor in release/); give "
                           "--installation DIR, or create one with vyctl init")
                .arg(where(options), profileName));
    const struct
    {
        const char *key;
        const char *file;
    } others[] = {{"db/data", "data.db"}, {"db/qc", "qc.db"}, {"db/syslog", "syslog.db"}};
    for (const auto &other : others) {
        const QString name =
            ini.value(QLatin1String(other.key), QLatin1String(other.file)).toString();
        const QString path = QDir(base).filePath(name);
        if (!QFileInfo::exists(path))
            return Outcome::failure(
                ExitInstallation,
                QStringLiteral("the installation in %1 lacks its database %2; the "
                               "profile would create it empty, so nothing was done")
                    .arg(where(options), QDir::toNativeSeparators(path)));
    }

    QStringList problems;
    {
        LogCollector log;
        Profile::instance();
        problems = log.warnings();
    }
    if (!problems.isEmpty())
        return Outcome::failure(ExitInstallation,
                                QStringLiteral("the installation in %1 is not usable:\n  %2")
                                    .arg(where(options), problems.join(QStringLiteral("\n  "))));
    if (!Profile::instance().database().tables().contains(QStringLiteral("profile")))
        return Outcome::failure(
            ExitInstallation,
            QStringLiteral("the profile database of %1 has no table profile").arg(where(options)));
    const QStringList tables = Profile::instance().dataDatabase().tables();
    for (const QString &table : dataTables) {
        if (!tables.contains(table))
            return Outcome::failure(ExitInstallation,
                                    QStringLiteral("the data database of %1 has no table %2")
                                        .arg(where(options), table));
    }
    return Outcome();
}

Outcome checkedWrite(const std::function<void()> &change)
{
    QStringList problems;
    {
        LogCollector log;
        change();
        problems = log.warnings();
    }
    if (!problems.isEmpty())
        return Outcome::failure(ExitInstallation,
                                QStringLiteral("the profile database refused the change:\n  %1")
                                    .arg(problems.join(QStringLiteral("\n  "))));
    return Outcome();
}

QVector<Command> installationCommands()
{
    return {
        {"init", "[demo]",
         "create an installation (the four databases) in the --installation directory, a new or "
         "an empty one, whole or not at all; with demo, fill it with patients, results and "
         "curves",
         Command::NewInstallation, 0, 1, 0, parseInit, runInit},
    };
}
