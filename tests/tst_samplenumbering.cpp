#include <QtTest>

#include "profile.h"
#include "tempinstallation.h"
#include "vyglobal.h"

#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlField>
#include <QSqlRecord>

#include <memory>

namespace {

// Collects warnings in the order they come.
QStringList *capturedWarnings = nullptr;
QtMessageHandler previousHandler = nullptr;

void captureHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (capturedWarnings && type == QtWarningMsg)
        capturedWarnings->append(message);
    else
        previousHandler(type, context, message);
}

class WarningCapture
{
public:
    WarningCapture()
    {
        capturedWarnings = &lines;
        previousHandler = qInstallMessageHandler(captureHandler);
    }
    ~WarningCapture()
    {
        qInstallMessageHandler(previousHandler);
        capturedWarnings = nullptr;
    }

    QStringList lines;
};

struct PatientRow
{
    QString sampleNo;
    QString date;
};

} // namespace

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
    void failureGivesOneAndTwoWarnings_data();
    void failureGivesOneAndTwoWarnings();
    void prefix_data();
    void prefix();
    void prefixLeavesProfileAlone();
    void generatedValue();
    void generatedValueUnknownField();

private:
    std::unique_ptr<TempInstallation> m_installation;
    std::unique_ptr<Profile> m_profile;
};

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
    QCOMPARE(QFileInfo(Profile::instance().dataDatabase().databaseName()).canonicalFilePath(),
             QFileInfo(m_installation->filePath(QStringLiteral("data.db"))).canonicalFilePath());
}

void tst_SampleNumbering::cleanup()
{
    m_profile.reset();
    m_installation.reset();
}

void tst_SampleNumbering::nextNumber_data()
{
    QTest::addColumn<QList<PatientRow>>("rows");
    QTest::addColumn<int>("expected");

    // Asked for 2024-03-05 throughout.
    QTest::newRow("no rows") << QList<PatientRow>() << 1;
    QTest::newRow("numeric maximum of 3, 12, 7")
        << QList<PatientRow>{{"3", "2024-03-05"}, {"12", "2024-03-05"}, {"7", "2024-03-05"}} << 13;
    QTest::newRow("other days ignored")
        << QList<PatientRow>{{"4", "2024-03-05"}, {"99", "2024-03-04"}, {"50", "2024-03-06"}} << 5;
    QTest::newRow("only other days") << QList<PatientRow>{{"99", "2024-03-04"}} << 1;
    QTest::newRow("leading digits count")
        << QList<PatientRow>{{"15b", "2024-03-05"}, {"9", "2024-03-05"}} << 16;
    QTest::newRow("no leading digits count 0")
        << QList<PatientRow>{{"S20", "2024-03-05"}, {"QC30", "2024-03-05"}} << 1;
    QTest::newRow("leading zeros") << QList<PatientRow>{{"0010", "2024-03-05"}} << 11;
}

void tst_SampleNumbering::nextNumber()
{
    QFETCH(QList<PatientRow>, rows);
    QFETCH(int, expected);

    for (const PatientRow &row : rows) {
        QVERIFY(m_installation->exec(
            QStringLiteral("data.db"),
            QStringLiteral("insert into patient (sampleNo, date) values(?, ?)"),
            {row.sampleNo, row.date}));
    }
    QCOMPARE(nextSampleNo(QDate(2024, 3, 5)), expected);
}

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
    QVERIFY(m_installation->exec(
        QStringLiteral("data.db"),
        QStringLiteral("insert into patient (sampleNo, date) values(?, ?)"), {2, day}));
    QCOMPARE(nextSampleNo(day), 3);
}

void tst_SampleNumbering::failureGivesOneAndTwoWarnings_data()
{
    QTest::addColumn<bool>("dropTable");

    QTest::newRow("table missing") << true;
    QTest::newRow("no data connection") << false;
}

void tst_SampleNumbering::failureGivesOneAndTwoWarnings()
{
    QFETCH(bool, dropTable);

    if (dropTable) {
        // Dropped before the connection opens; a connection that already knew the table would
        // only find it gone when the statement runs.
        m_profile.reset();
        TempInstallation::removeProfileConnections();
        QVERIFY(
            m_installation->exec(QStringLiteral("data.db"), QStringLiteral("drop table patient")));
        m_profile.reset(new Profile);
    } else {
        m_profile.reset();
        QSqlDatabase::removeDatabase(QStringLiteral("data.db"));
        QVERIFY(!Profile::instance().dataDatabase().isValid());
    }

    WarningCapture capture;
    QCOMPARE(nextSampleNo(QDate(2024, 3, 5)), 1);

    // One line for the prepare and one for the execution, each at its own source position. Qt
    // may add lines of its own, such as "QSqlQuery::prepare: database not open".
    const QRegularExpression form(QStringLiteral("^core/vyglobal\\.cpp\\((\\d+)\\): QSqlError\\("));
    const QStringList ours = capture.lines.filter(form);
    QCOMPARE(ours.size(), 2);
    const QRegularExpressionMatch prepare = form.match(ours.at(0));
    const QRegularExpressionMatch execute = form.match(ours.at(1));
    QVERIFY(prepare.captured(1).toInt() < execute.captured(1).toInt());
    if (dropTable)
        QVERIFY2(ours.at(0).contains(QStringLiteral("no such table: patient")),
                 qPrintable(ours.at(0)));
}

void tst_SampleNumbering::prefix_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("change");
    QTest::addColumn<QVariant>("stored"); // an invalid variant: the profile has no value
    QTest::addColumn<QString>("expected");

    QTest::newRow("statim, none stored") << int(vy::StatimSample) << true << QVariant() << "S";
    QTest::newRow("statim, stored") << int(vy::StatimSample) << true << QVariant("STAT") << "STAT";
    QTest::newRow("statim, stored empty") << int(vy::StatimSample) << true << QVariant("") << "";
    QTest::newRow("qc, stored in the table") << int(vy::QcSample) << false << QVariant() << "Q-";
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
    const QString key = type == vy::StatimSample ? QStringLiteral("statim_sample_prefix")
                                                 : QStringLiteral("qc_sample_prefix");
    const QVariant saved = profile.value(key);
    if (change)
        profile.setValue(key, stored, false);

    const QString prefix = samplePrefix(vy::SampleType(type));
    profile.setValue(key, saved, false);

    QCOMPARE(prefix, expected);
    QCOMPARE(prefix.isNull(), expected.isNull());
}

void tst_SampleNumbering::prefixLeavesProfileAlone()
{
    // Types without a prefix don't consult the profile, so no key becomes known.
    const QStringList before = Profile::instance().keys();
    QVERIFY(samplePrefix(vy::NormalSample).isNull());
    QVERIFY(samplePrefix(vy::CalibratorSample).isNull());
    QVERIFY(samplePrefix(vy::SampleType(42)).isNull());
    QCOMPARE(Profile::instance().keys(), before);
}

void tst_SampleNumbering::generatedValue()
{
    QSqlRecord record;
    record.append(QSqlField(QStringLiteral("sampleNo"), QVariant::String));
    record.append(QSqlField(QStringLiteral("date"), QVariant::Date));
    record.setGenerated(0, false);
    record.setGenerated(1, false);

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

    setGeneratedValue(record, QStringLiteral("missing"), QStringLiteral("8"));
    QCOMPARE(record.count(), 1);
    QCOMPARE(record.value(0), QVariant(QStringLiteral("7")));
    QVERIFY(!record.isGenerated(0));
}

QTEST_GUILESS_MAIN(tst_SampleNumbering)
#include "tst_samplenumbering.moc"
