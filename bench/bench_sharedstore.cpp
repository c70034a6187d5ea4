// One results store written by 1, 2, 4 and 8 processes at once: clotting curves saved per
// second (ClotCurve::save) and sample numbers reserved per second (reserveSampleNo), on a
// PostgreSQL server and on one SQLite file, side by side. Each writer is a process of its own
// (storewriter, as in tst_sharedstore) with its own profile, as the desktops of a laboratory;
// the clock runs from the moment all have opened their databases to the end of the last.
//
// The server is a private cluster started for the run, durable like SQLite (fsync and
// synchronous commit on), on this machine: the network between desktops and server is not in
// the figures. Every run has a store of its own; a writer that reports a failure fails the run.
//   bench_sharedstore [--smoke] [OPERATIONS]   OPERATIONS per run, shared by its writers (800)

#include "benchsupport.h"
#include "pgcluster.h"
#include "storewriters.h"
#include "tempinstallation.h"

#include <demoinstallation.h>

#include <QCoreApplication>
#include <QMap>
#include <QSqlDatabase>

#include <cstdio>
#include <memory>

namespace {

const QString role = QStringLiteral("bench");
const QString password = QStringLiteral("bench-secret");

struct Store
{
    std::unique_ptr<TempInstallation> installation;
    QString problem;
};

// A fresh installation; its data and quality-control databases on the server when a cluster is
// given (a database of its own), else SQLite files beside the profile.
Store makeStore(PgCluster *cluster, int serial)
{
    Store store;
    store.installation.reset(new TempInstallation);
    TempInstallation &inst = *store.installation;
    if (!inst.isValid() || !inst.createProfileDb() || !inst.createSyslogDb()) {
        store.problem = QStringLiteral("no installation: %1").arg(inst.errorString());
        return store;
    }
    if (!cluster) {
        for (const QString &statement : DemoInstallation::dataTables(false)) {
            if (!inst.exec(QStringLiteral("data.db"), statement))
                store.problem = QStringLiteral("cannot make the SQLite tables");
        }
        for (const QString &statement : DemoInstallation::qcTables(false))
            inst.exec(QStringLiteral("qc.db"), statement);
        return store;
    }
    const QString database = QStringLiteral("bench%1").arg(serial);
    if (!cluster->createDatabase(database, role)
        || !cluster->exec(database,
                          QStringList{QStringLiteral("set role ") + role}
                              + DemoInstallation::dataTables(true)
                              + DemoInstallation::qcTables(true))) {
        store.problem = cluster->errorString();
        return store;
    }
    const QString address = cluster->url(role, database);
    if (!inst.writeSettings(
            {{QStringLiteral("db/data"), address}, {QStringLiteral("db/qc"), address}}))
        store.problem = QStringLiteral("cannot write settings.ini");
    return store;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const bench::Options options = bench::parseOptions(argc, argv);
    const int operations = options.count > 0 ? options.count : options.smoke ? 16 : 800;
    const QList<int> writerCounts = options.smoke ? QList<int>{1, 2} : QList<int>{1, 2, 4, 8};

    std::unique_ptr<PgCluster> cluster;
    QString serverProblem;
    if (!PgCluster::isAvailable()) {
        serverProblem = PgCluster::unavailableReason();
    } else if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL"))) {
        serverProblem = QStringLiteral("no QPSQL driver (libqt5sql5-psql)");
    } else {
        cluster.reset(new PgCluster);
        if (!cluster->start(true) || !cluster->createRole(role, password)) {
            serverProblem = cluster->errorString();
            cluster.reset();
        }
    }
    if (!serverProblem.isEmpty())
        std::fprintf(stderr, "PostgreSQL figures skipped: %s\n", qPrintable(serverProblem));
    qputenv("PGPASSWORD", password.toUtf8());

    const struct
    {
        StoreWriters::Work work;
        const char *what;
    } works[] = {{StoreWriters::Curves, "curves saved/s"},
                 {StoreWriters::Numbers, "sample numbers reserved/s"}};
    int status = 0;
    int serial = 0;
    std::printf("%-28s %8s %14s %14s\n", "", "writers", "PostgreSQL", "SQLite file");
    for (const auto &work : works) {
        for (int count : writerCounts) {
            QMap<QString, double> rates;
            QList<PgCluster *> servers{nullptr};
            if (cluster)
                servers.prepend(cluster.get());
            for (PgCluster *server : qAsConst(servers)) {
                const QString engine =
                    server ? QStringLiteral("PostgreSQL") : QStringLiteral("SQLite file");
                const Store store = makeStore(server, ++serial);
                StoreWriters writers;
                writers.directory = store.installation->path();
                writers.count = count;
                writers.rounds = qMax(1, operations / count);
                writers.work = work.work;
                const StoreWriters::Result result =
                    store.problem.isEmpty() ? writers.run() : StoreWriters::Result();
                const QString problem = !store.problem.isEmpty()
                    ? store.problem
                    : result.problem + result.failures().join(QLatin1Char('\n'));
                const QString figure = QStringLiteral("%1, %2 writer%3, %4")
                                           .arg(QLatin1String(work.what))
                                           .arg(count)
                                           .arg(QLatin1String(count == 1 ? "" : "s"), engine);
                if (!problem.isEmpty()) {
                    std::fprintf(stderr, "%s: %s\n", qPrintable(figure), qPrintable(problem));
                    bench::figure(QStringLiteral("sharedstore"), figure, QStringLiteral("failed"),
                                  QStringLiteral("FAILED"));
                    status = 1;
                    continue;
                }
                const int done = work.work == StoreWriters::Curves ? result.curves().size()
                                                                   : result.numbers().size();
                rates.insert(engine, done * 1000.0 / qMax<qint64>(1, result.msecs));
                bench::figure(QStringLiteral("sharedstore"), figure,
                              QString::number(rates.value(engine), 'f', 0),
                              QStringLiteral("%1 in %2 ms").arg(done).arg(result.msecs));
            }
            const auto rate = [&rates](const QString &engine) {
                return rates.contains(engine) ? QString::number(rates.value(engine), 'f', 0)
                                              : QStringLiteral("-");
            };
            std::printf("%-28s %8d %14s %14s\n", work.what, count,
                        qPrintable(rate(QStringLiteral("PostgreSQL"))),
                        qPrintable(rate(QStringLiteral("SQLite file"))));
            std::fflush(stdout);
        }
    }
    return status;
}
