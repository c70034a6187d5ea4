/*
 * Builds a demo installation. createDatabases makes the four SQLite files from schema() through
 * execAll, each over a connection of its own. fill, run once Profile has the data database open,
 * writes display settings, the patients of patients() dated today, one result row per test and
 * each generated curve. Seeds start at 1 and rise by one per generated curve, so every fill writes
 * the same curves. Result rows and curves share the key of patient id, item and version 1.
 */
#include "demoinstallation.h"

#include <profile.h>

#include <QDate>
#include <QDir>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

#include <cmath>

namespace DemoInstallation {

namespace {

// One database file, named relative to the installation directory, with the statements that make
// its tables and indexes, run in order.
struct Database
{
    const char *file;
    QStringList tables;
};

QVector<Database> schema()
{
    // The file names must stay those of databaseFiles(), which createDatabases checks before
    // writing; a file listed only here would be created without that check.
    return {
        {"profile.db", {QStringLiteral("create table profile (name text primary key, value)")}},
        {"data.db",
         {QStringLiteral("create table patient (id integer primary key, sampleNo text, "
                         "date text, name text)"),
          QStringLiteral("create index patient_date on patient (date)"),
          QStringLiteral("create table result (id integer primary key, patientId integer, "
                         "item text, version integer, kind integer, value real, flags integer, "
                         "od real)"),
          QStringLiteral("create table curve (id integer primary key, patientId integer, "
                         "item text, version integer, curve blob)")}},
        {"qc.db",
         {QStringLiteral("create table qc (id integer primary key, item text, lot text, "
                         "value real, date text)")}},
        {"syslog.db",
         {QStringLiteral("create table syslog (id integer primary key, time text, "
                         "level integer, message text)")}},
    };
}

bool execAll(const QString &path, const QStringList &statements, QString *error)
{
    // A connection of its own, gone again before the profile opens the same file.
    const QString name = QStringLiteral("demo-") + QUuid::createUuid().toString();
    bool ok = true;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        // When the file cannot be opened, ok turns false and the loop stops before its first
        // statement, yet the connection is still closed and removed.
        if (!db.open()) {
            *error = QStringLiteral("cannot create %1: %2").arg(path, db.lastError().text());
            ok = false;
        }
        for (const QString &statement : statements) {
            if (!ok)
                break;
            // Statements run in list order and stop at the first failure, whose path and message
            // go to *error; the tables made before it stay in the file.
            QSqlQuery query(db);
            if (!query.exec(statement)) {
                *error = QStringLiteral("%1: %2").arg(path, query.lastError().text());
                ok = false;
            }
        }
        db.close();
    }
    // Runs after the block has destroyed db, since Qt's removeDatabase expects no QSqlDatabase
    // still referring to the connection.
    QSqlDatabase::removeDatabase(name);
    return ok;
}

// Repeatable noise in [-1, 1]: a linear congruential generator is all a demo needs.
class Noise
{
public:
    // Scrambles the seed before the first step, so seeds 1 and 2 start from states that differ by
    // the multiplier rather than by one.
    explicit Noise(quint32 seed)
        : m_state(seed * 2654435761u + 1u)
    { }
    double next()
    {
        m_state = m_state * 1664525u + 1013904223u;
        // The top 24 bits of the state over 2^24 give 0 to just below 1, mapped to -1 up to just
        // below 1.
        return double(m_state >> 8) / double(1u << 24) * 2.0 - 1.0;
    }

private:
    quint32 m_state;
};

// Kind, value and flags go into table result as given; clotTime and duration only shape the
// generated curve.
struct DemoResult
{
    const char *item;
    AnalysisResult::ErrorCode kind;
    double value;
    int flags;
    double clotTime; // seconds; 0: no clot, -1: no curve at all
    double duration;
};

struct DemoPatient
{
    const char *sampleNo;
    const char *name;
    QVector<DemoResult> results;
};

// For FIB the value is a concentration, so clotTime differs from it. Patient 3 has results without
// a clot (clotTime 0, a flat curve) and without a curve (TT, clotTime -1).
QVector<DemoPatient> patients()
{
    using R = AnalysisResult;
    return {
        {"1",
         "Ada Brandt",
         {{"PT", R::ValidNumber, 12.1, 0, 12.1, 40},
          {"APTT", R::ValidNumber, 31.4, 0, 31.4, 80},
          {"TT", R::ValidNumber, 16.8, 0, 16.8, 50},
          {"FIB", R::ValidNumber, 2.9, 0, 7.2, 30}}},
        {"2",
         "Bruno Keller",
         {{"PT", R::ValidNumber, 18.4, vy::UpperMarkLimit, 18.4, 50},
          {"APTT", R::ValidNumber, 52.0, vy::UpperMarkLimit, 52.0, 100},
          {"TT", R::ValidNumber, 17.2, 0, 17.2, 50},
          {"FIB", R::ValidNumber, 1.4, vy::LowerMarkLimit, 14.6, 40}}},
        {"3",
         "Clara Novak",
         {{"PT", R::GreaterThan, 120.0, vy::UpperReportLimit | vy::UpperMarkLimit, 0, 120},
          {"APTT", R::NotClotted, AnalysisResult::notClottedValue, 0, 0, 150},
          {"TT", R::ValidNumber, 18.0, vy::ManualInput, -1, 0},
          {"FIB", R::LessThan, 0.5, vy::DilutionResult | vy::LowerReportLimit, 0, 60}}},
        {"4",
         "Dario Weiss",
         {{"PT", R::ValidNumber, 11.8, 0, 11.8, 40},
          {"APTT", R::ValidNumber, 29.9, 0, 29.9, 80},
          {"TT", R::ValidNumber, 15.9, 0, 15.9, 50},
          {"FIB", R::NoStandardCurve, 0.0, 0, 9.8, 30}}},
    };
}

} // namespace

// The same names, in the same order, as schema().
QStringList databaseFiles()
{
    return {QStringLiteral("profile.db"), QStringLiteral("data.db"), QStringLiteral("qc.db"),
            QStringLiteral("syslog.db")};
}

bool createDatabases(const QString &directory, QString *error)
{
    const QDir dir(directory);
    // Every file is checked before any is made, so an existing installation is left as it is; a
    // failure in a later step can still leave the files made before it.
    for (const QString &file : databaseFiles()) {
        if (QFileInfo::exists(dir.filePath(file))) {
            *error = QStringLiteral("%1 exists already: not touching an installation")
                         .arg(QDir::toNativeSeparators(dir.filePath(file)));
            return false;
        }
    }
    if (!QDir().mkpath(dir.absolutePath())) {
        *error = QStringLiteral("cannot create the directory %1").arg(dir.absolutePath());
        return false;
    }
    for (const Database &database : schema()) {
        if (!execAll(dir.filePath(QLatin1String(database.file)), database.tables, error))
            return false;
    }
    return true;
}

ClotCurve clottingCurve(double clotTime, double duration, quint32 seed, double step)
{
    Noise noise(seed);
    // For seed 1 the baseline is 1801 and the drop 0.31 of the light.
    const double baseline = 1800.0 + (seed % 400);
    const double drop = 0.30 + (seed % 7) * 0.01; // share of the light the clot takes away
    // For a clotTime of 31.4 the width is 1.099 s; below 10 s the floor of 0.35 s holds, as for
    // FIB's 7.2 s.
    const double width = std::max(0.35, clotTime * 0.035); // seconds over which it forms
    // A duration of 40 with the default step of 0.1 gives 401 points, t from 0 to 40 inclusive.
    const int n = qRound(duration / step) + 1;
    QVector<double> values(n);
    for (int k = 0; k < n; ++k) {
        const double t = k * step;
        // Rises linearly from 0.93 at t = 0 to 1.0 at t = 1.5.
        const double settling = t < 1.5 ? 0.93 + 0.07 * t / 1.5 : 1.0;
        // A logistic step that takes half the drop at t = clotTime and nearly all of it a few
        // widths later.
        const double clot = clotTime > 0 ? drop / (1.0 + std::exp(-(t - clotTime) / width)) : 0.0;
        // The noise moves each point by at most 0.2%.
        values[k] = baseline * settling * (1.0 - clot) * (1.0 + 0.002 * noise.next());
    }
    ClotCurve curve;
    curve.append(0.0, step, values);
    return curve;
}

bool fill(QString *error)
{
    Profile &profile = Profile::instance();
    QSqlDatabase db = profile.dataDatabase();
    // Nothing is written unless the profile's data database is already open.
    if (!db.isOpen()) {
        *error = QStringLiteral("the data database is not open");
        return false;
    }

    profile.set_hospital(QStringLiteral("Demo Hospital"), true);
    profile.set_statim_sample_prefix(QStringLiteral("S"), true);
    profile.set_qc_sample_prefix(QStringLiteral("QC"), true);
    profile.set_calibrator_prefix(QStringLiteral("CAL"), true);
    profile.set_result_is_preparing(QStringLiteral("preparing"), true);
    profile.set_result_is_incubating(QStringLiteral("incubating"), true);
    profile.set_result_is_analysing(QStringLiteral("analysing"), true);
    profile.set_color_of_waiting(QColor(0x9e, 0x9e, 0x9e), true);
    profile.set_color_of_dispensing(QColor(0x29, 0xb6, 0xf6), true);
    profile.set_color_of_incubating(QColor(0xff, 0xca, 0x28), true);
    profile.set_color_of_analysing(QColor(0x66, 0xbb, 0x6a), true);
    profile.set_color_of_null_result(QColor(0xb7, 0x1c, 0x1c), true);
    profile.set_color_of_upper_report(QColor(0xc2, 0x18, 0x5b), true);
    profile.set_color_of_lower_report(QColor(0x15, 0x65, 0xc0), true);
    profile.set_color_of_upper_mark(QColor(0xef, 0x6c, 0x00), true);
    profile.set_color_of_lower_mark(QColor(0xef, 0x6c, 0x00), true);
    profile.set_analysis_display_assay(QStringLiteral("PT,APTT,TT,FIB"), true);
    profile.set_patient_display_fields(QStringLiteral("sampleNo,name"), true);
    profile.set_max_qc_file(31, true);
    profile.set_qc_method(1, true);
    profile.set_is_touch_screen(false, true);

    // Every patient gets today's date in ISO form, whose text sorts in date order.
    const QString today = QDate::currentDate().toString(Qt::ISODate);
    const QVector<DemoPatient> list = patients();
    quint32 seed = 1;
    for (const DemoPatient &patient : list) {
        QSqlQuery insert(db);
        insert.prepare(QStringLiteral(
            "insert into patient (sampleNo, date, name) values (:sampleNo, :date, :name)"));
        insert.bindValue(QStringLiteral(":sampleNo"), QString::fromUtf8(patient.sampleNo));
        insert.bindValue(QStringLiteral(":date"), today);
        insert.bindValue(QStringLiteral(":name"), QString::fromUtf8(patient.name));
        if (!insert.exec()) {
            *error = insert.lastError().text();
            return false;
        }
        // The new row's id keys both the result rows and the curves of this patient.
        const qint64 patientId = insert.lastInsertId().toLongLong();
        for (const DemoResult &r : patient.results) {
            const QString item = QString::fromLatin1(r.item);
            ClotCurve curve;
            // Only a clotTime of 0 or more makes a curve and uses up a seed; -1 leaves curve
            // empty.
            if (r.clotTime >= 0)
                curve = clottingCurve(r.clotTime, r.duration, seed++);
            // The density at the end of the measurement, as the analyser reports it beside
            // the result.
            const ClotCurve od = curve.toType(ClotCurve::OpticalDensity);
            // The last point of the density curve, or AnalysisResult::invalidOD when the curve has
            // no points.
            const double finalOd = od.size() ? od.y(od.size() - 1) : AnalysisResult::invalidOD;

            QSqlQuery result(db);
            result.prepare(QStringLiteral(
                "insert into result (patientId, item, version, kind, value, flags, od) "
                "values (:patientId, :item, 1, :kind, :value, :flags, :od)"));
            result.bindValue(QStringLiteral(":patientId"), patientId);
            result.bindValue(QStringLiteral(":item"), item);
            result.bindValue(QStringLiteral(":kind"), int(r.kind));
            result.bindValue(QStringLiteral(":value"), r.value);
            result.bindValue(QStringLiteral(":flags"), r.flags);
            result.bindValue(QStringLiteral(":od"), finalOd);
            if (!result.exec()) {
                *error = result.lastError().text();
                return false;
            }
            // Version 1, as in the result row, so result and curve share patient, item and
            // version.
            curve.save(patientId, item, 1);
        }
    }
    return true;
}

} // namespace DemoInstallation
