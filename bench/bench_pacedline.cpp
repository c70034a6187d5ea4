// Exchanges per second of "read 2 holding registers" on a line paced like a real one at
// 115200 baud, against the physical limit of that line. The simulator plays the module and
// paces its side: a reply starts when the request would have crossed the wire, after the
// 3.5-character silence, and arrives when its own bytes would have (10 bits a byte). One
// exchange thus needs at least (8 + 3.5 + 9) characters: 1.78 ms, 562 a second. What a client
// adds beyond that is its own: the time to turn a reply into the next request.
//
// Clients, each on its own pty with its own simulator (standard Modbus check for the peers):
// this library's AbstractDeviceModule::readWord, libmodbus's RTU client and Qt's
// QModbusRtuSerialMaster. They take turns in blocks, so a change in the machine's load meets
// them all alike.
//
// Usage: bench_pacedline [--smoke] [EXCHANGES]   (default 3000 per client: the mean of a paced line
// hangs on its rare stalls)

#include "abstractdevicemodule.h"
#include "benchsupport.h"
#include "clients.h"
#include "devicedriver.h"
#include "modbusclient.h"
#include "simulator.h"

#include <QCoreApplication>
#include <QSerialPort>
#include <QUrl>

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <unistd.h>

using namespace bench;

namespace {

constexpr int baud = 115200;
// Request 8 bytes, silence 3.5 characters, reply 9 bytes; 10 bits a character.
constexpr double exchangeSeconds = (8 + 3.5 + 9) * 10.0 / baud;
constexpr double limitPerSecond = 1.0 / exchangeSeconds;

struct PacedClient
{
    QString name;
    std::unique_ptr<Simulator> simulator;
    std::function<bool()> exchange;
    std::function<void()> close;
    qint64 wallNs = 0;
    int exchanges = 0;
    int failures = 0;
    std::vector<qint64> times; // of each exchange

    double medianMs() const { return Sample::percentileUs(times, 0.5) / 1e3; }

    double perSecond() const { return wallNs > 0 ? exchanges * 1e9 / double(wallNs) : 0; }
};

std::unique_ptr<Simulator> pacedSimulator(Simulator::Check check, QString *slavePath)
{
    auto simulator = std::make_unique<Simulator>();
    if (!simulator->loadDefault())
        return nullptr;
    simulator->setCheck(check);
    simulator->setPacing(baud);
    *slavePath = simulator->openPty();
    if (slavePath->isEmpty())
        return nullptr;
    return simulator;
}

// The registers every client reads, set in each simulator so a wrong read shows.
constexpr quint16 first = 0x10;
const QVector<quint16> registers = {0x1234, 0xABCD};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const Options options = parseOptions(argc, argv);
    const int perClient = options.count ? options.count : options.smoke ? 20 : 3000;
    const int block = qMin(perClient, 100);

    preciseTimers(); // inherited by the simulators' threads
    std::vector<std::unique_ptr<PacedClient>> clients;

    // This library.
    auto mine = std::make_unique<PacedClient>();
    mine->name = QStringLiteral("vycore readWord");
    QString path;
    mine->simulator = pacedSimulator(Simulator::Check::System, &path);
    if (!mine->simulator
        || !mine->simulator->setHoldingRegisters(QStringLiteral("1"), first, registers)) {
        std::printf("could not start the simulator\n");
        return 1;
    }
    std::unique_ptr<DeviceDriver> driver(DeviceDriver::create(QUrl(QStringLiteral("serial:"))));
    driver->setPortName(path + QStringLiteral("?baudrate=115200"));
    if (!driver->open()) {
        std::printf("could not open %s: %s\n", qPrintable(path), qPrintable(driver->errorString()));
        return 1;
    }
    driver->setReadTimeouts(1000); // as long as the peers wait: a stall is no failure
    ModbusClient client;
    client.setDriver(driver.get());
    Modbus::AbstractDeviceModule module(QStringLiteral("1"), &client);
    mine->exchange = [&module] { return libraryReadTwo(module); };
    mine->close = [&driver] { driver->close(); };
    clients.push_back(std::move(mine));

    // For reference: the same client against the minimal responder pacing the same line, which
    // shows what the simulator's own work adds to every exchange.
    auto reference = std::make_unique<PacedClient>();
    reference->name = QStringLiteral("vycore, responder");
    RawPty responderPty;
    std::unique_ptr<DeviceDriver> responderDriver(
        DeviceDriver::create(QUrl(QStringLiteral("serial:"))));
    responderDriver->setPortName(responderPty.slavePath());
    if (!responderPty.isValid() || !responderDriver->open()) {
        std::printf("could not open a pty\n");
        return 1;
    }
    responderPty.releaseSlave();
    Responder responder(dup(responderPty.master()), systemReply, int(sizeof systemReply), 8, baud);
    ModbusClient responderClient;
    responderClient.setDriver(responderDriver.get());
    Modbus::AbstractDeviceModule responderModule(QStringLiteral("1"), &responderClient);
    reference->exchange = [&responderModule] { return libraryReadTwo(responderModule); };
    reference->close = [&responderDriver] { responderDriver->close(); };

#ifdef VYBENCH_HAVE_LIBMODBUS
    auto lm = std::make_unique<PacedClient>();
    lm->name = QStringLiteral("libmodbus");
    lm->simulator = pacedSimulator(Simulator::Check::Modbus, &path);
    if (!lm->simulator
        || !lm->simulator->setHoldingRegisters(QStringLiteral("1"), first, registers)) {
        std::printf("could not start the simulator\n");
        return 1;
    }
    modbus_t *ctx = connectLibmodbus(path);
    if (!ctx) {
        std::printf("could not open libmodbus's RTU client on %s\n", qPrintable(path));
        return 1;
    }
    lm->exchange = [ctx] { return libmodbusReadTwo(ctx); };
    lm->close = [ctx] {
        modbus_close(ctx);
        modbus_free(ctx);
    };
    clients.push_back(std::move(lm));
#else
    std::printf("libmodbus: not built (install libmodbus-dev and reconfigure)\n");
#endif

#ifdef VYBENCH_HAVE_QTSERIALBUS
    auto qt = std::make_unique<PacedClient>();
    qt->name = QStringLiteral("Qt Modbus");
    qt->simulator = pacedSimulator(Simulator::Check::Modbus, &path);
    if (!qt->simulator
        || !qt->simulator->setHoldingRegisters(QStringLiteral("1"), first, registers)) {
        std::printf("could not start the simulator\n");
        return 1;
    }
    QtModbusClient master;
    QEventLoop loop;
    if (!connectQtModbus(master, path)) {
        std::printf("could not open Qt's Modbus RTU client on %s\n", qPrintable(path));
        return 1;
    }
    qt->exchange = [&master, &loop] { return qtModbusReadTwo(master, loop); };
    qt->close = [&master] { master.disconnectDevice(); };
    clients.push_back(std::move(qt));
#else
    std::printf("Qt Modbus: not built (install libqt5serialbus5-dev and reconfigure)\n");
#endif

    // Last, for reference and not judged: the library and the bare exchange of the same bytes
    // against the minimal responder pacing the same line. The floor shows what the line itself
    // (the pty's hand-overs, the thread wake-ups) allows any client on this machine.
    const size_t judged = clients.size();
    clients.push_back(std::move(reference));
    auto floor = std::make_unique<PacedClient>();
    floor->name = QStringLiteral("floor, responder");
    RawPty floorPty;
    const int floorFd = floorPty.isValid() ? ::open(floorPty.slavePath().toLocal8Bit().constData(),
                                                    O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)
                                           : -1;
    if (floorFd < 0) {
        std::printf("could not open a pty\n");
        return 1;
    }
    floorPty.releaseSlave();
    Responder floorResponder(dup(floorPty.master()), systemReply, int(sizeof systemReply), 8, baud);
    floor->exchange = [floorFd] { return bareExchange(floorFd, false, false); };
    floor->close = [floorFd] { ::close(floorFd); };
    clients.push_back(std::move(floor));

    // One exchange each first: lines settle, code is paged in.
    for (auto &c : clients)
        c->exchange();
    for (int done = 0; done < perClient; done += block) {
        for (auto &c : clients) {
            const int n = qMin(block, perClient - done);
            qint64 t0 = nowNs();
            for (int i = 0; i < n; ++i) {
                if (!c->exchange())
                    ++c->failures;
                const qint64 t1 = nowNs();
                c->times.push_back(t1 - t0);
                c->wallNs += t1 - t0;
                t0 = t1;
            }
            c->exchanges += n;
        }
    }

    std::printf("paced line at %d baud: limit %.2f ms an exchange, %.0f/s; %d exchanges each\n",
                baud, exchangeSeconds * 1e3, limitPerSecond, perClient);
    bool failed = false;
    for (auto &c : clients) {
        const double rate = c->perSecond();
        std::printf("  %-18s %7.1f/s  %5.1f %% of the limit  %6.3f ms an exchange, median %6.3f, "
                    "p90 %6.3f%s\n",
                    qPrintable(c->name), rate, 100.0 * rate / limitPerSecond, 1e3 / rate,
                    c->medianMs(), Sample::percentileUs(c->times, 0.9) / 1e3,
                    c->failures ? qPrintable(QStringLiteral("  FAILED %1").arg(c->failures)) : "");
        failed = failed || c->failures > 0;
        figure(QStringLiteral("paced line, 115200 baud"), c->name,
               QStringLiteral("%1 exchanges/s (%2 ms each, median %3 ms)")
                   .arg(rate, 0, 'f', 1)
                   .arg(1e3 / rate, 0, 'f', 3)
                   .arg(c->medianMs(), 0, 'f', 3),
               QStringLiteral("%1 % of the wire limit (%2/s)")
                   .arg(100.0 * rate / limitPerSecond, 0, 'f', 1)
                   .arg(limitPerSecond, 0, 'f', 0));
    }
    const double mineRate = clients.front()->perSecond();
    figure(QStringLiteral("goal, paced line"), QStringLiteral("vycore / wire limit"),
           QStringLiteral("%1 %").arg(100.0 * mineRate / limitPerSecond, 0, 'f', 1),
           goal(mineRate >= 0.95 * limitPerSecond, QStringLiteral(">= 95 %")));
    const double floorRate = clients.back()->perSecond();
    figure(QStringLiteral("goal, paced line"), QStringLiteral("floor / wire limit"),
           QStringLiteral("%1 %").arg(100.0 * floorRate / limitPerSecond, 0, 'f', 1),
           QStringLiteral("what this line allows any client (not judged)"));
    for (size_t i = 1; i < judged; ++i) {
        const double r = mineRate / clients[i]->perSecond();
        figure(QStringLiteral("goal, paced line"),
               QStringLiteral("vycore / %1").arg(clients[i]->name), ratio(r),
               goal(r > 1.0, QStringLiteral("> 1.00x: ahead")));
    }
    for (auto &c : clients)
        c->close();
    return failed ? 1 : 0;
}
