#ifndef CURVEWIDGET_H
#define CURVEWIDGET_H

#include "curveplot.h"

#include <QWidget>

// Shows one clotting curve through CurvePlot, scaled to the widget.
class CurveWidget : public QWidget
{
    Q_OBJECT

public:
    explicit CurveWidget(QWidget *parent = nullptr);

    void setCurve(const ClotCurve &curve, const QString &title);
    ClotCurve curve() const { return m_plot.curve(); }
    // Where the current curve is drawn, in the widget's coordinates.
    CurvePlot::Layout plotLayout() const;

    QSize sizeHint() const override { return QSize(640, 380); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    CurvePlot m_plot;
};

#endif // CURVEWIDGET_H
