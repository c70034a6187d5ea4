#ifndef DEMOINSTALLATION_H
#define DEMOINSTALLATION_H

#include <analysisresult.h>

#include <QSqlDatabase>
#include <QString>
#include <QStringList>

// A small installation to try things on: the four databases with the tables that the
// application keeps (the library creates none), and generated patients, results and clotting
// curves. Shared by the desktop example's --demo and vyctl's "init".
//
// Results live in table result of the data database, one row per test: the kind, number and
// flags of an AnalysisResult, keyed like table curve by patient, item and version.
namespace DemoInstallation {

// The file names the profile opens when there is no settings.ini.
QStringList databaseFiles();

// Creates the four databases with their tables in `directory` (made if missing), but for the
// files in `elsewhere` (databases kept on a server). Refuses and writes nothing when one of the
// files is already there.
bool createDatabases(const QString &directory, QString *error,
                     const QStringList &elsewhere = QStringList());

// The statements that make the tables and indexes of the data and of the quality-control
// database, for SQLite files or, with `server`, for a PostgreSQL database shared by desktops.
// The data tables include sample_reservation, which reserveSampleNo() needs.
QStringList dataTables(bool server);
QStringList qcTables(bool server);
// The tables the statements make, in order.
QStringList tableNames(const QStringList &statements);
// Runs the statements on db in one transaction (PostgreSQL's DDL is transactional too): all of
// them or none.
bool createTables(QSqlDatabase db, const QStringList &statements, QString *error);
// The column that names and orders the rows of table curve: SQLite's rowid, or the id column
// of a server's table.
QString curveKey(const QSqlDatabase &db);

// Fills the installation that Profile::instance() has open: display settings, four patients
// of today with results of the tests PT, APTT, TT and FIB, and the clotting curve of every
// result that has one (stored with ClotCurve::save).
bool fill(QString *error);

// A raw signal as an optical channel records it: the reagent settling in the first second and
// a half, a flat baseline, then the drop of light as the clot forms, centred at `clotTime`
// (no drop for a clotTime of 0 or less), with a little noise that `seed` makes repeatable.
// Points every `step` from 0 to `duration`.
ClotCurve clottingCurve(double clotTime, double duration, quint32 seed, double step = 0.1);

} // namespace DemoInstallation

#endif // DEMOINSTALLATION_H
