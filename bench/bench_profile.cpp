// Profile cache and persistence figures: value() lookups per second on one thread and on two
// threads at once (the shared lock should let reads scale), and persisted setValue() per
// second (one autocommit statement each).
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>

#include "profile.h"

#include <atomic>

namespace {

const int keyCount = 1000;
const qint64 runMs = 1000;
const qint64 maxLookups = 500000000; // bound on each reader, whatever the clock says

QString keyName(int i)
{
    return QStringLiteral("key%1").arg(i);
}

bool makeInstallation(const QString &dir)
{
    const struct
    {
        const char *file;
        const char *table;
    } files[] = {{"profile.db", "create table profile (name text primary key, value)"},
                 {"data.db", "create table curve (id integer primary key, curve blob)"},
                 {"qc.db", "create table qc (id integer primary key, value real)"},
                 {"syslog.db", "create table syslog (id integer primary key, message text)"}};
    bool ok = true;
    for (const auto &f : files) {
        const QString name = QStringLiteral("bench-setup");
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(QDir(dir).filePath(QLatin1String(f.file)));
            ok = ok && db.open() && QSqlQuery(db).exec(QLatin1String(f.table));
            if (ok && qstrcmp(f.file, "profile.db") == 0) {
                db.transaction();
                QSqlQuery insert(db);
                insert.prepare(QStringLiteral("insert into profile (name, value) values (?, ?)"));
                for (int i = 0; i < keyCount; ++i) {
                    insert.addBindValue(keyName(i));
                    insert.addBindValue(i);
                    ok = ok && insert.exec();
                }
                ok = ok && db.commit();
            }
        }
        QSqlDatabase::removeDatabase(name);
    }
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
    QTextStream out(stdout);

    QTemporaryDir dir;
    if (!dir.isValid() || !makeInstallation(dir.path()) || !QDir::setCurrent(dir.path())) {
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
