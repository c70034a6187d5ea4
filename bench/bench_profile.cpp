// Profile cache and persistence figures: value() lookups per second on one thread and on two
// threads at once (the shared lock should let reads scale), and persisted setValue() per
// second (one autocommit statement each).
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTextStream>
#include <QThread>

#include "profile.h"
#include "tempinstallation.h"

#include <atomic>

namespace {

const int keyCount = 1000;
qint64 runMs = 1000; // a smoke run: 50, only to show the program works
const qint64 maxLookups = 500000000; // bound on each reader, whatever the clock says

QString keyName(int i)
{
    return QStringLiteral("key%1").arg(i);
}

// The four databases, with keyCount rows in the profile table written in one transaction.
bool makeInstallation(TempInstallation &installation)
{
    if (!installation.isValid() || !installation.createDatabases())
        return false;
    const QString name = QStringLiteral("bench-setup");
    bool ok = true;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(installation.filePath(QStringLiteral("profile.db")));
        ok = db.open() && db.transaction();
        QSqlQuery insert(db);
        insert.prepare(QStringLiteral("insert into profile (name, value) values (?, ?)"));
        for (int i = 0; ok && i < keyCount; ++i) {
            insert.addBindValue(keyName(i));
            insert.addBindValue(i);
            ok = insert.exec();
        }
        ok = ok && db.commit();
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

// Looks keys up until the time is up; returns the number of lookups.
qint64 lookups(Profile &profile, const QStringList &keys, std::atomic<bool> &stop)
{
    qint64 n = 0;
    qint64 sum = 0;
    while (!stop.load(std::memory_order_relaxed) && n < maxLookups) {
        for (const QString &key : keys)
            sum += profile.value(key, 0).toInt();
        n += keys.size();
    }
    return sum >= 0 ? n : 0;
}

double readRate(Profile &profile, const QStringList &keys, int threads)
{
    std::atomic<bool> stop{false};
    QVector<qint64> counts(threads);
    QVector<QThread *> workers;
    for (int t = 0; t < threads; ++t)
        workers.append(QThread::create([&, t] { counts[t] = lookups(profile, keys, stop); }));
    QElapsedTimer timer;
    timer.start();
    for (QThread *w : workers)
        w->start();
    QThread::msleep(runMs);
    stop = true;
    for (QThread *w : workers) {
        w->wait();
        delete w;
    }
    const double seconds = timer.nsecsElapsed() / 1e9;
    qint64 total = 0;
    for (qint64 c : counts)
        total += c;
    return total / seconds;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (app.arguments().contains(QStringLiteral("--smoke"))
        || qEnvironmentVariableIsSet("VYCORE_BENCH_SMOKE"))
        runMs = 50;
    QTextStream out(stdout);

    // The installation is the current directory while it lives.
    TempInstallation installation;
    if (!makeInstallation(installation)) {
        out << "cannot set up a temporary installation\n";
        return 1;
    }
    Profile profile;
    QStringList keys;
    for (int i = 0; i < keyCount; ++i)
        keys.append(keyName(i));
    if (profile.value(keys.constLast()).toInt() != keyCount - 1) {
        out << "the profile did not load its rows\n";
        return 1;
    }

    const double one = readRate(profile, keys, 1);
    const double two = readRate(profile, keys, 2);
    out << QStringLiteral("Profile::value, 1 thread:   %1 lookups/s\n").arg(one, 0, 'f', 0);
    out << QStringLiteral("Profile::value, 2 threads:  %1 lookups/s (x%2, %3 cores)\n")
               .arg(two, 0, 'f', 0)
               .arg(two / one, 0, 'f', 2)
               .arg(QThread::idealThreadCount());

    // Persisted writes: each setValue on the profile's thread runs one statement.
    const int maxWrites = 5000;
    QElapsedTimer timer;
    timer.start();
    int writes = 0;
    while (writes < maxWrites && timer.elapsed() < 2 * runMs) {
        profile.setValue(keys.at(writes % keyCount), writes, true);
        ++writes;
    }
    const double seconds = timer.nsecsElapsed() / 1e9;
    out << QStringLiteral("Profile::setValue(save):    %1 writes/s (%2 writes)\n")
               .arg(writes / seconds, 0, 'f', 0)
               .arg(writes);
    return 0;
}
