/*
 * Builds extreme curves, lays each out in a 400 by 300 rectangle and renders it. It then checks
 * three things: every axis can be walked in a bounded number of ticks, each finite point falls
 * inside its axis range, and each layer present leaves its colour in the picture. Helpers make
 * one-segment curves, test an axis and search an image for a colour.
 */
#include <QtTest>

#include "curveplot.h"

#include <QImage>

#include <cmath>
#include <limits>

// The curve plot lays out and paints any curve a blob can carry: values far larger than their
// spread, values at the ends of the double range, x that overflows, points that are not numbers.
// Such a plot must end, with axes the painter can walk in a few ticks, and show what is finite.

namespace {

const double inf = std::numeric_limits<double>::infinity();
const double notANumber = std::numeric_limits<double>::quiet_NaN();

ClotCurve curveOf(ClotCurve::PointType type, const QVector<ClotCurve::Segment> &segments)
{
    ClotCurve curve;
    curve.setType(type);
    curve.setSegments(segments);
    return curve;
}

ClotCurve::Segment segment(double start, double step, const QVector<double> &values)
{
    ClotCurve::Segment s;
    s.start = start;
    s.step = step;
    s.values = values;
    return s;
}

// An axis the painter walks tick by tick: finite, not flat, a tick that moves a value at both
// ends of the range, and not more ticks than a picture can take.
bool walkable(double lo, double hi, double tick, QString *why)
{
    if (!std::isfinite(lo) || !std::isfinite(hi) || !(lo < hi)) {
        *why = QStringLiteral("range %1 to %2").arg(lo).arg(hi);
        return false;
    }
    // The two sum tests reject a tick lost to rounding: at lo = 1e20 a tick of 1 gives lo + tick
    // == lo, and a walk from there would never move.
    if (!std::isfinite(tick) || !(tick > 0.0) || !(lo + tick > lo) || !(hi - tick < hi)) {
        *why = QStringLiteral("tick %1 on %2 to %3").arg(tick).arg(lo).arg(hi);
        return false;
    }
    // Dividing each end first keeps the count finite where hi - lo itself would overflow: for
    // -1e308 to 1e308 the difference is infinite, but the quotients are not.
    const double ticks = (hi / tick - lo / tick);
    if (!(ticks >= 1.0 && ticks <= 50.0)) {
        *why = QStringLiteral("%1 ticks").arg(ticks);
        return false;
    }
    return true;
}

bool hasColour(const QImage &image, const QColor &colour)
{
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            // A pixel counts when its summed channel difference is at most 40, so it need not
            // match the colour exactly.
            if (std::abs(qRed(p) - colour.red()) + std::abs(qGreen(p) - colour.green())
                    + std::abs(qBlue(p) - colour.blue())
                <= 40)
                return true;
        }
    }
    return false;
}

} // namespace

class tst_CurvePlot : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void extremes_data();
    void extremes();
};

void tst_CurvePlot::extremes_data()
{
    QTest::addColumn<ClotCurve>("curve");

    // Alternating 1e20 and 1e20 + 16384, the next double above 1e20, gives a spread of one unit in
    // the last place under a huge mean.
    QVector<double> close(60);
    for (int k = 0; k < close.size(); ++k)
        close[k] = k % 2 ? 1e20 + 16384 : 1e20;
    QTest::newRow("raw 1e20 and 1e20 + 16384")
        << curveOf(ClotCurve::RawSignal, {segment(0.0, 0.1, close)});
    QTest::newRow("raw across +-1e308") << curveOf(
        ClotCurve::RawSignal, {segment(0.0, 1.0, {-1e308, 1e308, -1e308, 1e308, -1.7e308})});
    // At k = 2 the x value 2e308 is infinite, so only the first two points are finite.
    QTest::newRow("raw, x overflowing to infinity")
        << curveOf(ClotCurve::RawSignal, {segment(0.0, 1e308, {1, 2, 3, 4, 5})});
    // Already the second x, 1.7e308 + 1e308, overflows.
    QTest::newRow("raw, x from the top of the range")
        << curveOf(ClotCurve::RawSignal, {segment(1.7e308, 1e308, {1, 2, 3})});
    QTest::newRow("raw, step of 1e-300")
        << curveOf(ClotCurve::RawSignal, {segment(0.0, 1e-300, {1, 2, 3, 4})});
    // 1e20 + 1 rounds back to 1e20, so all four x values are equal and the x range has no width of
    // its own.
    QTest::newRow("raw, x 1e20 with step 1")
        << curveOf(ClotCurve::RawSignal, {segment(1e20, 1.0, {1, 2, 3, 4})});
    QTest::newRow("raw, subnormal values")
        << curveOf(ClotCurve::RawSignal, {segment(0.0, 1.0, {1e-320, 3e-320, 2e-320, 1e-320})});
    QTest::newRow("density with infinities and NaN") << curveOf(
        ClotCurve::OpticalDensity, {segment(0.0, 0.5, {inf, notANumber, -inf, 0.5, 1e300})});
    QTest::newRow("density, one point far out")
        << curveOf(ClotCurve::OpticalDensity, {segment(1e300, 1.0, {-1e300})});
    // In the first segment every x is NaN, from a NaN start and an infinite step, so only the
    // second segment is checked against the axes.
    QTest::newRow("density, start and step not numbers")
        << curveOf(ClotCurve::OpticalDensity,
                   {segment(notANumber, inf, {1, 2}), segment(2.0, 1.0, {0.1, 0.2})});
}

void tst_CurvePlot::extremes()
{
    QFETCH(ClotCurve, curve);
    const CurvePlot plot(curve, QStringLiteral("extreme"));
    const CurvePlot::Layout l = plot.layout(QRectF(0, 0, 400, 300));
    QString why;
    QVERIFY2(walkable(l.xMin, l.xMax, l.xTick, &why), qPrintable(QStringLiteral("x: ") + why));
    QVERIFY2(walkable(l.rawMin, l.rawMax, l.rawTick, &why),
             qPrintable(QStringLiteral("raw: ") + why));
    QVERIFY2(walkable(l.odMin, l.odMax, l.odTick, &why), qPrintable(QStringLiteral("od: ") + why));

    // Every finite point lies on the axes.
    for (const ClotCurve::Segment &s : curve.segments()) {
        for (int k = 0; k < s.values.size(); ++k) {
            // x is recomputed from start and step, so overflowing or NaN positions are skipped
            // rather than checked.
            const double x = s.start + k * s.step;
            const double y = s.values.at(k);
            if (!std::isfinite(x) || !std::isfinite(y))
                continue;
            QVERIFY2(x >= l.xMin && x <= l.xMax, qPrintable(QString::number(x)));
            if (curve.type() == ClotCurve::RawSignal)
                QVERIFY2(y >= l.rawMin && y <= l.rawMax, qPrintable(QString::number(y)));
            else
                QVERIFY2(y >= l.odMin && y <= l.odMax, qPrintable(QString::number(y)));
        }
    }

    // Converted to RGB32 so that pixel() reads plain opaque colours, whatever format render
    // returns.
    const QImage image = plot.render(QSize(400, 300)).convertToFormat(QImage::Format_RGB32);
    QCOMPARE(image.size(), QSize(400, 300));
    if (l.hasRaw)
        QVERIFY(hasColour(image, CurvePlot::rawColor));
    if (l.hasOd)
        QVERIFY(hasColour(image, CurvePlot::odColor));
}

QTEST_MAIN(tst_CurvePlot)
#include "tst_curveplot.moc"
