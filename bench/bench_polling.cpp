// Polling 10 modules x 20 holding registers every 100 ms on a line paced at 115200 baud, against
// the simulator over its pty: through ModulePoller (one ModuleWorker on one ModbusClient), and
// through a plain loop of blocking readWord calls on one thread that reads every module once a
// round and sleeps until the next round is due. For each:
//  - the line's occupancy: the bytes the client wrote and read (10 bits a byte) over the wall
//    time;
//  - the reads completed a second, against those due (100 a second);
//  - the CPU time of the polling thread (the worker's, the loop's) as a share of the wall time,
//    and per read.
// One read is a request of 8 bytes and a reply of 5 + 40: 4.6 ms on the wire, so the reads due
// keep the line 46 % busy (the silences between frames not counted). The values never change:
// the poller tells of each subscription once, and what reaches the receiving thread is
// reported apart. The two take turns (poller, loop, loop, poller), so a change in the machine's
// load meets both alike.
//
// Usage: bench_polling [--smoke] [SECONDS]   (default 10 s each, in two turns; --smoke 0.75 s)

#include "abstractdevicemodule.h"
#include "benchsupport.h"
#include "devicedriver.h"
#include "modbusclient.h"
#include "modulepoller.h"
#include "moduleworker.h"
#include "simulator.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

using namespace bench;

namespace {

constexpr int baud = 115200;
constexpr int moduleCount = 10;
constexpr int registerCount = 20;
constexpr int intervalMs = 100;
constexpr qint64 intervalNs = qint64(intervalMs) * 1000000;
constexpr int requestBytes = 8;
constexpr int replyBytes = 5 + 2 * registerCount;
constexpr double duePerSecond = moduleCount * 1000.0 / intervalMs;
constexpr double dueOccupancy = duePerSecond * (requestBytes + replyBytes) * 10.0 / baud;

// Modules 1 to 10, all on the line.
QByteArray lineConfiguration()
{
    QByteArray modules;
    for (int m = 1; m <= moduleCount; ++m) {
        if (!modules.isEmpty())
            modules += ", ";
        modules += "{\"address\": " + QByteArray::number(m) + ", \"name\": \"module "
            + QByteArray::number(m) + "\", \"holdingRegisters\": {\"size\": 32}}";
    }
    return "{\"name\": \"polled line\", \"modules\": [" + modules + "]}";
}

QString modulePath(int m)
{
    return QString::number(m + 1);
}

// Distinct in every module and register, so that a read of the wrong one shows.
QVector<quint16> moduleValues(int m)
{
    QVector<quint16> values(registerCount);
    for (int i = 0; i < registerCount; ++i)
        values[i] = quint16((m + 1) << 8 | (i * 11 + 3));
    return values;
}

QByteArray wireBytes(const QVector<quint16> &values)
{
    QByteArray bytes;
    for (quint16 v : values) {
        bytes += char(v >> 8);
        bytes += char(v & 0xFF);
    }
    return bytes;
}

// What the client put on the line and took off it, counted on the thread of each exchange.
struct LineCounter
{
    std::atomic<qint64> bytes{0};
    std::atomic<qint64> replies{0}; // attempts that took a reply
    std::atomic<qint64> failedAttempts{0};
};

// One moment as the polling thread sees it.
struct Mark
{
    qint64 wallNs = 0;
    qint64 cpuNs = 0; // of the calling thread
    qint64 bytes = 0;
    qint64 replies = 0;
    qint64 failedAttempts = 0;
};

Mark mark(const LineCounter &line)
{
    Mark m;
    m.wallNs = nowNs();
    m.cpuNs = nowNs(CLOCK_THREAD_CPUTIME_ID);
    m.bytes = line.bytes.load();
    m.replies = line.replies.load();
    m.failedAttempts = line.failedAttempts.load();
    return m;
}

struct Totals
{
    qint64 wallNs = 0;
    qint64 cpuNs = 0;
    qint64 bytes = 0;
    qint64 reads = 0;
    qint64 due = 0;
    qint64 failures = 0; // reads that failed or read wrong values
    qint64 failedAttempts = 0; // exchanges that got no reply, retried or not
    qint64 receiverCpuNs = 0; // the poller's: the thread its signals reach
    int signalsReceived = 0;

    // A turn of \a turnMs: every module is due at its start and every interval after it.
    void add(const Mark &from, const Mark &to, int turnMs)
    {
        due += qint64(moduleCount) * ((turnMs + intervalMs - 1) / intervalMs);
        wallNs += to.wallNs - from.wallNs;
        cpuNs += to.cpuNs - from.cpuNs;
        bytes += to.bytes - from.bytes;
        reads += to.replies - from.replies;
        failedAttempts += to.failedAttempts - from.failedAttempts;
    }
    double seconds() const { return double(wallNs) / 1e9; }
    double occupancy() const { return bytes * 10.0 / baud / seconds(); }
    double readsPerSecond() const { return reads / seconds(); }
    double cpuShare() const { return double(cpuNs) / double(wallNs); }
    double cpuPerReadUs() const { return reads ? double(cpuNs) / double(reads) / 1e3 : 0; }
};

// Runs on the worker's thread, between the poller's reads: its clocks there.
bool markOnWorker(Modbus::ModuleWorker &worker, const LineCounter &line, Mark *result)
{
    auto taken = std::make_shared<Mark>();
    const QFuture<Modbus::OperationResult> future =
        worker.submit(modulePath(0), [taken, &line](const Modbus::AbstractDeviceModule &) {
            *taken = mark(line);
            return Modbus::OperationResult();
        });
    QElapsedTimer waited;
    waited.start();
    while (!future.isFinished() && waited.elapsed() < 5000)
        QThread::msleep(1);
    if (!future.isFinished())
        return false;
    *result = *taken;
    return true;
}

bool pollerTurn(ModbusClient &client, const LineCounter &line, int wallMs, Totals *totals)
{
    Modbus::ModuleWorker worker(&client);
    auto poller = std::make_unique<Modbus::ModulePoller>(&worker);
    int received = 0;
    int failures = 0;
    QObject::connect(poller.get(), &Modbus::ModulePoller::valuesChanged,
                     [&received](int, const QByteArray &) { ++received; });
    QObject::connect(poller.get(), &Modbus::ModulePoller::statusChanged,
                     [&received, &failures](int, Modbus::ModuleStatus status) {
                         ++received;
                         if (!status)
                             ++failures;
                     });

    const qint64 receiverCpu0 = nowNs(CLOCK_THREAD_CPUTIME_ID);
    Mark from;
    if (!markOnWorker(worker, line, &from))
        return false;
    std::vector<int> ids;
    for (int m = 0; m < moduleCount; ++m)
        ids.push_back(poller->subscribe(modulePath(m), Modbus::ModulePoller::HoldingRegisters, 0,
                                        registerCount, intervalMs));
    QEventLoop loop;
    // A coarse timer of seconds fires up to 5 % early.
    QTimer::singleShot(wallMs, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
    Mark to;
    if (!markOnWorker(worker, line, &to))
        return false;
    totals->receiverCpuNs += nowNs(CLOCK_THREAD_CPUTIME_ID) - receiverCpu0;

    for (int m = 0; m < moduleCount; ++m) {
        // A failure still on is counted above; a read that never came leaves no values.
        if (poller->status(ids[m]) && poller->values(ids[m]) != wireBytes(moduleValues(m)))
            ++totals->failures;
    }
    poller.reset(); // before its worker
    // Signals still posted when the turn ended.
    QCoreApplication::processEvents();
    totals->signalsReceived += received;
    totals->failures += failures;
    totals->add(from, to, wallMs);
    return true;
}

void sleepUntil(qint64 ns)
{
    const timespec ts{time_t(ns / 1000000000), long(ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) { }
}

// On a thread of its own: every module once a round, a round every interval, from the same
// start as the poller's first reads.
void loopTurn(ModbusClient &client, const LineCounter &line, int wallMs, Totals *totals)
{
    std::vector<Modbus::AbstractDeviceModule> modules;
    std::vector<QByteArray> expected;
    for (int m = 0; m < moduleCount; ++m) {
        modules.emplace_back(modulePath(m), &client);
        expected.push_back(wireBytes(moduleValues(m)));
    }
    QByteArray words(2 * registerCount, '\0');
    qint64 wrong = 0;

    const Mark from = mark(line);
    const qint64 end = from.wallNs + qint64(wallMs) * 1000000;
    for (qint64 due = from.wallNs; due < end;) {
        for (int m = 0; m < moduleCount; ++m) {
            Modbus::ModuleStatus status;
            if (modules[m].readWord(0, registerCount, words.data(), &status) != registerCount
                || !status || words != expected[m])
                ++wrong;
        }
        due += intervalNs;
        sleepUntil(qMin(due, end));
    }
    const Mark to = mark(line);
    totals->add(from, to, wallMs);
    totals->failures += wrong;
}

// The simulator, its object in a thread of its own: the signal it sends for every request
// then wakes that thread, not the one the poller's signals reach (nor piles up there while
// the loop's turn blocks it).
class HostedSimulator
{
public:
    HostedSimulator() { m_thread.setObjectName(QStringLiteral("simulator")); }
    ~HostedSimulator()
    {
        if (!m_thread.isRunning()) {
            delete m_simulator;
            return;
        }
        Simulator *simulator = m_simulator;
        QMetaObject::invokeMethod(
            simulator, [simulator]() { delete simulator; }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }
    HostedSimulator(const HostedSimulator &) = delete;
    HostedSimulator &operator=(const HostedSimulator &) = delete;

    Simulator *operator->() const { return m_simulator; }
    // Once set up: from here on only its thread-safe accessors are called.
    void moveToOwnThread()
    {
        m_thread.start();
        m_simulator->moveToThread(&m_thread);
    }

private:
    QThread m_thread;
    Simulator *m_simulator = new Simulator;
};

QString percent(double share)
{
    return QStringLiteral("%1 %").arg(100.0 * share, 0, 'f', share < 0.1 ? 2 : 1);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const Options options = parseOptions(argc, argv);
    const int secondsEach = options.count ? options.count : 10;
    // Full runs in two turns each; a smoke run in one. A turn ends half an interval after a
    // round is due, so which rounds fall in it does not hang on the clocks' jitter.
    const int turns = options.smoke ? 1 : 2;
    const int turnMs = options.smoke
        ? 750
        : qMax(1, secondsEach * 1000 / turns / intervalMs) * intervalMs + intervalMs / 2;

    preciseTimers(); // inherited by the simulator's, the worker's and the loop's threads
    HostedSimulator simulator;
    if (!simulator->loadJson(lineConfiguration())) {
        std::printf("simulator configuration: %s\n", qPrintable(simulator->errorString()));
        return 1;
    }
    for (int m = 0; m < moduleCount; ++m) {
        if (!simulator->setHoldingRegisters(modulePath(m), 0, moduleValues(m))) {
            std::printf("could not fill the registers of module %s\n", qPrintable(modulePath(m)));
            return 1;
        }
    }
    simulator->setPacing(baud);
    const QString pty = simulator->openPty();
    simulator.moveToOwnThread();
    std::unique_ptr<DeviceDriver> driver(DeviceDriver::create(QUrl(QStringLiteral("serial:"))));
    driver->setPortName(pty + QStringLiteral("?baudrate=115200"));
    if (pty.isEmpty() || !driver->open()) {
        std::printf("could not open the simulator's line\n");
        return 1;
    }
    // As long as the other benchmarks wait: a stall of the shared machine is no failure.
    driver->setReadTimeouts(1000);
    ModbusClient client;
    client.setDriver(driver.get());

    LineCounter line;
    QObject::connect(&client, &ModbusClient::messageWritten,
                     [&line](const QByteArray &frame) { line.bytes += frame.size(); });
    QObject::connect(&client, &ModbusClient::messageRead,
                     [&line](int status, const QByteArray &received) {
                         line.bytes += received.size();
                         if (status == 0)
                             ++line.replies;
                         else
                             ++line.failedAttempts;
                     });

    // One read of each module first: the line settles, code is paged in.
    for (int m = 0; m < moduleCount; ++m) {
        QByteArray words(2 * registerCount, '\0');
        Modbus::ModuleStatus status;
        Modbus::AbstractDeviceModule(modulePath(m), &client)
            .readWord(0, registerCount, words.data(), &status);
    }

    Totals poller;
    Totals loop;
    for (int turn = 0; turn < turns; ++turn) {
        // Poller first in even turns, last in odd ones.
        for (int which = 0; which < 2; ++which) {
            if ((which == 0) == (turn % 2 == 0)) {
                if (!pollerTurn(client, line, turnMs, &poller)) {
                    std::printf("the worker did not run a job within 5 s\n");
                    return 1;
                }
            } else {
                std::thread thread([&] { loopTurn(client, line, turnMs, &loop); });
                thread.join();
            }
        }
    }

    std::printf("polling %d modules x %d holding registers every %d ms at %d baud: %.2f s each, "
                "%d turn%s; due %.0f reads/s, %.1f %% of the line\n",
                moduleCount, registerCount, intervalMs, baud, turns * turnMs / 1000.0, turns,
                turns > 1 ? "s" : "", duePerSecond, 100.0 * dueOccupancy);
    const struct
    {
        const char *name;
        const Totals &totals;
    } rows[] = {{"poller", poller}, {"loop", loop}};
    for (const auto &row : rows) {
        const Totals &t = row.totals;
        std::printf("  %-7s %6.1f reads/s (%lld of %lld due)  line %5.1f %%  polling thread CPU "
                    "%s (%.1f ms, %.1f us a read)%s%s\n",
                    row.name, t.readsPerSecond(), t.reads, t.due, 100.0 * t.occupancy(),
                    qPrintable(percent(t.cpuShare())), t.cpuNs / 1e6, t.cpuPerReadUs(),
                    t.failedAttempts ? qPrintable(
                        QStringLiteral("  %1 attempts unanswered").arg(t.failedAttempts))
                                     : "",
                    t.failures ? qPrintable(QStringLiteral("  FAILED %1").arg(t.failures)) : "");
    }
    std::printf("  receiving thread of the poller: CPU %s (%.1f ms), %d signals\n",
                qPrintable(percent(double(poller.receiverCpuNs) / poller.wallNs)),
                poller.receiverCpuNs / 1e6, poller.signalsReceived);

    const QString bench = QStringLiteral("polling, 10 x 20 registers every 100 ms");
    const auto against = [](double mine, double theirs, const QString &loopText) {
        return QStringLiteral("loop %1; poller/loop %2").arg(loopText, ratio(mine / theirs));
    };
    const auto reads = [](const Totals &t) {
        return QStringLiteral("%1/s, %2 of %3 due (%4 %)")
            .arg(t.readsPerSecond(), 0, 'f', 1)
            .arg(t.reads)
            .arg(t.due)
            .arg(100.0 * t.reads / qMax<qint64>(1, t.due), 0, 'f', 1);
    };
    figure(bench, QStringLiteral("poller: reads completed"), reads(poller),
           against(poller.readsPerSecond(), loop.readsPerSecond(), reads(loop)));
    figure(bench, QStringLiteral("poller: line occupancy"), percent(poller.occupancy()),
           against(poller.occupancy(), loop.occupancy(), percent(loop.occupancy()))
               + QStringLiteral("; due reads alone %1").arg(percent(dueOccupancy)));
    figure(bench, QStringLiteral("poller: CPU of the worker's thread"),
           QStringLiteral("%1 of wall time (%2 ms in %3 s)")
               .arg(percent(poller.cpuShare()))
               .arg(poller.cpuNs / 1e6, 0, 'f', 1)
               .arg(poller.seconds(), 0, 'f', 2),
           against(poller.cpuShare(), loop.cpuShare(),
                   QStringLiteral("thread %1 (%2 ms)")
                       .arg(percent(loop.cpuShare()))
                       .arg(loop.cpuNs / 1e6, 0, 'f', 1)));
    figure(bench, QStringLiteral("poller: CPU a read"), us(poller.cpuPerReadUs()),
           against(poller.cpuPerReadUs(), loop.cpuPerReadUs(), us(loop.cpuPerReadUs())));
    figure(bench, QStringLiteral("poller: CPU of the receiving thread"),
           QStringLiteral("%1 of wall time (%2 ms)")
               .arg(percent(double(poller.receiverCpuNs) / poller.wallNs))
               .arg(poller.receiverCpuNs / 1e6, 0, 'f', 1),
           QStringLiteral("%1 signals; values never change").arg(poller.signalsReceived));
    if (poller.failedAttempts > 0 || loop.failedAttempts > 0)
        figure(bench, QStringLiteral("attempts unanswered"),
               QStringLiteral("poller %1, loop %2")
                   .arg(poller.failedAttempts)
                   .arg(loop.failedAttempts),
               QStringLiteral("exchanges without a reply, retried or not"));
    const bool failed = poller.failures > 0 || loop.failures > 0;
    if (failed)
        figure(bench, QStringLiteral("failures"),
               QStringLiteral("poller %1, loop %2").arg(poller.failures).arg(loop.failures),
               QStringLiteral("FAILED"));
    driver->close();
    return failed ? 1 : 0;
}
