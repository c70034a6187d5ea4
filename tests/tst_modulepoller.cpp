/*
 * Tests ModulePoller against a simulated Modbus line with two modules, 1 and 2. Each test builds a
 * Polling fixture, subscribes ranges, and waits on the valuesChanged and statusChanged spies. It
 * then checks two things: the requests the simulator logged as {function, start, count} triples,
 * and the frames the client wrote to each module. The worker is created on the line's client and
 * the poller on the worker, so every poll goes through the worker's queue.
 */
#include <QtTest>

#include "abstractdevicemodule.h"
#include "callerbuffers.h"
#include "modbusclient.h"
#include "modulepoller.h"
#include "moduleworker.h"
#include "simulator.h"
#include "simulatorline.h"

#include <atomic>
#include <memory>

using Modbus::AbstractDeviceModule;
using Modbus::ModulePoller;
using Modbus::ModuleStatus;
using Modbus::ModuleWorker;

namespace {

// Two modules straight on the line.
QByteArray simulatedTree()
{
    // Both modules get the same table sizes. 400 holding registers leave room for the joined
    // 0..220 span and the separate range at 300.
    const QByteArray tables = R"("coils": {"size": 64}, "discreteInputs": {"size": 64},
        "holdingRegisters": {"size": 400}, "inputRegisters": {"size": 64})";
    return R"({"modules": [{"address": 1, )" + tables + R"(}, {"address": 2, )" + tables + R"(}]})";
}

// Word i is seed * 0x0100 + 3i + 1, so every module and offset holds a different value and a
// misplaced read shows up. For example, seed 1 gives 0x0101, 0x0104, 0x0107.
QVector<quint16> pattern(int count, int seed)
{
    QVector<quint16> words;
    for (int i = 0; i < count; ++i)
        words << quint16(seed * 0x0100 + i * 3 + 1);
    return words;
}

// The simulated line with a worker and a poller on its client, and the frames the client wrote
// to each address.
struct Polling : SimulatedLine
{
    // Returns false with the base's error set when the line cannot be started; each test then
    // skips instead of failing.
    bool start(int readTimeoutMs = 3000)
    {
        if (!SimulatedLine::start(simulatedTree(), QStringLiteral("tcp"), readTimeoutMs, 50))
            return false;
        // Module 2's tables get different seeds from module 1's, so data from the wrong module
        // would not compare equal.
        for (const QString &m : {QStringLiteral("1"), QStringLiteral("2")}) {
            simulator.setHoldingRegisters(m, 0, pattern(400, m.toInt()));
            simulator.setInputRegisters(m, 0, pattern(64, m.toInt() + 4));
            QVector<bool> bits;
            // A coil is on where (5i + module) is divisible by 3. For module 1 that is i = 1, 4, 7
            // and so on.
            for (int i = 0; i < 64; ++i)
                bits << ((i * 5 + m.toInt()) % 3 == 0);
            simulator.setCoils(m, 0, bits);
        }
        // The first byte is masked to two bits, which keeps the index inside the four counters.
        // For modules 1 and 2 the index equals the module number. The lambda has no context
        // object, so it runs in whichever thread emits; that is why the counters are atomic.
        QObject::connect(&client, &ModbusClient::messageWritten, [this](const QByteArray &frame) {
            if (!frame.isEmpty())
                ++written[uchar(frame.at(0)) & 3];
        });
        // The poller only knows the worker, and the worker drives the client, so the worker has to
        // exist first.
        worker = std::make_unique<ModuleWorker>(&client);
        poller = std::make_unique<ModulePoller>(worker.get());
        return true;
    }

    // Counts the logged requests equal to the given {function, start, count} triple, e.g. {3, 40,
    // 4} for a read of four holding registers at 40.
    int reads(const QString &path, const QVector<int> &request) const
    {
        return log(path).count(request);
    }

    // Members are destroyed in reverse order, so the poller goes before the worker it uses, and
    // both go before the base's client.
    std::unique_ptr<ModuleWorker> worker;
    std::unique_ptr<ModulePoller> poller;
    // Indexed by the masked first byte of each written frame; zero-initialised.
    std::atomic<int> written[4] = {};
};

} // namespace

class tst_ModulePoller : public QObject
{
    Q_OBJECT

private slots:
    void coalescesWithinTheRequestLimit();
    void tellsOnlyOfChanges();
    void failureStartsAndEnds();
    void silentModuleDoesNotStarveOthers();
    void unsubscribedRangesAreNoLongerRead();
};

// Overlapping and touching ranges of one table must join into one span, split only at the module's
// per-request limit. A gap keeps ranges apart, and each table is read on its own.
void tst_ModulePoller::coalescesWithinTheRequestLimit()
{
    Polling p;
    if (!p.start())
        QSKIP(qPrintable(p.error));
    const QString m = QStringLiteral("1");
    QSignalSpy values(p.poller.get(), &ModulePoller::valuesChanged);
    const int hour = 3600000; // one round only
    struct Sub
    {
        ModulePoller::Table table;
        int start, count, id;
    };
    QVector<Sub> subs{{ModulePoller::HoldingRegisters, 0, 10, 0},
                      {ModulePoller::HoldingRegisters, 5, 10, 0}, // overlaps
                      {ModulePoller::HoldingRegisters, 15, 5, 0}, // touches
                      {ModulePoller::HoldingRegisters, 20, 200, 0}, // touches, past the limit
                      {ModulePoller::HoldingRegisters, 300, 4, 0}, // a gap before it
                      {ModulePoller::InputRegisters, 2, 3, 0},
                      {ModulePoller::Coils, 0, 5, 0},
                      {ModulePoller::Coils, 5, 11, 0}}; // not on a byte boundary
    // With an interval of an hour, the first round is the only one within the test, so the log
    // holds exactly one read per joined range.
    for (Sub &s : subs)
        s.id = p.poller->subscribe(m, s.table, quint16(s.start), quint16(s.count), hour);
    // Each subscription is told its values once, so the signal count equals the number of
    // subscriptions.
    QTRY_COMPARE_WITH_TIMEOUT(values.count(), subs.size(), 30000);

    const int limit = AbstractDeviceModule(m, &p.client).recordsPerRequest();
    // The 0..220 span is expected to be split into several requests.
    QVERIFY(limit < 220); // so that the joined range needs more than one request
    QList<QVector<int>> expected{{3, 300, 4}};
    // The joined 0..220 span is split into chunks of the limit. If the limit were 125, this yields
    // {3, 0, 125} and {3, 125, 95}.
    for (int start = 0; start < 220; start += limit)
        expected << QVector<int>{3, start, qMin(limit, 220 - start)};
    QList<QVector<int>> log = p.log(m);
    // Both lists are sorted, so the order in which the poller issued its reads is not checked.
    std::sort(log.begin(), log.end());
    // The input range is read alone. The coils 0..5 and 5..16 join into one read of 16, even
    // though 5 is not a byte boundary.
    expected << QVector<int>{4, 2, 3} << QVector<int>{1, 0, 16};
    std::sort(expected.begin(), expected.end());
    QCOMPARE(log, expected);

    // Each subscription must get exactly its own slice, re-aligned from the joined read.
    for (const Sub &s : subs) {
        QByteArray want;
        if (s.table == ModulePoller::Coils)
            want = packedBits(p.simulator.coils(m, s.start, s.count));
        else if (s.table == ModulePoller::InputRegisters)
            want = wireWords(p.simulator.inputRegisters(m, s.start, s.count));
        else
            want = wireWords(p.simulator.holdingRegisters(m, s.start, s.count));
        QCOMPARE(p.poller->values(s.id), want);
        QVERIFY(p.poller->status(s.id));
    }
    // Every signal carries (id, bytes), and those bytes must match what values() holds now.
    for (const QList<QVariant> &signal : qAsConst(values)) {
        const int id = signal.at(0).toInt();
        QCOMPARE(signal.at(1).toByteArray(), p.poller->values(id));
    }
}

// Repeated polls that return the same data must not signal again. A change inside the range must
// signal once, with the new bytes.
void tst_ModulePoller::tellsOnlyOfChanges()
{
    Polling p;
    if (!p.start())
        QSKIP(qPrintable(p.error));
    const QString m = QStringLiteral("1");
    QSignalSpy values(p.poller.get(), &ModulePoller::valuesChanged);
    QSignalSpy statuses(p.poller.get(), &ModulePoller::statusChanged);
    const int id = p.poller->subscribe(m, ModulePoller::HoldingRegisters, 40, 4, 20);
    QTRY_COMPARE_WITH_TIMEOUT(values.count(), 1, 30000);
    const QVector<int> request{3, 40, 4};
    const int readsAfterFirst = p.reads(m, request);
    // Five more reads of an unchanged range must cause no further signal.
    QTRY_VERIFY_WITH_TIMEOUT(p.reads(m, request) >= readsAfterFirst + 5, 30000);
    QCOMPARE(values.count(), 1); // read again and again, the same values

    // Register 42 lies inside the subscribed 40..43, so this change must be reported.
    QVERIFY(p.simulator.setHoldingRegisters(m, 42, {0xBEEF}));
    QTRY_COMPARE_WITH_TIMEOUT(values.count(), 2, 30000);
    QCOMPARE(values.at(1).at(0).toInt(), id);
    QCOMPARE(values.at(1).at(1).toByteArray(), wireWords(p.simulator.holdingRegisters(m, 40, 4)));
    // A subscription that succeeds from its first poll raises no statusChanged at all.
    QCOMPARE(statuses.count(), 0); // no failure to tell of
}

void tst_ModulePoller::failureStartsAndEnds()
{
    Polling p;
    // A 100 ms read timeout makes failed polls end fast.
    if (!p.start(100))
        QSKIP(qPrintable(p.error));
    const QString m = QStringLiteral("1");
    QSignalSpy values(p.poller.get(), &ModulePoller::valuesChanged);
    QSignalSpy statuses(p.poller.get(), &ModulePoller::statusChanged);
    const int id = p.poller->subscribe(m, ModulePoller::InputRegisters, 0, 8, 20);
    QTRY_COMPARE_WITH_TIMEOUT(values.count(), 1, 30000);

    // Taking the module offline must produce a single Timeout status for the subscription.
    QVERIFY(p.simulator.setOnline(m, false));
    QTRY_COMPARE_WITH_TIMEOUT(statuses.count(), 1, 30000);
    QCOMPARE(statuses.at(0).at(0).toInt(), id);
    QCOMPARE(statuses.at(0).at(1).value<ModuleStatus>().data(), int(ModuleStatus::Timeout));
    QCOMPARE(p.poller->status(id).data(), int(ModuleStatus::Timeout));
    // Frames counted for module 1; the later wait for ten more shows that polling continued while
    // the module was failing.
    const int writtenWhenFailed = p.written[1];
    // Several more failed polls tell nothing new.
    QTRY_VERIFY_WITH_TIMEOUT(p.written[1] >= writtenWhenFailed + 10, 60000);
    QCOMPARE(statuses.count(), 1);

    // Once the module answers again, a second statusChanged reports success.
    QVERIFY(p.simulator.setOnline(m, true));
    QTRY_COMPARE_WITH_TIMEOUT(statuses.count(), 2, 30000);
    QVERIFY(statuses.at(1).at(1).value<ModuleStatus>());
    QVERIFY(p.poller->status(id));
    // The outage neither cleared the values nor re-sent them, because the data never changed.
    QCOMPARE(values.count(), 1); // the values did not change meanwhile
    QCOMPARE(p.poller->values(id), wireWords(p.simulator.inputRegisters(m, 0, 8)));
}

// Module 2 is silent; its reads take all their attempts. Polled as often as module 1, it
// would hold the line for most of the time and module 1 would be read about as rarely.
void tst_ModulePoller::silentModuleDoesNotStarveOthers()
{
    Polling p;
    // The short timeout keeps each attempt on the silent module brief.
    if (!p.start(100))
        QSKIP(qPrintable(p.error));
    QVERIFY(p.simulator.setOnline(QStringLiteral("2"), false));
    QSignalSpy statuses(p.poller.get(), &ModulePoller::statusChanged);
    p.poller->subscribe(QStringLiteral("1"), ModulePoller::HoldingRegisters, 0, 4, 20);
    const int silent =
        p.poller->subscribe(QStringLiteral("2"), ModulePoller::HoldingRegisters, 0, 4, 20);
    // Only the silent module's subscription changes status; the healthy one stays successful.
    QTRY_COMPARE_WITH_TIMEOUT(statuses.count(), 1, 30000);
    QCOMPARE(statuses.at(0).at(0).toInt(), silent);

    const QVector<int> request{3, 0, 4};
    QTRY_VERIFY_WITH_TIMEOUT(p.reads(QStringLiteral("1"), request) >= 60, 60000);
    const int healthyReads = p.reads(QStringLiteral("1"), request);
    const int attemptsPerRead = 5;
    // Written frames are turned into reads by rounding up. For example, 11 frames at 5 attempts
    // give 3 reads.
    const int silentReads = (p.written[2] + attemptsPerRead - 1) / attemptsPerRead;
    QVERIFY2(silentReads >= 2, qPrintable(QString::number(silentReads))); // still tried
    // The healthy module must be read at least five times as often as the silent one.
    QVERIFY2(healthyReads >= 5 * silentReads,
             qPrintable(QStringLiteral("%1 reads of the healthy module, %2 of the silent one")
                            .arg(healthyReads)
                            .arg(silentReads)));
}

// After unsubscribe, the dropped range stops being polled, its values are gone, and no further
// signal carries its id.
void tst_ModulePoller::unsubscribedRangesAreNoLongerRead()
{
    Polling p;
    if (!p.start())
        QSKIP(qPrintable(p.error));
    QSignalSpy values(p.poller.get(), &ModulePoller::valuesChanged);
    // Module 2's subscription is made first, so it is already polled before the other one joins.
    const int dropped = p.poller->subscribe(QStringLiteral("2"), ModulePoller::Coils, 0, 8, 20);
    p.poller->subscribe(QStringLiteral("1"), ModulePoller::Coils, 0, 8, 20);
    QTRY_COMPARE_WITH_TIMEOUT(values.count(), 2, 30000);
    p.poller->unsubscribe(dropped);
    // A change it would tell of, were it still read.
    QVERIFY(p.simulator.setCoils(QStringLiteral("2"), 0, QVector<bool>(8, true)));
    const QVector<int> request{1, 0, 8};
    // Read counts are taken after unsubscribing. The dropped module may still have one read in
    // flight at that moment.
    const int droppedReads = p.reads(QStringLiteral("2"), request);
    const int keptReads = p.reads(QStringLiteral("1"), request);
    QTRY_VERIFY_WITH_TIMEOUT(p.reads(QStringLiteral("1"), request) >= keptReads + 10, 30000);
    QVERIFY(p.reads(QStringLiteral("2"), request) <= droppedReads + 1); // one under way at most
    QVERIFY(p.poller->values(dropped).isEmpty());
    // Counts the signals for the dropped id; only its first value report may be among them.
    int told = 0;
    for (const QList<QVariant> &signal : qAsConst(values))
        told += signal.at(0).toInt() == dropped;
    QCOMPARE(told, 1);
}

QTEST_MAIN(tst_ModulePoller)
#include "tst_modulepoller.moc"
