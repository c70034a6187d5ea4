#include "curveplot.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

#include <cmath>
#include <functional>
#include <limits>

const QColor CurvePlot::rawColor(0x1f, 0x5f, 0xbf);
const QColor CurvePlot::odColor(0xe0, 0x60, 0x10);
const QColor CurvePlot::baselineColor(0x30, 0xa0, 0x50);
const QColor CurvePlot::backgroundColor(Qt::white);

namespace {

// Room for the tick labels and axis titles around the plot area.
constexpr double marginLeft = 70.0;
constexpr double marginRight = 64.0;
constexpr double marginTop = 40.0;
constexpr double marginBottom = 46.0;
constexpr int targetTicks = 5;

const QColor axisColor(0x40, 0x40, 0x40);
const QColor gridColor(0xe4, 0xe4, 0xe4);

// At most this many ticks on an axis, whatever the data.
constexpr int maxTicks = 50;
// A range narrower than this share of its magnitude has no ticks that doubles, or labels, can
// tell apart (values of 1e20 and 1e20 + 16384): it is drawn as a flat one.
constexpr double narrowest = 1e-9;

// Half of hi - lo: finite for any two finite values, where hi - lo itself may overflow.
double halfSpan(double lo, double hi)
{
    return hi * 0.5 - lo * 0.5;
}

// Where v lies between lo and hi, 0 to 1, without forming hi - lo.
double share(double v, double lo, double hi)
{
    return (v * 0.5 - lo * 0.5) / halfSpan(lo, hi);
}

double clampFinite(double v)
{
    const double most = std::numeric_limits<double>::max();
    return std::max(-most, std::min(most, v));
}

// A tick distance of 1, 2 or 5 times a power of ten giving about `targetTicks` ticks.
double niceStep(double lo, double hi)
{
    const double raw = halfSpan(lo, hi) * (2.0 / targetTicks);
    if (!(raw > 0.0) || !std::isfinite(raw))
        return 1.0;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    const double fraction = raw / magnitude;
    const double nice = fraction <= 1.0 ? 1.0
        : fraction <= 2.0               ? 2.0
        : fraction <= 5.0               ? 5.0
                                        : 10.0;
    // Below the smallest normal double the power of ten can round to zero.
    const double step = nice * magnitude;
    return step > 0.0 && std::isfinite(step) ? step : raw;
}

// Widens [lo, hi] to whole ticks; a flat range gets some room around its value. Ends that
// rounding would carry past the largest double stay where they are.
void niceRange(double *lo, double *hi, double *tick)
{
    const double magnitude = std::max(std::abs(*lo), std::abs(*hi));
    if (!(halfSpan(*lo, *hi) > magnitude * narrowest * 0.5)) {
        const double middle = *lo * 0.5 + *hi * 0.5;
        const double pad = magnitude > 0.0 ? magnitude * 0.1 : 1.0;
        *lo = clampFinite(middle - pad);
        *hi = clampFinite(middle + pad);
    }
    *tick = niceStep(*lo, *hi);
    const double roundedLo = std::floor(*lo / *tick + 1e-9) * *tick;
    const double roundedHi = std::ceil(*hi / *tick - 1e-9) * *tick;
    if (std::isfinite(roundedLo))
        *lo = roundedLo;
    if (std::isfinite(roundedHi))
        *hi = roundedHi;
}

// The multiples of tick within [lo, hi], counted rather than summed up, and never more than
// maxTicks + 1 of them.
QVector<double> ticksOf(double lo, double hi, double tick)
{
    QVector<double> ticks;
    const double first = std::ceil(lo / tick - 1e-9);
    const double last = std::floor(hi / tick + 1e-9);
    if (!std::isfinite(first) || !std::isfinite(last) || !(last - first <= maxTicks))
        return ticks;
    const int count = int(last - first);
    for (int i = 0; i <= count; ++i)
        ticks.append((first + i) * tick);
    return ticks;
}

QString tickLabel(double value, double tick)
{
    if (std::abs(value) < tick * 1e-6)
        value = 0.0; // no "-0"
    const double magnitude = std::max(std::abs(value), tick);
    if (magnitude < 1e7 && tick >= 1e-4) {
        const int decimals = tick >= 1.0 ? 0 : int(std::ceil(-std::log10(tick) - 1e-9));
        return QString::number(value, 'f', decimals);
    }
    // Far from ones: the exponent form, with as many digits as tell neighbouring ticks apart.
    const int digits = qBound(1, int(std::ceil(std::log10(magnitude / tick) + 1e-9)) + 1, 17);
    return QString::number(value, 'g', digits);
}

// The finite y values of a segment's points, as min/max; false when there are none.
bool valueRange(const QVector<ClotCurve::Segment> &segments, double *lo, double *hi)
{
    bool any = false;
    for (const ClotCurve::Segment &segment : segments) {
        for (const double v : segment.values) {
            if (!std::isfinite(v))
                continue;
            *lo = any ? std::min(*lo, v) : v;
            *hi = any ? std::max(*hi, v) : v;
            any = true;
        }
    }
    return any;
}

// The finite x values of the points: a start or step that is no number, or a step that carries
// x past the largest double, leaves those points out.
bool xRange(const QVector<ClotCurve::Segment> &segments, double *lo, double *hi)
{
    bool any = false;
    for (const ClotCurve::Segment &segment : segments) {
        for (int k = 0; k < segment.values.size(); ++k) {
            const double x = segment.start + k * segment.step;
            if (!std::isfinite(x))
                continue;
            *lo = any ? std::min(*lo, x) : x;
            *hi = any ? std::max(*hi, x) : x;
            any = true;
        }
    }
    return any;
}

// One polyline per run of finite points, so gaps between segments and undefined values stay
// gaps.
QVector<QPolygonF> polylines(const QVector<ClotCurve::Segment> &segments,
                             const std::function<QPointF(double, double)> &map)
{
    QVector<QPolygonF> lines;
    for (const ClotCurve::Segment &segment : segments) {
        QPolygonF line;
        for (int k = 0; k < segment.values.size(); ++k) {
            const double x = segment.start + k * segment.step;
            const double v = segment.values.at(k);
            if (!std::isfinite(x) || !std::isfinite(v)) {
                if (!line.isEmpty())
                    lines.append(line);
                line.clear();
                continue;
            }
            line.append(map(x, v));
        }
        if (!line.isEmpty())
            lines.append(line);
    }
    return lines;
}

} // namespace

QPointF CurvePlot::Layout::rawPoint(double x, double y) const
{
    return QPointF(area.left() + share(x, xMin, xMax) * area.width(),
                   area.bottom() - share(y, rawMin, rawMax) * area.height());
}

QPointF CurvePlot::Layout::odPoint(double x, double y) const
{
    return QPointF(area.left() + share(x, xMin, xMax) * area.width(),
                   area.bottom() - share(y, odMin, odMax) * area.height());
}

CurvePlot::CurvePlot(const ClotCurve &curve, const QString &title)
    : m_curve(curve)
    , m_title(title)
{
    if (curve.type() == ClotCurve::RawSignal && !curve.isEmpty()) {
        // The library converts the first segment only and carries the others over as they
        // are, so only that one is a density.
        ClotCurve od = curve.toType(ClotCurve::OpticalDensity);
        QVector<ClotCurve::Segment> first = {od.segments().constFirst()};
        od.setSegments(first);
        m_od = od;
    } else if (curve.type() == ClotCurve::OpticalDensity) {
        m_od = curve;
    }
}

bool CurvePlot::baselineWindow(const ClotCurve &curve, double *start, double *end)
{
    // The window of ClotCurve::toType, worked out the same way so the mark sits on the points
    // that were averaged.
    if (curve.type() != ClotCurve::RawSignal || curve.isEmpty())
        return false;
    const ClotCurve::Segment segment = curve.segments().constFirst();
    const int n = segment.values.size();
    if (!(segment.step > 0.0) || !std::isfinite(segment.step) || n == 0)
        return false;
    // Offsets beyond the curve are cut to its length before rounding, which a step of 1e-300
    // would otherwise carry past int.
    const double x0 = std::max(segment.start, 3.0);
    const double offset = (x0 - segment.start) / segment.step;
    if (!std::isfinite(offset))
        return false;
    const int first = std::max(0, qRound(std::min(offset, double(n))));
    const int w = std::min(std::max(1, qRound(std::min(1.0 / segment.step, double(n)))), n - first);
    if (w <= 0)
        return false;
    *start = segment.start + first * segment.step;
    *end = segment.start + (first + w - 1) * segment.step;
    return std::isfinite(*start) && std::isfinite(*end);
}

CurvePlot::Layout CurvePlot::layout(const QRectF &rect) const
{
    Layout l;
    l.area = rect.adjusted(marginLeft, marginTop, -marginRight, -marginBottom);
    if (l.area.width() < 10 || l.area.height() < 10)
        l.area = rect;

    const QVector<ClotCurve::Segment> raw =
        m_curve.type() == ClotCurve::RawSignal ? m_curve.segments() : QVector<ClotCurve::Segment>();
    const QVector<ClotCurve::Segment> od = m_od.segments();

    double xLo = 0.0, xHi = 0.0;
    bool hasX = xRange(raw, &xLo, &xHi);
    double lo = 0.0, hi = 0.0;
    if (xRange(od, &lo, &hi)) {
        xLo = hasX ? std::min(xLo, lo) : lo;
        xHi = hasX ? std::max(xHi, hi) : hi;
        hasX = true;
    }
    if (hasX) {
        // Time starts at zero unless the curve begins below it.
        l.xMin = std::min(0.0, xLo);
        l.xMax = xHi;
    }
    niceRange(&l.xMin, &l.xMax, &l.xTick);
    l.xTicks = ticksOf(l.xMin, l.xMax, l.xTick);

    l.hasRaw = valueRange(raw, &l.rawMin, &l.rawMax);
    if (l.hasRaw) {
        // A little room below the lowest signal, so the drop does not run into the axis.
        const double pad = halfSpan(l.rawMin, l.rawMax) * 0.1;
        l.rawMin = clampFinite(l.rawMin - pad);
        l.rawMax = clampFinite(l.rawMax + pad);
    }
    niceRange(&l.rawMin, &l.rawMax, &l.rawTick);
    l.rawTicks = ticksOf(l.rawMin, l.rawMax, l.rawTick);

    l.hasOd = valueRange(od, &l.odMin, &l.odMax);
    // Noise around a zero density should not cost a whole tick below zero.
    l.odMax = std::max(l.odMax, 0.1);
    if (l.odMin < 0.0 && l.odMin > -0.05 * l.odMax)
        l.odMin = 0.0;
    l.odMin = std::min(0.0, l.odMin);
    niceRange(&l.odMin, &l.odMax, &l.odTick);
    l.odTicks = ticksOf(l.odMin, l.odMax, l.odTick);

    l.hasBaseline = baselineWindow(m_curve, &l.baselineStart, &l.baselineEnd);
    return l;
}

void CurvePlot::paint(QPainter *painter, const QRectF &rect) const
{
    const Layout l = layout(rect);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    painter->setRenderHint(QPainter::TextAntialiasing, true);
    QFont font = painter->font();
    font.setPixelSize(11);
    painter->setFont(font);
    const QFontMetricsF metrics(font);
    painter->fillRect(rect, backgroundColor);

    // Grid along the time and raw-signal ticks.
    painter->setPen(QPen(gridColor, 1.0));
    for (const double x : l.xTicks) {
        const double px = l.rawPoint(x, l.rawMin).x();
        painter->drawLine(QPointF(px, l.area.top()), QPointF(px, l.area.bottom()));
    }
    for (const double y : l.rawTicks) {
        const double py = l.rawPoint(l.xMin, y).y();
        painter->drawLine(QPointF(l.area.left(), py), QPointF(l.area.right(), py));
    }

    if (l.hasBaseline) {
        const double x0 = l.rawPoint(l.baselineStart, 0).x();
        const double x1 = l.rawPoint(l.baselineEnd, 0).x();
        QColor fill = baselineColor;
        fill.setAlpha(60);
        painter->fillRect(
            QRectF(QPointF(x0, l.area.top()), QPointF(std::max(x1, x0 + 2.0), l.area.bottom())),
            fill);
        painter->setPen(baselineColor);
        painter->drawText(QPointF(x0 + 3, l.area.top() + metrics.ascent() + 2),
                          QStringLiteral("baseline"));
    }

    // The frame goes under the curves, so a curve along an edge stays visible.
    painter->setPen(QPen(axisColor, 1.0));
    painter->drawRect(l.area);

    painter->save();
    painter->setClipRect(l.area.adjusted(-1, -1, 1, 1));
    if (l.hasOd) {
        painter->setPen(QPen(odColor, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        for (const QPolygonF &line :
             polylines(m_od.segments(), [&](double x, double y) { return l.odPoint(x, y); }))
            painter->drawPolyline(line);
    }
    if (l.hasRaw) {
        painter->setPen(QPen(rawColor, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        for (const QPolygonF &line :
             polylines(m_curve.segments(), [&](double x, double y) { return l.rawPoint(x, y); }))
            painter->drawPolyline(line);
    }
    painter->restore();

    // Axes: time below, raw signal left, optical density right, each with ticks and labels.
    painter->setPen(QPen(axisColor, 1.0));
    for (const double x : l.xTicks) {
        const double px = l.rawPoint(x, l.rawMin).x();
        painter->drawLine(QPointF(px, l.area.bottom()), QPointF(px, l.area.bottom() + 4));
        const QString text = tickLabel(x, l.xTick);
        painter->drawText(QPointF(px - metrics.horizontalAdvance(text) / 2,
                                  l.area.bottom() + 6 + metrics.ascent()),
                          text);
    }
    const QString timeTitle = QStringLiteral("time");
    painter->drawText(QPointF(l.area.center().x() - metrics.horizontalAdvance(timeTitle) / 2,
                              l.area.bottom() + 8 + metrics.height() + metrics.ascent()),
                      timeTitle);

    painter->setPen(rawColor.darker(120));
    for (const double y : l.rawTicks) {
        const double py = l.rawPoint(l.xMin, y).y();
        painter->drawLine(QPointF(l.area.left() - 4, py), QPointF(l.area.left(), py));
        const QString text = tickLabel(y, l.rawTick);
        painter->drawText(QPointF(l.area.left() - 6 - metrics.horizontalAdvance(text),
                                  py + metrics.ascent() / 2 - 1),
                          text);
    }
    painter->setPen(odColor.darker(120));
    for (const double y : l.odTicks) {
        const double py = l.odPoint(l.xMin, y).y();
        painter->drawLine(QPointF(l.area.right(), py), QPointF(l.area.right() + 4, py));
        painter->drawText(QPointF(l.area.right() + 6, py + metrics.ascent() / 2 - 1),
                          tickLabel(y, l.odTick));
    }

    // Vertical axis titles.
    const auto verticalTitle = [&](const QString &text, double x, const QColor &color) {
        painter->save();
        painter->setPen(color);
        painter->translate(x, l.area.center().y() + metrics.horizontalAdvance(text) / 2);
        painter->rotate(-90);
        painter->drawText(QPointF(0, 0), text);
        painter->restore();
    };
    verticalTitle(QStringLiteral("raw signal"), rect.left() + metrics.ascent() + 2,
                  rawColor.darker(120));
    verticalTitle(QStringLiteral("optical density"), rect.right() - 4, odColor.darker(120));

    // Title and legend above the plot area.
    painter->setPen(axisColor);
    QFont bold = font;
    bold.setBold(true);
    painter->setFont(bold);
    const double titleBase = rect.top() + 6 + metrics.ascent();
    painter->drawText(QPointF(l.area.left(), titleBase),
                      m_title.isEmpty() ? QStringLiteral("clotting curve") : m_title);
    painter->setFont(font);
    double legendX = l.area.right();
    const auto legend = [&](const QString &text, const QColor &color, bool band) {
        legendX -= metrics.horizontalAdvance(text);
        painter->setPen(axisColor);
        painter->drawText(QPointF(legendX, titleBase), text);
        legendX -= 24;
        const double y = titleBase - metrics.ascent() / 2 + 1;
        if (band) {
            QColor fill = color;
            fill.setAlpha(60);
            painter->fillRect(QRectF(legendX, y - 5, 18, 10), fill);
        } else {
            painter->setPen(QPen(color, 2.0));
            painter->drawLine(QPointF(legendX, y), QPointF(legendX + 18, y));
        }
        legendX -= 16;
    };
    if (l.hasBaseline)
        legend(QStringLiteral("baseline window"), baselineColor, true);
    if (l.hasOd)
        legend(QStringLiteral("optical density"), odColor, false);
    if (l.hasRaw)
        legend(QStringLiteral("raw signal"), rawColor, false);
    if (!l.hasRaw && !l.hasOd) {
        painter->setPen(axisColor);
        painter->drawText(l.area, Qt::AlignCenter, QStringLiteral("no curve"));
    }
    painter->restore();
}

QImage CurvePlot::render(const QSize &size) const
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(backgroundColor);
    QPainter painter(&image);
    paint(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
    painter.end();
    return image;
}
