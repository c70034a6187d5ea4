// sample next and prefixes: sample numbers of a day, and the prefixes of statim and
// quality-control samples.

#include "commands.h"
#include "installation.h"
#include "output.h"

#include <vyglobal.h>

#include <QJsonObject>

namespace {

bool parseDate(const QStringList &args, const Options &, Request *r, QString *error)
{
    r->date =
        args.isEmpty() ? QDate::currentDate() : QDate::fromString(args.constFirst(), Qt::ISODate);
    if (r->date.isValid())
        return true;
    *error = QStringLiteral("\"%1\" is not a date of the form YYYY-MM-DD").arg(args.constFirst());
    return false;
}

Outcome runNext(Context &context, const Request &r, QJsonObject *json)
{
    int next = 0;
    QStringList problems;
    {
        LogCollector log;
        next = nextSampleNo(r.date);
        problems = log.warnings();
    }
    if (!problems.isEmpty())
        return Outcome::failure(ExitInstallation,
                                QStringLiteral("cannot read table patient:\n  %1")
                                    .arg(problems.join(QStringLiteral("\n  "))));
    json->insert(QStringLiteral("date"), r.date.toString(Qt::ISODate));
    json->insert(QStringLiteral("next"), next);
    context.print(QStringLiteral("%1\n").arg(next));
    return Outcome();
}

Outcome runPrefixes(Context &context, const Request &, QJsonObject *json)
{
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
        {"sample prefixes", "", "the statim and quality-control sample prefixes",
         Command::Installation, 0, 0, 0, parseNothing, runPrefixes},
    };
}
