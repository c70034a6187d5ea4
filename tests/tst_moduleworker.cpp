/*
 * Tests ModuleWorker, which runs module operations one at a time on its own thread and hands back
 * QFutures of OperationResult. GatedClient stands in for the line and blocks each exchange until
 * the test releases it. That lets the tests decide what is running and what is queued while they
 * check order, cancellation, destruction and then() delivery. With the simulator built in, each
 * operation is also run against a simulated line. A further test mixes threads that submit to the
 * worker with threads that use the same client directly, and checks every result.
 */
#include <QtTest>

#include "abstractdevicemodule.h"
#include "modbusclient.h"
#include "moduleworker.h"

#ifdef VYCORE_HAVE_SIMULATOR
#include "callerbuffers.h"
#include "simulator.h"
#include "simulatorline.h"
#endif

#include <QFutureWatcher>
#include <QSemaphore>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

using Modbus::AbstractDeviceModule;
using Modbus::ModuleStatus;
using Modbus::ModuleWorker;
using Modbus::OperationResult;

namespace {

// A module that answers every read of holding registers with its start address in each
// register, one exchange at a time and only when the test lets it (release()), so that the
// test controls which operation runs while others wait in the queue.
class GatedClient : public ModbusClient
{
public:
    // Each release lets exactly one held exchange finish. Releasing more in advance lets that many
    // run through without waiting.
    QSemaphore gate;
    QMutex mutex;
    QList<int> starts; // of the requests, in the order they reached the line
    // Lets the test wait until a request has reached talk(), which proves that operation is the
    // one now running.
    QSemaphore arrived; // one per request that reached the line

    // Parses a read-holding-registers request as address, function, start and count, with start
    // and count big-endian. It records the start, signals arrival and blocks on the gate. Then it
    // answers with count words, each equal to the start. For example, start 9 and count 2 gives
    // the words 0x0009, 0x0009.
    int talk(char *reply, int replyCapacity, const char *request, int requestLength) override
    {
        const auto *r = reinterpret_cast<const uchar *>(request);
        // Any other request, or one shorter than six bytes, is answered as an invalid reply
        // without touching the gate.
        if (requestLength < 6 || r[1] != 0x03)
            return ModuleStatus::InvalidReply;
        const int start = r[2] << 8 | r[3];
        const int count = r[4] << 8 | r[5];
        {
            // Locked because talk() runs on the worker's thread or a caller's thread while seen()
            // is read from the test thread.
            QMutexLocker locker(&mutex);
            starts << start;
        }
        arrived.release();
        // The request is recorded before the block, so seen() already lists an exchange that is
        // being held.
        gate.acquire();
        QByteArray answer;
        answer += char(r[0]);
        answer += char(0x03);
        answer += char(count * 2);
        for (int i = 0; i < count; ++i)
            answer += char(start >> 8), answer += char(start & 0xFF);
        // Two trailing bytes stand in for the frame check. The return value leaves them out: for
        // count 2, 9 bytes are written and 7 returned.
        answer += "cc"; // stands for the frame check, as the real client returns it
        if (answer.size() > replyCapacity)
            return ModuleStatus::InvalidReply;
        std::memcpy(reply, answer.constData(), size_t(answer.size()));
        return int(answer.size()) - 2;
    }

    QList<int> seen()
    {
        QMutexLocker locker(&mutex);
        return starts;
    }
};

// qWaitFor keeps processing events while it waits, so queued then() callbacks can run. Returns
// false if the future has not finished by the timeout.
bool waitFinished(const QFuture<OperationResult> &future, int msecs = 30000)
{
    return QTest::qWaitFor([&]() { return future.isFinished(); }, msecs);
}

} // namespace

class tst_ModuleWorker : public QObject
{
    Q_OBJECT

private slots:
    void resultRecord();
    void runsInOrderOnItsOwnThread();
    void cancelsWhatHasNotStarted();
    void destructionWaitsForTheRunningOne();
    void thenRunsInTheContextsThread();
    void thenSkipsCancelledAndDestroyedContexts();
#ifdef VYCORE_HAVE_SIMULATOR
    void operationsAgainstTheSimulator_data();
    void operationsAgainstTheSimulator();
    void manyThreadsBesideBlockingCallers();
#endif
};

// words() reads big-endian byte pairs. bit(n) reads bit n % 8, counted from the least significant
// bit, of byte n / 8; indexes outside the data, negative ones included, read as false.
void tst_ModuleWorker::resultRecord()
{
    OperationResult result;
    result.data = QByteArray::fromHex("1234abcd05");
    QCOMPARE(result.words(), (QVector<quint16>{0x1234, 0xabcd})); // the odd byte is no register
    QVERIFY(!result.bit(0)); // 0x12: bits 1 and 4
    QVERIFY(result.bit(1));
    QVERIFY(result.bit(4));
    QVERIFY(result.bit(32)); // 0x05, bit 0
    QVERIFY(!result.bit(33));
    QVERIFY(!result.bit(40));
    QVERIFY(!result.bit(-1));
}

// Five operations submitted at once must reach the line in submission order, on a thread other
// than the caller's. The queue must end empty.
void tst_ModuleWorker::runsInOrderOnItsOwnThread()
{
    GatedClient client;
    ModuleWorker worker(&client);
    QThread *ran = nullptr;
    QVector<QFuture<OperationResult>> futures;
    for (int i = 0; i < 5; ++i) {
        // ran is set inside the operation, which shows which thread executes it.
        futures << worker.submit(QStringLiteral("1"), [&ran, i](const AbstractDeviceModule &m) {
            ran = QThread::currentThread();
            OperationResult result;
            QByteArray words(2, '\0');
            result.count = m.readWord(quint16(100 + i), 1, words.data(), &result.status);
            result.data = words;
            return result;
        });
    }
    QVERIFY(!futures.first().isFinished()); // the call returned before the line was used
    // One release per queued exchange lets all five run without further test steps.
    client.gate.release(5);
    for (int i = 0; i < futures.size(); ++i) {
        QVERIFY(waitFinished(futures.at(i)));
        const OperationResult result = futures.at(i).result();
        QVERIFY(result.status);
        QCOMPARE(result.words(), QVector<quint16>{quint16(100 + i)});
    }
    QCOMPARE(client.seen(), (QList<int>{100, 101, 102, 103, 104}));
    QVERIFY(ran && ran != QThread::currentThread());
    QCOMPARE(worker.pendingCount(), 0);
}

// A queued operation cancelled by its future, or by cancelPending(), never reaches the line. A
// running one cannot be stopped, but its future ends cancelled and carries no result.
void tst_ModuleWorker::cancelsWhatHasNotStarted()
{
    GatedClient client;
    ModuleWorker worker(&client);
    const QString path = QStringLiteral("1");
    auto running = worker.readWord(path, 1, 1);
    QVERIFY(client.arrived.tryAcquire(1, 30000)); // on the line, held there
    auto second = worker.readWord(path, 2, 1);
    const auto third = worker.readWord(path, 3, 1);
    const auto fourth = worker.readWord(path, 4, 1);
    const auto fifth = worker.readWord(path, 5, 1);
    // The operation held on the line is not pending; only the four behind it are counted.
    QCOMPARE(worker.pendingCount(), 4);

    second.cancel(); // by its future
    running.cancel(); // too late: it runs to its end
    client.gate.release();
    QVERIFY(waitFinished(running));
    // The second was cancelled, so the next exchange on the line must be the third.
    QVERIFY(client.arrived.tryAcquire(1, 30000)); // the third is on the line now
    // Returns how many queued operations it cancelled: here the fourth and fifth, since the third
    // is already running.
    QCOMPARE(worker.cancelPending(), 2); // fourth and fifth, by the worker
    client.gate.release();
    QVERIFY(waitFinished(third));
    QVERIFY(waitFinished(fifth));

    QCOMPARE(client.seen(), (QList<int>{1, 3}));
    // Ran to its end, but the caller said it no longer wants the result.
    QVERIFY(running.isCanceled());
    QCOMPARE(running.resultCount(), 0);
    QVERIFY(second.isCanceled() && second.isFinished());
    QCOMPARE(second.resultCount(), 0);
    QCOMPARE(third.result().words(), QVector<quint16>{3});
    for (const auto &f : {fourth, fifth}) {
        QVERIFY(f.isCanceled() && f.isFinished());
        QCOMPARE(f.resultCount(), 0);
    }
    QCOMPARE(worker.pendingCount(), 0);
}

// Destroying the worker must wait for the exchange on the line to finish, and must cancel what is
// still queued without running it.
void tst_ModuleWorker::destructionWaitsForTheRunningOne()
{
    GatedClient client;
    auto worker = std::make_unique<ModuleWorker>(&client);
    const auto running = worker->readWord(QStringLiteral("1"), 7, 1);
    QVERIFY(client.arrived.tryAcquire(1, 30000));
    const auto queued = worker->readWord(QStringLiteral("1"), 8, 1);
    // Released only once the destructor is underway; it must wait for the exchange.
    std::thread releaser([&client]() {
        // The delay makes the release happen while reset() is already blocked inside the
        // destructor.
        QThread::msleep(100);
        client.gate.release();
    });
    worker.reset();
    releaser.join();
    QVERIFY(running.isFinished());
    QCOMPARE(running.result().words(), QVector<quint16>{7});
    QVERIFY(queued.isCanceled() && queued.isFinished());
    QCOMPARE(client.seen(), QList<int>{7});
}

// then() must call back in the thread of the context object. That holds even when it is asked for
// from another thread, and when the future has already finished.
void tst_ModuleWorker::thenRunsInTheContextsThread()
{
    GatedClient client;
    ModuleWorker worker(&client);
    QObject context;
    QThread *calledIn = nullptr;
    QVector<quint16> words;
    const auto future = worker.readWord(QStringLiteral("1"), 9, 2);
    ModuleWorker::then(future, &context, [&](const OperationResult &result) {
        calledIn = QThread::currentThread();
        words = result.words();
    });
    client.gate.release();
    // Delivery goes through the context's event loop, hence the event-processing wait.
    QTRY_VERIFY_WITH_TIMEOUT(calledIn != nullptr, 30000);
    QCOMPARE(calledIn, QThread::currentThread());
    QCOMPARE(words, (QVector<quint16>{9, 9}));

    // Asked for from another thread, still delivered where the context lives; and for a
    // future that had finished before.
    calledIn = nullptr;
    // The thread is joined before waiting, so only the queued delivery to the context's thread can
    // set calledIn.
    std::thread([&]() {
        ModuleWorker::then(future, &context,
                           [&](const OperationResult &) { calledIn = QThread::currentThread(); });
    }).join();
    QTRY_VERIFY_WITH_TIMEOUT(calledIn != nullptr, 30000);
    QCOMPARE(calledIn, QThread::currentThread());
}

// then() must drop the callback when the future is cancelled before it runs, or when the context
// is deleted before the result arrives.
void tst_ModuleWorker::thenSkipsCancelledAndDestroyedContexts()
{
    GatedClient client;
    ModuleWorker worker(&client);
    const auto running = worker.readWord(QStringLiteral("1"), 1, 1);
    QVERIFY(client.arrived.tryAcquire(1, 30000));
    auto cancelled = worker.readWord(QStringLiteral("1"), 2, 1);
    const auto orphaned = worker.readWord(QStringLiteral("1"), 3, 1);
    QObject context;
    auto *shortLived = new QObject;
    int calls = 0;
    ModuleWorker::then(cancelled, &context, [&](const OperationResult &) { ++calls; });
    ModuleWorker::then(orphaned, shortLived, [&](const OperationResult &) { ++calls; });
    ModuleWorker::then(running, &context, [&](const OperationResult &) { ++calls; });
    cancelled.cancel();
    delete shortLived;
    // Two releases let the running exchange and the orphaned one finish. The cancelled one never
    // reaches the line.
    client.gate.release(2);
    QVERIFY(waitFinished(orphaned));
    QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 30000); // the running one's
    QTest::qWait(50); // anything still queued for the event loop comes now
    QCOMPARE(calls, 1);
}

#ifdef VYCORE_HAVE_SIMULATOR

namespace {

// One module at address 1 with all four tables, a file of 40 records and two objects, plus a child
// at 5 that is reached by the path "1/5".
QByteArray simulatedTree()
{
    return R"({"modules": [{"address": 1,
        "coils": {"size": 64}, "discreteInputs": {"size": 64},
        "holdingRegisters": {"size": 256}, "inputRegisters": {"size": 256},
        "files": [{"number": 3, "records": 40}],
        "objects": [{"id": 0, "text": "vendor"}, {"id": 1, "text": "product"}],
        "status": 0, "children": [{"address": 5, "holdingRegisters": {"size": 256}}]}]})";
}

// Word i is seed * 0x0100 + 7i + 1, so each seeded table holds distinct values.
QVector<quint16> pattern(int count, int seed)
{
    QVector<quint16> words;
    for (int i = 0; i < count; ++i)
        words << quint16(seed * 0x0100 + i * 7 + 1);
    return words;
}

} // namespace

using Submit = std::function<QFuture<OperationResult>(ModuleWorker &)>;
using Expect = std::function<void(Simulator &, const OperationResult &)>;
// Both function types must be registered as metatypes before QTest::addColumn can use them as data
// columns.
Q_DECLARE_METATYPE(Submit)
Q_DECLARE_METATYPE(Expect)

// Each row: what to submit, and what the result and the simulator must show afterwards.
void tst_ModuleWorker::operationsAgainstTheSimulator_data()
{
    QTest::addColumn<Submit>("submit");
    QTest::addColumn<Expect>("expect");
    const QString m = QStringLiteral("1");

    QTest::newRow("readWord") << Submit([m](ModuleWorker &w) { return w.readWord(m, 10, 130); })
                              << Expect([m](Simulator &s, const OperationResult &r) {
                                     QCOMPARE(r.count, 130); // more than one request's worth
                                     QCOMPARE(r.words(), s.holdingRegisters(m, 10, 130));
                                 });
    QTest::newRow("readRoWord through a gate")
        << Submit([](ModuleWorker &w) { return w.readWord(QStringLiteral("1/5"), 0, 4); })
        << Expect([](Simulator &s, const OperationResult &r) {
               QCOMPARE(r.words(), s.holdingRegisters(QStringLiteral("1/5"), 0, 4));
           });
    QTest::newRow("readRoWord") << Submit([m](ModuleWorker &w) { return w.readRoWord(m, 3, 5); })
                                << Expect([m](Simulator &s, const OperationResult &r) {
                                       QCOMPARE(r.words(), s.inputRegisters(m, 3, 5));
                                   });
    QTest::newRow("readBit") << Submit([m](ModuleWorker &w) { return w.readBit(m, 2, 19); })
                             << Expect([m](Simulator &s, const OperationResult &r) {
                                    QCOMPARE(r.count, 19);
                                    QCOMPARE(r.data, packedBits(s.coils(m, 2, 19)));
                                });
    QTest::newRow("readRoBit") << Submit([m](ModuleWorker &w) { return w.readRoBit(m, 0, 9); })
                               << Expect([m](Simulator &s, const OperationResult &r) {
                                      QCOMPARE(r.data, packedBits(s.discreteInputs(m, 0, 9)));
                                  });
    QTest::newRow("writeWord") << Submit([m](ModuleWorker &w) {
        return w.writeWord(m, 200, pattern(3, 9));
    }) << Expect([m](Simulator &s, const OperationResult &r) {
        QCOMPARE(r.count, 3);
        QCOMPARE(s.holdingRegisters(m, 200, 3), pattern(3, 9));
    });
    QTest::newRow("writeBit") << Submit([m](ModuleWorker &w) {
        return w.writeBit(m, 40, {true, false, true, true});
    }) << Expect([m](Simulator &s, const OperationResult &r) {
        QCOMPARE(r.count, 4);
        QCOMPARE(s.coils(m, 40, 4), (QVector<bool>{true, false, true, true}));
    });
    QTest::newRow("readFile, whole")
        << Submit([m](ModuleWorker &w) { return w.readFile(m, 3, 5, 10); })
        << Expect([m](Simulator &s, const OperationResult &r) {
               QCOMPARE(r.count, 10);
               QCOMPARE(r.words(), s.fileRecords(m, 3, 5, 10));
           });
    // File 3 has 40 records, so reading 10 from 35 can only return 5; the read succeeds with that
    // count.
    QTest::newRow("readFile, ends early")
        << Submit([m](ModuleWorker &w) { return w.readFile(m, 3, 35, 10); })
        << Expect([m](Simulator &s, const OperationResult &r) {
               QCOMPARE(r.count, 5); // success with fewer, as the blocking call says
               QCOMPARE(r.words(), s.fileRecords(m, 3, 35, 5));
           });
    QTest::newRow("writeFile") << Submit([m](ModuleWorker &w) {
        return w.writeFile(m, 3, 0, pattern(4, 3));
    }) << Expect([m](Simulator &s, const OperationResult &r) {
        QCOMPARE(r.count, 4);
        QCOMPARE(s.fileRecords(m, 3, 0, 4), pattern(4, 3));
    });
    QTest::newRow("readObject") << Submit([m](ModuleWorker &w) { return w.readObject(m, 1); })
                                << Expect([](Simulator &, const OperationResult &r) {
                                       QCOMPARE(r.data, QByteArray("product"));
                                   });
    QTest::newRow("readEventCount") << Submit([m](ModuleWorker &w) { return w.readEventCount(m); })
                                    << Expect([m](Simulator &s, const OperationResult &r) {
                                           QCOMPARE(r.statusWord, quint16(0));
                                           QCOMPARE(int(r.eventCount), s.eventCount(m));
                                       });
    QTest::newRow("wait") << Submit([m](ModuleWorker &w) {
        return w.wait(m, 5000, 10);
    }) << Expect([](Simulator &, const OperationResult &r) { QCOMPARE(r.statusWord, quint16(0)); });
    QTest::newRow("transmit") << Submit([m](ModuleWorker &w) {
        return w.transmit(m, QByteArray("ping"));
    }) << Expect([](Simulator &, const OperationResult &r) {
        QCOMPARE(r.data, QByteArray("ping"));
    });
    // Path "1/9" names no module in the tree, so the result must be an exception with a zero count
    // and no data.
    QTest::newRow("missing module")
        << Submit([](ModuleWorker &w) { return w.readWord(QStringLiteral("1/9"), 0, 1); })
        << Expect([](Simulator &, const OperationResult &r) {
               QVERIFY(!r.status);
               QVERIFY(r.status.isException());
               QCOMPARE(r.count, 0);
               QVERIFY(r.data.isEmpty());
           });
}

// Each row gets its own line and its own worker on fresh simulator contents, so no row sees
// another row's writes.
void tst_ModuleWorker::operationsAgainstTheSimulator()
{
    QFETCH(Submit, submit);
    QFETCH(Expect, expect);
    SimulatedLine line;
    if (!line.start(simulatedTree()))
        QSKIP(qPrintable(line.error));
    QVERIFY(line.simulator.setHoldingRegisters(QStringLiteral("1"), 0, pattern(256, 1)));
    QVERIFY(line.simulator.setInputRegisters(QStringLiteral("1"), 0, pattern(256, 2)));
    QVERIFY(line.simulator.setFileRecords(QStringLiteral("1"), 3, 0, pattern(40, 4)));
    QVERIFY(line.simulator.setHoldingRegisters(QStringLiteral("1/5"), 0, pattern(8, 5)));
    QVector<bool> bits;
    // Every third bit is set, starting at index 1; the same pattern goes into both bit tables.
    for (int i = 0; i < 64; ++i)
        bits << (i % 3 == 1);
    QVERIFY(line.simulator.setCoils(QStringLiteral("1"), 0, bits));
    QVERIFY(line.simulator.setDiscreteInputs(QStringLiteral("1"), 0, bits));

    ModuleWorker worker(&line.client);
    const QFuture<OperationResult> future = submit(worker);
    QVERIFY(waitFinished(future));
    const OperationResult result = future.result();
    // Only the row tagged "missing module" may fail; any other failure prints its status in hex.
    const bool expectFailure = QByteArray(QTest::currentDataTag()) == "missing module";
    QVERIFY2(expectFailure || result.status, qPrintable(QString::number(result.status.data(), 16)));
    expect(line.simulator, result);
}

// Submitters on several threads, blocking callers on the same client, and the owner thread in
// its event loop all at once: every result is the data it asked for.
void tst_ModuleWorker::manyThreadsBesideBlockingCallers()
{
    // The blocking readWord() calls must not corrupt the worker's exchanges on the same client,
    // nor be corrupted by them. The owner thread keeps its event loop running throughout.
    SimulatedLine line;
    if (!line.start(simulatedTree()))
        QSKIP(qPrintable(line.error));
    const QString m = QStringLiteral("1");
    const QVector<quint16> table = pattern(256, 3);
    QVERIFY(line.simulator.setHoldingRegisters(m, 0, table));
    ModuleWorker worker(&line.client);

    const int submitters = 4, perSubmitter = 40, blockers = 2, perBlocker = 40;
    // One list per submitter thread, sized before any thread starts, so no thread appends to
    // another's list and the outer vector never reallocates.
    std::vector<QVector<QPair<int, QFuture<OperationResult>>>> submitted(submitters);
    std::atomic<int> blockingWrong{0};
    std::atomic<int> threadsDone{0};
    std::vector<std::thread> threads;
    // Started from the owner's event loop, which keeps running while all of it does.
    const auto startThreads = [&]() {
        for (int t = 0; t < submitters; ++t) {
            threads.emplace_back([&, t]() {
                for (int i = 0; i < perSubmitter; ++i) {
                    // Starts wrap at 250, so the 6-register read always ends inside the
                    // 256-register table; the largest start, 249, ends at 254.
                    const int start = (t * perSubmitter + i) % 250;
                    submitted[size_t(t)] << qMakePair(start, worker.readWord(m, quint16(start), 6));
                }
                ++threadsDone;
            });
        }
        for (int t = 0; t < blockers; ++t) {
            threads.emplace_back([&, t]() {
                AbstractDeviceModule module(m, &line.client);
                for (int i = 0; i < perBlocker; ++i) {
                    const int start = (t * 31 + i * 3) % 250;
                    // Twelve bytes hold the six registers read.
                    QByteArray words(12, '\0');
                    ModuleStatus status;
                    if (module.readWord(quint16(start), 6, words.data(), &status) != 6
                        || words != wireWords(table.mid(start, 6)))
                        ++blockingWrong;
                }
                ++threadsDone;
            });
        }
    };
    // The owner spins its own event loop meanwhile, a timer ticking in it.
    const int total = submitters + blockers;
    QEventLoop loop;
    QTimer ticker;
    // The 1 ms ticker polls the shared counter and quits the loop once every thread has finished.
    connect(&ticker, &QTimer::timeout, &loop, [&]() {
        if (threadsDone == total)
            loop.quit();
    });
    ticker.start(1);
    // Posted with zero delay, so the threads start only once loop.exec() is running.
    QTimer::singleShot(0, startThreads);
    // Quits the loop after two minutes even if threads are still running; allDone then records the
    // timeout.
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    loop.exec();
    const bool allDone = threadsDone == total;
    for (std::thread &t : threads)
        t.join(); // after a timeout too: the blocking calls end by their own timeouts
    QVERIFY(allDone);
    int checked = 0;
    // Each future is checked against the table slice at the start it was submitted with.
    for (const auto &list : submitted) {
        for (const auto &entry : list) {
            QVERIFY(waitFinished(entry.second, 120000));
            const OperationResult result = entry.second.result();
            QVERIFY2(result.status, qPrintable(QString::number(result.status.data(), 16)));
            QCOMPARE(result.words(), table.mid(entry.first, 6));
            ++checked;
        }
    }
    QCOMPARE(checked, submitters * perSubmitter);
    QCOMPARE(blockingWrong.load(), 0);
}

#endif // VYCORE_HAVE_SIMULATOR

QTEST_MAIN(tst_ModuleWorker)
#include "tst_moduleworker.moc"
