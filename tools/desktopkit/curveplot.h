#ifndef CURVEPLOT_H
#define CURVEPLOT_H

#include <analysisresult.h>

#include <QColor>
#include <QImage>
#include <QRectF>
#include <QSize>
#include <QString>
#include <QVector>

class QPainter;

// Draws a clotting curve: the raw signal against the left axis and its optical density against
// the right one, over time, with the baseline window of the conversion shaded. Shared by the
// desktop example's curve view and vyctl's "curves plot", so both draw the same picture.
// Painting needs fonts, so it runs under a QGuiApplication (the offscreen platform will do).
class CurvePlot
{
public:
    // Where the data went: the plot area in pixels and the value ranges of its three axes.
    struct Layout
    {
        QRectF area;
        double xMin = 0.0, xMax = 1.0;
        double rawMin = 0.0, rawMax = 1.0;
        double odMin = 0.0, odMax = 1.0;
        double xTick = 1.0, rawTick = 1.0, odTick = 1.0;
        QVector<double> xTicks, rawTicks, odTicks; // where the ticks go, a few dozen at most
        bool hasRaw = false;
        bool hasOd = false;
        bool hasBaseline = false;
        double baselineStart = 0.0, baselineEnd = 0.0; // in x units

        QPointF rawPoint(double x, double y) const;
        QPointF odPoint(double x, double y) const;
    };

    static const QColor rawColor;
    static const QColor odColor;
    static const QColor baselineColor;
    static const QColor backgroundColor;

    CurvePlot() = default;
    explicit CurvePlot(const ClotCurve &curve, const QString &title = QString());

    ClotCurve curve() const { return m_curve; }
    QString title() const { return m_title; }

    Layout layout(const QRectF &rect) const;
    void paint(QPainter *painter, const QRectF &rect) const;
    QImage render(const QSize &size) const;

    // The points of one x unit from x = max(start, 3) that the raw-to-density conversion averages
    // as its baseline, as an x range; false for a curve without raw signal or usable step.
    static bool baselineWindow(const ClotCurve &curve, double *start, double *end);

private:
    ClotCurve m_curve; // as stored: raw signal or optical density
    ClotCurve m_od; // the density, converted from the raw signal when that is what is stored
    QString m_title;
};

#endif // CURVEPLOT_H
