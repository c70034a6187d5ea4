/*
 * Shows a CurvePlot in a widget: setCurve rebuilds the plot and schedules a repaint, and
 * paintEvent and plotLayout both lay it out over the widget's whole rect.
 */
#include "curvewidget.h"

#include <QPainter>

CurveWidget::CurveWidget(QWidget *parent)
    : QWidget(parent)
{
    setMinimumSize(360, 240);
}

void CurveWidget::setCurve(const ClotCurve &curve, const QString &title)
{
    m_plot = CurvePlot(curve, title);
    update();
}

CurvePlot::Layout CurveWidget::plotLayout() const
{
    return m_plot.layout(QRectF(rect()));
}

void CurveWidget::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    m_plot.paint(&painter, QRectF(rect()));
}
