// The cost of one Modbus transaction (read 2 holding registers: 8-byte request, 9-byte reply)
// for every client a caller could pick, against the same minimal responder that answers at
// once with a precomputed reply, so only the client side differs:
//   floor     the bare POSIX exchange of the same bytes (write, poll, read) on the library's
//             own descriptor of the line
//   floor+drain  the same after what clear() does to drop stale input: the part of
//             the gap to the floor that the protocol asks for, not the library
//   talk      ModbusClient::talk
//   readWord  Modbus::AbstractDeviceModule::readWord (builder, talk, reply checks, copy)
//   libmodbus modbus_read_registers of libmodbus's RTU client (pty only)
//   Qt Modbus QModbusRtuSerialMaster::sendReadRequest, waited for in an event loop (pty only)
// over a pty and over TCP loopback, all interleaved in one run in a shuffled order, so drift and
// neighbours hit every client alike: one exchange of each client a turn (cold caches), then
// bursts of 10 a turn (mostly warm ones). Per exchange:
// wall-clock median and p99, and the CPU time of the client's thread (CLOCK_THREAD_CPUTIME_ID),
// which is what the client itself costs; wall time on an unpaced pty is mostly thread wake-ups.
// Then the tight-loop wall time of the floor, talk and libmodbus: each back to back alone, in
// blocks that take turns.
//
// Usage: bench_transaction [--smoke] [ROUNDS]   (default 3000 rounds; a tenth of them in bursts)

#include "abstractdevicemodule.h"
#include "benchsupport.h"
#include "clients.h"
#include "devicedriver.h"
#include "modbusclient.h"

#include <QAbstractSocket>
#include <QCoreApplication>
#include <QSerialPort>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <unistd.h>

using namespace bench;

namespace {

struct Client
{
    QString name;
    QString transport;
    std::function<bool()> exchange;
    Sample samples[2]; // one exchange a turn, bursts of 10 a turn
};

// The library's side of one line: a driver on a pty or a socket, its client and a module.
struct LibraryLine
{
    std::unique_ptr<RawPty> pty;
    std::unique_ptr<LoopbackListener> listener;
    std::unique_ptr<DeviceDriver> driver;
    std::unique_ptr<Responder> responder;
    std::unique_ptr<ModbusClient> client;
    std::unique_ptr<Modbus::AbstractDeviceModule> module;
    int fd = -1;
    bool socket = false;

    ~LibraryLine()
    {
        module.reset();
        client.reset();
        driver.reset(); // closes the client's side before the responder is joined
        responder.reset();
    }
};

void finishLibraryLine(LibraryLine &line)
{
    line.driver->setReadTimeouts(1000);
    line.client = std::make_unique<ModbusClient>();
    line.client->setDriver(line.driver.get());
    line.module =
        std::make_unique<Modbus::AbstractDeviceModule>(QStringLiteral("1"), line.client.get());
}

std::unique_ptr<LibraryLine> openLibraryPty()
{
    auto line = std::make_unique<LibraryLine>();
    line->pty = std::make_unique<RawPty>();
    if (!line->pty->isValid())
        return nullptr;
    line->driver.reset(DeviceDriver::create(QUrl(QStringLiteral("serial:"))));
    line->driver->setPortName(line->pty->slavePath());
    if (!line->driver->open())
        return nullptr;
    line->pty->releaseSlave();
    line->responder =
        std::make_unique<Responder>(dup(line->pty->master()), systemReply, int(sizeof systemReply));
    line->fd = qobject_cast<QSerialPort *>(line->driver->device())->handle();
    finishLibraryLine(*line);
    return line;
}

std::unique_ptr<LibraryLine> openLibraryTcp()
{
    auto line = std::make_unique<LibraryLine>();
    line->socket = true;
    line->listener = std::make_unique<LoopbackListener>();
    if (!line->listener->isValid())
        return nullptr;
    line->driver.reset(DeviceDriver::create(QUrl(QStringLiteral("socks://127.0.0.1"))));
    line->driver->setPortName(QStringLiteral("127.0.0.1:%1").arg(line->listener->port()));
    if (!line->driver->open())
        return nullptr;
    const int accepted = line->listener->accept();
    if (accepted < 0)
        return nullptr;
    line->responder = std::make_unique<Responder>(accepted, systemReply, int(sizeof systemReply));
    line->fd = int(qobject_cast<QAbstractSocket *>(line->driver->device())->socketDescriptor());
    finishLibraryLine(*line);
    return line;
}

#ifdef VYBENCH_HAVE_LIBMODBUS
struct LibmodbusLine
{
    RawPty pty;
    modbus_t *ctx = nullptr;
    std::unique_ptr<Responder> responder;

    ~LibmodbusLine()
    {
        if (ctx) {
            modbus_close(ctx);
            modbus_free(ctx);
        }
        responder.reset();
    }

    bool open()
    {
        if (!pty.isValid())
            return false;
        ctx = connectLibmodbus(pty.slavePath());
        if (!ctx)
            return false;
        pty.releaseSlave();
        responder =
            std::make_unique<Responder>(dup(pty.master()), modbusReply, int(sizeof modbusReply));
        return true;
    }

    bool exchange() { return libmodbusReadTwo(ctx); }
};
#endif

#ifdef VYBENCH_HAVE_QTSERIALBUS
struct QtModbusLine
{
    RawPty pty;
    QtModbusClient master;
    QEventLoop loop;
    std::unique_ptr<Responder> responder;

    ~QtModbusLine()
    {
        master.disconnectDevice();
        responder.reset();
    }

    bool open()
    {
        if (!pty.isValid())
            return false;
        if (!connectQtModbus(master, pty.slavePath()))
            return false;
        pty.releaseSlave();
        responder =
            std::make_unique<Responder>(dup(pty.master()), modbusReply, int(sizeof modbusReply));
        return true;
    }

    bool exchange() { return qtModbusReadTwo(master, loop); }
};
#endif

// Runs of back-to-back exchanges of one client at a time, the clients taking turns block by
// block so that a change in the machine's load meets them all; the totals per client.
struct TightLoop
{
    const Client *client;
    qint64 wall = 0;
    qint64 cpu = 0;
    int exchanges = 0;
};

void runTightLoops(std::vector<TightLoop> &loops, int exchanges)
{
    const int block = 100;
    for (int done = 0; done < exchanges; done += block) {
        for (TightLoop &t : loops) {
            const int n = qMin(block, exchanges - done);
            const qint64 c0 = nowNs(CLOCK_THREAD_CPUTIME_ID);
            const qint64 w0 = nowNs();
            for (int i = 0; i < n; ++i)
                t.client->exchange();
            t.wall += nowNs() - w0;
            t.cpu += nowNs(CLOCK_THREAD_CPUTIME_ID) - c0;
            t.exchanges += n;
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const Options options = parseOptions(argc, argv);
    const int rounds = options.count ? options.count : options.smoke ? 50 : 3000;
    const int warmUp = options.smoke ? 10 : 300;

    std::unique_ptr<LibraryLine> pty = openLibraryPty();
    std::unique_ptr<LibraryLine> tcp = openLibraryTcp();
    if (!pty || !tcp) {
        std::printf("could not open the library's lines\n");
        return 1;
    }
    char reply[64];
    const auto talkOn = [&reply](LibraryLine &line) {
        return line.client->talk(reply, sizeof reply, reinterpret_cast<const char *>(requestPdu),
                                 sizeof requestPdu)
            == 7;
    };
    const auto readWordOn = [](LibraryLine &line) { return libraryReadTwo(*line.module); };

    std::vector<Client> clients;
    clients.push_back({QStringLiteral("floor"),
                       QStringLiteral("pty"),
                       [&] { return bareExchange(pty->fd, false); },
                       {}});
    clients.push_back({QStringLiteral("floor+drain"),
                       QStringLiteral("pty"),
                       [&] { return bareExchange(pty->fd, false, true); },
                       {}});
    clients.push_back(
        {QStringLiteral("talk"), QStringLiteral("pty"), [&] { return talkOn(*pty); }, {}});
    clients.push_back(
        {QStringLiteral("readWord"), QStringLiteral("pty"), [&] { return readWordOn(*pty); }, {}});
#ifdef VYBENCH_HAVE_LIBMODBUS
    LibmodbusLine libmodbus;
    if (!libmodbus.open()) {
        std::printf("could not open libmodbus's RTU client on a pty\n");
        return 1;
    }
    clients.push_back({QStringLiteral("libmodbus"),
                       QStringLiteral("pty"),
                       [&] { return libmodbus.exchange(); },
                       {}});
#else
    std::printf("libmodbus: not built (install libmodbus-dev and reconfigure)\n");
#endif
#ifdef VYBENCH_HAVE_QTSERIALBUS
    QtModbusLine qtModbus;
    if (!qtModbus.open()) {
        std::printf("could not open Qt's Modbus RTU client on a pty: %s\n",
                    qPrintable(qtModbus.master.errorString()));
        return 1;
    }
    clients.push_back({QStringLiteral("Qt Modbus"),
                       QStringLiteral("pty"),
                       [&] { return qtModbus.exchange(); },
                       {}});
#else
    std::printf("Qt Modbus: not built (install libqt5serialbus5-dev and reconfigure)\n");
#endif
    clients.push_back({QStringLiteral("floor"),
                       QStringLiteral("tcp"),
                       [&] { return bareExchange(tcp->fd, true); },
                       {}});
    clients.push_back({QStringLiteral("floor+drain"),
                       QStringLiteral("tcp"),
                       [&] { return bareExchange(tcp->fd, true, true); },
                       {}});
    clients.push_back(
        {QStringLiteral("talk"), QStringLiteral("tcp"), [&] { return talkOn(*tcp); }, {}});
    clients.push_back(
        {QStringLiteral("readWord"), QStringLiteral("tcp"), [&] { return readWordOn(*tcp); }, {}});

    for (int i = 0; i < warmUp; ++i) {
        for (Client &c : clients)
            c.exchange();
    }

    const auto find = [&](const char *name, const char *transport) -> const Client * {
        for (const Client &c : clients) {
            if (c.name == QLatin1String(name) && c.transport == QLatin1String(transport))
                return &c;
        }
        return nullptr;
    };

    // Two interleavings: one exchange per client per turn, where every exchange follows other
    // clients' work and meets cold caches (the harder case, what a lone request among other
    // work costs), and bursts of consecutive exchanges per turn, where most meet warm ones (a
    // module polled in a row). A fresh order every round: each client follows every other as
    // often, so what one leaves behind (cold caches after a long wait, timers armed) falls on
    // all alike.
    struct Mode
    {
        const char *name;
        int burst;
        int rounds;
    };
    const Mode modes[] = {{"one exchange a turn", 1, rounds},
                          {"bursts of 10 a turn", 10, qMax(1, rounds / 10)}};
    bool failed = false;
    for (int m = 0; m < 2; ++m) {
        const Mode &mode = modes[m];
        for (Client &c : clients)
            c.samples[m].reserve(mode.rounds * mode.burst);
        std::vector<size_t> order(clients.size());
        std::iota(order.begin(), order.end(), size_t(0));
        std::mt19937 shuffler(12);
        for (int round = 0; round < mode.rounds; ++round) {
            std::shuffle(order.begin(), order.end(), shuffler);
            for (size_t k : order) {
                Client &c = clients[k];
                Sample &sample = c.samples[m];
                for (int b = 0; b < mode.burst; ++b) {
                    const qint64 c0 = nowNs(CLOCK_THREAD_CPUTIME_ID);
                    const qint64 w0 = nowNs();
                    const bool ok = c.exchange();
                    const qint64 w1 = nowNs();
                    const qint64 c1 = nowNs(CLOCK_THREAD_CPUTIME_ID);
                    if (!ok)
                        ++sample.failures;
                    sample.wall.push_back(w1 - w0);
                    sample.cpu.push_back(c1 - c0);
                }
            }
        }

        const QString heading = QStringLiteral("transaction, %1, %2").arg(QLatin1String(mode.name));
        std::printf("interleaved, %s, %d exchanges each (us per exchange; CPU = client thread)\n",
                    mode.name, mode.rounds * mode.burst);
        std::printf("  %-4s %-11s %11s %9s %9s %9s %9s\n", "line", "client", "wall median",
                    "wall p99", "CPU med", "CPU mean", "CPU/floor");
        for (const Client &c : clients) {
            const Sample &sample = c.samples[m];
            const Client *floor = find("floor", qPrintable(c.transport));
            const double cpuRatio = sample.cpuMedianUs() / floor->samples[m].cpuMedianUs();
            std::printf("  %-4s %-11s %11.1f %9.1f %9.2f %9.2f %8.2fx%s\n", qPrintable(c.transport),
                        qPrintable(c.name), sample.wallMedianUs(), sample.wallP99Us(),
                        sample.cpuMedianUs(), sample.cpuMeanUs(), cpuRatio,
                        sample.failures
                            ? qPrintable(QStringLiteral("  FAILED %1").arg(sample.failures))
                            : "");
            failed = failed || sample.failures > 0;
            figure(heading.arg(c.transport), c.name,
                   QStringLiteral("wall median %1, p99 %2; CPU %3")
                       .arg(us(sample.wallMedianUs()), us(sample.wallP99Us()),
                            us(sample.cpuMedianUs())),
                   &c == floor ? QStringLiteral("the floor")
                               : QStringLiteral("CPU %1 the floor").arg(ratio(cpuRatio)));
        }

        // Goals: the library's client CPU per exchange (median) against the floor and against
        // the peers.
        const QString goalHeading = QStringLiteral("goal, %1, %2").arg(QLatin1String(mode.name));
        for (const char *transport : {"pty", "tcp"}) {
            const Client *floor = find("floor", transport);
            for (const char *mine : {"talk", "readWord"}) {
                const Client *c = find(mine, transport);
                const double r = c->samples[m].cpuMedianUs() / floor->samples[m].cpuMedianUs();
                figure(goalHeading.arg(QLatin1String(transport)),
                       QStringLiteral("%1 CPU / floor CPU").arg(QLatin1String(mine)), ratio(r),
                       goal(r <= 1.3, QStringLiteral("<= 1.30x")));
            }
        }
        for (const char *peer : {"libmodbus", "Qt Modbus"}) {
            const Client *p = find(peer, "pty");
            if (!p)
                continue;
            for (const char *mine : {"talk", "readWord"}) {
                const Client *c = find(mine, "pty");
                const double r = c->samples[m].cpuMedianUs() / p->samples[m].cpuMedianUs();
                figure(
                    goalHeading.arg(QStringLiteral("pty")),
                    QStringLiteral("%1 CPU / %2 CPU").arg(QLatin1String(mine), QLatin1String(peer)),
                    ratio(r), goal(r <= 1.0, QStringLiteral("<= 1.00x")));
            }
        }
    }

    // Tight loops: one client alone, back to back, timed as a whole.
    const int tight = options.smoke ? 100 : rounds;
    std::printf("tight loops, %d exchanges each (us per exchange)\n", tight);
    std::vector<TightLoop> loops;
    for (const char *transport : {"pty", "tcp"}) {
        for (const char *name : {"floor", "talk", "libmodbus"}) {
            if (const Client *c = find(name, transport))
                loops.push_back({c});
        }
    }
    runTightLoops(loops, tight);
    double floorWall = 0;
    for (const TightLoop &t : loops) {
        const double wall = double(t.wall) / t.exchanges / 1000.0;
        const double cpu = double(t.cpu) / t.exchanges / 1000.0;
        const bool isFloor = t.client->name == QLatin1String("floor");
        if (isFloor)
            floorWall = wall;
        std::printf("  %-4s %-10s wall %7.1f  CPU %6.2f\n", qPrintable(t.client->transport),
                    qPrintable(t.client->name), wall, cpu);
        figure(QStringLiteral("transaction, %1, tight loop").arg(t.client->transport),
               t.client->name, QStringLiteral("wall %1; CPU %2").arg(us(wall), us(cpu)),
               isFloor ? QString()
                       : QStringLiteral("wall %1 the floor").arg(ratio(wall / floorWall)));
    }
    return failed ? 1 : 0;
}
