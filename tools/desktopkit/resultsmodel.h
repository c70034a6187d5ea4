#ifndef RESULTSMODEL_H
#define RESULTSMODEL_H

#include <analysisresult.h>

#include <QAbstractTableModel>
#include <QVector>

// The results of the installation's data database, one row per test, each with its clotting
// curve. The result column is written with AnalysisResult::toString and coloured through
// AnalysisResult::foregroundRole, so it follows the profile's markers and colours; a change to
// the profile repaints it.
class ResultsModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    enum Column { SampleColumn, PatientColumn, ItemColumn, ResultColumn, OdColumn, ColumnCount };

    explicit ResultsModel(QObject *parent = nullptr);

    // Reads table result (joined with patient and curve) of Profile::instance().dataDatabase().
    void reload();

    AnalysisResult result(int row) const;
    QString title(int row) const; // "sample 3, Clara Novak: PT"

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

private:
    struct Row
    {
        QString sampleNo;
        QString patient;
        QString item;
        AnalysisResult result;
    };

    void profileChanged();

    QVector<Row> m_rows;
};

#endif // RESULTSMODEL_H
