#include "vyglobal.h"

#include "profile.h"
#include "sqldialect_p.h"
#include "vysql_p.h"

#include <QDate>
#include <QDebug>
#include <QSqlQuery>
#include <QSqlRecord>

#include <limits>

int nextSampleNo(const QDate &day)
{
    const QSqlDatabase db = Profile::instance().dataDatabase();
    if (!db.isValid()) {
        // Qt hands a registered connection only to the thread that registered it; the profile
        // registers the data database under its default file name.
        if (QSqlDatabase::contains(QStringLiteral("data.db")))
            qWarning("nextSampleNo: the data database connection belongs to another thread; ask "
                     "on the thread that made the profile");
        else
            qWarning("nextSampleNo: no data database connection; the profile found no "
                     "installation");
        return 0;
    }

    QSqlQuery query(db);
    if (!query.prepare(SqlDialect::largestSampleNo(SqlDialect::engineOf(db))))
        VY_SQL_WARNING(query.lastError());
    query.bindValue(QStringLiteral(":date"), day);
    // A failed read is not a day without samples: it gives no number.
    if (!query.exec() || !query.next()) {
        VY_SQL_WARNING(query.lastError());
        return 0;
    }
    // A day without samples has a NULL maximum.
    const QVariant largest = query.value(0);
    if (largest.isNull())
        return 1;
    // The cast gives 64 bits (clamped at their ends), which toInt() would truncate.
    bool ok = false;
    const qlonglong number = largest.toLongLong(&ok);
    if (!ok || number >= std::numeric_limits<int>::max()) {
        qWarning().noquote() << "nextSampleNo: the largest sample number of"
                             << day.toString(Qt::ISODate) << "is" << largest.toString()
                             << "and leaves no next number within int";
        return 0;
    }
    // Numbering starts at 1; negative numbers, like texts without leading digits, hold no place.
    return number < 1 ? 1 : int(number) + 1;
}

QString samplePrefix(vy::SampleType type)
{
    switch (type) {
    case vy::StatimSample:
        return Profile::instance().statim_sample_prefix(Profile::default_statim_sample_prefix());
    case vy::QcSample:
        return Profile::instance().qc_sample_prefix(Profile::default_qc_sample_prefix());
    default:
        return QString();
    }
}

void setGeneratedValue(QSqlRecord &record, const QString &field, const QVariant &value)
{
    // An unknown field gives -1, which both calls ignore.
    const int index = record.indexOf(field);
    record.setValue(index, value);
    record.setGenerated(index, true);
}
