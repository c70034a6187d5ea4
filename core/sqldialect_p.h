#ifndef SQLDIALECT_P_H
#define SQLDIALECT_P_H

//  W A R N I N G
//  -------------
// This file is not part of the vycore API. It may change from version to version.

#include <QSqlDatabase>
#include <QSqlError>
#include <QString>
#include <QStringList>

class QDate;

// The data and quality-control databases are SQLite files unless settings.ini names a
// PostgreSQL server for them, which is how the desktops of one laboratory share one results
// store. Every statement of the library whose text differs between the two engines has both
// forms here, so that the SQLite form stays exactly what it always was; statements both engines
// read alike (the curve insert) stay with their callers.
namespace SqlDialect {

enum class Engine { SQLite, PostgreSQL };

// By the connection's driver; anything but QPSQL is taken for SQLite, the library's default.
Engine engineOf(const QSqlDatabase &db);

// The day's largest sample number in table patient, bound to :date. PostgreSQL's cast refuses
// text that is no number, so its form reads the leading digits as SQLite's cast does (a text
// without them counts as 0, numbers beyond 64 bits as the nearest end).
QString largestSampleNo(Engine engine);
// The day's largest reserved number in table sample_reservation, bound to :date.
QString largestReservedNo(Engine engine);
// One row when the database holds a table of its own, no row when it holds none.
QString anyTable(Engine engine);
// Opens the transaction of a reservation, in which the day's numbers are read and one is
// taken: each statement in turn, the day bound to :day where it appears. SQLite takes its
// write lock at once (begin immediate), so writers queue at the start, waiting out the busy
// timeout; PostgreSQL queues them on a transaction-scoped advisory lock of the day, and reads
// each statement's own snapshot (read committed) so that the number the last holder committed
// is seen.
QStringList beginReservation(Engine engine);

// Another connection holds the lock longer than the busy or lock timeout allowed.
bool isBusy(const QSqlError &error, Engine engine);
// A unique key refused a row.
bool isUniqueViolation(const QSqlError &error, Engine engine);
// The server gave up the transaction for one that conflicted (serialization failure or
// deadlock): the same work may succeed when run again.
bool isConflict(const QSqlError &error, Engine engine);

// A PostgreSQL database as settings.ini names it, in libpq's URI form:
//
//     postgresql://user@host:port/dbname
//     postgresql://user@/dbname?host=/run/postgresql&port=5433   (a Unix socket directory)
//     postgresql://user@host/dbname?sslmode=require&connect_timeout=5
//
// "postgres://" is read alike. Query items other than host and port are libpq connection
// parameters, handed on as they are; libpq refuses unknown ones when connecting. The password
// is never in settings.ini, a plain file readable to whoever can read the installation: libpq
// takes it from ~/.pgpass (or the file in PGPASSFILE or ?passfile=) or from PGPASSWORD, and an
// address carrying one is refused. Unless the address sets them, the connection gets
// connect_timeout=10 (libpq waits for ever without one) and application_name=vycore; the
// busy timeout of settings.ini becomes the server's lock_timeout, so a statement waits for a
// lock as long as on SQLite.
class ServerAddress
{
public:
    static bool isServerAddress(const QString &setting);
    static ServerAddress parse(const QString &setting);

    bool isValid() const { return m_error.isEmpty(); }
    // Why the setting is refused, for the user.
    QString errorString() const { return m_error; }
    // The setting as messages may show it: never with a password.
    QString display() const { return m_display; }

    QString host() const { return m_host; }
    int port() const { return m_port; }
    QString databaseName() const { return m_database; }
    QString userName() const { return m_user; }
    // "key='value'" for QSqlDatabase::setConnectOptions (which joins them with ';').
    QStringList connectOptions(int lockTimeout) const;

    // Registers connectionName (replacing a connection of that name) and opens it.
    QSqlDatabase open(const QString &connectionName, int lockTimeout) const;

private:
    QString m_error;
    QString m_display;
    QString m_host;
    int m_port = -1;
    QString m_database;
    QString m_user;
    QStringList m_options; // key='value', as given
    QString m_serverOptions; // the options item, joined to the library's own
    QStringList m_givenKeys;
};

} // namespace SqlDialect

#endif // SQLDIALECT_P_H
