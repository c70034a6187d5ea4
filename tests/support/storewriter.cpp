// One writer of StoreWriters (storewriters.h): opens the profile of the installation in the
// current directory, prints "ready", waits for "go" on standard input, then makes its rounds.
// Each round reserves a sample number ("number N") and saves a curve ("curve PATIENTID");
// what fails is printed as "failed number: ..." or "failed curve: ..." with the warnings the
// library logged, and the writer goes on. "done" ends a run that made all its rounds.
// Start-up problems are printed as "startup ..." lines, with exit code 2.

#include "storewriters.h"

#include <profile.h>
#include <vyglobal.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>

namespace {

QStringList collected;

void collect(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type != QtDebugMsg && type != QtInfoMsg)
        collected << QString(text).replace(QLatin1Char('\n'), QLatin1Char(' '));
}

void say(const QString &line)
{
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption writerOption(QStringLiteral("writer"), QStringLiteral("number"),
                                          QStringLiteral("n"));
    const QCommandLineOption roundsOption(QStringLiteral("rounds"), QStringLiteral("rounds"),
                                          QStringLiteral("n"));
    const QCommandLineOption pointsOption(QStringLiteral("points"), QStringLiteral("values"),
                                          QStringLiteral("n"));
    const QCommandLineOption dayOption(QStringLiteral("day"), QStringLiteral("YYYY-MM-DD"),
                                       QStringLiteral("day"));
    const QCommandLineOption numbersOption(QStringLiteral("numbers"),
                                           QStringLiteral("reserve sample numbers"));
    const QCommandLineOption curvesOption(QStringLiteral("curves"), QStringLiteral("save curves"));
    parser.addOptions(
        {writerOption, roundsOption, pointsOption, dayOption, numbersOption, curvesOption});
    parser.process(app);
    const int writer = parser.value(writerOption).toInt();
    const int rounds = parser.value(roundsOption).toInt();
    const int points = qMax(1, parser.value(pointsOption).toInt());
    const QDate day = QDate::fromString(parser.value(dayOption), Qt::ISODate);
    if (writer < 1 || rounds < 0 || !day.isValid()) {
        say(QStringLiteral("startup bad arguments"));
        return 2;
    }

    qInstallMessageHandler(collect);
    Profile::instance();
    if (!collected.isEmpty()) {
        for (const QString &problem : qAsConst(collected))
            say(QStringLiteral("startup ") + problem);
        return 2;
    }
    say(QStringLiteral("ready"));
    char line[16];
    if (!std::fgets(line, sizeof line, stdin)) {
        say(QStringLiteral("startup no go"));
        return 2;
    }

    for (int round = 1; round <= rounds; ++round) {
        if (parser.isSet(numbersOption)) {
            collected.clear();
            const int number = reserveSampleNo(day);
            if (number > 0 && collected.isEmpty())
                say(QStringLiteral("number %1").arg(number));
            else
                say(QStringLiteral("failed number: %1 %2")
                        .arg(number)
                        .arg(collected.join(QLatin1String(" | "))));
        }
        if (parser.isSet(curvesOption)) {
            collected.clear();
            const qint64 patientId = StoreWriters::patientId(writer, round);
            StoreWriters::curve(patientId, points).save(patientId, StoreWriters::item(writer), 1);
            if (collected.isEmpty())
                say(QStringLiteral("curve %1").arg(patientId));
            else
                say(QStringLiteral("failed curve: %1 %2")
                        .arg(patientId)
                        .arg(collected.join(QLatin1String(" | "))));
        }
    }
    say(QStringLiteral("done"));
    return 0;
}
