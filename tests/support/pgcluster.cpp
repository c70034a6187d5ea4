/*
 * Finds the PostgreSQL server programs, builds a cluster in a temporary directory on the first
 * start(), and drives initdb and pg_ctl through run(), which bounds each program by time and, as
 * root, starts it through runuser as nobody. start() initialises once, then tries up to three
 * ports; stop() tries a fast shutdown and then an immediate one. exec() and select() each open a
 * new, uniquely named QPSQL connection over the socket directory as the superuser and remove it
 * again before returning.
 */
#include "pgcluster.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStandardPaths>
#include <QTcpServer>
#include <QUuid>
#include <QVersionNumber>

#include <pwd.h>
#include <unistd.h>

namespace {

// The role initdb makes with -U; exec() and select() log in as it over the socket, where logins
// are trusted, so they give no password.
const QString superuser = QStringLiteral("vyadmin");

// Both programs must be executable there; a directory with only one of them is passed over.
bool hasTools(const QString &dir)
{
    return QFileInfo(QDir(dir).filePath(QStringLiteral("initdb"))).isExecutable()
        && QFileInfo(QDir(dir).filePath(QStringLiteral("pg_ctl"))).isExecutable();
}

// A port of 127.0.0.1 that nobody listens on now. Someone may take it before the server does;
// start() then tries another.
int freePort()
{
    QTcpServer server;
    // Port 0 lets the system pick; the listener closes when the function returns, which frees the
    // port again. 0 means listening failed, and start() reports that as no free port.
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 0;
    return server.serverPort();
}

QString quotedLiteral(const QString &text)
{
    QString quoted = text;
    // A quote inside an SQL literal is doubled: O'Neil becomes 'O''Neil'.
    quoted.replace(QLatin1Char('\''), QLatin1String("''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString quotedName(const QString &name)
{
    QString quoted = name;
    // Identifiers double their double quotes the same way: a"b becomes "a""b", and quoting keeps
    // the name's case as given.
    quoted.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

} // namespace

PgCluster::PgCluster() = default;

PgCluster::~PgCluster()
{
    // The body runs before the members are destroyed, so the server is down before m_dir's
    // QTemporaryDir removes the directory holding its data.
    stop();
}

QString PgCluster::binDir()
{
    const QString given = qEnvironmentVariable("VYCORE_PG_BINDIR");
    // A set variable is final: a directory without the tools there gives an empty result, and no
    // other place is searched.
    if (!given.isEmpty())
        return hasTools(given) ? given : QString();
    // Debian keeps the server's programs out of the PATH, one directory per major version.
    const QDir versions(QStringLiteral("/usr/lib/postgresql"));
    QVersionNumber newest;
    QString found;
    for (const QString &version : versions.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString dir = versions.filePath(version + QStringLiteral("/bin"));
        // Directories are compared as version numbers, so 16 beats 9.6; a name that does not parse
        // as a version is never chosen.
        const QVersionNumber number = QVersionNumber::fromString(version);
        if (hasTools(dir) && number > newest) {
            newest = number;
            found = dir;
        }
    }
    if (!found.isEmpty())
        return found;
    const QString initdb = QStandardPaths::findExecutable(QStringLiteral("initdb"));
    // Last, the directory of an initdb on the PATH, and only when pg_ctl sits beside it there.
    return initdb.isEmpty() || !hasTools(QFileInfo(initdb).path()) ? QString()
                                                                   : QFileInfo(initdb).path();
}

bool PgCluster::isAvailable()
{
    return !binDir().isEmpty();
}

QString PgCluster::unavailableReason()
{
    return QStringLiteral("no PostgreSQL server programs (initdb, pg_ctl) in VYCORE_PG_BINDIR, "
                          "/usr/lib/postgresql/*/bin or the PATH: install postgresql (./dev test "
                          "does)");
}

QString PgCluster::socketDir() const
{
    // Empty until initialise() has made the directory.
    return m_dir ? m_dir->path() : QString();
}

QString PgCluster::url(const QString &user, const QString &database) const
{
    // The port is 0 until start() has chosen one.
    return QStringLiteral("postgresql://%1@127.0.0.1:%2/%3").arg(user).arg(m_port).arg(database);
}

QString PgCluster::socketUrl(const QString &user, const QString &database) const
{
    // The three strings fill %1 to %3 in one call; the port fills %4 as a number.
    return QStringLiteral("postgresql://%1@/%2?host=%3&port=%4")
        .arg(user, database, socketDir())
        .arg(m_port);
}

QString PgCluster::log() const
{
    QFile file(QDir(socketDir()).filePath(QStringLiteral("server.log")));
    return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString();
}

// Runs a server program, as nobody when this process is root, waiting msecs at most.
bool PgCluster::run(const QString &program, const QStringList &args, int msecs)
{
    QProcess process;
    QString executable = QDir(binDir()).filePath(program);
    QStringList arguments = args;
    if (m_asNobody) {
        // Example: initdb -D data becomes runuser -u nobody -- <binDir>/initdb -D data.
        arguments.prepend(executable);
        arguments =
            QStringList{QStringLiteral("-u"), QStringLiteral("nobody"), QStringLiteral("--")}
            + arguments;
        executable = QStandardPaths::findExecutable(QStringLiteral("runuser"));
        // runuser usually lives in an sbin directory, which may be missing from the PATH; when it
        // is found nowhere, the start fails and the error says so.
        if (executable.isEmpty())
            executable = QStandardPaths::findExecutable(
                QStringLiteral("runuser"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    // The programs run in the C locale, whatever the caller's locale is, and they do not see a
    // password the caller put into PGPASSWORD.
    environment.remove(QStringLiteral("PGPASSWORD"));
    process.setProcessEnvironment(environment);
    // nobody may not enter the caller's directory.
    process.setWorkingDirectory(socketDir());
    // With the channels merged, the readAll() in the failure message holds the program's errors as
    // well as its output.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(executable, arguments);
    if (!process.waitForStarted(10000)) {
        m_error = QStringLiteral("%1 did not start: %2").arg(executable, process.errorString());
        return false;
    }
    if (!process.waitForFinished(msecs)) {
        // A program that runs over its time is killed and waited for up to 5 s before the failure
        // is reported.
        process.kill();
        process.waitForFinished(5000);
        m_error = QStringLiteral("%1 did not finish within %2 ms").arg(program).arg(msecs);
        return false;
    }
    // A crash counts as a failure, and so does any nonzero exit code.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        m_error = QStringLiteral("%1 %2 failed: %3")
                      .arg(program, args.join(QLatin1Char(' ')),
                           QString::fromLocal8Bit(process.readAll()));
        return false;
    }
    return true;
}

bool PgCluster::initialise(bool durable)
{
    // QTemporaryDir replaces the XXXXXX with random characters, so clusters made at the same time
    // get separate directories.
    m_dir.reset(new QTemporaryDir(QDir::temp().filePath(QStringLiteral("vypg-XXXXXX"))));
    if (!m_dir->isValid()) {
        m_error = QStringLiteral("no temporary directory: %1").arg(m_dir->errorString());
        return false;
    }
    m_asNobody = ::geteuid() == 0;
    const QString passwordFile = QDir(socketDir()).filePath(QStringLiteral("superuser"));
    {
        QFile file(passwordFile);
        // The superuser password is a random UUID written to a file, which initdb reads through
        // --pwfile.
        if (!file.open(QIODevice::WriteOnly)
            || file.write(QUuid::createUuid().toByteArray(QUuid::WithoutBraces)) < 0) {
            m_error = QStringLiteral("cannot write %1").arg(passwordFile);
            return false;
        }
    }
    if (m_asNobody) {
        const passwd *nobody = ::getpwnam("nobody");
        if (!nobody) {
            m_error = QStringLiteral("running as root, and there is no user nobody to run the "
                                     "server as");
            return false;
        }
        // Both the directory and the password file go to nobody, so that initdb running as nobody
        // can create the data directory and read the password.
        for (const QString &path : {socketDir(), passwordFile}) {
            if (::chown(QFile::encodeName(path).constData(), nobody->pw_uid, nobody->pw_gid) != 0) {
                m_error = QStringLiteral("cannot give %1 to nobody").arg(path);
                return false;
            }
        }
    }
    const QString data = QDir(socketDir()).filePath(QStringLiteral("data"));
    // Socket logins are trusted (the fixture's own); TCP logins need the role's password.
    if (!run(QStringLiteral("initdb"),
             {QStringLiteral("-D"), data, QStringLiteral("-U"), superuser,
              QStringLiteral("--pwfile=") + passwordFile, QStringLiteral("--auth-local=trust"),
              QStringLiteral("--auth-host=scram-sha-256"), QStringLiteral("--no-locale"),
              QStringLiteral("-E"), QStringLiteral("UTF8"), QStringLiteral("--no-sync")},
             120000))
        return false;
    // Appending keeps initdb's settings; a setting given later in postgresql.conf overrides an
    // earlier one.
    QFile conf(QDir(data).filePath(QStringLiteral("postgresql.conf")));
    if (!conf.open(QIODevice::Append | QIODevice::Text)) {
        m_error = QStringLiteral("cannot append to %1").arg(conf.fileName());
        return false;
    }
    QByteArray settings = "\n# vycore test cluster\nlisten_addresses = '127.0.0.1'\n"
                          "unix_socket_directories = '"
        + QFile::encodeName(socketDir()) + "'\nmax_connections = 60\n";
    // Only the start that initialises writes this, so durable has no effect on a cluster that was
    // already made.
    if (!durable)
        settings += "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n";
    conf.write(settings);
    return true;
}

bool PgCluster::start(bool durable)
{
    // A second start() returns true without doing anything, whatever durable is.
    if (m_running)
        return true;
    if (!isAvailable()) {
        m_error = unavailableReason();
        return false;
    }
    if (!m_dir && !initialise(durable))
        return false;
    const QString data = QDir(socketDir()).filePath(QStringLiteral("data"));
    // A port taken between the look and the server's bind fails the start; another is tried.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Example: attempt 0 takes a new port; if pg_ctl fails, the port is replaced at the loop's
        // end, and an attempt that finds 0 there asks for a port once more.
        if (attempt == 0 || m_port == 0)
            m_port = freePort();
        if (m_port == 0) {
            m_error = QStringLiteral("no free port on 127.0.0.1");
            return false;
        }
        // -w makes pg_ctl wait until the server accepts connections, for at most -t 60 seconds;
        // the 90 s bound on the process lies above that.
        if (run(QStringLiteral("pg_ctl"),
                {QStringLiteral("-D"), data, QStringLiteral("-l"),
                 QDir(socketDir()).filePath(QStringLiteral("server.log")), QStringLiteral("-w"),
                 QStringLiteral("-t"), QStringLiteral("60"), QStringLiteral("-o"),
                 QStringLiteral("-p %1").arg(m_port), QStringLiteral("start")},
                90000)) {
            m_running = true;
            return true;
        }
        // The server's log is added after run()'s message, since the reason a server fails to
        // start often appears only in its log.
        m_error += QStringLiteral("\nserver log:\n") + log();
        m_port = freePort();
    }
    return false;
}

bool PgCluster::stop()
{
    if (!m_running)
        return true;
    const QString data = QDir(socketDir()).filePath(QStringLiteral("data"));
    // An immediate stop is tried only when the fast one fails; m_running stays true only when both
    // fail.
    m_running = !run(QStringLiteral("pg_ctl"),
                     {QStringLiteral("-D"), data, QStringLiteral("-m"), QStringLiteral("fast"),
                      QStringLiteral("-w"), QStringLiteral("-t"), QStringLiteral("30"),
                      QStringLiteral("stop")},
                     45000)
        && !run(QStringLiteral("pg_ctl"),
                {QStringLiteral("-D"), data, QStringLiteral("-m"), QStringLiteral("immediate"),
                 QStringLiteral("-w"), QStringLiteral("-t"), QStringLiteral("30"),
                 QStringLiteral("stop")},
                45000);
    return !m_running;
}

bool PgCluster::exec(const QString &database, const QStringList &statements)
{
    if (!m_running) {
        m_error = QStringLiteral("the server is not running");
        return false;
    }
    // A unique connection name keeps this connection apart from the default one and from every
    // other call's.
    const QString name = QStringLiteral("pgcluster-%1").arg(QUuid::createUuid().toString());
    bool ok = true;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        // A host name that is a directory makes libpq use the Unix socket in that directory, where
        // the superuser's login is trusted.
        db.setHostName(socketDir());
        db.setPort(m_port);
        db.setUserName(superuser);
        db.setDatabaseName(database);
        if (!db.open()) {
            m_error = db.lastError().text();
            ok = false;
        }
        // The first failing statement stops the loop; the statements before it have already run.
        for (const QString &statement : statements) {
            if (!ok)
                break;
            QSqlQuery query(db);
            if (!query.exec(statement)) {
                m_error = QStringLiteral("%1: %2").arg(statement, query.lastError().text());
                ok = false;
            }
        }
        // The block ends before removeDatabase(), so no QSqlDatabase copy is still alive when the
        // connection is removed.
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

QList<QVariantList> PgCluster::select(const QString &database, const QString &sql)
{
    QList<QVariantList> rows;
    const QString name = QStringLiteral("pgcluster-%1").arg(QUuid::createUuid().toString());
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        db.setHostName(socketDir());
        db.setPort(m_port);
        db.setUserName(superuser);
        db.setDatabaseName(database);
        QSqlQuery query(db);
        if (!db.open()) {
            m_error = db.lastError().text();
        } else if (!query.exec(sql)) {
            m_error = QStringLiteral("%1: %2").arg(sql, query.lastError().text());
        } else {
            while (query.next()) {
                QVariantList row;
                // Every column is taken in the order of the result.
                for (int i = 0; i < query.record().count(); ++i)
                    row << query.value(i);
                rows << row;
            }
        }
        // The query is released before the connection closes and is removed, so nothing still uses
        // the connection then.
        query = QSqlQuery();
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return rows;
}

bool PgCluster::createRole(const QString &name, const QString &password)
{
    // Runs in the postgres database, which initdb always creates: for example, create role "lab"
    // login password 'secret'.
    return exec(QStringLiteral("postgres"),
                {QStringLiteral("create role %1 login password %2")
                     .arg(quotedName(name), quotedLiteral(password))});
}

bool PgCluster::createDatabase(const QString &name, const QString &owner)
{
    return exec(
        QStringLiteral("postgres"),
        {QStringLiteral("create database %1 owner %2").arg(quotedName(name), quotedName(owner))});
}
