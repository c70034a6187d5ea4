// vysim: the analyser's module tree on a pseudo-terminal or a TCP port, for development and tests
// without an analyser.

#include "capturereplay.h"
#include "simulator.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTextStream>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

// Element [0] is the read end, watched by a QSocketNotifier; element [1] is the write end used by
// the signal handler. Both are -1 until pipe2 succeeds.
static int signalPipe[2] = {-1, -1};

// Does nothing but write one byte, so the handler makes no Qt call. The readable pipe wakes the
// event loop, which then quits. The write's result is deliberately ignored.
static void onSignal(int)
{
    const char byte = 1;
    const ssize_t ignored = ::write(signalPipe[1], &byte, 1);
    Q_UNUSED(ignored)
}

static QString helpText()
{
    // A throwaway simulator with the default tree supplies the description printed in --help.
    Simulator sim;
    sim.loadDefault();
    QString kinds;
    int column = 0;
    for (const QString &name : Simulator::faultKindNames()) {
        // Fault kind names are indented two spaces and wrapped once a line would pass about 76
        // columns.
        if (column + name.size() > 76) {
            kinds += QLatin1Char('\n');
            column = 0;
        }
        kinds += QLatin1String("  ") + name;
        column += name.size() + 2;
    }
    return QStringLiteral(
               "Plays the analyser's device modules on the wire: Modbus RTU frames with the "
               "CRC-16\n"
               "of the analyser (polynomial 0x1021, initial 0xFFFF, high byte first), routed "
               "through\n"
               "gate modules by the prefix 2B 0C <address>.\n"
               "\n"
               "Prints the pty's slave path (with --pty) and 127.0.0.1:<port> (with --tcp) on\n"
               "standard output, one line each, then serves until interrupted.\n"
               "\n"
               "Default module tree (--print-default shows its JSON with the meaning of each\n"
               "register and file):\n")
        + sim.description()
        + QStringLiteral("\nFault kinds for --fault-kinds (README.md describes each):\n") + kinds;
}

namespace {

// A line on standard error for each replayed request without a recorded reply, as it comes;
// with `verbose`, for every other one as well.
void reportReplay(Simulator &sim, bool verbose, QTextStream &err)
{
    // The connection's context is sim, so the lambda goes with it. err is declared before sim in
    // main, so it outlives the connection.
    QObject::connect(&sim, &Simulator::requestReplayed, &sim,
                     [verbose, &err](const QByteArray &request, Simulator::ReplayOutcome outcome,
                                     const QByteArray &reply) {
                         const QByteArray hex = request.toHex();
                         // Requests with no recorded reply, or none left, are always reported;
                         // answered requests are reported only with --verbose.
                         if (outcome == Simulator::ReplayOutcome::Unknown)
                             err << "vysim: no reply recorded for request " << hex << Qt::endl;
                         else if (outcome == Simulator::ReplayOutcome::Exhausted)
                             err << "vysim: no recorded reply left for request " << hex << Qt::endl;
                         else if (verbose && reply.isEmpty())
                             err << "request " << hex << ": silent, as recorded" << Qt::endl;
                         else if (verbose)
                             err << "request " << hex << ": reply " << reply.toHex() << Qt::endl;
                     });
}

void replaySummary(const Simulator &sim, QTextStream &err)
{
    const Simulator::Counters counters = sim.counters();
    // The number given as recorded silences is counters.silent less counters.unrecorded.
    err << "vysim: replay: " << counters.replayed << " requests answered ("
        << counters.silent - counters.unrecorded << " of them with silence, as recorded), "
        << counters.unrecorded << " without a recorded reply; " << sim.replay().repliesLeft()
        << " recorded replies not asked for" << Qt::endl;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vysim"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0"));

    QCommandLineParser parser;
    parser.setApplicationDescription(helpText());
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption config(
        QStringLiteral("config"),
        QStringLiteral("Module tree from a JSON file instead of the default."),
        QStringLiteral("file"));
    // The options that clash with --replay are refused after parsing, with every clashing one
    // named at once.
    const QCommandLineOption replay(
        QStringLiteral("replay"),
        QStringLiteral("Answer each request with the reply recorded for the same bytes in a "
                       "capture (vyctl --capture), in recorded order, instead of simulating "
                       "modules. Takes no --config, --fault-*, --seed or --frame-size."),
        QStringLiteral("file"));
    const QCommandLineOption tcp(
        QStringLiteral("tcp"),
        QStringLiteral("Listen on 127.0.0.1 at this port (0: any free port)."),
        QStringLiteral("port"));
    const QCommandLineOption pty(QStringLiteral("pty"), QStringLiteral("Open a pseudo-terminal."));
    const QCommandLineOption baud(
        QStringLiteral("baud"), QStringLiteral("Pace replies as a serial line at this rate (8N1)."),
        QStringLiteral("rate"));
    const QCommandLineOption faultRate(
        QStringLiteral("fault-rate"),
        QStringLiteral("Share of requests, 0 to 1, that meet a fault (0: none, also none of the "
                       "configuration's line rate)."),
        QStringLiteral("rate"));
    const QCommandLineOption faultKinds(
        QStringLiteral("fault-kinds"),
        QStringLiteral("Comma-separated fault kinds to draw from (default: all); needs "
                       "--fault-rate above 0."),
        QStringLiteral("kinds"));
    const QCommandLineOption seed(
        QStringLiteral("seed"),
        QStringLiteral("Seed of the fault draws; needs something drawn: --fault-rate, or faults "
                       "with a rate or a delay range in the configuration."),
        QStringLiteral("n"));
    const QCommandLineOption check(
        QStringLiteral("check"),
        QStringLiteral("Frame check: system (default) or modbus (standard RTU CRC)."),
        QStringLiteral("kind"));
    const QCommandLineOption frameSize(
        QStringLiteral("frame-size"),
        QStringLiteral("Largest reply frame a module builds, 16 to 256 bytes."),
        QStringLiteral("bytes"));
    const QCommandLineOption verbose(
        QStringLiteral("verbose"),
        QStringLiteral("Log every request, the module that took it and the fault it met (with "
                       "--replay: the reply it got) on standard error."));
    const QCommandLineOption printDefault(
        QStringLiteral("print-default"),
        QStringLiteral("Print the default configuration and exit."));
    parser.addOptions({config, replay, tcp, pty, baud, faultRate, faultKinds, seed, check,
                       frameSize, verbose, printDefault});
    // --help, --version and unknown options end the process inside process().
    parser.process(app);

    QTextStream out(stdout);
    QTextStream err(stderr);
    // Prints the message with the program's prefix and returns 1, so that main can return it
    // directly.
    auto refuse = [&err](const QString &message) {
        err << "vysim: " << message << Qt::endl;
        return 1;
    };
    // Whatever is given is used or refused: nothing is quietly left out.
    if (!parser.positionalArguments().isEmpty())
        return refuse(QStringLiteral("unexpected argument %1 (see --help)")
                          .arg(parser.positionalArguments().constFirst()));
    // optionNames() lists an option once for each time it was given, so a count above 1 finds a
    // repeated option.
    const QStringList given = parser.optionNames();
    for (const QString &name : given) {
        if (given.count(name) > 1)
            return refuse(QStringLiteral("--%1 is given more than once").arg(name));
    }
    if (parser.isSet(printDefault)) {
        // --print-default must stand alone; given holds it, so any second name fails.
        if (given.size() > 1)
            return refuse(QStringLiteral("--print-default takes no other option"));
        out << Simulator::defaultConfiguration();
        return 0;
    }
    if (parser.isSet(replay)) {
        QStringList clash;
        // Each clashing option is named by its first name, e.g. "--config, --seed".
        for (const QCommandLineOption *option :
             {&config, &faultRate, &faultKinds, &seed, &frameSize}) {
            if (parser.isSet(*option))
                clash << QLatin1String("--") + option->names().constFirst();
        }
        if (!clash.isEmpty())
            return refuse(QStringLiteral("--replay answers from the recording, not from a module "
                                         "tree: %1 cannot be used with it")
                              .arg(clash.join(QLatin1String(", "))));
    }

    // The value must parse as a number within the inclusive range, e.g. --frame-size 300 fails the
    // range 16 to 256. A fractional value passes and is truncated by the later int() or quint32(),
    // so --baud 9600.5 gives 9600.
    auto number = [&](const QCommandLineOption &option, double min, double max, double *value) {
        bool ok = false;
        *value = parser.value(option).toDouble(&ok);
        if (!ok || *value < min || *value > max) {
            err << "vysim: --" << option.names().constFirst() << " expects a number from " << min
                << " to " << max << Qt::endl;
            return false;
        }
        return true;
    };
    // The check kind is settled before anything loads, because a replay capture validates its
    // recorded requests against it. It is applied to sim only when --check was given.
    Simulator::Check lineCheck = Simulator::Check::System;
    if (parser.isSet(check)) {
        const QString kind = parser.value(check);
        if (kind == QLatin1String("modbus"))
            lineCheck = Simulator::Check::Modbus;
        else if (kind != QLatin1String("system"))
            return refuse(QStringLiteral("--check expects system or modbus"));
    }
    // Fault kinds are checked before anything is loaded, so that a mistyped one is named
    // whatever else is wrong.
    QVector<Simulator::Fault> choices;
    if (parser.isSet(faultKinds)) {
        // Names are trimmed, so "a, b" works. An empty entry such as "a,,b" is refused, and so is
        // the name of the None kind.
        const QStringList names = parser.value(faultKinds).split(QLatin1Char(','));
        for (const QString &name : names) {
            if (name.trimmed().isEmpty())
                return refuse(QStringLiteral("--fault-kinds \"%1\" has an empty name in it")
                                  .arg(parser.value(faultKinds)));
            Simulator::FaultKind kind;
            if (!Simulator::faultKindFromName(name.trimmed(), &kind)
                || kind == Simulator::FaultKind::None)
                return refuse(QStringLiteral("unknown fault kind \"%1\" (known: %2)")
                                  .arg(name.trimmed(),
                                       Simulator::faultKindNames().join(QLatin1String(", "))));
            choices.append(Simulator::Fault(kind));
        }
    }

    Simulator sim;
    if (parser.isSet(replay)) {
        CaptureReplay capture;
        // A failing load returns the capture's message, which already names the file and line.
        if (!capture.load(parser.value(replay), lineCheck))
            return refuse(capture.errorString());
        for (const QString &warning : capture.warnings())
            err << "vysim: " << parser.value(replay) << ": " << warning << Qt::endl;
        // Once the capture is set, the replay's report lines are hooked to sim; the simulated
        // module tree is not loaded in this case.
        sim.setReplay(capture);
        reportReplay(sim, parser.isSet(verbose), err);
    } else if (!(parser.isSet(config) ? sim.loadFile(parser.value(config)) : sim.loadDefault())) {
        return refuse(sim.errorString());
    }
    if (parser.isSet(check))
        sim.setCheck(lineCheck);
    double value = 0;
    if (parser.isSet(baud)) {
        // --baud accepts 0 to 10,000,000.
        if (!number(baud, 0, 10000000, &value))
            return 1;
        sim.setPacing(int(value));
    }
    if (parser.isSet(frameSize)) {
        if (!number(frameSize, 16, 256, &value))
            return 1;
        sim.setFrameSize(int(value));
    }
    // Kinds alone would inject nothing, which is not what anybody giving them means.
    if (parser.isSet(faultKinds) && !parser.isSet(faultRate))
        return refuse(QStringLiteral(
            "--fault-kinds needs --fault-rate, the share of requests that meet a fault"));
    if (parser.isSet(faultRate)) {
        if (!number(faultRate, 0, 1, &value))
            return 1;
        // Rate 0 with kinds is refused. Rate 0 alone is accepted and, as its help says, also turns
        // off the configuration's own line rate.
        if (value == 0 && parser.isSet(faultKinds))
            return refuse(QStringLiteral("--fault-kinds with --fault-rate 0 injects nothing"));
        sim.setFaultRate(QString(), value, choices);
    }
    if (parser.isSet(seed)) {
        // --seed takes the range of a quint32. It is refused when nothing is drawn at random,
        // since it would change nothing.
        if (!number(seed, 0, 4294967295.0, &value))
            return 1;
        if (!sim.drawsAtRandom())
            return refuse(QStringLiteral("--seed changes nothing: no fault is drawn (give "
                                         "--fault-rate, or a configuration with fault rates)"));
        sim.setSeed(quint32(value));
    }
    // At least one line is needed; with both options, the pty path is printed first, then the TCP
    // address.
    if (!parser.isSet(pty) && !parser.isSet(tcp))
        return refuse(QStringLiteral("give --pty and/or --tcp PORT (see --help)"));
    // In replay mode, --verbose is served by reportReplay instead, so only the simulated tree logs
    // handled requests here.
    if (parser.isSet(verbose) && !parser.isSet(replay)) {
        QObject::connect(&sim, &Simulator::requestHandled, &app,
                         [&err](const QString &path, int function, const Simulator::Fault &fault,
                                const QByteArray &request) {
                             err << "request " << request.toHex() << ": " << path << " function "
                                 << function;
                             if (fault.kind != Simulator::FaultKind::None)
                                 err << ", fault: " << Simulator::describeFault(fault);
                             err << Qt::endl;
                         });
    }
    if (parser.isSet(pty)) {
        const QString path = sim.openPty();
        // An empty path means the pty could not be opened.
        if (path.isEmpty())
            return refuse(sim.errorString());
        out << path << Qt::endl;
    }
    if (parser.isSet(tcp)) {
        bool ok = false;
        // A port that is not a number, or above 65535, is refused as a bad port. Port 0 takes any
        // free port, and the printed line shows the one bound.
        const uint port = parser.value(tcp).toUInt(&ok);
        const quint16 bound = ok && port <= 65535 ? sim.listenTcp(quint16(port)) : 0;
        if (!bound)
            return refuse(
                QStringLiteral("cannot listen: ")
                + (ok ? sim.errorString() : QStringLiteral("bad port ") + parser.value(tcp)));
        out << "127.0.0.1:" << bound << Qt::endl;
    }

    // Quit cleanly on SIGINT and SIGTERM, so the pty and sockets are closed in order.
    if (::pipe2(signalPipe, O_CLOEXEC) == 0) {
        // The handlers are installed only when pipe2 succeeded. Otherwise SIGINT and SIGTERM keep
        // their default action and end the process without the cleanup below.
        std::signal(SIGINT, onSignal);
        std::signal(SIGTERM, onSignal);
        // The notifier is parented to app, so it lives as long as the event loop.
        auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    }
    const int code = app.exec();
    // closeLines runs before the posted events are delivered, and the replay summary comes after
    // both, so its counters include the last requests.
    sim.closeLines();
    // The lines of the last requests may still wait in the queue.
    QCoreApplication::sendPostedEvents();
    if (parser.isSet(replay))
        replaySummary(sim, err);
    return code;
}
