/*
 * Saves curves into the curve table of a temporary installation's data database. It reads the rows
 * back to check the columns, their SQLite storage types and the exact blob bytes. One installation
 * serves all tests, and init empties the table before each, so every test counts only its own
 * rows. curveFields turns a curve into text that compares doubles bit for bit. missingTable drops
 * the table to check the logged failures, then recreates it.
 */
#include <QtTest>

#include "analysisresult.h"
#include "messagecapture.h"
#include "profile.h"
#include "tempinstallation.h"

#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

namespace {

QString curveFields(const ClotCurve &curve)
{
    // Values are shown as the hex of their raw memory, so NaN, -0.0 and infinities compare
    // exactly, where == would fail on NaN and not tell -0.0 from 0.0; start and step use 17
    // significant digits, enough to tell any two finite doubles apart.
    QString text = QStringLiteral("type %1").arg(int(curve.type()));
    for (const ClotCurve::Segment &segment : curve.segments()) {
        QByteArray bits(reinterpret_cast<const char *>(segment.values.constData()),
                        segment.values.size() * int(sizeof(double)));
        text += QStringLiteral(" | %1 %2 [%3]")
                    .arg(segment.start, 0, 'g', 17)
                    .arg(segment.step, 0, 'g', 17)
                    .arg(QString::fromLatin1(bits.toHex()));
    }
    return text;
}

ClotCurve curve(ClotCurve::PointType type, const QVector<ClotCurve::Segment> &segments)
{
    ClotCurve c;
    c.setType(type);
    for (const ClotCurve::Segment &segment : segments)
        c.append(segment);
    return c;
}

} // namespace

class tst_CurveStorage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void emptyCurveWritesNothing_data();
    void emptyCurveWritesNothing();
    void segmentWithoutValues();
    void twoSavesTwoRows();
    void readBack_data();
    void readBack();
    void missingTable();

private:
    QList<QVariantList> rows() const;

    std::unique_ptr<TempInstallation> m_installation;
};

// One installation for the whole program: the process-wide profile opens its data database
// once and must keep it for as long as the tests run.
void tst_CurveStorage::initTestCase()
{
    // This must succeed before any test runs: every later slot uses m_installation and the
    // profile's data database.
    m_installation.reset(new TempInstallation);
    QVERIFY2(m_installation->isValid(), qPrintable(m_installation->errorString()));
    QVERIFY(m_installation->createDatabases());
    QVERIFY(Profile::instance().dataDatabase().isOpen());
}

void tst_CurveStorage::cleanupTestCase()
{
    m_installation.reset();
}

void tst_CurveStorage::init()
{
    // Every test starts from an empty table, so a row count equals the saves made in that test.
    QVERIFY(m_installation->exec(QStringLiteral("data.db"), QStringLiteral("delete from curve")));
}

QList<QVariantList> tst_CurveStorage::rows() const
{
    // Ordering by id returns rows in insertion order; the typeof columns expose SQLite's storage
    // class, so a number stored as text or real would be caught.
    return m_installation->select(QStringLiteral("data.db"),
                                  QStringLiteral("select patientId, item, version, curve,"
                                                 " typeof(patientId), typeof(curve)"
                                                 " from curve order by id"));
}

void tst_CurveStorage::emptyCurveWritesNothing_data()
{
    QTest::addColumn<ClotCurve>("curve");

    QTest::newRow("new curve") << ClotCurve();
    QTest::newRow("optical density, no segments") << curve(ClotCurve::OpticalDensity, {});
    // Built by appending and then removing, so a curve that had content and lost it is tested too,
    // not only one that never had any.
    ClotCurve emptied;
    emptied.append(0.0, 1.0, {1.0, 2.0});
    emptied.remove(0, 2);
    QTest::newRow("last segment removed") << emptied;
}

void tst_CurveStorage::emptyCurveWritesNothing()
{
    QFETCH(ClotCurve, curve);
    // Each row must really be empty before the save is tested.
    QVERIFY(curve.isEmpty());

    MessageCapture log;
    curve.save(1, QStringLiteral("PT"), 1);
    // Saving an empty curve must neither log a message nor insert a row.
    QCOMPARE(log.messages(), QStringList());
    QCOMPARE(rows().size(), 0);
}

// A segment without values is still a segment: the curve is stored, 28 bytes long.
void tst_CurveStorage::segmentWithoutValues()
{
    ClotCurve c;
    c.append(0.0, 0.1, {});
    QVERIFY(!c.isEmpty());
    MessageCapture log;
    c.save(7, QStringLiteral("APTT"), 2);
    QCOMPARE(log.messages(), QStringList());

    const auto stored = rows();
    QCOMPARE(stored.size(), 1);
    const QVariantList row = stored.first();
    QCOMPARE(row.at(0).toLongLong(), 7);
    QCOMPARE(row.at(1).toString(), QStringLiteral("APTT"));
    QCOMPARE(row.at(2).toInt(), 2);
    QCOMPARE(row.at(4).toString(), QStringLiteral("integer"));
    QCOMPARE(row.at(5).toString(), QStringLiteral("blob"));
    // Type 0, one segment, start 0.0, step 0.1 (IEEE 754: 3FB999999999999A), no values.
    QCOMPARE(row.at(3).toByteArray(),
             QByteArray::fromHex("00000000"
                                 "00000001"
                                 "0000000000000000"
                                 "3FB999999999999A"
                                 "00000000"));
    // Eight header bytes plus 20 for the segment's start, step and count: 8 + 20 = 28.
    QCOMPARE(row.at(3).toByteArray().size(), 28);
}

// A plain insert: the same curve with the same arguments gives a second row.
void tst_CurveStorage::twoSavesTwoRows()
{
    const ClotCurve c = curve(ClotCurve::RawSignal, {{0.0, 0.1, {1.0, 2.0}}});
    c.save(3, QStringLiteral("TT"), 1);
    c.save(3, QStringLiteral("TT"), 1);

    const auto stored = rows();
    QCOMPARE(stored.size(), 2);
    // Whole rows, identifiers included, are equal; only the id column, checked below, tells them
    // apart.
    QCOMPARE(stored.at(0), stored.at(1));
    // Type 0, one segment, start 0.0, step 0.1, two values 1.0 and 2.0: 44 bytes.
    QCOMPARE(stored.at(0).at(3).toByteArray(),
             QByteArray::fromHex("00000000"
                                 "00000001"
                                 "0000000000000000"
                                 "3FB999999999999A"
                                 "00000002"
                                 "3FF0000000000000"
                                 "4000000000000000"));
    const auto ids = m_installation->select(QStringLiteral("data.db"),
                                            QStringLiteral("select count(distinct id) from curve"));
    // Two distinct ids show that the second save inserted a row rather than replacing the first.
    QCOMPARE(ids.value(0).value(0).toInt(), 2);
}

void tst_CurveStorage::readBack_data()
{
    QTest::addColumn<ClotCurve>("curve");
    QTest::addColumn<qint64>("patientId");
    QTest::addColumn<QString>("item");
    QTest::addColumn<int>("version");

    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // 3000 values give a blob of 8 + 20 + 8 × 3000 = 24028 bytes.
    QVector<double> many(3000);
    for (int i = 0; i < many.size(); ++i)
        many[i] = 1000.0 - 0.25 * i + std::sin(i);

    QTest::newRow("raw, one segment")
        << curve(ClotCurve::RawSignal, {{0.0, 0.1, {1000.0, 999.5, 12.25}}}) << qint64(1)
        << QStringLiteral("PT") << 1;
    QTest::newRow("optical density, three segments")
        << curve(ClotCurve::OpticalDensity,
                 {{0.0, 0.5, {0.0, 0.1, 5.0}}, {10.0, 1.0, {}}, {-3.5, 1e-3, {-1.0, 2.5e-300}}})
        << qint64(42) << QStringLiteral("APTT") << 3;
    // Infinite start, NaN step and values with -0.0 and the smallest subnormal double, plus a
    // negative patient id and version.
    QTest::newRow("odd numbers") << curve(ClotCurve::RawSignal,
                                          {{inf, nan, {-inf, nan, -0.0, 4.9e-324}}})
                                 << qint64(-5) << QStringLiteral("FIB") << -1;
    // Type 7 is no named point type, (1 << 40) + 3 needs more than 32 bits, the item is non-ASCII
    // text and 2147483647 is the largest int.
    QTest::newRow("foreign type, wide identifier, text item")
        << curve(ClotCurve::PointType(7), {{1.0, 0.1, many}}) << (qint64(1) << 40) + 3
        << QStringLiteral("凝血酶原时间") << 2147483647;
}

void tst_CurveStorage::readBack()
{
    QFETCH(ClotCurve, curve);
    QFETCH(qint64, patientId);
    QFETCH(QString, item);
    QFETCH(int, version);

    MessageCapture log;
    curve.save(patientId, item, version);
    QCOMPARE(log.messages(), QStringList());

    const auto stored = rows();
    QCOMPARE(stored.size(), 1);
    const QVariantList row = stored.first();
    QCOMPARE(row.at(0).toLongLong(), patientId);
    QCOMPARE(row.at(1).toString(), item);
    QCOMPARE(row.at(2).toInt(), version);
    QCOMPARE(row.at(4).toString(), QStringLiteral("integer"));
    QCOMPARE(row.at(5).toString(), QStringLiteral("blob"));

    const QByteArray blob = row.at(3).toByteArray();
    // Eight header bytes, then per segment 20 bytes of start, step and count and 8 per value; the
    // empty middle segment of the three-segment row adds just 20.
    int expectedSize = 8;
    for (const ClotCurve::Segment &segment : curve.segments())
        expectedSize += 20 + 8 * segment.values.size();
    QCOMPARE(blob.size(), expectedSize);
    // Parsing the blob back and comparing through curveFields checks every bit of every double,
    // not only the size.
    QCOMPARE(curveFields(ClotCurve::fromBuffer(blob)), curveFields(curve));
}

// Without the table both statements fail: the prepare's failure and then the execution's are
// logged, each naming its own place in the source, and save returns normally.
void tst_CurveStorage::missingTable()
{
    // Dropped through the profile's own connection, so that its view of the schema is current
    // when save prepares the statement.
    const QString create = QStringLiteral("create table curve (id integer primary key,"
                                          " patientId integer, item text, version integer,"
                                          " curve blob)");
    QSqlQuery drop(Profile::instance().dataDatabase());
    QVERIFY2(drop.exec(QStringLiteral("drop table curve")), qPrintable(drop.lastError().text()));
    // If a check below fails and returns early, the guard recreates the table so later tests still
    // find it.
    auto restore =
        qScopeGuard([&create] { QSqlQuery(Profile::instance().dataDatabase()).exec(create); });

    const QRegularExpression form(
        QStringLiteral("^core/clotcurve\\.cpp\\((\\d+)\\): QSqlError\\((.*)\\)$"));
    QVERIFY(form.isValid());
    // Registered twice, once for each of the two warnings save is expected to log.
    QTest::ignoreMessage(QtWarningMsg, form);
    QTest::ignoreMessage(QtWarningMsg, form);

    // Handed on as well: QTest::ignoreMessage expects them.
    MessageCapture log({}, MessageCapture::PassOn);
    const ClotCurve c = curve(ClotCurve::RawSignal, {{0.0, 0.1, {1.0}}});
    c.save(1, QStringLiteral("PT"), 1);
    const QStringList messages = log.messages();
    QCOMPARE(messages.size(), 2);

    const QRegularExpressionMatch prepared = form.match(messages.at(0));
    const QRegularExpressionMatch executed = form.match(messages.at(1));
    QVERIFY2(prepared.hasMatch(), qPrintable(messages.at(0)));
    QVERIFY2(executed.hasMatch(), qPrintable(messages.at(1)));
    // The prepare's line must come before the execution's, so the two warnings come from different
    // calls.
    QVERIFY2(prepared.captured(1).toInt() < executed.captured(1).toInt(),
             qPrintable(messages.join(QLatin1Char('\n'))));
    QVERIFY2(prepared.captured(2).contains(QLatin1String("no such table: curve")),
             qPrintable(messages.at(0)));
    // The execution reports its own error, not the prepare's again.
    QVERIFY2(executed.captured(2) != prepared.captured(2), qPrintable(messages.at(1)));

    // Dismissed so the table is recreated here, where its success can be verified; one save then
    // proves that saving works again, and that the failed save left no row.
    restore.dismiss();
    QSqlQuery recreate(Profile::instance().dataDatabase());
    QVERIFY2(recreate.exec(create), qPrintable(recreate.lastError().text()));
    c.save(1, QStringLiteral("PT"), 1);
    QCOMPARE(rows().size(), 1);
}

QTEST_GUILESS_MAIN(tst_CurveStorage)
#include "tst_curvestorage.moc"
