// vydemo: a short scripted session of vyctl against the built-in simulator and a demo
// installation, so that one command shows the device side and the results side of the library
// working end to end.

#include "exitcodes.h"
#include "simulator.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

namespace {

// One scripted vyctl call: its heading, its arguments and the exit code that counts as right. main
// counts any other code as a failure, so steps meant to fail (ExitException, ExitUsage) pass only
// when they do fail.
struct Step
{
    const char *heading;
    QStringList arguments; // the whole command line after vyctl
    ExitCode expectedExit;
};

// Flushes at once, because each vyctl child writes to the same stdout through forwarded channels.
// Without the flush, a step's heading could appear after the child's output.
void say(const QString &text)
{
    std::fputs(text.toUtf8().constData(), stdout);
    std::fflush(stdout);
}

QString exitMeaning(int code)
{
    // A code with no entry in the table, such as the -1 main uses for a child that did not finish
    // normally, reads "unknown".
    const ExitCodeMeaning *meaning = exitCodeMeaning(code);
    return meaning ? QLatin1String(meaning->name) : QStringLiteral("unknown");
}

// The command line as a shell would take it back.
QString shellLine(const QStringList &arguments)
{
    QStringList quoted;
    for (const QString &argument : arguments) {
        // An argument made only of letters, digits and the listed punctuation stays bare. Anything
        // else, an empty one included, is put in single quotes, so "> 300 ↑" prints as '> 300 ↑'.
        const bool plain =
            !argument.isEmpty() && std::all_of(argument.cbegin(), argument.cend(), [](QChar c) {
                return c.isLetterOrNumber() || QStringLiteral("-_./,:=+@%").contains(c);
            });
        quoted << (plain ? argument : QLatin1Char('\'') + argument + QLatin1Char('\''));
    }
    return quoted.join(QLatin1Char(' '));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);

    // One simulator for the whole session, so that a write is there for the read that follows
    // and the busy module counts its polls. It lives and dies with this process.
    Simulator simulator;
    if (!simulator.loadDefault()) {
        std::fprintf(stderr, "vydemo: %s\n", qPrintable(simulator.errorString()));
        return 1;
    }
    // Port 0 lets the simulator take any free port; a returned 0 means it could not listen, and
    // the demo stops.
    const quint16 port = simulator.listenTcp(0);
    if (!port) {
        std::fprintf(stderr, "vydemo: cannot listen: %s\n", qPrintable(simulator.errorString()));
        return 1;
    }
    const QString device = QStringLiteral("socks://127.0.0.1:%1").arg(port);
    // vyctl is expected next to this executable, with the build's VY_TOOL_SUFFIX appended to its
    // name.
    const QString vyctl = QDir(QCoreApplication::applicationDirPath())
                              .filePath(QStringLiteral("vyctl" VY_TOOL_SUFFIX));

    say(QStringLiteral("vycore demo: the command-line client vyctl talks to the analyser's "
                       "simulated module tree\n"
                       "(the simulator's embedded default configuration) at %1.\n\n%2\n")
            .arg(device, simulator.description()));

    // Splits on single spaces, so a step's text needs exactly one space between words and no
    // argument in it may hold a space. Steps with such arguments build their list by hand.
    auto args = [](const char *text) { return QString::fromLatin1(text).split(QLatin1Char(' ')); };
    const auto onDevice = [&](const char *text) {
        return QStringList{QStringLiteral("--device"), device} + args(text);
    };

    // The results side works on an installation: a fresh one in a temporary directory, and the
    // plot where the user can look at it afterwards.
    QTemporaryDir installationDir;
    // The plot goes to ../demo beside the executable and is created there if missing, so it
    // outlives the installation, which goes with the temporary directory when main returns.
    const QString plotDir =
        QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("../demo"));
    if (!installationDir.isValid() || !QDir().mkpath(plotDir)) {
        std::fprintf(stderr, "vydemo: cannot make the demo's directories\n");
        return 1;
    }
    const QString plot = QDir(plotDir).filePath(QStringLiteral("curve.png"));
    const auto onInstallation = [&](const QStringList &rest) {
        return QStringList{QStringLiteral("--installation"), installationDir.path()} + rest;
    };
    // Same as args, but the text is read as UTF-8 rather than Latin-1.
    const auto words = [](const char *text) {
        return QString::fromUtf8(text).split(QLatin1Char(' '));
    };

    // Steps run in order, and several depend on earlier ones. The 1/6 write comes before its
    // read-back. "init demo" creates what the result, curves and sample steps use. The profile
    // change makes "> 300" fail with ExitUsage while "GT 300" reads.
    const QVector<Step> steps = {
        {"Identification objects of the main board (path 1)", onDevice("--path 1 objects"), ExitOk},
        {"Raw signals of optical channels 1-4: input registers of board 7, through gates 1 and 5",
         onDevice("--path 1/5/7 --trace read-input 0 4"), ExitOk},
        {"Instrument parameters: a block in file 1 of the main board, with its CRC-16 check",
         onDevice("--path 1 read-trunk 1"), ExitOk},
        {"Busy wait: the sample arm (1/3) reports 0xFFFF while it homes, then 0",
         onDevice("--path 1/3 --trace wait"), ExitOk},
        {"Unreachable module: clot detector 9 is not fitted, so gate 5 answers for it",
         onDevice("--path 1/5/9 --trace read-holding 0 1"), ExitException},
        {"Write: incubation set point of the temperature controller (1/6) to 37.2 degC",
         onDevice("--path 1/6 --trace write-holding 0 372"), ExitOk},
        {"Read back the two set points, as JSON", onDevice("--path 1/6 --json read-holding 0 2"),
         ExitOk},
        {"Results side: an installation with demo patients and results; their generated "
         "clotting curves are stored through ClotCurve::save",
         onInstallation(words("init demo")), ExitOk},
        {"A result text read with the installation's markers: kind, value, flags, both formats "
         "and its colour",
         onInstallation(
             {QStringLiteral("result"), QStringLiteral("parse"), QStringLiteral("> 300 ↑")}),
         ExitOk},
        {"A value with flags written in the display and plain formats",
         onInstallation(words("result format 5 ManualInput,LowerReportLimit,LowerMarkLimit")),
         ExitOk},
        {"The site changes its upper-limit marker; the same text no longer reads, the new one "
         "does",
         onInstallation(words("profile set upper_report_limit_flag GT")), ExitOk},
        {"(the old marker)",
         onInstallation(
             {QStringLiteral("result"), QStringLiteral("parse"), QStringLiteral("> 300")}),
         ExitUsage},
        {"(the new marker)",
         onInstallation(
             {QStringLiteral("result"), QStringLiteral("parse"), QStringLiteral("GT 300")}),
         ExitOk},
        {"The stored curves of patient 2", onInstallation(words("curves list 2")), ExitOk},
        {"Curve 5 plotted: raw signal and optical density against time, baseline window shaded",
         onInstallation({QStringLiteral("curves"), QStringLiteral("plot"), QStringLiteral("5"),
                         QStringLiteral("--output"), plot}),
         ExitOk},
        {"The next sample number of today", onInstallation(words("sample next")), ExitOk},
    };

    int failures = 0;
    for (int i = 0; i < steps.size(); ++i) {
        const Step &step = steps.at(i);
        const QStringList &arguments = step.arguments;
        say(QStringLiteral("== %1. %2\n$ vyctl %3\n")
                .arg(i + 1)
                .arg(QLatin1String(step.heading), shellLine(arguments)));
        QProcess process;
        // The child's output and errors go straight to this process's stdout and stderr,
        // interleaved with the headings that say() prints.
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start(vyctl, arguments);
        // Each step gets 60 seconds. A child still running after that is killed and given 5 more
        // seconds to end.
        const bool finished = process.waitForFinished(60000);
        if (!finished) {
            process.kill();
            process.waitForFinished(5000);
        }
        // A timeout or a crash becomes -1 instead of whatever exitCode() holds, and is reported
        // with the process's error text rather than an exit code meaning.
        const int code =
            finished && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        if (code != step.expectedExit) {
            ++failures;
            say(QStringLiteral("!! unexpected: exit code %1 (%2), expected %3\n")
                    .arg(code)
                    .arg(finished ? exitMeaning(code) : process.errorString())
                    .arg(step.expectedExit));
        } else if (code != 0) {
            // A non-zero code that was expected is still named, so the reader sees why the step's
            // output shows an error.
            say(QStringLiteral("(exit code %1: %2, as expected)\n")
                    .arg(code)
                    .arg(exitMeaning(code)));
        }
        say(QStringLiteral("\n"));
    }

    // Any unexpected outcome makes the demo exit with 1, after every step has run.
    if (failures) {
        say(QStringLiteral("Demo finished with %1 unexpected outcome(s).\n").arg(failures));
        return 1;
    }
    // cleanPath folds the "../demo" part, so the printed path is the plain directory of the plot.
    say(QStringLiteral("Demo finished: every step behaved as expected. The plot is in %1; "
                       "see vyctl --help for more.\n")
            .arg(QDir::toNativeSeparators(QDir::cleanPath(plot))));
    return 0;
}
