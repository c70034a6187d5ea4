// vysim: the analyser's module tree on a pseudo-terminal or a TCP port, for development and tests
// without an analyser.

#include "simulator.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTextStream>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

static int signalPipe[2] = {-1, -1};

static void onSignal(int)
{
    const char byte = 1;
    const ssize_t ignored = ::write(signalPipe[1], &byte, 1);
    Q_UNUSED(ignored)
}

static QString helpText()
{
    Simulator sim;
    sim.loadDefault();
    QString kinds;
    int column = 0;
    for (const QString &name : Simulator::faultKindNames()) {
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
        QStringLiteral("Share of requests, 0 to 1, that meet a fault."), QStringLiteral("rate"));
    const QCommandLineOption faultKinds(
        QStringLiteral("fault-kinds"),
        QStringLiteral("Comma-separated fault kinds to draw from (default: all); needs "
                       "--fault-rate."),
        QStringLiteral("kinds"));
    const QCommandLineOption seed(QStringLiteral("seed"),
                                  QStringLiteral("Seed of the fault draws."), QStringLiteral("n"));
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
        QStringLiteral("Log every request, and the fault it met, on standard error."));
    const QCommandLineOption printDefault(
        QStringLiteral("print-default"),
        QStringLiteral("Print the default configuration and exit."));
    parser.addOptions({config, tcp, pty, baud, faultRate, faultKinds, seed, check, frameSize,
                       verbose, printDefault});
    parser.process(app);

    QTextStream out(stdout);
    QTextStream err(stderr);
    if (parser.isSet(printDefault)) {
        out << Simulator::defaultConfiguration();
        return 0;
    }

    Simulator sim;
    if (!(parser.isSet(config) ? sim.loadFile(parser.value(config)) : sim.loadDefault())) {
        err << "vysim: " << sim.errorString() << Qt::endl;
        return 1;
    }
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
    double value = 0;
    if (parser.isSet(baud)) {
        if (!number(baud, 0, 10000000, &value))
            return 1;
        sim.setPacing(int(value));
    }
    if (parser.isSet(frameSize)) {
        if (!number(frameSize, 16, 256, &value))
            return 1;
        sim.setFrameSize(int(value));
    }
    if (parser.isSet(check)) {
        const QString kind = parser.value(check);
        if (kind == QLatin1String("system")) {
            sim.setCheck(Simulator::Check::System);
        } else if (kind == QLatin1String("modbus")) {
            sim.setCheck(Simulator::Check::Modbus);
        } else {
            err << "vysim: --check expects system or modbus" << Qt::endl;
            return 1;
        }
    }
    if (parser.isSet(seed)) {
        if (!number(seed, 0, 4294967295.0, &value))
            return 1;
        sim.setSeed(quint32(value));
    }
    // Kinds alone would inject nothing, which is not what anybody giving them means.
    if (parser.isSet(faultKinds) && !parser.isSet(faultRate)) {
        err << "vysim: --fault-kinds needs --fault-rate, the share of requests that meet a fault"
            << Qt::endl;
        return 1;
    }
    if (parser.isSet(faultRate)) {
        if (!number(faultRate, 0, 1, &value))
            return 1;
        QVector<Simulator::Fault> choices;
        if (parser.isSet(faultKinds)) {
            const QStringList names =
                parser.value(faultKinds).split(QLatin1Char(','), Qt::SkipEmptyParts);
            for (const QString &name : names) {
                Simulator::FaultKind kind;
                if (!Simulator::faultKindFromName(name.trimmed(), &kind)
                    || kind == Simulator::FaultKind::None) {
                    err << "vysim: unknown fault kind " << name
                        << " (known: " << Simulator::faultKindNames().join(QLatin1String(", "))
                        << ")" << Qt::endl;
                    return 1;
                }
                choices.append(Simulator::Fault(kind));
            }
        }
        sim.setFaultRate(QString(), value, choices);
    }
    if (!parser.isSet(pty) && !parser.isSet(tcp)) {
        err << "vysim: give --pty and/or --tcp PORT (see --help)" << Qt::endl;
        return 1;
    }
    if (parser.isSet(verbose)) {
        QObject::connect(&sim, &Simulator::requestHandled, &app,
                         [&err](const QString &path, int function, const Simulator::Fault &fault) {
                             err << path << " function " << function;
                             if (fault.kind != Simulator::FaultKind::None)
                                 err << ", fault: " << Simulator::describeFault(fault);
                             err << Qt::endl;
                         });
    }
    if (parser.isSet(pty)) {
        const QString path = sim.openPty();
        if (path.isEmpty()) {
            err << "vysim: " << sim.errorString() << Qt::endl;
            return 1;
        }
        out << path << Qt::endl;
    }
    if (parser.isSet(tcp)) {
        bool ok = false;
        const uint port = parser.value(tcp).toUInt(&ok);
        const quint16 bound = ok && port <= 65535 ? sim.listenTcp(quint16(port)) : 0;
        if (!bound) {
            err << "vysim: cannot listen: "
                << (ok ? sim.errorString() : QStringLiteral("bad port ") + parser.value(tcp))
                << Qt::endl;
            return 1;
        }
        out << "127.0.0.1:" << bound << Qt::endl;
    }

    // Quit cleanly on SIGINT and SIGTERM, so the pty and sockets are closed in order.
    if (::pipe2(signalPipe, O_CLOEXEC) == 0) {
        std::signal(SIGINT, onSignal);
        std::signal(SIGTERM, onSignal);
        auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    }
    return app.exec();
}
