#ifndef PGCLUSTER_H
#define PGCLUSTER_H

#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantList>

#include <memory>

// A private PostgreSQL server for one test program or benchmark: a cluster made with initdb in
// a temporary directory, listening on a free port of 127.0.0.1 and on a Unix socket in that
// directory, stopped and removed by the destructor. The server refuses to run as root, so as
// root initdb, pg_ctl and the server run as the user nobody (the directory is given to it).
//
//     PgCluster cluster;
//     if (!PgCluster::isAvailable())
//         QSKIP(qPrintable(PgCluster::unavailableReason()));
//     QVERIFY2(cluster.start(), qPrintable(cluster.errorString()));
//     QVERIFY(cluster.createRole("lab", "secret"));
//     QVERIFY(cluster.createDatabase("results", "lab"));
//     qputenv("PGPASSWORD", "secret");
//     settings: db/data = cluster.url("lab", "results")
//
// Local (socket) logins are trusted; TCP logins need the role's password (scram-sha-256), so
// a wrong password is told over TCP only. Every step waits a bounded time: a server that does
// not come up within a minute is a failed start(). Binaries are looked for in
// VYCORE_PG_BINDIR, then in the newest /usr/lib/postgresql/<version>/bin, then on the PATH.
class PgCluster
{
public:
    PgCluster();
    ~PgCluster();

    // Whether initdb and pg_ctl were found; the reason to skip when not.
    static bool isAvailable();
    static QString unavailableReason();
    static QString binDir();

    // Fast and not crash-safe (fsync off) unless durable, as a benchmark wants it.
    bool start(bool durable = false);
    // Stops the server (also to test a server that is down); the files stay until destruction.
    bool stop();
    bool isRunning() const { return m_running; }
    QString errorString() const { return m_error; }

    int port() const { return m_port; }
    QString socketDir() const;
    // Over TCP: postgresql://user@127.0.0.1:port/database
    QString url(const QString &user, const QString &database) const;
    // Over the socket: postgresql://user@/database?host=dir&port=port
    QString socketUrl(const QString &user, const QString &database) const;

    // As the cluster's superuser, over the socket; false with errorString() on failure.
    bool createRole(const QString &name, const QString &password);
    bool createDatabase(const QString &name, const QString &owner);
    bool exec(const QString &database, const QStringList &statements);
    // Every row of one query, as column values; empty (with errorString()) on failure.
    QList<QVariantList> select(const QString &database, const QString &sql);
    // The server's log so far (for a failure message).
    QString log() const;

private:
    bool run(const QString &program, const QStringList &args, int msecs);
    bool initialise(bool durable);

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_error;
    int m_port = 0;
    bool m_running = false;
    bool m_asNobody = false;
};

#endif // PGCLUSTER_H
