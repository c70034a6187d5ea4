/*
 * Builds a throw-away installation for tests and reads and writes its SQLite files. The
 * constructor creates a temporary directory and makes it the process's current directory, and the
 * destructor switches back and unregisters the process-wide connections. Every SQL access opens a
 * ScopedConnection under a fresh name, runs its statements through runQuery, and unregisters that
 * connection when it goes out of scope. changeFromWorkers and cachedValues act on a Profile owned
 * by the caller: the first changes it from several threads at once, and the second reads back what
 * its cache holds.
 */
#include "tempinstallation.h"

#include "profile.h"

#include <QAtomicInt>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QThread>

#include <memory>
#include <vector>

namespace {

// A connection of its own for one piece of fixture work, unregistered when it ends.
class ScopedConnection
{
public:
    // The name comes from an atomic counter, so fixtures that open connections at the same moment
    // never register the same name in Qt's connection registry.
    explicit ScopedConnection(const QString &file)
        : m_name(QStringLiteral("vytest-fixture-%1").arg(counter.fetchAndAddRelaxed(1)))
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
        db.setDatabaseName(file);
        // A 30 s busy timeout lets fixture work wait for locks held by the connections under test
        // instead of failing at once.
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=30000"));
        // A failed open is only logged; callers learn of it through database().isOpen().
        if (!db.open())
            qWarning() << "fixture: cannot open" << file << db.lastError();
    }
    // Removing the name is only sound once no QSqlDatabase or QSqlQuery copy is alive, which the
    // callers arrange by declaring the ScopedConnection before their handles.
    ~ScopedConnection() { QSqlDatabase::removeDatabase(m_name); }

    // The false argument looks the connection up without trying to open it again.
    QSqlDatabase database() const { return QSqlDatabase::database(m_name, false); }

private:
    static QAtomicInt counter;
    QString m_name;
};

QAtomicInt ScopedConnection::counter;

// Positional values are bound in list order after a successful prepare, and each failure logs the
// SQL together with the driver error.
bool runQuery(QSqlQuery &query, const QString &sql, const QVariantList &binds)
{
    if (!query.prepare(sql)) {
        qWarning() << "fixture:" << sql << query.lastError();
        return false;
    }
    for (const QVariant &value : binds)
        query.addBindValue(value);
    if (!query.exec()) {
        qWarning() << "fixture:" << sql << query.lastError();
        return false;
    }
    return true;
}

} // namespace

TempInstallation::TempInstallation()
{
    // On failure m_valid stays false and errorString() holds the reason; m_previousDir stays
    // empty, so the destructor leaves the current directory alone.
    if (!m_dir.isValid()) {
        m_error = m_dir.errorString();
        return;
    }
    // The previous directory is saved before the change, so the destructor can return to it.
    m_previousDir = QDir::currentPath();
    if (!QDir::setCurrent(m_dir.path())) {
        m_error = QStringLiteral("cannot change into %1").arg(m_dir.path());
        return;
    }
    m_valid = true;
}

TempInstallation::~TempInstallation()
{
    // The shared connections are removed before the directory changes back, so the next test
    // starts with none registered.
    removeProfileConnections();
    if (!m_previousDir.isEmpty())
        QDir::setCurrent(m_previousDir);
}

QString TempInstallation::filePath(const QString &name) const
{
    return QDir(m_dir.path()).filePath(name);
}

bool TempInstallation::execAll(const QString &file, const QStringList &statements)
{
    const QString path = filePath(file);
    // The parent directory is made first, so names such as "sub/profile.db" work.
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    // The connection is declared before db and query, so those handles are destroyed first and the
    // connection's destructor finds no copy of them still alive.
    ScopedConnection connection(path);
    QSqlDatabase db = connection.database();
    if (!db.isOpen())
        return false;
    QSqlQuery query(db);
    // This stops at the first failing statement, and tables created before it stay in the file.
    for (const QString &sql : statements) {
        if (!runQuery(query, sql, {}))
            return false;
    }
    return true;
}

bool TempInstallation::createProfileDb(const QString &file)
{
    return execAll(file, {QStringLiteral("create table profile (name text primary key, value)")});
}

bool TempInstallation::createDataDb(const QString &file)
{
    return execAll(file,
                   {QStringLiteral("create table curve (id integer primary key, patientId integer,"
                                   " item text, version integer, curve blob)"),
                    QStringLiteral("create table patient (id integer primary key, sampleNo text,"
                                   " date text)")});
}

bool TempInstallation::createQcDb(const QString &file)
{
    return execAll(file,
                   {QStringLiteral("create table qc (id integer primary key, item text,"
                                   " lot text, value real, date text)")});
}

bool TempInstallation::createSyslogDb(const QString &file)
{
    return execAll(file,
                   {QStringLiteral("create table syslog (id integer primary key, time text,"
                                   " level integer, message text)")});
}

bool TempInstallation::createDatabases(const QString &subdir)
{
    // The && chain stops at the first file that fails, and later files are not created.
    const QDir base(subdir);
    return createProfileDb(base.filePath(QStringLiteral("profile.db")))
        && createDataDb(base.filePath(QStringLiteral("data.db")))
        && createQcDb(base.filePath(QStringLiteral("qc.db")))
        && createSyslogDb(base.filePath(QStringLiteral("syslog.db")));
}

bool TempInstallation::createEmptyFile(const QString &file)
{
    const QString path = filePath(file);
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QFile f(path);
    // Truncate empties a file that already exists, so the result is always zero bytes.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate);
}

bool TempInstallation::writeSettings(const QVariantMap &values)
{
    QSettings settings(filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        settings.setValue(it.key(), it.value());
    // sync writes the file before status() is read, so a write error shows in the result.
    settings.sync();
    return settings.status() == QSettings::NoError;
}

bool TempInstallation::putProfileRows(const QVariantMap &rows, const QString &file)
{
    for (auto it = rows.cbegin(); it != rows.cend(); ++it) {
        // Each row goes through its own connection; a failing row stops the loop, and the rows
        // before it stay written.
        if (!exec(file,
                  QStringLiteral("insert or replace into profile (name, value) values (?, ?)"),
                  {it.key(), it.value()}))
            return false;
    }
    return true;
}

QVariantMap TempInstallation::profileRows(const QString &file) const
{
    QVariantMap rows;
    const auto result = select(file, QStringLiteral("select name, value from profile"));
    for (const QVariantList &row : result)
        rows.insert(row.at(0).toString(), row.at(1));
    return rows;
}

bool TempInstallation::exec(const QString &file, const QString &sql,
                            const QVariantList &binds) const
{
    ScopedConnection connection(filePath(file));
    QSqlDatabase db = connection.database();
    if (!db.isOpen())
        return false;
    QSqlQuery query(db);
    return runQuery(query, sql, binds);
}

QList<QVariantList> TempInstallation::select(const QString &file, const QString &sql,
                                             const QVariantList &binds) const
{
    QList<QVariantList> rows;
    const QString path = filePath(file);
    if (!QFileInfo(path).isFile()) // opening would create it
        return rows;
    ScopedConnection connection(path);
    QSqlDatabase db = connection.database();
    if (!db.isOpen())
        return rows;
    QSqlQuery query(db);
    if (!runQuery(query, sql, binds))
        return rows;
    while (query.next()) {
        QVariantList row;
        // Columns are copied in select order, so row.at(0) is the first selected column.
        for (int i = 0; i < query.record().count(); ++i)
            row.append(query.value(i));
        rows.append(row);
    }
    return rows;
}

void TempInstallation::removeProfileConnections()
{
    for (const char *name : {"profile.db", "data.db", "qc.db", "syslog.db"})
        QSqlDatabase::removeDatabase(QLatin1String(name));
}

// Threads share profile by reference, while n and changes are copied into each lambda.
bool TempInstallation::changeFromWorkers(Profile &profile, int workers, int changes)
{
    std::vector<std::unique_ptr<QThread>> threads;
    for (int n = 0; n < workers; ++n) {
        threads.emplace_back(QThread::create([&profile, n, changes] {
            const QString own = QStringLiteral("worker%1").arg(n);
            const QString doomed = QStringLiteral("doomed%1").arg(n);
            for (int round = 0; round < changes; ++round) {
                const QString value = QStringLiteral("%1:%2").arg(n).arg(round);
                profile.setValue(own, value, true);
                profile.setValue(QStringLiteral("shared"), value, true);
                // Rounds 4, 9, 14 and so on remove doomed<n>, and so does the last one; with
                // changes = 7, rounds 4 and 6 remove it, so it is always absent at the end.
                if (round % 5 == 4 || round == changes - 1)
                    profile.remove(doomed);
                else
                    profile.setValue(doomed, value, true);
            }
        }));
    }
    for (const auto &thread : threads)
        thread->start();
    bool finished = true;
    // wait() is called first on each thread, so every thread is waited for even after an earlier
    // one timed out.
    for (const auto &thread : threads)
        finished = thread->wait(60000) && finished;
    // Destroying a running QThread aborts the process: a thread that is still running is left
    // to itself and the caller fails.
    if (!finished) {
        // Releasing the pointers leaks the QThread objects, so no running thread is destroyed.
        for (auto &thread : threads)
            thread.release();
    }
    return finished;
}

QVariantMap TempInstallation::cachedValues(Profile &profile)
{
    QVariantMap values;
    for (const QString &key : profile.keys()) {
        const QVariant value = profile.value(key);
        // Keys whose value is invalid, such as removed ones, are left out, so the map matches the
        // table rows once all saves are written.
        if (value.isValid())
            values.insert(key, value);
    }
    return values;
}
