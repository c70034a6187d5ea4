// sample next and prefixes: sample numbers of a day, and the prefixes of statim and
// quality-control samples.

#include "commands.h"
#include "installation.h"
#include "output.h"

#include <vyglobal.h>

#include <QJsonObject>

namespace {

// Without an argument the day is today; otherwise the text must be an ISO date, and text of
// another form, or naming a day that does not exist, gives an invalid date and the error.
bool parseDate(const QStringList &args, const Options &, Request *r, QString *error)
{
    r->date =
        args.isEmpty() ? QDate::currentDate() : QDate::fromString(args.constFirst(), Qt::ISODate);
    if (r->date.isValid())
        return true;
    *error = QStringLiteral("\"%1\" is not a date of the form YYYY-MM-DD").arg(args.constFirst());
    return false;
}

// Shared by next and reserve: reserve only changes which lookup runs and the wording of the
// failure.
Outcome sampleNumber(Context &context, const Request &r, QJsonObject *json, bool reserve)
{
    int next = 0;
    QStringList problems;
    {
        LogCollector log;
        next = reserve ? reserveSampleNo(r.date) : nextSampleNo(r.date);
        problems = log.warnings();
    }
    // A zero sample number counts as a failure even when no warning was logged; the collected
    // warnings are listed one per indented line.
    if (!problems.isEmpty() || next == 0)
        return Outcome::failure(ExitInstallation,
                                QStringLiteral("%1:\n  %2")
                                    .arg(reserve ? QStringLiteral("cannot reserve a sample number")
                                                 : QStringLiteral("cannot read table patient"),
                                         problems.join(QStringLiteral("\n  "))));
    json->insert(QStringLiteral("date"), r.date.toString(Qt::ISODate));
    json->insert(QStringLiteral("next"), next);
    // Only the number is printed, so the text output is just the value.
    context.print(QStringLiteral("%1\n").arg(next));
    return Outcome();
}

Outcome runNext(Context &context, const Request &r, QJsonObject *json)
{
    return sampleNumber(context, r, json, false);
}

Outcome runReserve(Context &context, const Request &r, QJsonObject *json)
{
    return sampleNumber(context, r, json, true);
}

Outcome runPrefixes(Context &context, const Request &, QJsonObject *json)
{
    // Both prefixes are read in full before either output, so the JSON and the printed text show
    // the same values.
    const QString statim = samplePrefix(vy::StatimSample);
    const QString qc = samplePrefix(vy::QcSample);
    json->insert(QStringLiteral("statim"), statim);
    json->insert(QStringLiteral("qc"), qc);
    context.print(QStringLiteral("statim: %1\nqc:     %2\n").arg(statim, qc));
    return Outcome();
}

} // namespace

QVector<Command> sampleCommands()
{
    return {
        {"sample next", "[DATE]", "the next sample number of a day (YYYY-MM-DD, default today)",
         Command::Installation, 0, 1, 0, parseDate, runNext, "patient", "sample next [YYYY-MM-DD]"},
        {"sample reserve", "[DATE]",
         "reserve the next sample number of a day (YYYY-MM-DD, default today) for this caller "
         "alone, also against other desktops sharing the data database",
         Command::Installation, 0, 1, 0, parseDate, runReserve, "sample_reservation",
         "sample reserve [YYYY-MM-DD]"},
        {"sample prefixes", "", "the statim and quality-control sample prefixes",
         Command::Installation, 0, 0, 0, parseNothing, runPrefixes},
    };
}
