/*
 * Tests three sample-numbering helpers: nextSampleNo, which gives the next number for a day from
 * the patient rows of the data database, samplePrefix, which gives a prefix per sample type from
 * the profile, and setGeneratedValue, which fills one field of a record. initTestCase loads the
 * process-wide profile cache once, init builds a fresh installation and Profile for each test, and
 * cleanup removes them. The data-driven cases insert rows into the patient table and capture Qt
 * warnings around each call. Both the returned value and the exact warning lines are checked.
 */
#include <QtTest>

#include "messagecapture.h"
#include "profile.h"
#include "tempinstallation.h"
#include "vyglobal.h"

#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlField>
#include <QSqlRecord>
#include <QThread>

#include <memory>

namespace {

// One patient row to insert, with both the sample number and the date given as text.
struct PatientRow
{
    QString sampleNo;
    QString date;
};

} // namespace

// Needed so the list can serve as a QTest data column and be fetched with QFETCH.
Q_DECLARE_METATYPE(QList<PatientRow>)

class tst_SampleNumbering : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void nextNumber_data();
    void nextNumber();
    void twoCallsBeforeARowIsWritten();
    void failureGivesNoNumber_data();
    void failureGivesNoNumber();
    void prefix_data();
    void prefix();
    void prefixLeavesProfileAlone();
    void generatedValue();
    void generatedValueUnknownField();

private:
    // Destroyed after m_profile in cleanup, because the profile was made inside this installation.
    std::unique_ptr<TempInstallation> m_installation;
    std::unique_ptr<Profile> m_profile;
};

// The installation is local, so its files go away when this returns, but the profile cache filled
// here stays in effect for every later test.
void tst_SampleNumbering::initTestCase()
{
    // The process-wide profile reads its cache once, here: a stored quality-control prefix,
    // no statim prefix.
    TempInstallation installation;
    QVERIFY2(installation.isValid(), qPrintable(installation.errorString()));
    QVERIFY(installation.createDatabases());
    QVERIFY(
        installation.putProfileRows({{QStringLiteral("qc_sample_prefix"), QStringLiteral("Q-")}}));
    QCOMPARE(Profile::instance().value(QStringLiteral("qc_sample_prefix")),
             QVariant(QStringLiteral("Q-")));
}

void tst_SampleNumbering::init()
{
    // Every test gets its own installation; a profile made in it registers the connections
    // that the process-wide profile hands out.
    m_installation.reset();
    m_installation.reset(new TempInstallation);
    QVERIFY2(m_installation->isValid(), qPrintable(m_installation->errorString()));
    QVERIFY(m_installation->createDatabases());
    m_profile.reset(new Profile);
    // Canonical paths are compared, so different spellings of the same file still match.
    QCOMPARE(QFileInfo(Profile::instance().dataDatabase().databaseName()).canonicalFilePath(),
             QFileInfo(m_installation->filePath(QStringLiteral("data.db"))).canonicalFilePath());
}

void tst_SampleNumbering::cleanup()
{
    // Reverse of the order of creation in init.
    m_profile.reset();
    m_installation.reset();
}

void tst_SampleNumbering::nextNumber_data()
{
    QTest::addColumn<QList<PatientRow>>("rows");
    QTest::addColumn<int>("expected");
    // Empty: no warning. Otherwise the one warning's text contains it.
    QTest::addColumn<QString>("warning");

    // Asked for 2024-03-05 throughout; 0 is "no number".
    QTest::newRow("no rows") << QList<PatientRow>() << 1 << QString();
    // The largest number on the day is 12, so 12 + 1 = 13.
    QTest::newRow("numeric maximum of 3, 12, 7")
        << QList<PatientRow>{{"3", "2024-03-05"}, {"12", "2024-03-05"}, {"7", "2024-03-05"}} << 13
        << QString();
    QTest::newRow("other days ignored")
        << QList<PatientRow>{{"4", "2024-03-05"}, {"99", "2024-03-04"}, {"50", "2024-03-06"}} << 5
        << QString();
    QTest::newRow("only other days") << QList<PatientRow>{{"99", "2024-03-04"}} << 1 << QString();
    // "15b" counts as 15, which beats 9 and gives 16.
    QTest::newRow("leading digits count")
        << QList<PatientRow>{{"15b", "2024-03-05"}, {"9", "2024-03-05"}} << 16 << QString();
    // Both texts start with a letter, so each counts as 0 and the result is 0 + 1 = 1.
    QTest::newRow("no leading digits count 0")
        << QList<PatientRow>{{"S20", "2024-03-05"}, {"QC30", "2024-03-05"}} << 1 << QString();
    QTest::newRow("empty text") << QList<PatientRow>{{"", "2024-03-05"}} << 1 << QString();
    // "0010" reads as 10, giving 11.
    QTest::newRow("leading zeros") << QList<PatientRow>{{"0010", "2024-03-05"}} << 11 << QString();
    QTest::newRow("fraction") << QList<PatientRow>{{"12.9", "2024-03-05"}} << 13 << QString();
    // A negative maximum still gives 1, the same as no rows at all.
    QTest::newRow("negative only") << QList<PatientRow>{{"-5", "2024-03-05"}} << 1 << QString();
    QTest::newRow("negative and positive")
        << QList<PatientRow>{{"-5", "2024-03-05"}, {"3", "2024-03-05"}} << 4 << QString();
    // 2147483646 + 1 is exactly INT_MAX and still fits in an int.
    QTest::newRow("INT_MAX - 1") << QList<PatientRow>{{"2147483646", "2024-03-05"}} << 2147483647
                                 << QString();
    // INT_MAX + 1 would overflow an int, so no number is given and the warning names the value.
    QTest::newRow("INT_MAX") << QList<PatientRow>{{"2147483647", "2024-03-05"}} << 0
                             << "2147483647";
    // The oversized value wins over 4, so the whole call fails even though a small number exists.
    QTest::newRow("9999999999") << QList<PatientRow>{{"9999999999", "2024-03-05"},
                                                     {"4", "2024-03-05"}}
                                << 0 << "9999999999";
    // SQLite's cast stops at the largest 64-bit integer.
    QTest::newRow("past 64 bits") << QList<PatientRow>{{"99999999999999999999", "2024-03-05"}} << 0
                                  << "9223372036854775807";
    // The overflowing row is on another day, so it plays no part and 8 gives 9.
    QTest::newRow("INT_MAX on another day")
        << QList<PatientRow>{{"2147483647", "2024-03-04"}, {"8", "2024-03-05"}} << 9 << QString();
}

void tst_SampleNumbering::nextNumber()
{
    QFETCH(QList<PatientRow>, rows);
    QFETCH(int, expected);
    QFETCH(QString, warning);

    for (const PatientRow &row : rows) {
        QVERIFY(m_installation->exec(
            QStringLiteral("data.db"),
            QStringLiteral("insert into patient (sampleNo, date) values(?, ?)"),
            {row.sampleNo, row.date}));
    }
    // Made after the inserts, so only warnings from nextSampleNo are caught.
    MessageCapture capture(MessageCapture::ofType(QtWarningMsg));
    const int next = nextSampleNo(QDate(2024, 3, 5));
    const QStringList lines = capture.messages();
    QCOMPARE(next, expected);
    if (warning.isEmpty()) {
        QCOMPARE(lines, QStringList());
    } else {
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.at(0).contains(warning), qPrintable(lines.at(0)));
    }
}

// The number is not reserved: until a row with it is written, each call gives the same value.
void tst_SampleNumbering::twoCallsBeforeARowIsWritten()
{
    const QDate day(2024, 3, 5);
    // Rows written with a bound date, as the application writes them.
    QVERIFY(
        m_installation->exec(QStringLiteral("data.db"),
                             QStringLiteral("insert into patient (sampleNo, date) values(?, ?)"),
                             {QStringLiteral("1"), day}));
    QCOMPARE(nextSampleNo(day), 2);
    QCOMPARE(nextSampleNo(day), 2);
    // The sample number is bound as an integer here, unlike the text used elsewhere, and it still
    // counts as 2.
    QVERIFY(m_installation->exec(
        QStringLiteral("data.db"),
        QStringLiteral("insert into patient (sampleNo, date) values(?, ?)"), {2, day}));
    QCOMPARE(nextSampleNo(day), 3);
}

void tst_SampleNumbering::failureGivesNoNumber_data()
{
    QTest::addColumn<QString>("failure");
    // Our own warning lines, in order, each matched by one pattern.
    QTest::addColumn<QStringList>("warnings");

    // Group 1 captures the source line, which is later used to check the order of the lines.
    const QString sqlError =
        QStringLiteral("^core/samplenumbering\\.cpp\\((\\d+)\\): QSqlError\\(");
    // One line for the prepare and one for the execution, each at its own source position.
    QTest::newRow("table missing")
        << "table missing"
        << QStringList{sqlError + QStringLiteral(".*no such table: patient"), sqlError};
    QTest::newRow("no data connection")
        << "no data connection"
        << QStringList{QStringLiteral("^nextSampleNo: no data database connection")};
    // The day's rows are 3, 12 and 7: the owning thread gets 13, another thread no number.
    QTest::newRow("another thread")
        << "another thread"
        << QStringList{QStringLiteral("^nextSampleNo: .*belongs to another thread")};
}

void tst_SampleNumbering::failureGivesNoNumber()
{
    QFETCH(QString, failure);
    QFETCH(QStringList, warnings);

    const QDate day(2024, 3, 5);
    // The profile and its connections are removed first, so the new Profile opens a connection
    // after the table is gone.
    if (failure == QLatin1String("table missing")) {
        // Dropped before the connection opens; a connection that already knew the table would
        // only find it gone when the statement runs.
        m_profile.reset();
        TempInstallation::removeProfileConnections();
        QVERIFY(
            m_installation->exec(QStringLiteral("data.db"), QStringLiteral("drop table patient")));
        m_profile.reset(new Profile);
    } else if (failure == QLatin1String("no data connection")) {
        m_profile.reset();
        // With the named connection removed, the profile hands out an invalid database.
        QSqlDatabase::removeDatabase(QStringLiteral("data.db"));
        QVERIFY(!Profile::instance().dataDatabase().isValid());
    } else {
        // The remaining case, another thread, seeds the day's rows here.
        for (const char *sampleNo : {"3", "12", "7"}) {
            QVERIFY(m_installation->exec(
                QStringLiteral("data.db"),
                QStringLiteral("insert into patient (sampleNo, date) values(?, ?)"),
                {QLatin1String(sampleNo), day}));
        }
        QCOMPARE(nextSampleNo(day), 13);
    }

    MessageCapture capture(MessageCapture::ofType(QtWarningMsg));
    // Starts at -1, so a worker that never assigned it fails the comparison with 0.
    int next = -1;
    if (failure == QLatin1String("another thread")) {
        // The lambda writes next by reference; the wait below makes sure it has finished before
        // next is read.
        QScopedPointer<QThread> worker(QThread::create([&] { next = nextSampleNo(day); }));
        worker->start();
        QVERIFY(worker->wait(60000));
    } else {
        next = nextSampleNo(day);
    }
    const QStringList lines = capture.messages();
    QCOMPARE(next, 0);

    // Qt may add lines of its own, such as "QSqlQuery::prepare: database not open".
    const QStringList ours = lines.filter(
        QRegularExpression(QStringLiteral("^(core/samplenumbering\\.cpp\\(|nextSampleNo:)")));
    // On a mismatch, every captured line is printed, Qt's own included.
    QVERIFY2(ours.size() == warnings.size(), qPrintable(lines.join(QLatin1Char('\n'))));
    // Source lines must strictly increase, so the prepare warning has to come before the execution
    // warning.
    int previousLine = 0;
    for (int i = 0; i < ours.size(); ++i) {
        const QRegularExpressionMatch match = QRegularExpression(warnings.at(i)).match(ours.at(i));
        QVERIFY2(match.hasMatch(), qPrintable(ours.at(i)));
        if (match.lastCapturedIndex() >= 1) {
            QVERIFY(match.captured(1).toInt() > previousLine);
            previousLine = match.captured(1).toInt();
        }
    }
}

void tst_SampleNumbering::prefix_data()
{
    QTest::addColumn<int>("type");
    // When false, the cache is left as it is, and the stored column is ignored.
    QTest::addColumn<bool>("change");
    QTest::addColumn<QVariant>("stored"); // an invalid variant: the profile has no value
    QTest::addColumn<QString>("expected");

    // With no value, statim falls back to "S".
    QTest::newRow("statim, none stored") << int(vy::StatimSample) << true << QVariant() << "S";
    QTest::newRow("statim, stored") << int(vy::StatimSample) << true << QVariant("STAT") << "STAT";
    // An empty stored string is used as it is, not replaced by the default.
    QTest::newRow("statim, stored empty") << int(vy::StatimSample) << true << QVariant("") << "";
    // Uses the "Q-" that initTestCase put in the table.
    QTest::newRow("qc, stored in the table") << int(vy::QcSample) << false << QVariant() << "Q-";
    // With the cached value cleared, quality control falls back to "QC".
    QTest::newRow("qc, none stored") << int(vy::QcSample) << true << QVariant() << "QC";
    QTest::newRow("normal") << int(vy::NormalSample) << false << QVariant() << QString();
    QTest::newRow("calibrator") << int(vy::CalibratorSample) << false << QVariant() << QString();
}

void tst_SampleNumbering::prefix()
{
    QFETCH(int, type);
    QFETCH(bool, change);
    QFETCH(QVariant, stored);
    QFETCH(QString, expected);

    // Changes go to the cache of the process-wide profile only, and are undone afterwards.
    Profile &profile = Profile::instance();
    // Types without a prefix also get the quality-control key; for them, change is false, so
    // nothing is written.
    const QString key = type == vy::StatimSample ? QStringLiteral("statim_sample_prefix")
                                                 : QStringLiteral("qc_sample_prefix");
    const QVariant saved = profile.value(key);
    if (change)
        profile.setValue(key, stored, false);

    const QString prefix = samplePrefix(vy::SampleType(type));
    // Restored before any comparison, because a failing QCOMPARE returns early and would leave the
    // cache changed.
    profile.setValue(key, saved, false);

    QCOMPARE(prefix, expected);
    // Tells null from empty: "stored empty" must be empty but not null, while normal and
    // calibrator must be null.
    QCOMPARE(prefix.isNull(), expected.isNull());
}

void tst_SampleNumbering::prefixLeavesProfileAlone()
{
    // Types without a prefix don't consult the profile, so no key becomes known.
    const QStringList before = Profile::instance().keys();
    QVERIFY(samplePrefix(vy::NormalSample).isNull());
    QVERIFY(samplePrefix(vy::CalibratorSample).isNull());
    // 42 is not one of the named types, and it also gives a null prefix.
    QVERIFY(samplePrefix(vy::SampleType(42)).isNull());
    QCOMPARE(Profile::instance().keys(), before);
}

void tst_SampleNumbering::generatedValue()
{
    // Both fields start unset and marked as not generated.
    QSqlRecord record;
    record.append(QSqlField(QStringLiteral("sampleNo"), QVariant::String));
    record.append(QSqlField(QStringLiteral("date"), QVariant::Date));
    record.setGenerated(0, false);
    record.setGenerated(1, false);

    // Only the named field gets the value and the generated mark; sampleNo stays null and not
    // generated.
    setGeneratedValue(record, QStringLiteral("date"), QDate(2024, 3, 5));
    QCOMPARE(record.value(1), QVariant(QDate(2024, 3, 5)));
    QVERIFY(record.isGenerated(1));
    QVERIFY(!record.isGenerated(0));
    QVERIFY(record.isNull(0));
}

void tst_SampleNumbering::generatedValueUnknownField()
{
    QSqlRecord record;
    record.append(QSqlField(QStringLiteral("sampleNo"), QVariant::String));
    record.setValue(0, QStringLiteral("7"));
    record.setGenerated(0, false);

    // An unknown name adds no field and leaves the existing field's value and mark as they were.
    setGeneratedValue(record, QStringLiteral("missing"), QStringLiteral("8"));
    QCOMPARE(record.count(), 1);
    QCOMPARE(record.value(0), QVariant(QStringLiteral("7")));
    QVERIFY(!record.isGenerated(0));
}

// Runs with a QCoreApplication, so no GUI is needed.
QTEST_GUILESS_MAIN(tst_SampleNumbering)
#include "tst_samplenumbering.moc"
