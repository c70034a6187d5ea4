/*
 * Implements vyctl init and the helpers that the installation commands share for opening an
 * installation and catching what the library logs. init reads its words (demo, a language,
 * --language) and the --data/--qc addresses. It then builds the whole installation in a hidden
 * temporary directory beside the target: the database files, settings.ini, the tables on any
 * server database, and the demo data when asked. It renames that directory into place as the last
 * step. LogCollector swaps in a Qt message handler for as long as it lives, and openInstallation,
 * checkedWrite and init turn any warning it catches into an ExitInstallation failure. Several
 * steps change the process's current directory, because the profile starts from there.
 */
#include "installation.h"

#include "commands.h"
#include "interrupt.h"
#include "output.h"

#include <demoinstallation.h>
#include <installationfiles.h>
#include <profile.h>

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QSqlDatabase>
#include <QTemporaryDir>

#include <qplatformdefs.h>

#include <cerrno>
#include <cstring>

namespace {

// Names the installation for messages: an empty --installation means the current directory, which
// is told with its absolute path.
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
    // Each connection is looked up by its database file's name with open set to false, so a
    // connection that is already closed is not opened just to be closed again.
    for (const QString &file : DemoInstallation::databaseFiles())
        QSqlDatabase::database(file, false).close();
}

// init's words: demo, and a language for settings.ini, in any order; --language counts as one
// more word. The language defaults to the library's own, to English for the demo, whose data is
// English.
struct InitWords
{
    // Set by the word demo, which may appear at most once.
    bool demo = false;
    // The normalised language, not the word as typed; empty until a language word is read, then
    // defaulted at the end.
    QString language;
};

// Each word must be either demo or a language that InstallationFiles::language recognises in the
// translation directories, and the first bad word stops the reading with `error` set. `given`
// keeps the first language as typed for the duplicate message. For example, "demo en fr" sets demo
// and the language from en, then fails with "en and fr were given". With no language word, demo
// gives "en" and otherwise the library's source language is used.
bool readInitWords(const QStringList &args, InitWords *words, QString *error)
{
    const QStringList dirs = InstallationFiles::translationDirs();
    QString given;
    for (const QString &word : args) {
        if (word == QLatin1String("demo")) {
            if (words->demo) {
                *error = QStringLiteral("init takes demo once");
                return false;
            }
            words->demo = true;
            continue;
        }
        const QString language = InstallationFiles::language(word, dirs);
        if (language.isEmpty()) {
            *error = QStringLiteral("\"%1\" is neither demo nor a language; the languages are %2 "
                                    "(zh for %3)")
                         .arg(word, InstallationFiles::languages(dirs).join(QStringLiteral(", ")),
                              InstallationFiles::sourceLanguage());
            return false;
        }
        if (!words->language.isEmpty()) {
            *error =
                QStringLiteral("init takes one language: %1 and %2 were given").arg(given, word);
            return false;
        }
        given = word;
        words->language = language;
    }
    if (words->language.isEmpty())
        words->language = words->demo ? QStringLiteral("en") : InstallationFiles::sourceLanguage();
    return true;
}

// --language is appended as one more word, so "init en --language fr" is refused as two languages,
// just like "init en fr".
QStringList initWords(QStringList args, const Options &options)
{
    if (!options.language.isEmpty())
        args << options.language;
    return args;
}

// A database that init keeps on a PostgreSQL server (--data, --qc) instead of making its file.
struct ServerDatabase
{
    QString address;
    QString file; // the file it replaces
    QString key; // its settings.ini key
    bool qc;
};

// Holds at most two entries, data before qc, each present only when its option is non-empty; the
// file and key tie the server to the local file it replaces and to its settings.ini entry.
QVector<ServerDatabase> serverDatabases(const Options &options)
{
    QVector<ServerDatabase> list;
    if (!options.dataServer.isEmpty())
        list.append(
            {options.dataServer, QStringLiteral("data.db"), QStringLiteral("db/data"), false});
    if (!options.qcServer.isEmpty())
        list.append({options.qcServer, QStringLiteral("qc.db"), QStringLiteral("db/qc"), true});
    return list;
}

// Only checks the form of each address with InstallationFiles::isServerAddress; no server is
// contacted, and the first bad address is reported with the option it came from.
bool checkServerDatabases(const Options &options, QString *error)
{
    for (const ServerDatabase &server : serverDatabases(options)) {
        if (!InstallationFiles::isServerAddress(server.address)) {
            *error =
                QStringLiteral("--%1 takes a PostgreSQL database such as "
                               "postgresql://user@host:5432/dbname, not \"%2\"")
                    .arg(server.qc ? QStringLiteral("qc") : QStringLiteral("data"), server.address);
            return false;
        }
    }
    return true;
}

// Starts a profile in the new installation `directory` (its settings.ini names the servers) and
// makes the tables of each server database that holds none of them. One that holds them all
// already is taken as it is: another desktop's init made them, and this desktop joins the
// store. One that holds only some is refused. The tables of one database are made in one
// transaction, so a failure leaves none of them.
Outcome prepareServers(const QString &directory, const QVector<ServerDatabase> &servers,
                       bool *madeData)
{
    // The profile reads the staging settings.ini from the current directory, so the previous
    // directory is saved and restored on every path after the change succeeds.
    const QString previous = QDir::currentPath();
    if (!QDir::setCurrent(directory))
        return Outcome::failure(ExitInstallation,
                                QStringLiteral("cannot change into %1").arg(directory));
    Outcome outcome;
    {
        // The collector lives as long as the profile does, so the warnings logged by its start-up
        // are the ones reported when a database is not open.
        LogCollector log;
        // Its start-up tells an empty database as a wrong one: that is the one to prepare.
        Profile profile;
        // The first failure breaks out of the loop; when no database fails, `outcome` stays a
        // default (successful) Outcome.
        for (const ServerDatabase &server : servers) {
            QSqlDatabase db = server.qc ? profile.qcDatabase() : profile.dataDatabase();
            if (!db.isOpen()) {
                outcome = Outcome::failure(
                    ExitInstallation,
                    QStringLiteral("cannot use the database %1:\n  %2")
                        .arg(server.address, log.warnings().join(QStringLiteral("\n  "))));
                break;
            }
            const QStringList statements =
                server.qc ? DemoInstallation::qcTables(true) : DemoInstallation::dataTables(true);
            const QStringList names = DemoInstallation::tableNames(statements);
            const QStringList tables = db.tables();
            QStringList present;
            // Counts the expected table names found in the database, which leaves three cases.
            // None present means the tables are made now, all present means the database is taken
            // as it is, and some present is refused. For example, with 3 names and 1 present, init
            // stops.
            for (const QString &name : names) {
                if (tables.contains(name))
                    present << name;
            }
            QString error;
            if (present.isEmpty()) {
                if (!DemoInstallation::createTables(db, statements, &error)) {
                    outcome = Outcome::failure(ExitInstallation,
                                               QStringLiteral("cannot make the tables of %1: %2")
                                                   .arg(server.address, error));
                    break;
                }
                // Only a data database whose tables were made here sets this; runInit uses it to
                // decide whether demo patients may go in.
                if (!server.qc)
                    *madeData = true;
            } else if (present.size() != names.size()) {
                outcome = Outcome::failure(
                    ExitInstallation,
                    QStringLiteral("%1 holds the tables %2 but not all of %3: init neither "
                                   "completes nor replaces a schema")
                        .arg(server.address, present.join(QStringLiteral(", ")),
                             names.join(QStringLiteral(", "))));
                break;
            }
        }
    }
    // Runs after the profile's scope has ended, so no SQLite file in the staging directory is
    // still held when it is renamed or removed.
    closeDatabases();
    QDir::setCurrent(previous);
    return outcome;
}

// The installation is made in a hidden directory beside the target and renamed into place only
// when it is whole: a failed or interrupted init leaves nothing, and every command finds either
// no installation or a complete one. rename(2) also replaces an empty directory in one step; a
// directory holding anything else, or the current directory, is not replaced.
Outcome runInit(Context &context, const Request &r, QJsonObject *json)
{
    // The same checks that parseInit made are repeated on the raw words, so a run reached without
    // parsing still gets the usage error.
    const Options &options = context.options;
    InitWords words;
    QString error;
    if (!readInitWords(initWords(r.args, options), &words, &error)
        || !checkServerDatabases(options, &error))
        return Outcome::usage(error);
    const QVector<ServerDatabase> servers = serverDatabases(options);
    QStringList elsewhere;
    for (const ServerDatabase &server : servers)
        elsewhere << server.file;
    // Installed before any work, so SIGINT or SIGTERM only sets a flag; the flag is checked just
    // before the rename, and a second signal finds the default action again.
    Interrupt::install();
    const QString directory = options.directory.isEmpty() ? QStringLiteral(".") : options.directory;
    // A database file already in the directory is refused before the emptiness check, so the
    // message names the file that is there.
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
        // The link is resolved so that the rename replaces the directory itself, and so that the
        // comparison with the current directory is made on real paths.
        target = existing.canonicalFilePath(); // the directory itself, not a link to it
        if (target == QDir::current().canonicalPath())
            return Outcome::usage(
                QStringLiteral("init puts the finished installation in place of the empty "
                               "directory, which the current directory cannot be: give "
                               "--installation, or run it from elsewhere"));
    }
    const QFileInfo targetInfo(target);
    // The parent is made first because the staging directory is created beside the target; both
    // then sit in the same directory, which rename(2) needs.
    if (!QDir().mkpath(targetInfo.absolutePath()))
        return Outcome::failure(
            ExitInstallation,
            QStringLiteral("cannot create the directory %1").arg(targetInfo.absolutePath()));
    // QTemporaryDir replaces XXXXXX to give a fresh name such as ".name.init-…", and it removes
    // the directory when it goes out of scope on every early return below.
    QTemporaryDir staging(
        QDir(targetInfo.absolutePath())
            .filePath(QStringLiteral(".%1.init-XXXXXX").arg(targetInfo.fileName())));
    if (!staging.isValid())
        return Outcome::failure(ExitInstallation,
                                QStringLiteral("cannot create a directory beside %1: %2")
                                    .arg(QDir::toNativeSeparators(target), staging.errorString()));

    // `elsewhere` passes the files that servers replace; a failure in either step leaves only the
    // staging directory, which is removed.
    if (!DemoInstallation::createDatabases(staging.path(), &error, elsewhere)
        || !InstallationFiles::writeSettings(staging.path(), words.language,
                                             InstallationFiles::translationDirs(), &error))
        return Outcome::failure(ExitInstallation, error);
    if (!servers.isEmpty()) {
        {
            // Scoped so that the QSettings object is destroyed before prepareServers starts a
            // profile that reads the same file; sync plus status catches a write that failed.
            QSettings ini(QDir(staging.path()).filePath(QStringLiteral("settings.ini")),
                          QSettings::IniFormat);
            for (const ServerDatabase &server : servers)
                ini.setValue(server.key, server.address);
            ini.sync();
            if (ini.status() != QSettings::NoError)
                return Outcome::failure(ExitInstallation,
                                        QStringLiteral("cannot write %1").arg(ini.fileName()));
        }
        bool madeData = false;
        const Outcome prepared = prepareServers(staging.path(), servers, &madeData);
        if (prepared.failed())
            return prepared;
        // Demo patients go only into a store made now, never into one that desktops share.
        if (words.demo && !options.dataServer.isEmpty() && !madeData)
            return Outcome::usage(QStringLiteral("demo fills only a data database that init "
                                                 "prepares now; %1 holds its tables already")
                                      .arg(options.dataServer));
    }
    if (words.demo) {
        // The demo fill goes through the usual opening, pointed at the staging directory, with no
        // data tables required. Any warning logged during the fill fails init even when fill
        // returned true.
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
        // Closed whether or not the opening worked, before any return, so nothing holds a database
        // file in the directory that is about to be removed or renamed.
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
    // An empty directory's permission bits (07777 keeps setuid, setgid and sticky) carry over to
    // the directory that replaces it.
    if (existing.exists()) {
        QT_STATBUF status;
        if (QT_STAT(QFile::encodeName(target).constData(), &status) == 0)
            mode = status.st_mode & 07777;
    } else {
        // The umask can only be read by setting it, so it is set to 0 and put back at once; with
        // umask 022 the mode is 0777 & ~022 = 0755.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0777 & ~mask;
    }
    // A zero mode (stat failed) leaves the staging directory's own permissions as they are.
    if (mode)
        ::chmod(QFile::encodeName(staging.path()).constData(), mode);
    // This is the last point at which a signal can stop init; after it, the rename is a single
    // step.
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
    // After a successful rename the staging path no longer exists, and auto-removal would target
    // that name.
    staging.setAutoRemove(false);

    json->insert(QStringLiteral("directory"), target);
    json->insert(QStringLiteral("demo"), words.demo);
    json->insert(QStringLiteral("language"), words.language);
    QStringList made;
    for (const QString &file : DemoInstallation::databaseFiles()) {
        if (!elsewhere.contains(file))
            made << file;
    }
    for (const ServerDatabase &server : servers) {
        json->insert(server.qc ? QStringLiteral("qc") : QStringLiteral("data"), server.address);
        made << QStringLiteral("%1 on %2")
                    .arg(server.file.section(QLatin1Char('.'), 0, 0), server.address);
    }
    context.print(
        QStringLiteral("created an installation in %1: %2 and settings.ini (language %3)%4\n")
            .arg(QDir::toNativeSeparators(target), made.join(QStringLiteral(", ")), words.language,
                 words.demo ? QStringLiteral(", with demo patients, results and curves")
                            : QString()));
    return Outcome();
}

// Runs when the command line is read, with the same word and address checks as runInit, and
// records only whether demo was given.
bool parseInit(const QStringList &args, const Options &options, Request *request, QString *error)
{
    InitWords words;
    if (!readInitWords(initWords(args, options), &words, error)
        || !checkServerDatabases(options, error))
        return false;
    request->demo = words.demo;
    return true;
}

} // namespace

// The collector whose list the static handler fills; it is set by the constructor and cleared by
// the destructor.
LogCollector *LogCollector::s_current = nullptr;

// The previous handler is kept so debug and info lines can still reach it, and so it can be
// reinstalled when the collector ends.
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

// Debug and info lines go on to the previous handler if there is one. Every other type is kept in
// the list instead of being shown, which is what lets callers report it.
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
    // The process is left in the installation directory on return, and the profile that was
    // started keeps using it.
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

    // find reports an empty directory when the profile database is nowhere it looks, and names in
    // `missing` a database file that is absent; both are checked before the profile starts,
    // because starting would create the missing file.
    const InstallationFiles::Lookup lookup = InstallationFiles::find();
    if (lookup.directory.isEmpty())
        return Outcome::failure(
            ExitInstallation,
            QStringLiteral("no installation in %1: its profile database \"%2\" is not "
                           "there (nor beside vyctl, nor in release/); give "
                           "--installation DIR, or create one with vyctl init")
                .arg(where(options), lookup.profileName));
    if (!lookup.missing.isEmpty())
        return Outcome::failure(ExitInstallation,
                                QStringLiteral("the installation in %1 lacks its database %2; the "
                                               "profile would create it empty, so nothing was done")
                                    .arg(where(options), QDir::toNativeSeparators(lookup.missing)));

    QStringList problems;
    {
        // The first Profile::instance() starts the profile; anything it logs as a warning makes
        // the installation unusable.
        LogCollector log;
        Profile::instance();
        problems = log.warnings();
    }
    if (!problems.isEmpty())
        return Outcome::failure(ExitInstallation,
                                QStringLiteral("the installation in %1 is not usable:\n  %2")
                                    .arg(where(options), problems.join(QStringLiteral("\n  "))));
    // The profile database must have the table profile, and the data database must have each table
    // in `dataTables`; the first one absent is reported.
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

// The change always runs to its end; success is judged only by whether it logged a warning, and
// any warning becomes an ExitInstallation failure that quotes the log lines.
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

// parseInit checks the words while the command line is read, and runInit does the work.
QVector<Command> installationCommands()
{
    return {
        {"init", "[demo] [LANGUAGE]",
         "create an installation (the four databases and settings.ini) in the --installation "
         "directory, a new or an empty one, whole or not at all; with demo, fill it with "
         "patients, results and curves. LANGUAGE (or --language) for the library's texts: "
         "zh_CN (or zh), the default, or one it has a translation for, such as en, which is "
         "copied in; en for demo. --data and --qc keep those databases on a PostgreSQL "
         "server instead: their tables are made there when the database has none, and taken "
         "as they are when it has them all (a further desktop joining the store)",
         Command::NewInstallation, 0, 2, 0, parseInit, runInit},
    };
}
