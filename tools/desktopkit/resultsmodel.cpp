/*
 * Loads every row of the result table from the profile's data database into memory in one model
 * reset, pairing each with its patient's sample number and name and the newest matching clot
 * curve, and serves them as a flat five-column table. reload() is the only writer of m_rows.
 * data() and headerData() answer the views, while result() and title() give callers a row's result
 * and caption, returning empty values for a row out of range. A profile change marks only the
 * result column as changed, since its text, colour and markers come from the profile.
 */
#include "resultsmodel.h"

#include "demoinstallation.h"

#include <profile.h>

#include <QFont>
#include <QSqlError>
#include <QSqlQuery>

#include <cmath>

ResultsModel::ResultsModel(QObject *parent)
    : QAbstractTableModel(parent)
{
    // Markers and colours are read from the profile on every call, so a changed setting only
    // needs the views to ask again.
    connect(&Profile::instance(), &Profile::valueChanged, this, &ResultsModel::profileChanged);
    connect(&Profile::instance(), &Profile::keyRemoved, this, &ResultsModel::profileChanged);
}

void ResultsModel::reload()
{
    // The reset brackets both the clearing and the filling, so views drop every index into the old
    // rows first; endResetModel() runs even when the query fails, which leaves an empty model.
    beginResetModel();
    m_rows.clear();
    const QSqlDatabase db = Profile::instance().dataDatabase();
    QSqlQuery query(db);
    // The rows are read once, in order, so no backward navigation of the result set is needed.
    query.setForwardOnly(true);
    // The newest curve stored for the result's patient, item and version.
    if (query.exec(QStringLiteral(
                       "select p.sampleNo, p.name, r.item, r.kind, r.value, r.flags, r.od, r.id, "
                       "r.version, r.patientId, (select c.curve from curve c where c.patientId = "
                       "r.patientId and c.item = r.item and c.version = r.version order by c.%1 "
                       "desc limit 1) from result r left join patient p on p.id = r.patientId "
                       "order by r.patientId, r.id")
                       .arg(DemoInstallation::curveKey(db)))) {
        // Column numbers follow the select list. The left join keeps results without a patient,
        // whose sample number and name then read as empty strings.
        while (query.next()) {
            Row row;
            row.sampleNo = query.value(0).toString();
            row.patient = query.value(1).toString();
            row.item = query.value(2).toString();
            // The stored kind is cast straight into AnalysisResult::ErrorCode and paired with the
            // stored value.
            row.result = AnalysisResult(AnalysisResult::ErrorCode(query.value(3).toInt()),
                                        query.value(4).toDouble());
            row.result.setFlags(query.value(5).toInt());
            row.result.setOD(query.value(6).toDouble());
            row.result.setId(query.value(7).toInt());
            row.result.setVersion(query.value(8).toInt());
            // The patient id, a 64-bit column, becomes the result's record id.
            row.result.setRecordId(query.value(9).toLongLong());
            row.result.setCurve(ClotCurve::fromBuffer(query.value(10).toByteArray()));
            m_rows.append(row);
        }
    } else {
        // A failed query only warns, and the model stays empty.
        qWarning("results: %s", qPrintable(query.lastError().text()));
    }
    endResetModel();
}

AnalysisResult ResultsModel::result(int row) const
{
    // A row out of range yields a default AnalysisResult rather than an assertion in
    // QVector::at().
    return row >= 0 && row < m_rows.size() ? m_rows.at(row).result : AnalysisResult();
}

QString ResultsModel::title(int row) const
{
    if (row < 0 || row >= m_rows.size())
        return QString();
    const Row &r = m_rows.at(row);
    return tr("sample %1, %2: %3").arg(r.sampleNo, r.patient, r.item);
}

int ResultsModel::rowCount(const QModelIndex &parent) const
{
    // A flat table: no index has children.
    return parent.isValid() ? 0 : m_rows.size();
}

int ResultsModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant ResultsModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return QVariant();
    const Row &row = m_rows.at(index.row());
    const AnalysisResult &result = row.result;
    if (role == Qt::DisplayRole) {
        switch (index.column()) {
        case SampleColumn:
            return row.sampleNo;
        case PatientColumn:
            return row.patient;
        case ItemColumn:
            return row.item;
        case ResultColumn:
            // The result is shown with one fixed decimal.
            return result.toString(AnalysisResult::DisplayFormat, 'f', 1);
        case OdColumn: {
            // An OD marked invalid shows as a blank cell. Otherwise, for example, -0.0003 is shown
            // as "0.000".
            if (AnalysisResult::isInvalidODValue(result.od()))
                return QString();
            // Noise around a zero density would otherwise read "-0.000".
            const double od = std::abs(result.od()) < 0.0005 ? 0.0 : result.od();
            return QString::number(od, 'f', 3);
        }
        }
    } else if (index.column() == ResultColumn) {
        // Roles other than display are answered only for the result column; every other column
        // falls through to an empty QVariant.
        switch (role) {
        case Qt::ForegroundRole:
            return result.foregroundRole();
        case Qt::ToolTipRole:
            return result.errorText();
        case Qt::TextAlignmentRole:
            // The alignment flags go out as an int, the form views read for this role.
            return int(Qt::AlignRight | Qt::AlignVCenter);
        case Qt::FontRole: {
            QFont font;
            font.setBold(true);
            return font;
        }
        }
    }
    return QVariant();
}

QVariant ResultsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Vertical headers and other roles keep the base class behaviour.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (section) {
    case SampleColumn:
        return tr("Sample");
    case PatientColumn:
        return tr("Patient");
    case ItemColumn:
        return tr("Test");
    case ResultColumn:
        return tr("Result");
    case OdColumn:
        return tr("OD");
    }
    return QVariant();
}

void ResultsModel::profileChanged()
{
    // Only the result column changes, from row 0 to the last row; an empty model emits nothing,
    // because index(-1, …) would be invalid.
    if (!m_rows.isEmpty())
        Q_EMIT dataChanged(index(0, ResultColumn), index(m_rows.size() - 1, ResultColumn));
}
