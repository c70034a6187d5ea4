/*
 * Checks ClotCurve, a curve kept as segments that each hold a start x, a step and a list of y
 * values. The tests cover point addressing across segments, removal of points, independence of
 * copies, conversion to optical density, and a binary blob format. Curves are compared through
 * describe, which prints every double as its bit pattern, so NaN payloads and signed zeros must
 * match exactly. streamBlob writes the expected blob separately with QDataStream defaults
 * (big-endian, 64-bit doubles) to check toBuffer. The reading tests feed fromBuffer short, cut,
 * oversized-count and random blobs and require that the result never holds more than the bytes can
 * carry.
 */
#include <QtTest>

#include "analysisresult.h"

#include <cmath>
#include <cstring>
#include <limits>

using Segments = QVector<ClotCurve::Segment>;

namespace {

const double qnan = std::numeric_limits<double>::quiet_NaN();
const double infinity = std::numeric_limits<double>::infinity();

// Builds the segment by aggregate order, so the fields are start, then step, then values.
ClotCurve::Segment segment(double start, double step, const QVector<double> &values)
{
    return ClotCurve::Segment{start, step, values};
}

// The type is set before the segments, and RawSignal is the default, matching a
// default-constructed curve.
ClotCurve curveOf(const Segments &segments, ClotCurve::PointType type = ClotCurve::RawSignal)
{
    ClotCurve curve;
    curve.setType(type);
    curve.setSegments(segments);
    return curve;
}

// Copies the raw 64 bits, so -0.0 differs from 0.0 and NaNs compare equal only when their payloads
// are equal, unlike ==.
quint64 bits(double value)
{
    quint64 result;
    std::memcpy(&result, &value, sizeof result);
    return result;
}

// Bit patterns, so that NaN payloads and the sign of zero count as well.
QString describe(const ClotCurve &curve)
{
    // The type comes first as an int, then each segment as start/step[values] in hex; for example
    // segment(0.0, 0.5, {1.0}) gives 0/3fe0000000000000[3ff0000000000000].
    QStringList parts{QString::number(int(curve.type()))};
    for (const ClotCurve::Segment &s : curve.segments()) {
        QStringList values;
        for (double v : s.values)
            values << QString::number(bits(v), 16);
        parts << QStringLiteral("%1/%2[%3]")
                     .arg(QString::number(bits(s.start), 16), QString::number(bits(s.step), 16),
                          values.join(QLatin1Char(',')));
    }
    return parts.join(QLatin1Char(' '));
}

// The blob as Qt's own stream writes it with default settings.
QByteArray streamBlob(const ClotCurve &curve)
{
    QByteArray blob;
    QDataStream out(&blob, QIODevice::WriteOnly);
    // Layout: a qint32 type and a quint32 segment count, then per segment two doubles, a quint32
    // value count and the values. That makes 8 header bytes, 20 per segment and 8 per value.
    out << qint32(curve.type()) << quint32(curve.segments().size());
    for (const ClotCurve::Segment &s : curve.segments()) {
        out << s.start << s.step << quint32(s.values.size());
        for (double v : s.values)
            out << v;
    }
    return blob;
}

int valueCount(const ClotCurve &curve)
{
    // Sums the values of all segments; empty segments add nothing, so this equals size() for any
    // curve.
    int total = 0;
    for (const ClotCurve::Segment &s : curve.segments())
        total += s.values.size();
    return total;
}

} // namespace

class tst_ClotCurve : public QObject
{
    Q_OBJECT

private slots:
    void defaults();
    void pointAddressing_data();
    void pointAddressing();
    void segmentWithoutValues();
    void remove_data();
    void remove();
    void copiesAreIndependent();
    void toTypeOther_data();
    void toTypeOther();
    void toOpticalDensity_data();
    void toOpticalDensity();
    void blobBytes_data();
    void blobBytes();
    void roundTrip_data();
    void roundTrip();
    void shortBlobs_data();
    void shortBlobs();
    void truncatedAnywhere();
    void hugeCounts_data();
    void hugeCounts();
    void garbageStaysBounded();
    void variant();
};

void tst_ClotCurve::defaults()
{
    // A default-constructed curve and one read from an empty buffer must agree: RawSignal, no
    // segments, and 0.0 for out-of-range x and y.
    for (const ClotCurve &curve : {ClotCurve(), ClotCurve::fromBuffer(QByteArray())}) {
        QCOMPARE(curve.type(), ClotCurve::RawSignal);
        QVERIFY(curve.isEmpty());
        QCOMPARE(curve.size(), 0);
        QCOMPARE(curve.x(0), 0.0);
        QCOMPARE(curve.y(0), 0.0);
    }
}

void tst_ClotCurve::pointAddressing_data()
{
    QTest::addColumn<ClotCurve>("curve");
    QTest::addColumn<int>("index");
    QTest::addColumn<double>("x");
    QTest::addColumn<double>("y");

    ClotCurve two;
    // x within a segment is start + offset * step, so point 1 is 0.0 + 1 * 0.5 = 0.5, and point 3
    // is the first of the second segment at x 10.0.
    two.append(0.0, 0.5, {11.0, 12.0, 13.0});
    two.append(segment(10.0, 1.0, {14.0}));

    QTest::newRow("first point") << two << 0 << 0.0 << 11.0;
    QTest::newRow("inside first segment") << two << 1 << 0.5 << 12.0;
    QTest::newRow("last of first segment") << two << 2 << 1.0 << 13.0;
    QTest::newRow("first of second segment") << two << 3 << 10.0 << 14.0;
    // Any index outside 0..size()-1, negative ones included, reads 0.0 for both x and y.
    QTest::newRow("one past the end") << two << 4 << 0.0 << 0.0;
    QTest::newRow("far past the end") << two << 1000 << 0.0 << 0.0;
    QTest::newRow("negative index") << two << -1 << 0.0 << 0.0;

    // The empty middle segment adds no points, so index 1 is the first value of the third segment
    // at x 7.0, and index 2 is 7.0 + 1 * 2.0 = 9.0.
    const ClotCurve gap =
        curveOf({segment(0.0, 1.0, {1.0}), segment(5.0, 1.0, {}), segment(7.0, 2.0, {2.0, 3.0})});
    QTest::newRow("across an empty segment") << gap << 1 << 7.0 << 2.0;
    QTest::newRow("after an empty segment") << gap << 2 << 9.0 << 3.0;
    QTest::newRow("empty curve") << ClotCurve() << 0 << 0.0 << 0.0;
}

void tst_ClotCurve::pointAddressing()
{
    QFETCH(ClotCurve, curve);
    QFETCH(int, index);
    QFETCH(double, x);
    QFETCH(double, y);

    QCOMPARE(curve.x(index), x);
    QCOMPARE(curve.y(index), y);
}

void tst_ClotCurve::segmentWithoutValues()
{
    ClotCurve curve;
    // A segment without values makes the curve non-empty yet adds no points, so isEmpty looks at
    // segments while size counts values.
    curve.append(0.0, 1.0, {});
    QVERIFY(!curve.isEmpty());
    QCOMPARE(curve.size(), 0);

    curve.append(1.0, 1.0, {1.0, 2.0});
    QCOMPARE(curve.size(), 2);
}

void tst_ClotCurve::remove_data()
{
    QTest::addColumn<Segments>("segments");
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("count");
    QTest::addColumn<Segments>("expected");

    // a b c | d
    const Segments abcd{segment(0.0, 0.5, {1, 2, 3}), segment(10.0, 1.0, {4})};
    QTest::newRow("1,2 -> a | d") << abcd << 1 << 2
                                  << Segments{segment(0.0, 0.5, {1}), segment(10.0, 1.0, {4})};
    // A count that runs past the end is cut at the last point, so 1,10 leaves only a.
    QTest::newRow("1,10 -> a") << abcd << 1 << 10 << Segments{segment(0.0, 0.5, {1})};
    QTest::newRow("5,1 changes nothing") << abcd << 5 << 1 << abcd;
    // An index at or past the point count changes nothing, even with a count of 1.
    QTest::newRow("4,1 changes nothing") << abcd << 4 << 1 << abcd;
    QTest::newRow("middle closes the gap")
        << abcd << 1 << 1 << Segments{segment(0.0, 0.5, {1, 3}), abcd.at(1)};
    QTest::newRow("last point drops its segment") << abcd << 3 << 1 << Segments{abcd.at(0)};
    QTest::newRow("count 0") << abcd << 0 << 0 << abcd;

    // a b c | d e
    const Segments abcde{segment(0.0, 0.5, {1, 2, 3}), segment(10.0, 1.0, {4, 5})};
    // Removing a, b, c and d drops the first segment, and the second keeps start 10.0 although its
    // remaining point is e.
    QTest::newRow("0,4 -> e") << abcde << 0 << 4 << Segments{segment(10.0, 1.0, {5})};
    QTest::newRow("2,2 -> a b | e")
        << abcde << 2 << 2 << Segments{segment(0.0, 0.5, {1, 2}), segment(10.0, 1.0, {5})};
    QTest::newRow("0,5 -> nothing") << abcde << 0 << 5 << Segments{};

    // a b c | d | e f
    const Segments three{segment(0.0, 0.5, {1, 2, 3}), segment(10.0, 1.0, {4}),
                         segment(20.0, 2.0, {5, 6})};
    QTest::newRow("2,2 across a whole segment")
        << three << 2 << 2 << Segments{segment(0.0, 0.5, {1, 2}), three.at(2)};
    QTest::newRow("2,3 into the third")
        << three << 2 << 3 << Segments{segment(0.0, 0.5, {1, 2}), segment(20.0, 2.0, {6})};

    // a | (empty) | b: an empty segment that loses nothing stays.
    const Segments gap{segment(0.0, 1.0, {1}), segment(5.0, 1.0, {}), segment(7.0, 1.0, {2})};
    // A segment that is already empty loses nothing and so stays; only segments emptied by this
    // removal are dropped.
    QTest::newRow("0,1 keeps the empty segment") << gap << 0 << 1 << Segments{gap.at(1), gap.at(2)};
    QTest::newRow("1,1 skips the empty segment") << gap << 1 << 1 << Segments{gap.at(0), gap.at(1)};
    QTest::newRow("0,2 spans the empty segment") << gap << 0 << 2 << Segments{gap.at(1)};

    QTest::newRow("no segments") << Segments{} << 0 << 3 << Segments{};
    QTest::newRow("negative count") << abcd << 0 << -1 << abcd;
    QTest::newRow("negative index") << abcd << -1 << 2 << abcd;
}

void tst_ClotCurve::remove()
{
    QFETCH(Segments, segments);
    QFETCH(int, index);
    QFETCH(int, count);
    QFETCH(Segments, expected);

    ClotCurve curve = curveOf(segments, ClotCurve::OpticalDensity);
    // The copy taken before the removal must still read as the original segments, so remove cannot
    // write through shared storage.
    const ClotCurve before = curve;
    curve.remove(index, count);
    QCOMPARE(describe(curve), describe(curveOf(expected, ClotCurve::OpticalDensity)));
    QCOMPARE(describe(before), describe(curveOf(segments, ClotCurve::OpticalDensity)));
}

void tst_ClotCurve::copiesAreIndependent()
{
    ClotCurve a;
    a.append(0.0, 1.0, {1.0, 2.0, 3.0});
    const QString original = describe(a);

    // Removing, retyping and appending on b must leave a unchanged, and b ends with 3 - 1 + 1 = 3
    // points.
    ClotCurve b = a;
    b.remove(0, 1);
    b.setType(ClotCurve::OpticalDensity);
    b.append(5.0, 1.0, {9.0});
    QCOMPARE(describe(a), original);
    QCOMPARE(b.size(), 3);

    ClotCurve c = a;
    Segments replacement{segment(1.0, 1.0, {7.0})};
    // setSegments replaces only the segments, so c keeps the RawSignal type copied from a.
    c.setSegments(replacement);
    QCOMPARE(describe(a), original);
    QCOMPARE(c.y(0), 7.0);
    QCOMPARE(c.type(), ClotCurve::RawSignal);
}

void tst_ClotCurve::toTypeOther_data()
{
    // Types are raw ints, so unknown values such as 7 can be built and passed in.
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");

    QTest::newRow("OpticalDensity to OpticalDensity") << 1 << 1;
    QTest::newRow("OpticalDensity to RawSignal") << 1 << 0;
    QTest::newRow("RawSignal to RawSignal") << 0 << 0;
    QTest::newRow("RawSignal to unknown 7") << 0 << 7;
    QTest::newRow("unknown 7 to OpticalDensity") << 7 << 1;
}

void tst_ClotCurve::toTypeOther()
{
    QFETCH(int, from);
    QFETCH(int, to);

    // Every row is a pair that is not RawSignal to OpticalDensity, and toType must return such a
    // curve unchanged with its own type. Fifty values of 1000 at step 0.1 would be altered if
    // conversion did run.
    const ClotCurve curve =
        curveOf({segment(0.0, 0.1, QVector<double>(50, 1000.0)), segment(9.0, 1.0, {3.0})},
                ClotCurve::PointType(from));
    const ClotCurve converted = curve.toType(ClotCurve::PointType(to));
    QCOMPARE(int(converted.type()), from);
    QCOMPARE(describe(converted), describe(curve));
}

void tst_ClotCurve::toOpticalDensity_data()
{
    // Read together, the rows expect values before the mid index to become 0, later values
    // log10(baseline / value), and values at or below 0 to become 5.
    QTest::addColumn<double>("start");
    QTest::addColumn<double>("step");
    QTest::addColumn<QVector<double>>("values");
    QTest::addColumn<QVector<double>>("expected");

    {
        // first 30, window 10 (30..39), baseline 1000, mid 35
        QVector<double> values(100, 1000.0);
        values[50] = 10.0;
        values[60] = 0.0;
        values[61] = -5.0;
        QVector<double> expected(100, 0.0);
        // 10 gives log10(1000 / 10) = 2, and both 0 and -5 are expected as 5.
        expected[50] = 2.0;
        expected[60] = 5.0;
        expected[61] = 5.0;
        QTest::newRow("start 0 step 0.1, 100 values") << 0.0 << 0.1 << values << expected;
    }
    {
        // The same window with values that pin it: 500 and 1500 alternate inside it (mean
        // 1000), 10 stands on both sides of it, so a shifted or wider window shows.
        QVector<double> values(100, 1000.0);
        for (int j = 30; j < 40; ++j)
            values[j] = j % 2 ? 1500.0 : 500.0;
        values[29] = 10.0;
        values[40] = 10.0;
        QVector<double> expected(100, 0.0);
        // From mid 35 on, odd j holds 1500, which gives log10(1000 / 1500), and even j holds 500,
        // which gives log10(2). The 10 at index 29 lies before mid and reads 0, while the 10 at
        // index 40 gives 2.
        for (int j = 35; j < 40; ++j)
            expected[j] = std::log10(1000.0 / values[j]);
        expected[40] = 2.0;
        QTest::newRow("window 30..39, mid 35") << 0.0 << 0.1 << values << expected;
    }
    // x0 is the start itself: first 0, window 2, baseline (100 + 300) / 2, mid 1.
    QTest::newRow("start 5.0 step 0.5")
        << 5.0 << 0.5 << QVector<double>{100.0, 300.0, 20.0, 200.0}
        << QVector<double>{0.0, std::log10(200.0 / 300.0), 1.0, 0.0};
    // All 20 values lie before the window that would start at 30, so every one reads 0.
    QTest::newRow("20 values before the window")
        << 0.0 << 0.1 << QVector<double>(20, 1000.0) << QVector<double>(20, 0.0);
    // qRound(1 / 3) is 0, raised to 1: first 1, the baseline is v[1] alone, mid 1.
    QTest::newRow("step 3.0") << 0.0 << 3.0 << QVector<double>{7.0, 100.0, 10.0, 1.0}
                              << QVector<double>{0.0, 0.0, 1.0, 2.0};
    QTest::newRow("no values") << 0.0 << 0.1 << QVector<double>{} << QVector<double>{};
    // The window cannot hold first in an int; it lies past the values all the same.
    QTest::newRow("tiny step") << 0.0 << 1e-300 << QVector<double>{1.0, 2.0, 3.0}
                               << QVector<double>{0.0, 0.0, 0.0};

    // Meaningless window arithmetic: the values stay as they are.
    const QVector<double> raw{5.0, 4.0, 0.0, -1.0};
    QTest::newRow("step 0") << 0.0 << 0.0 << raw << raw;
    QTest::newRow("negative step") << 0.0 << -0.1 << raw << raw;
    QTest::newRow("NaN step") << 0.0 << qnan << raw << raw;
    QTest::newRow("infinite step") << 0.0 << infinity << raw << raw;
    QTest::newRow("NaN start") << qnan << 0.1 << raw << raw;
    QTest::newRow("infinite start") << infinity << 0.1 << raw << raw;
    QTest::newRow("minus infinite start") << -infinity << 0.1 << raw << raw;
}

void tst_ClotCurve::toOpticalDensity()
{
    QFETCH(double, start);
    QFETCH(double, step);
    QFETCH(QVector<double>, values);
    QFETCH(QVector<double>, expected);

    // A second segment rides along unchanged, and the source curve stays raw.
    const ClotCurve::Segment second = segment(50.0, 1.0, {1000.0, 0.0});
    const ClotCurve curve = curveOf({segment(start, step, values), second});
    const QString before = describe(curve);

    // The row data use a raw source, which is then checked to be unchanged, so toType must build a
    // new curve.
    const ClotCurve od = curve.toType(ClotCurve::OpticalDensity);
    QCOMPARE(od.type(), ClotCurve::OpticalDensity);
    QCOMPARE(describe(curve), before);

    const Segments segments = od.segments();
    QCOMPARE(segments.size(), 2);
    // Start and step are compared as bits, so NaN and infinite rows must keep exactly the values
    // they came with.
    QCOMPARE(bits(segments.at(0).start), bits(start));
    QCOMPARE(bits(segments.at(0).step), bits(step));
    QCOMPARE(segments.at(0).values.size(), expected.size());
    for (int j = 0; j < expected.size(); ++j) {
        const double actual = segments.at(0).values.at(j);
        // Plain == instead of QCOMPARE, which compares doubles fuzzily; a mismatch prints both
        // values with 17 significant digits.
        QVERIFY2(actual == expected.at(j),
                 qPrintable(QStringLiteral("index %1: %2, expected %3")
                                .arg(j)
                                .arg(actual, 0, 'g', 17)
                                .arg(expected.at(j), 0, 'g', 17)));
    }
    QCOMPARE(describe(curveOf({segments.at(1)})), describe(curveOf({second})));
}

// Each row name spells out the blob field by field, and every double is big-endian IEEE 754, for
// example 0.1 as 3fb999999999999a.
void tst_ClotCurve::blobBytes_data()
{
    QTest::addColumn<ClotCurve>("curve");
    QTest::addColumn<QByteArray>("blob");

    // type, segment count | start, step, value count, values
    QTest::newRow("00000000 00000001 | 0.0 0.1 00000002 1.0 2.0")
        << curveOf({segment(0.0, 0.1, {1.0, 2.0})})
        << QByteArray::fromHex("00000000"
                               "00000001"
                               "0000000000000000"
                               "3fb999999999999a"
                               "00000002"
                               "3ff0000000000000"
                               "4000000000000000");
    // An empty curve is just the header: type 0 and count 0, eight zero bytes.
    QTest::newRow("00000000 00000000") << ClotCurve() << QByteArray::fromHex("0000000000000000");
    QTest::newRow("00000001 00000001 | -1.5 2.0 00000000")
        << curveOf({segment(-1.5, 2.0, {})}, ClotCurve::OpticalDensity)
        << QByteArray::fromHex("00000001"
                               "00000001"
                               "bff8000000000000"
                               "4000000000000000"
                               "00000000");
    QTest::newRow("00000001 00000002 | 3.0 0.5 00000001 -0.0 | 10.0 1.0 00000001 inf")
        << curveOf({segment(3.0, 0.5, {-0.0}), segment(10.0, 1.0, {infinity})},
                   ClotCurve::OpticalDensity)
        << QByteArray::fromHex("00000001"
                               "00000002"
                               "4008000000000000"
                               "3fe0000000000000"
                               "00000001"
                               "8000000000000000"
                               "4024000000000000"
                               "3ff0000000000000"
                               "00000001"
                               "7ff0000000000000");
    // The type is written as a signed 32-bit int, so -1 becomes ffffffff and unknown types pass
    // through unchanged.
    QTest::newRow("ffffffff 00000000")
        << curveOf({}, ClotCurve::PointType(-1)) << QByteArray::fromHex("ffffffff00000000");
    QTest::newRow("00000007 00000000")
        << curveOf({}, ClotCurve::PointType(7)) << QByteArray::fromHex("0000000700000000");
}

void tst_ClotCurve::blobBytes()
{
    QFETCH(ClotCurve, curve);
    QFETCH(QByteArray, blob);

    // Hex strings are compared so a mismatch prints readable bytes. The blob must equal the
    // reference writer's, and reading it back must reproduce the curve bit for bit.
    QCOMPARE(curve.toBuffer().toHex(), blob.toHex());
    QCOMPARE(streamBlob(curve).toHex(), blob.toHex());
    QCOMPARE(describe(ClotCurve::fromBuffer(blob)), describe(curve));
}

void tst_ClotCurve::roundTrip_data()
{
    QTest::addColumn<ClotCurve>("curve");

    double payloadNan;
    // A quiet NaN with nonzero payload bits, so a round trip must keep the payload and not only
    // the NaN-ness.
    const quint64 payload = 0x7ff8000000012345ULL;
    std::memcpy(&payloadNan, &payload, sizeof payloadNan);

    const QVector<double> special{0.0,
                                  -0.0,
                                  qnan,
                                  payloadNan,
                                  infinity,
                                  -infinity,
                                  std::numeric_limits<double>::denorm_min(),
                                  std::numeric_limits<double>::max(),
                                  -std::numeric_limits<double>::min(),
                                  0.1,
                                  1.0 / 3.0};
    // NaN and -0.0 also stand as start and step, so the segment header fields must round-trip bit
    // for bit too.
    QTest::newRow("special values") << curveOf({segment(qnan, -0.0, special)});

    // 5000 values make a large blob alongside an empty segment and a step of 1e-9.
    QVector<double> ramp(5000);
    for (int j = 0; j < ramp.size(); ++j)
        ramp[j] = 1000.0 - j * 0.173;
    QTest::newRow("three segments, one empty") << curveOf(
        {segment(0.0, 0.1, ramp), segment(500.0, 0.25, {}), segment(501.0, 1e-9, {42.0})},
        ClotCurve::OpticalDensity);
    QTest::newRow("foreign type") << curveOf({segment(1.0, 1.0, {1.0})}, ClotCurve::PointType(-7));
    QTest::newRow("empty") << ClotCurve();
}

void tst_ClotCurve::roundTrip()
{
    QFETCH(ClotCurve, curve);

    const QByteArray blob = curve.toBuffer();
    QCOMPARE(blob, streamBlob(curve));
    // For example, "empty" is 8 bytes and "foreign type" is 8 + 20 + 8 = 36.
    QCOMPARE(blob.size(), 8 + 20 * curve.segments().size() + 8 * valueCount(curve));
    QCOMPARE(describe(ClotCurve::fromBuffer(blob)), describe(curve));
}

void tst_ClotCurve::shortBlobs_data()
{
    QTest::addColumn<QByteArray>("blob");
    QTest::addColumn<ClotCurve>("expected");

    const ClotCurve raw;
    const ClotCurve od = curveOf({}, ClotCurve::OpticalDensity);

    // Three bytes cannot hold the type, so the curve stays RawSignal with no segments.
    QTest::newRow("000000") << QByteArray::fromHex("000000") << raw;
    QTest::newRow("00000001") << QByteArray::fromHex("00000001") << od;
    // The type is read, but three bytes of count are too few, so there are no segments.
    QTest::newRow("00000001 000000") << QByteArray::fromHex("00000001000000") << od;
    // The count promises a segment the buffer does not hold: nothing of it is there.
    QTest::newRow("00000001 00000001") << QByteArray::fromHex("0000000100000001") << od;
    // What is there of a segment is read; the missing numbers are 0.
    QTest::newRow("00000001 00000001 | 1.0")
        << QByteArray::fromHex("00000001"
                               "00000001"
                               "3ff0000000000000")
        << curveOf({segment(1.0, 0.0, {})}, ClotCurve::OpticalDensity);
    QTest::newRow("00000001 00000001 | 1.0 2.0 000000")
        << QByteArray::fromHex("00000001"
                               "00000001"
                               "3ff0000000000000"
                               "4000000000000000"
                               "000000")
        << curveOf({segment(1.0, 2.0, {})}, ClotCurve::OpticalDensity);
    // The count promises 2 values but only one double follows, so one value is kept.
    QTest::newRow("00000001 00000001 | 1.0 2.0 00000002 10.0")
        << QByteArray::fromHex("00000001"
                               "00000001"
                               "3ff0000000000000"
                               "4000000000000000"
                               "00000002"
                               "4024000000000000")
        << curveOf({segment(1.0, 2.0, {10.0})}, ClotCurve::OpticalDensity);
    // The four trailing bytes are half a double and are not read as a value.
    QTest::newRow("00000001 00000001 | 1.0 2.0 00000002 10.0 half")
        << QByteArray::fromHex("00000001"
                               "00000001"
                               "3ff0000000000000"
                               "4000000000000000"
                               "00000002"
                               "4024000000000000"
                               "40340000")
        << curveOf({segment(1.0, 2.0, {10.0})}, ClotCurve::OpticalDensity);
    // A corrupt value count ends the blob, even where more segments seem to follow.
    QTest::newRow("00000000 00000002 | 1.0 2.0 00000003 10.0 20.0 | ...")
        << QByteArray::fromHex("00000000"
                               "00000002"
                               "3ff0000000000000"
                               "4000000000000000"
                               "00000003"
                               "4024000000000000"
                               "4034000000000000")
        << curveOf({segment(1.0, 2.0, {10.0, 20.0})});
    QTest::newRow("00000000 00000002 | 1.0 2.0 00000003 10.0 20.0 half")
        << QByteArray::fromHex("00000000"
                               "00000002"
                               "3ff0000000000000"
                               "4000000000000000"
                               "00000003"
                               "4024000000000000"
                               "4034000000000000"
                               "40340000")
        << curveOf({segment(1.0, 2.0, {10.0, 20.0})});
    // A zero value count with a second promised segment missing gives just the first, empty
    // segment.
    QTest::newRow("00000000 00000002 | 1.0 2.0 00000000") << QByteArray::fromHex("00000000"
                                                                                 "00000002"
                                                                                 "3ff0000000000000"
                                                                                 "4000000000000000"
                                                                                 "00000000")
                                                          << curveOf({segment(1.0, 2.0, {})});
    // The count and value count are satisfied, so the four extra bytes after them are never read.
    QTest::newRow("trailing bytes are ignored") << QByteArray::fromHex("00000000"
                                                                       "00000001"
                                                                       "0000000000000000"
                                                                       "3fb999999999999a"
                                                                       "00000001"
                                                                       "3ff0000000000000"
                                                                       "deadbeef")
                                                << curveOf({segment(0.0, 0.1, {1.0})});
    // The segment count is 1, so the bytes that look like a second segment are left unread.
    QTest::newRow("a second segment past the count is ignored")
        << QByteArray::fromHex("00000000"
                               "00000001"
                               "0000000000000000"
                               "3fb999999999999a"
                               "00000000"
                               "3ff0000000000000"
                               "3ff0000000000000"
                               "00000000")
        << curveOf({segment(0.0, 0.1, {})});
}

void tst_ClotCurve::shortBlobs()
{
    QFETCH(QByteArray, blob);
    QFETCH(ClotCurve, expected);

    QCOMPARE(describe(ClotCurve::fromBuffer(blob)), describe(expected));
}

// Every cut of a valid blob reads as a prefix of its curve.
void tst_ClotCurve::truncatedAnywhere()
{
    const ClotCurve curve = curveOf({segment(1.0, 0.5, {10.0, 20.0, 30.0}), segment(7.0, 0.25, {}),
                                     segment(9.0, 2.0, {40.0, 50.0})},
                                    ClotCurve::OpticalDensity);
    // 8 header bytes, 3 segment headers of 20 and 5 values of 8 make 108 bytes, and each length
    // from 0 to 108 is tried.
    const QByteArray blob = QByteArray::fromHex("00000001"
                                                "00000003"
                                                "3ff0000000000000"
                                                "3fe0000000000000"
                                                "00000003"
                                                "4024000000000000"
                                                "4034000000000000"
                                                "403e000000000000"
                                                "401c000000000000"
                                                "3fd0000000000000"
                                                "00000000"
                                                "4022000000000000"
                                                "4000000000000000"
                                                "00000002"
                                                "4044000000000000"
                                                "4049000000000000");
    QCOMPARE(curve.toBuffer(), blob);
    const Segments full = curve.segments();

    for (int length = 0; length <= blob.size(); ++length) {
        const ClotCurve cut = ClotCurve::fromBuffer(blob.left(length));
        const QByteArray row = QByteArray::number(length);
        // The type appears once its four bytes are there; before that the default RawSignal holds.
        QVERIFY2(cut.type() == (length >= 4 ? ClotCurve::OpticalDensity : ClotCurve::RawSignal),
                 row);
        const Segments segments = cut.segments();
        QVERIFY2(segments.size() <= full.size(), row);
        // A segment whose header is cut reads 0 for what is missing.
        for (int i = 0; i < segments.size(); ++i) {
            const ClotCurve::Segment &s = segments.at(i);
            QVERIFY2(s.start == full.at(i).start || s.start == 0.0, row);
            QVERIFY2(s.step == full.at(i).step || s.step == 0.0, row);
            // The values read must be the leading part of the segment's full list, never reordered
            // or padded.
            QVERIFY2(s.values == full.at(i).values.mid(0, s.values.size()), row);
        }
        // Only whole numbers are there to read: no zero fills a cut value list.
        QVERIFY2(8 * valueCount(cut) <= length, row);
        if (length == blob.size())
            QCOMPARE(describe(cut), describe(curve));
    }
}

void tst_ClotCurve::hugeCounts_data()
{
    QTest::addColumn<QByteArray>("blob");
    QTest::addColumn<ClotCurve>("expected");

    // A segment count of ffffffff with nothing after it gives an empty curve.
    QTest::newRow("00000000 ffffffff") << QByteArray::fromHex("00000000ffffffff") << ClotCurve();
    QTest::newRow("00000000 ffffffff | 1.0 2.0 00000000") << QByteArray::fromHex("00000000"
                                                                                 "ffffffff"
                                                                                 "3ff0000000000000"
                                                                                 "4000000000000000"
                                                                                 "00000000")
                                                          << curveOf({segment(1.0, 2.0, {})});
    // Value counts with the top bit set, at the signed maximum, or just one above what follows all
    // yield the two doubles present.
    for (const char *count : {"ffffffff", "80000000", "7fffffff", "00000003"}) {
        QTest::addRow("00000000 00000001 | 1.0 2.0 %s 10.0 20.0", count)
            << QByteArray::fromHex(QByteArray("00000000"
                                              "00000001"
                                              "3ff0000000000000"
                                              "4000000000000000")
                                   + count
                                   + "4024000000000000"
                                     "4034000000000000")
            << curveOf({segment(1.0, 2.0, {10.0, 20.0})});
    }
    // Huge counts at both levels still read only the single segment and the one value that the
    // bytes hold.
    QTest::newRow("00000000 ffffffff | 1.0 2.0 ffffffff 10.0")
        << QByteArray::fromHex("00000000"
                               "ffffffff"
                               "3ff0000000000000"
                               "4000000000000000"
                               "ffffffff"
                               "4024000000000000")
        << curveOf({segment(1.0, 2.0, {10.0})});
}

void tst_ClotCurve::hugeCounts()
{
    QFETCH(QByteArray, blob);
    QFETCH(ClotCurve, expected);

    QCOMPARE(describe(ClotCurve::fromBuffer(blob)), describe(expected));
}

// Random bytes and randomly damaged blobs: whatever the counts say, the curve holds no more
// values than the buffer has whole numbers, and no more segments than it has bytes.
void tst_ClotCurve::garbageStaysBounded()
{
    // A fixed seed makes every round reproducible.
    QRandomGenerator random(20240607);
    QVector<double> values(300);
    for (double &v : values)
        v = random.generateDouble() * 2000.0;
    // A valid three-segment blob with 317 values, used as material for damaged prefixes.
    const QByteArray valid = curveOf({segment(0.0, 0.1, values), segment(30.0, 0.1, {}),
                                      segment(31.0, 0.1, values.mid(0, 17))})
                                 .toBuffer();

    for (int round = 0; round < 400; ++round) {
        QByteArray blob;
        // Odd rounds use 0..4095 random bytes; even rounds cut the valid blob at a random length
        // and overwrite 1..3 of its bytes with 0xff.
        if (round % 2) {
            blob.resize(random.bounded(0, 4096));
            for (char &byte : blob)
                byte = char(random.bounded(256));
        } else {
            blob = valid.left(random.bounded(0, valid.size() + 1));
            for (int hits = random.bounded(1, 4); hits > 0 && !blob.isEmpty(); --hits)
                blob[random.bounded(blob.size())] = char(0xff);
        }
        const ClotCurve curve = ClotCurve::fromBuffer(blob);
        // Each value needs 8 bytes, so size() may not exceed a blob's length / 8, and segments may
        // not outnumber its bytes.
        QVERIFY2(8 * curve.size() <= blob.size(), qPrintable(blob.toHex()));
        QVERIFY2(curve.segments().size() <= blob.size(), qPrintable(blob.toHex()));
    }
}

void tst_ClotCurve::variant()
{
    const ClotCurve curve = curveOf({segment(0.0, 0.1, {1.0, 2.0})}, ClotCurve::OpticalDensity);
    // ClotCurve must be a registered metatype that survives storage in a QVariant bit for bit.
    const QVariant variant = QVariant::fromValue(curve);
    QCOMPARE(variant.userType(), qMetaTypeId<ClotCurve>());
    QCOMPARE(describe(variant.value<ClotCurve>()), describe(curve));
}

QTEST_GUILESS_MAIN(tst_ClotCurve)
#include "tst_clotcurve.moc"
