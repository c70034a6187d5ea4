// nextSampleNo against a data.db of 1,000,000 patient rows over 1,000 days: without an index,
// with an index on patient(date), and with one that also covers sampleNo.
#include <QtTest>

#include "profile.h"
#include "vyglobal.h"

#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

namespace {

const int dayCount = 1000;
const int samplesPerDay = 1000;
const QDate firstDay(2020, 1, 1);

// Runs statements on a connection of its own, closed again before it returns.
bool runSetup(const QString &file, const std::function<bool(QSqlQuery &)> &work)
{
    const QString name = QStringLiteral("bench-setup");
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(file);
        if (db.open()) {
            QSqlQuery query(db);
            ok = work(query);
            if (!ok)
                qWarning() << file << query.lastError();
        }
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

} // namespace

class bench_SampleNumbering : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void nextSampleNo_data();
    void nextSampleNo();

private:
    QTemporaryDir m_dir;
    QString m_previousDir;
    QString m_index;
};

void bench_SampleNumbering::initTestCase()
{
    QVERIFY(m_dir.isValid());
    const QDir dir(m_dir.path());

    // The profile's other databases only need a table each to start up quietly.
    const QStringList others = {QStringLiteral("profile.db"), QStringLiteral("qc.db"),
                                QStringLiteral("syslog.db")};
    for (const QString &file : others) {
        QVERIFY(runSetup(dir.filePath(file), [](QSqlQuery &query) {
            return query.exec(
                QStringLiteral("create table profile (name text primary key, value)"));
        }));
    }

    QElapsedTimer timer;
    timer.start();
    QVERIFY(runSetup(dir.filePath(QStringLiteral("data.db")), [](QSqlQuery &query) {
        if (!query.exec(QStringLiteral("create table patient (id integer primary key, "
                                       "sampleNo text, date text)"))
            || !query.exec(QStringLiteral("begin"))
            || !query.prepare(QStringLiteral("insert into patient (sampleNo, date) values(?, ?)")))
            return false;
        // Day after day, as the application registers its samples.
        for (int day = 0; day < dayCount; ++day) {
            const QDate date = firstDay.addDays(day);
            for (int sample = 1; sample <= samplesPerDay; ++sample) {
                query.bindValue(0, QString::number(sample));
                query.bindValue(1, date);
                if (!query.exec())
                    return false;
            }
        }
        return query.exec(QStringLiteral("commit"));
    }));
    qInfo("data.db: %d rows over %d days written in %lld ms", dayCount * samplesPerDay, dayCount,
          timer.elapsed());

    m_previousDir = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_dir.path()));
    QVERIFY(Profile::instance().dataDatabase().isOpen());
}

void bench_SampleNumbering::cleanupTestCase()
{
    QDir::setCurrent(m_previousDir);
}

void bench_SampleNumbering::nextSampleNo_data()
{
    QTest::addColumn<QString>("index"); // the indexed columns of patient, empty for none
    QTest::addColumn<int>("calls");

    QTest::newRow("no index") << QString() << 50;
    QTest::newRow("index on patient(date)") << QStringLiteral("date") << 1000;
    QTest::newRow("index on patient(date, sampleNo)") << QStringLiteral("date, sampleNo") << 1000;
}

void bench_SampleNumbering::nextSampleNo()
{
    QFETCH(QString, index);
    QFETCH(int, calls);

    // QtTest runs a benchmark twice (a warm-up first); the index is made once.
    if (index != m_index) {
        QSqlQuery query(Profile::instance().dataDatabase());
        QVERIFY(query.exec(QStringLiteral("drop index if exists patient_bench")));
        if (!index.isEmpty()) {
            QElapsedTimer timer;
            timer.start();
            QVERIFY(
                query.exec(QStringLiteral("create index patient_bench on patient(%1)").arg(index)));
            qInfo("index on patient(%s) made in %lld ms", qPrintable(index), timer.elapsed());
        }
        m_index = index;
    }

    // A different day for every call, as a day's first registration would ask.
    int wrong = 0;
    QElapsedTimer timer;
    timer.start();
    QBENCHMARK_ONCE
    {
        for (int i = 0; i < calls; ++i) {
            if (::nextSampleNo(firstDay.addDays(i % dayCount)) != samplesPerDay + 1)
                ++wrong;
        }
    }
    const double perCall = double(timer.nsecsElapsed()) / 1e6 / calls;
    qInfo("%s: %.3f ms per call (%d calls)", QTest::currentDataTag(), perCall, calls);
    QCOMPARE(wrong, 0);
}

QTEST_GUILESS_MAIN(bench_SampleNumbering)
#include "bench_samplenumbering.moc"
