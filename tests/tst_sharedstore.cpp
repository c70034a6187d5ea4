// The data and quality-control databases on a PostgreSQL server shared by several desktops,
// beside the SQLite default: curve storage, sample numbering and the reserving call, start-up
// failures, vyctl on such an installation, and writer processes at once. The server is a
// private cluster that the test starts and removes itself.

#include <QtTest>

#include "messageboxcloser.h"
#include "messagecapture.h"
#include "pgcluster.h"
#include "storewriters.h"
#include "tempinstallation.h"
#include "vyctlprocess.h"

#include <demoinstallation.h>

#include <analysisresult.h>
#include <profile.h>
#include <vyglobal.h>

#include <QSqlDatabase>
#include <QSqlQuery>

#include <algorithm>
#include <memory>

namespace {

const QString role = QStringLiteral("vytest");
const QString password = QStringLiteral("vytest-secret");
const QDate day(2024, 3, 14);

// The place the tests of either engine run in: an installation directory whose data and
// quality-control databases are SQLite files or one PostgreSQL database of the cluster.
struct Store
{
    std::unique_ptr<TempInstallation> installation;
    QString database; // on the server; empty for SQLite
    QString address; // db/data and db/qc as settings.ini names them
};

} // namespace

class tst_SharedStore : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();

    void curveRoundTrip_data();
    void curveRoundTrip();
    void nextSampleNo_data();
    void nextSampleNo();
    void reserveSampleNo_data();
    void reserveSampleNo();
    void reserveGivesUp_data();
    void reserveGivesUp();
    void reserveWithoutTable_data();
    void reserveWithoutTable();
    void connects_data();
    void connects();
    void startupFailures_data();
    void startupFailures();
    void vyctlInstallation();
    void writers_data();
    void writers();

private:
    void engines();
    bool needServer(const QString &engine);
    Store makeStore(const QString &engine, const QVariantMap &extraSettings = {});
    QList<QVariantList> select(const Store &store, const QString &sql);
    bool exec(const Store &store, const QStringList &statements);

    PgCluster m_cluster;
    bool m_serverStarted = false;
    QString m_serverProblem;
    int m_databases = 0;
    std::unique_ptr<MessageBoxCloser> m_closer;
};

void tst_SharedStore::initTestCase()
{
    // The process-wide profile runs its start-up once, here, in a complete installation.
    {
        TempInstallation installation;
        QVERIFY2(installation.isValid(), qPrintable(installation.errorString()));
        QVERIFY(installation.createDatabases());
        Profile::instance();
    }
    qputenv("PGPASSWORD", password.toUtf8());
    qunsetenv("PGPASSFILE");
    m_closer.reset(new MessageBoxCloser);
    if (!PgCluster::isAvailable()) {
        m_serverProblem = PgCluster::unavailableReason();
        return;
    }
    QVERIFY2(QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL")),
             "Qt's PostgreSQL driver QPSQL is missing (libqt5sql5-psql)");
    QVERIFY2(m_cluster.start(), qPrintable(m_cluster.errorString()));
    QVERIFY2(m_cluster.createRole(role, password), qPrintable(m_cluster.errorString()));
    m_serverStarted = true;
}

void tst_SharedStore::cleanup()
{
    qputenv("PGPASSWORD", password.toUtf8());
    qunsetenv("PGPASSFILE");
    // The test of a server that is down leaves it stopped, whatever it found.
    if (m_serverStarted && !m_cluster.isRunning())
        QVERIFY2(m_cluster.start(), qPrintable(m_cluster.errorString()));
    m_closer->clear();
}

void tst_SharedStore::cleanupTestCase()
{
    m_closer.reset();
    TempInstallation::removeProfileConnections();
    QVERIFY2(m_cluster.stop(), qPrintable(m_cluster.errorString()));
}

void tst_SharedStore::engines()
{
    QTest::addColumn<QString>("engine");
}

// Skips a row of the server only when its programs are not installed.
bool tst_SharedStore::needServer(const QString &engine)
{
    if (engine != QLatin1String("postgresql"))
        return true;
    if (!m_serverProblem.isEmpty())
        return false;
    return m_serverStarted;
}

#define NEED_SERVER(engine) \
    do { \
        if (!m_serverProblem.isEmpty() && (engine) == QLatin1String("postgresql")) \
            QSKIP(qPrintable(m_serverProblem)); \
        QVERIFY2(needServer(engine), "the PostgreSQL cluster did not start"); \
    } while (false)

Store tst_SharedStore::makeStore(const QString &engine, const QVariantMap &extraSettings)
{
    Store store;
    store.installation.reset(new TempInstallation);
    TempInstallation &inst = *store.installation;
    if (!inst.isValid() || !inst.createProfileDb() || !inst.createSyslogDb())
        return Store();
    QVariantMap settings = extraSettings;
    if (engine == QLatin1String("sqlite")) {
        for (const QString &statement : DemoInstallation::dataTables(false)) {
            if (!inst.exec(QStringLiteral("data.db"), statement))
                return Store();
        }
        for (const QString &statement : DemoInstallation::qcTables(false)) {
            if (!inst.exec(QStringLiteral("qc.db"), statement))
                return Store();
        }
    } else {
        store.database = QStringLiteral("store%1").arg(++m_databases);
        if (!m_cluster.createDatabase(store.database, role)
            || !m_cluster.exec(store.database,
                               QStringList{QStringLiteral("set role ") + role}
                                   + DemoInstallation::dataTables(true)
                                   + DemoInstallation::qcTables(true)))
            return Store();
        store.address = m_cluster.url(role, store.database);
        settings.insert(QStringLiteral("db/data"), store.address);
        settings.insert(QStringLiteral("db/qc"), store.address);
    }
    if (!settings.isEmpty() && !inst.writeSettings(settings))
        return Store();
    return store;
}

QList<QVariantList> tst_SharedStore::select(const Store &store, const QString &sql)
{
    if (store.database.isEmpty())
        return store.installation->select(QStringLiteral("data.db"), sql);
    return m_cluster.select(store.database, sql);
}

bool tst_SharedStore::exec(const Store &store, const QStringList &statements)
{
    if (store.database.isEmpty()) {
        for (const QString &statement : statements) {
            if (!store.installation->exec(QStringLiteral("data.db"), statement))
                return false;
        }
        return true;
    }
    return m_cluster.exec(store.database,
                          QStringList{QStringLiteral("set role ") + role} + statements);
}

void tst_SharedStore::curveRoundTrip_data()
{
    engines();
    QTest::newRow("sqlite") << QStringLiteral("sqlite");
    QTest::newRow("postgresql") << QStringLiteral("postgresql");
}

// The curve insert reads alike on both engines; what is stored reads back as it was saved, a
// second save is a second row, and a curve without segments writes nothing.
void tst_SharedStore::curveRoundTrip()
{
    QFETCH(QString, engine);
    NEED_SERVER(engine);
    const Store store = makeStore(engine);
    QVERIFY(store.installation);
    MessageCapture warnings(MessageCapture::ofType(QtWarningMsg));
    Profile profile;
    QVERIFY(m_closer->texts().isEmpty());

    ClotCurve curve = StoreWriters::curve(77, 300);
    curve.append(30.0, 0.5, {1.5, -2.25, 1e300, 0.0});
    const qint64 patientId = qint64(1) << 40;
    curve.save(patientId, QStringLiteral("APTT 凝血"), 3);
    curve.save(patientId, QStringLiteral("APTT 凝血"), 3);
    ClotCurve().save(patientId, QStringLiteral("none"), 1);
    QCOMPARE(warnings.messages(), QStringList());

    const QList<QVariantList> rows =
        select(store,
               QStringLiteral("select patientId, item, version, curve from curve order "
                              "by id"));
    QCOMPARE(rows.size(), 2);
    for (const QVariantList &row : rows) {
        QCOMPARE(row.at(0).toLongLong(), patientId);
        QCOMPARE(row.at(1).toString(), QStringLiteral("APTT 凝血"));
        QCOMPARE(row.at(2).toInt(), 3);
        QCOMPARE(row.at(3).toByteArray(), curve.toBuffer());
        const ClotCurve back = ClotCurve::fromBuffer(row.at(3).toByteArray());
        QCOMPARE(back.segments().size(), 2);
        QCOMPARE(back.size(), curve.size());
        QCOMPARE(back.y(back.size() - 2), 1e300);
    }
}

void tst_SharedStore::nextSampleNo_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QStringList>("ofTheDay");
    QTest::addColumn<QStringList>("ofOtherDays");
    QTest::addColumn<int>("expected");
    QTest::addColumn<bool>("warns");

    const struct
    {
        const char *name;
        QStringList ofTheDay;
        QStringList ofOtherDays;
        int expected;
        bool warns;
    } cases[] = {
        {"no samples", {}, {}, 1, false},
        {"numeric order", {"3", "12", "7"}, {}, 13, false},
        {"other days do not count", {"5"}, {"40"}, 6, false},
        {"leading digits as the integer cast reads them",
         {" 12abc", "abc", "-4", "+7x"},
         {},
         13,
         false},
        {"texts without digits hold no place", {"abc", "S"}, {}, 1, false},
        {"the last number within int", {"2147483646"}, {}, 2147483647, false},
        {"beyond 64 bits leaves no number", {"99999999999999999999"}, {}, 0, true},
    };
    for (const char *engine : {"sqlite", "postgresql"}) {
        for (const auto &c : cases)
            QTest::addRow("%s: %s", engine, c.name) << QString::fromLatin1(engine) << c.ofTheDay
                                                    << c.ofOtherDays << c.expected << c.warns;
    }
}

// nextSampleNo keeps its rules on both engines: the server's form of the statement reads
// sample numbers the way SQLite's cast does.
void tst_SharedStore::nextSampleNo()
{
    QFETCH(QString, engine);
    QFETCH(QStringList, ofTheDay);
    QFETCH(QStringList, ofOtherDays);
    QFETCH(int, expected);
    QFETCH(bool, warns);
    NEED_SERVER(engine);
    const Store store = makeStore(engine);
    QVERIFY(store.installation);
    QStringList inserts;
    const auto add = [&inserts](const QStringList &numbers, const QDate &date) {
        for (const QString &number : numbers)
            inserts << QStringLiteral("insert into patient (sampleNo, date) values ('%1', '%2')")
                           .arg(number, date.toString(Qt::ISODate));
    };
    add(ofTheDay, day);
    add(ofOtherDays, day.addDays(-1));
    QVERIFY(exec(store, inserts));
    Profile profile;

    MessageCapture warnings(MessageCapture::ofType(QtWarningMsg));
    QCOMPARE(::nextSampleNo(day), expected);
    QCOMPARE(warnings.count() > 0, warns);
}

void tst_SharedStore::reserveSampleNo_data()
{
    engines();
    QTest::newRow("sqlite") << QStringLiteral("sqlite");
    QTest::newRow("postgresql") << QStringLiteral("postgresql");
}

// A reservation counts the day's registered samples and the numbers reserved before, and
// records its own; nextSampleNo goes on reading table patient alone.
void tst_SharedStore::reserveSampleNo()
{
    QFETCH(QString, engine);
    NEED_SERVER(engine);
    const Store store = makeStore(engine);
    QVERIFY(store.installation);
    QVERIFY(exec(store,
                 {QStringLiteral("insert into patient (sampleNo, date) values ('3', '%1'), ('12', "
                                 "'%1'), ('7', '%1')")
                      .arg(day.toString(Qt::ISODate))}));
    Profile profile;
    MessageCapture warnings(MessageCapture::ofType(QtWarningMsg));

    QCOMPARE(::reserveSampleNo(day), 13);
    QCOMPARE(::reserveSampleNo(day), 14);
    QCOMPARE(::nextSampleNo(day), 13);
    QCOMPARE(::reserveSampleNo(day.addDays(1)), 1);
    QVERIFY(exec(store,
                 {QStringLiteral("insert into patient (sampleNo, date) values ('20', '%1')")
                      .arg(day.toString(Qt::ISODate))}));
    QCOMPARE(::reserveSampleNo(day), 21);
    QCOMPARE(warnings.messages(), QStringList());

    const QList<QVariantList> rows =
        select(store,
               QStringLiteral("select date, sampleNo from sample_reservation order by date, "
                              "sampleNo"));
    QList<QPair<QDate, int>> reserved;
    for (const QVariantList &row : rows)
        reserved.append({row.at(0).toDate(), row.at(1).toInt()});
    const QList<QPair<QDate, int>> expected{{day, 13}, {day, 14}, {day, 21}, {day.addDays(1), 1}};
    QCOMPARE(reserved, expected);

    // The end of int is no number.
    QVERIFY(exec(store,
                 {QStringLiteral("insert into patient (sampleNo, date) values "
                                 "('2147483647', '%1')")
                      .arg(day.toString(Qt::ISODate))}));
    QCOMPARE(::reserveSampleNo(day), 0);
    QVERIFY(warnings.messages().join(QLatin1Char('\n')).contains(QLatin1String("within int")));
}

void tst_SharedStore::reserveGivesUp_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QStringList>("refuse");
    QTest::addColumn<int>("expected");

    // A trigger stands for rows that something wrote past the day's lock: the key refuses the
    // number, and the call tries again a bounded number of times.
    QTest::newRow("sqlite: the key always refuses")
        << QStringLiteral("sqlite")
        << QStringList{QStringLiteral(
               "create trigger refuse before insert on sample_reservation begin select "
               "raise(abort, 'UNIQUE constraint failed: sample_reservation.sampleNo'); end")}
        << 0;
    const auto refusals = [](int times) {
        return QStringList{
            QStringLiteral("create sequence refusals"),
            QStringLiteral("create function refuse() returns trigger language plpgsql as $$ "
                           "begin if nextval('refusals') <= %1 then raise unique_violation "
                           "using message = 'taken meanwhile'; end if; return new; end $$")
                .arg(times),
            QStringLiteral("create trigger refuse before insert on sample_reservation for each "
                           "row execute function refuse()")};
    };
    QTest::newRow("postgresql: refused twice, then taken")
        << QStringLiteral("postgresql") << refusals(2) << 1;
    QTest::newRow("postgresql: the key always refuses")
        << QStringLiteral("postgresql") << refusals(1000) << 0;
}

void tst_SharedStore::reserveGivesUp()
{
    QFETCH(QString, engine);
    QFETCH(QStringList, refuse);
    QFETCH(int, expected);
    NEED_SERVER(engine);
    const Store store = makeStore(engine);
    QVERIFY(store.installation);
    QVERIFY(exec(store, refuse));
    Profile profile;
    MessageCapture warnings(MessageCapture::ofType(QtWarningMsg));

    QCOMPARE(::reserveSampleNo(day), expected);
    if (expected == 0) {
        QCOMPARE(warnings.count(), 1);
        QVERIFY2(warnings.messages().constFirst().contains(QLatin1String("tries")),
                 qPrintable(warnings.messages().constFirst()));
        QCOMPARE(select(store, QStringLiteral("select count(*) from sample_reservation"))
                     .value(0)
                     .value(0)
                     .toInt(),
                 0);
    } else {
        QCOMPARE(warnings.messages(), QStringList());
        QCOMPARE(select(store, QStringLiteral("select sampleNo from sample_reservation"))
                     .value(0)
                     .value(0)
                     .toInt(),
                 expected);
    }
}

void tst_SharedStore::reserveWithoutTable_data()
{
    engines();
    QTest::newRow("sqlite") << QStringLiteral("sqlite");
    QTest::newRow("postgresql") << QStringLiteral("postgresql");
}

// A data database without the reservation table gives no number, with the statement's error,
// and leaves no transaction open behind it.
void tst_SharedStore::reserveWithoutTable()
{
    QFETCH(QString, engine);
    NEED_SERVER(engine);
    const Store store = makeStore(engine);
    QVERIFY(store.installation);
    QVERIFY(exec(store, {QStringLiteral("drop table sample_reservation")}));
    Profile profile;
    {
        MessageCapture warnings(MessageCapture::ofType(QtWarningMsg));
        QCOMPARE(::reserveSampleNo(day), 0);
        QVERIFY(warnings.count() > 0);
        QVERIFY2(warnings.messages()
                     .join(QLatin1Char('\n'))
                     .contains(QLatin1String("sample_reservation")),
                 qPrintable(warnings.messages().join(QLatin1Char('\n'))));
    }
    MessageCapture warnings(MessageCapture::ofType(QtWarningMsg));
    StoreWriters::curve(1, 10).save(1, QStringLiteral("PT"), 1);
    QCOMPARE(warnings.messages(), QStringList());
    QCOMPARE(select(store, QStringLiteral("select count(*) from curve")).value(0).value(0).toInt(),
             1);
}

void tst_SharedStore::connects_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("TCP, password from PGPASSWORD") << QStringLiteral("tcp");
    QTest::newRow("TCP, password from a password file") << QStringLiteral("passfile");
    QTest::newRow("Unix socket directory") << QStringLiteral("socket");
}

// The ways an installation reaches the server, and the options its connections get.
void tst_SharedStore::connects()
{
    QFETCH(QString, how);
    NEED_SERVER(QStringLiteral("postgresql"));
    Store store = makeStore(QStringLiteral("postgresql"));
    QVERIFY(store.installation);
    QString address = store.address;
    if (how == QLatin1String("passfile")) {
        qunsetenv("PGPASSWORD");
        const QString file = store.installation->filePath(QStringLiteral("pgpass"));
        QFile pgpass(file);
        QVERIFY(pgpass.open(QIODevice::WriteOnly));
        pgpass.write(QStringLiteral("127.0.0.1:%1:%2:%3:%4\n")
                         .arg(QString::number(m_cluster.port()), store.database, role, password)
                         .toUtf8());
        pgpass.close();
        // libpq ignores a password file that others may read.
        QVERIFY(pgpass.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
        qputenv("PGPASSFILE", QFile::encodeName(file));
    } else if (how == QLatin1String("socket")) {
        address = m_cluster.socketUrl(role, store.database);
    }
    QVERIFY(store.installation->writeSettings({{QStringLiteral("db/data"), address},
                                               {QStringLiteral("db/qc"), address},
                                               {QStringLiteral("db/busy_timeout"), 1500}}));
    Profile profile;
    QCOMPARE(m_closer->texts(), QStringList());
    for (const QSqlDatabase &db : {profile.dataDatabase(), profile.qcDatabase()}) {
        QVERIFY(db.isOpen());
        QCOMPARE(db.driverName(), QStringLiteral("QPSQL"));
        QSqlQuery query(db);
        QVERIFY(query.exec(QStringLiteral("select current_setting('lock_timeout'), "
                                          "current_setting('application_name'), current_user")));
        QVERIFY(query.next());
        QCOMPARE(query.value(0).toString(), QStringLiteral("1500ms"));
        QCOMPARE(query.value(1).toString(), QStringLiteral("vycore"));
        QCOMPARE(query.value(2).toString(), role);
    }
    QCOMPARE(profile.database().driverName(), QStringLiteral("QSQLITE"));
    QCOMPARE(profile.syslogDatabase().driverName(), QStringLiteral("QSQLITE"));
}

void tst_SharedStore::startupFailures_data()
{
    QTest::addColumn<QString>("failure");
    QTest::newRow("server down") << QStringLiteral("down");
    QTest::newRow("wrong database") << QStringLiteral("database");
    QTest::newRow("wrong password") << QStringLiteral("password");
    QTest::newRow("password in the address") << QStringLiteral("address");
    QTest::newRow("system log on the server") << QStringLiteral("syslog");
}

// Problems with the server reach the user in the boxes of a database file that does not open,
// with the server's own words, and start-up goes on.
void tst_SharedStore::startupFailures()
{
    QFETCH(QString, failure);
    NEED_SERVER(QStringLiteral("postgresql"));
    const Store store = makeStore(QStringLiteral("postgresql"));
    QVERIFY(store.installation);
    QVERIFY(store.installation->createDataDb(QStringLiteral("local.db")));
    QString key = QStringLiteral("db/data");
    QString address = store.address;
    QString shown = address;
    QStringList expected;
    const QString openFailure = QStringLiteral("无法打开数据库文件 %1\n%2");
    const QString wrongDatabase = QStringLiteral("错误的数据库文件 %1");
    QString serverSays;
    if (failure == QLatin1String("down")) {
        QVERIFY2(m_cluster.stop(), qPrintable(m_cluster.errorString()));
        serverSays = QStringLiteral("Connection refused");
    } else if (failure == QLatin1String("database")) {
        address = shown = m_cluster.url(role, QStringLiteral("nosuchstore"));
        serverSays = QStringLiteral("database \"nosuchstore\" does not exist");
    } else if (failure == QLatin1String("password")) {
        qputenv("PGPASSWORD", "not-the-password");
        serverSays = QStringLiteral("password authentication failed for user \"vytest\"");
    } else if (failure == QLatin1String("address")) {
        address = QStringLiteral("postgresql://%1:%2@127.0.0.1:%3/%4")
                      .arg(role, password, QString::number(m_cluster.port()), store.database);
        shown = QStringLiteral("postgresql://%1:***@127.0.0.1:%2/%3")
                    .arg(role, QString::number(m_cluster.port()), store.database);
        expected << openFailure.arg(shown,
                                    QStringLiteral("地址中不能写密码：请把密码放在 "
                                                   "~/.pgpass（或 PGPASSFILE 指定的文件）"
                                                   "或环境变量 PGPASSWORD 中"));
    } else {
        key = QStringLiteral("db/syslog");
        expected << openFailure.arg(shown,
                                    QStringLiteral("只有数据和质控数据库可以放在数据库服"
                                                   "务器上，配置和系统日志数据库是本地文"
                                                   "件"));
    }
    // The other shared database stays a local file, so each row shows the boxes of one.
    QVERIFY(store.installation->writeSettings(
        {{key, address},
         {key == QLatin1String("db/data") ? QStringLiteral("db/qc") : QStringLiteral("db/data"),
          QStringLiteral("local.db")},
         {QStringLiteral("db/qc"), QStringLiteral("local.db")}}));

    Profile profile;
    const QStringList texts = m_closer->texts();
    if (!serverSays.isEmpty()) {
        QCOMPARE(texts.size(), 2);
        QVERIFY2(texts.at(0).startsWith(openFailure.arg(shown, QString())),
                 qPrintable(texts.at(0)));
        QVERIFY2(texts.at(0).contains(serverSays), qPrintable(texts.at(0)));
        QCOMPARE(texts.at(1), wrongDatabase.arg(shown));
        QVERIFY(!profile.dataDatabase().isOpen());
    } else {
        QCOMPARE(texts, expected);
        // Nothing was registered that could reach a server the setting does not name well.
        const QSqlDatabase refused =
            key == QLatin1String("db/data") ? profile.dataDatabase() : profile.syslogDatabase();
        QVERIFY(!refused.isValid());
    }
    for (const QString &text : texts)
        QVERIFY2(!text.contains(password), qPrintable(text));
    for (const MessageBoxCloser::Box &box : m_closer->boxes())
        QCOMPARE(box.icon, QMessageBox::Warning);
}

// vyctl init keeps the data and quality-control databases on the server and makes their tables
// there; a second desktop's init joins the store; the installation commands work on it.
void tst_SharedStore::vyctlInstallation()
{
    NEED_SERVER(QStringLiteral("postgresql"));
    const QString database = QStringLiteral("store%1").arg(++m_databases);
    QVERIFY2(m_cluster.createDatabase(database, role), qPrintable(m_cluster.errorString()));
    const QString address = m_cluster.url(role, database);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString first = dir.filePath(QStringLiteral("desk1"));
    const QString second = dir.filePath(QStringLiteral("desk2"));
    const QString third = dir.filePath(QStringLiteral("desk3"));

    VyctlRun run = runVyctl({QStringLiteral("--installation"), first, QStringLiteral("init"),
                             QStringLiteral("demo"), QStringLiteral("--data"), address,
                             QStringLiteral("--qc"), address});
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QVERIFY(QFileInfo::exists(QDir(first).filePath(QStringLiteral("profile.db"))));
    QVERIFY(!QFileInfo::exists(QDir(first).filePath(QStringLiteral("data.db"))));
    QVERIFY(!QFileInfo::exists(QDir(first).filePath(QStringLiteral("qc.db"))));
    const QList<QVariantList> tables = m_cluster.select(
        database,
        QStringLiteral("select tablename from pg_tables where schemaname = 'public' "
                       "order by tablename"));
    QStringList names;
    for (const QVariantList &row : tables)
        names << row.value(0).toString();
    QCOMPARE(names,
             (QStringList{QStringLiteral("curve"), QStringLiteral("patient"), QStringLiteral("qc"),
                          QStringLiteral("result"), QStringLiteral("sample_reservation")}));

    run = runVyctl({QStringLiteral("--installation"), first, QStringLiteral("--json"),
                    QStringLiteral("curves"), QStringLiteral("list")});
    QVERIFY2(run.exitCode == 0, run.err.constData());
    const QJsonArray curves = run.json().value(QStringLiteral("curves")).toArray();
    QCOMPARE(curves.size(),
             m_cluster.select(database, QStringLiteral("select count(*) from curve"))
                 .value(0)
                 .value(0)
                 .toInt());
    QVERIFY(!curves.isEmpty());
    run = runVyctl({QStringLiteral("--installation"), first, QStringLiteral("curves"),
                    QStringLiteral("export"),
                    QString::number(curves.at(0).toObject().value(QStringLiteral("id")).toInt()),
                    QStringLiteral("--output"), dir.filePath(QStringLiteral("curve.csv"))});
    QVERIFY2(run.exitCode == 0, run.err.constData());

    const QString today = QDate::currentDate().toString(Qt::ISODate);
    const auto sample = [](const QString &installation, const char *verb) {
        const VyctlRun r = runVyctl({QStringLiteral("--installation"), installation,
                                     QStringLiteral("sample"), QLatin1String(verb)});
        return r.exitCode == 0 ? QString::fromUtf8(r.out).trimmed()
                               : QStringLiteral("failed: ") + QString::fromUtf8(r.err);
    };
    // The demo registers four patients today.
    QCOMPARE(sample(first, "next"), QStringLiteral("5"));
    QCOMPARE(sample(first, "reserve"), QStringLiteral("5"));

    run = runVyctl({QStringLiteral("--installation"), second, QStringLiteral("init"),
                    QStringLiteral("--data"), address, QStringLiteral("--qc"), address});
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QCOMPARE(sample(second, "reserve"), QStringLiteral("6"));
    QCOMPARE(sample(first, "reserve"), QStringLiteral("7"));
    Q_UNUSED(today);

    // Demo patients never go into a store that others use already.
    run = runVyctl({QStringLiteral("--installation"), third, QStringLiteral("init"),
                    QStringLiteral("demo"), QStringLiteral("--data"), address});
    QVERIFY(run.exitCode != 0);
    QVERIFY2(run.err.contains("holds its tables already"), run.err.constData());
    QVERIFY(!QFileInfo::exists(third));
}

void tst_SharedStore::writers_data()
{
    engines();
    QTest::newRow("sqlite: one file") << QStringLiteral("sqlite");
    QTest::newRow("postgresql") << QStringLiteral("postgresql");
}

// Processes registering samples and saving curves at once: every number is given once, every
// curve a writer saved is there as it was saved, and every round ends in a number or a curve
// or in a reported failure.
void tst_SharedStore::writers()
{
    QFETCH(QString, engine);
    NEED_SERVER(engine);
    const Store store = makeStore(engine);
    QVERIFY(store.installation);
    StoreWriters writers;
    writers.directory = store.installation->path();
    // VYCORE_SOAK=full: the size of docs/reliability.md.
    const bool full = qgetenv("VYCORE_SOAK") == "full";
    writers.count = full ? 8 : 4;
    writers.rounds = full ? 250 : 40;
    writers.points = 400;
    writers.timeoutMs = full ? 600000 : 240000;
    writers.day = day;
    const StoreWriters::Result result = writers.run();
    QVERIFY2(result.problem.isEmpty(), qPrintable(result.problem));
    QVERIFY2(result.failures().isEmpty(), qPrintable(result.failures().join(QLatin1Char('\n'))));
    for (const StoreWriters::Writer &writer : result.writers) {
        QCOMPARE(writer.numbers.size(), writers.rounds);
        QCOMPARE(writer.curves.size(), writers.rounds);
    }

    QList<int> numbers = result.numbers();
    std::sort(numbers.begin(), numbers.end());
    QList<int> expected;
    for (int n = 1; n <= writers.count * writers.rounds; ++n)
        expected << n;
    QCOMPARE(numbers, expected); // none twice, none skipped
    QList<int> stored;
    for (const QVariantList &row :
         select(store, QStringLiteral("select sampleNo from sample_reservation order by sampleNo")))
        stored << row.value(0).toInt();
    QCOMPARE(stored, expected);

    QHash<qint64, QByteArray> saved;
    for (const QVariantList &row :
         select(store, QStringLiteral("select patientId, item, version, curve from curve")))
        saved.insert(row.value(0).toLongLong(), row.value(3).toByteArray());
    QCOMPARE(saved.size(), writers.count * writers.rounds);
    for (qint64 patientId : result.curves()) {
        QVERIFY2(saved.contains(patientId), qPrintable(QString::number(patientId)));
        QCOMPARE(saved.value(patientId), StoreWriters::curve(patientId, writers.points).toBuffer());
    }
    qInfo().noquote() << QStringLiteral("%1 writers x %2 rounds: %3 numbers, none twice; %4 "
                                        "curves, none lost; %5 failures; %6 ms")
                             .arg(writers.count)
                             .arg(writers.rounds)
                             .arg(numbers.size())
                             .arg(result.curves().size())
                             .arg(result.failures().size())
                             .arg(result.msecs);
}

QTEST_MAIN(tst_SharedStore)
#include "tst_sharedstore.moc"
