#include <QtTest>

#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <algorithm>

#include "abstractdevicemodule.h"
#include "devicedriver.h"
#include "messagebuilder.h"
#include "messagecapture.h"
#include "modbusclient.h"
#include "profile.h"
#include "tempinstallation.h"
#include "vyglobal.h"

#ifdef VYCORE_HAVE_SIMULATOR
#include "callerbuffers.h"
#include "simulator.h"
#include "simulatorline.h"
#endif

#include <map>

// Long runs of the library under load: many threads on the profile cache, a database locked
// by another process. The sizes here run in seconds; VYCORE_SOAK=full selects the sizes of the
// reliability report (minutes).
namespace {

bool fullSize()
{
    return qgetenv("VYCORE_SOAK") == "full";
}

int scaled(int reduced, int full)
{
    return fullSize() ? full : reduced;
}

#ifdef VYCORE_HAVE_SIMULATOR

using Modbus::AbstractDeviceModule;
using Modbus::ModuleStatus;
using Fault = Simulator::Fault;
using FaultKind = Simulator::FaultKind;

// Whether a reply answers its request, judged here on its own rather than by the library:
// at every routing level the module asked for (or a gate on the path refusing with the
// routing exception), the function code or its exception form, and for a write
// acknowledgement the echo of what it acknowledges. Both without frame check.
bool answersRequest(const QByteArray &request, const QByteArray &reply)
{
    auto at = [](const QByteArray &b, int i) { return i < b.size() ? int(uchar(b.at(i))) : -1; };
    int level = 0;
    for (;; level += 3) {
        if (at(reply, level) != at(request, level))
            return false;
        if (at(request, level + 1) != 0x2B || at(request, level + 2) != 0x0C)
            break;
        if (at(reply, level + 1) == 0xAB)
            return reply.size() == level + 3; // the gate could not reach the next module
        if (at(reply, level + 1) != 0x2B || at(reply, level + 2) != 0x0C)
            return false;
    }
    const int function = at(request, level + 1);
    if ((at(reply, level + 1) & 0x7F) != function)
        return false;
    if (at(reply, level + 1) & 0x80)
        return reply.size() == level + 3;
    const QByteArray echo = reply.mid(level);
    switch (function) {
    case 0x05:
    case 0x06:
    case 0x15:
        return echo == request.mid(level);
    case 0x0F:
    case 0x10:
        return echo == request.mid(level, 6);
    default:
        return true;
    }
}

// Counts the transactions that pass through it, and the replies it was given as answers that
// do not answer their request.
class CountingClient : public ModbusClient
{
public:
    using ModbusClient::talk;
    int talk(char *reply, int replyCapacity, const char *request, int requestLength) override
    {
        transactions.fetchAndAddRelaxed(1);
        // The request may share the reply's memory.
        const QByteArray asked(request, requestLength);
        const int result = ModbusClient::talk(reply, replyCapacity, request, requestLength);
        if (result >= 2 && !answersRequest(asked, QByteArray(reply, result))) {
            unmatched.fetchAndAddRelaxed(1);
            qWarning("taken as the reply to %s: %s", asked.toHex().constData(),
                     QByteArray(reply, result).toHex().constData());
        }
        return result;
    }
    QAtomicInt transactions;
    QAtomicInt unmatched;
};

// Module 1 on the line with module 2 beside it, 5 behind 1, 7 and 8 behind 5; tables large
// enough for transfers of several requests, and a trunk in file 1 of module 1. Modules 2 and 8
// are there to answer for their siblings when a gate misroutes.
QByteArray soakTree()
{
    const QByteArray tables =
        R"("coils": {"size": 4000}, "discreteInputs": {"size": 4000},
               "holdingRegisters": {"size": 1000}, "inputRegisters": {"size": 1000},
               "status": 0)";
    const QByteArray file = R"(, "files": [{"number": 3, "records": 1000}])";
    return R"({"frameSize": 128, "modules": [{"address": 1, )" + tables
        + R"(, "files": [{"number": 1, "trunk": {"text": "serial=SOAK-1;model=soak;lot=42;"}},
                        {"number": 3, "records": 1000}])"
        + R"(, "children": [{"address": 5, "children": [{"address": 7, )" + tables + file
        + R"(}, {"address": 8, )" + tables + file + R"(}]}]}, {"address": 2, )" + tables + file
        + R"(}]})";
}

// A simulator with random table contents and a client on a real line to it.
struct SoakLine
{
    Simulator simulator;
    std::unique_ptr<DeviceDriver> driver;
    CountingClient client;
    QString error;

    bool start(const QString &line, quint32 seed)
    {
        if (!simulator.loadJson(soakTree())) {
            error = simulator.errorString();
            return false;
        }
        QRandomGenerator random(seed);
        // The siblings last, so modules 1 and 1/5/7 hold what they held before them.
        for (const QString &path : {QStringLiteral("1"), QStringLiteral("1/5/7"),
                                    QStringLiteral("2"), QStringLiteral("1/5/8")}) {
            QVector<quint16> registers(1000);
            QVector<bool> coils(4000);
            for (quint16 &v : registers)
                v = quint16(random.bounded(65536));
            for (int i = 0; i < coils.size(); ++i)
                coils[i] = random.bounded(2);
            simulator.setHoldingRegisters(path, 0, registers);
            for (quint16 &v : registers)
                v = quint16(random.bounded(65536));
            simulator.setInputRegisters(path, 0, registers);
            simulator.setFileRecords(path, 3, 0, registers);
            simulator.setCoils(path, 0, coils);
            for (int i = 0; i < coils.size(); ++i)
                coils[i] = random.bounded(2);
            simulator.setDiscreteInputs(path, 0, coils);
        }
        driver = simulatorLineDriver(simulator, line, &error);
        if (!driver)
            return false;
        if (!driver->open()) {
            error = driver->errorString();
            return false;
        }
        client.setDriver(driver.get());
        return true;
    }
};

// Whether a fault changed what the request got back: the kinds aimed at some functions leave
// the others alone.
bool takesEffect(const Simulator::LoggedRequest &request)
{
    switch (request.fault) {
    case FaultKind::None:
        return false;
    case FaultKind::FewerRecords:
        return request.function == 0x14;
    case FaultKind::ShortEcho:
    case FaultKind::WrongEcho:
        return request.function == 0x05 || request.function == 0x06 || request.function == 0x0F
            || request.function == 0x10 || request.function == 0x15;
    default:
        return true;
    }
}

// What a failed transaction reports when its last attempt met this fault; NoError where either
// failure may follow (a late or repeated reply reaches whichever attempt is under way).
int statusOfFault(const Simulator::LoggedRequest &request)
{
    if (!takesEffect(request))
        return ModuleStatus::NoError;
    switch (request.fault) {
    case FaultKind::Silence:
        return ModuleStatus::Timeout;
    case FaultKind::BadCheck:
    case FaultKind::WrongAddress:
    // All but the last three bytes; every reply of the soak has at least eight.
    case FaultKind::Truncate:
    case FaultKind::Sibling:
    case FaultKind::WrongFunction:
    case FaultKind::ShortEcho:
    case FaultKind::WrongEcho:
        return ModuleStatus::InvalidReply;
    default:
        return ModuleStatus::NoError;
    }
}

// One exchange as the client's signals tell it: the frame written and the attempt's status.
struct Attempt
{
    QByteArray frame;
    int status = 1; // 1: not judged yet
};

// Per fault kind: requests it spoilt, attempts that failed on it, operations whose last attempt
// met it and that failed, and operations that delivered wrong data or took a reply that did
// not answer its request, with success.
struct KindFigures
{
    int injected = 0;
    int rejected = 0;
    int failed = 0;
    int wrongData = 0;
};

#endif // VYCORE_HAVE_SIMULATOR

} // namespace

class tst_Soak : public QObject
{
    Q_OBJECT

private slots:
    void deviceFaults_data();
    void deviceFaults();
    void profileWritersAndReaders();
    void profileWaitsForOtherProcess();
    // Last on purpose: after a TCP transport has been used from other threads, the next events
    // this thread processes can crash in Qt's event dispatcher (see docs/reliability.md).
    void sharedTransport_data();
    void sharedTransport();
};

void tst_Soak::deviceFaults_data()
{
#ifdef VYCORE_HAVE_SIMULATOR
    QTest::addColumn<QString>("line");
    QTest::addColumn<QVector<Fault>>("kinds");
    QTest::addColumn<int>("transactions");

    QVector<Fault> damage;
    for (FaultKind kind : {FaultKind::Silence, FaultKind::BadCheck, FaultKind::WrongAddress,
                           FaultKind::Truncate, FaultKind::FewerRecords})
        damage.append(Fault(kind));
    damage.append(Fault::pieces(3, 2));
    // Replies that pass the frame check and answer something else: late ones past the read
    // timeout of 200 ms (up to five times it), repeated ones, ones from a sibling, with another
    // function code, and write acknowledgements that echo too little or something else.
    const QVector<Fault> unmatched{Fault::late(250, 1000),      Fault::duplicate(0, 50),
                                   Fault(FaultKind::Sibling),   Fault(FaultKind::WrongFunction),
                                   Fault(FaultKind::ShortEcho), Fault::wrongEcho(false),
                                   Fault::wrongEcho(true)};
    const int damageSize = scaled(1500, 100000);
    const int unmatchedSize = scaled(500, 20000);
    QTest::newRow("tcp") << QStringLiteral("tcp") << damage << damageSize;
    QTest::newRow("pty") << QStringLiteral("pty") << damage << damageSize;
    QTest::newRow("tcp, unmatched replies") << QStringLiteral("tcp") << unmatched << unmatchedSize;
    QTest::newRow("pty, unmatched replies") << QStringLiteral("pty") << unmatched << unmatchedSize;
#endif
}

// Random reads and writes of every table on two modules (one directly on the line, one behind
// two gates) while the simulator spoils 10 % of the requests with the row's kinds. Every
// completed read must deliver exactly the simulator's data and every completed write must be
// in its tables; every reply the client takes must answer its request; every failure must
// carry the status that the fault of its last attempt calls for.
void tst_Soak::deviceFaults()
{
#ifndef VYCORE_HAVE_SIMULATOR
    QSKIP("built without the simulator (VYCORE_BUILD_TOOLS=OFF)");
#else
    QFETCH(QString, line);
    QFETCH(QVector<Fault>, kinds);
    QFETCH(int, transactions);
    SoakLine soak;
    if (!soak.start(line, 7))
        QSKIP(qPrintable(soak.error));
    // Small timeouts keep silent attempts cheap. A reply later than the read timeout must not
    // be taken for the reply to a later request (the protocol has no transaction numbers): the
    // late faults inject such replies on purpose.
    const int readTimeout = qEnvironmentVariableIsSet("VYCORE_SOAK_READ_TIMEOUT")
        ? qEnvironmentVariableIntValue("VYCORE_SOAK_READ_TIMEOUT")
        : 200;
    const int intervalTimeout = qEnvironmentVariableIsSet("VYCORE_SOAK_INTERVAL_TIMEOUT")
        ? qEnvironmentVariableIntValue("VYCORE_SOAK_INTERVAL_TIMEOUT")
        : 100;
    soak.driver->setReadTimeouts(readTimeout);
    soak.driver->setReadIntervalTimeouts(intervalTimeout);
    soak.driver->setWriteTimeouts(1000);
    soak.simulator.setSeed(11);
    QVERIFY(soak.simulator.setFaultRate(QString(), 0.10, kinds));
    // Replies that do not fit their request are logged; fewer records are among the faults.
    // The client's debug lines on every recovery would drown the rest.
    const MessageCapture recoveryLines(
        [](QtMsgType type, const QMessageLogContext &, const QString &text) {
            return type == QtDebugMsg
                || (type == QtWarningMsg && text.contains(QLatin1String("doesn't match request")));
        });

    QVector<Attempt> attempts;
    int unpaired = 0; // statuses without a frame: a recovery that found no quiet line
    QObject::connect(&soak.client, &ModbusClient::messageWritten,
                     [&attempts](const QByteArray &frame) { attempts.append(Attempt{frame}); });
    QObject::connect(&soak.client, &ModbusClient::messageRead,
                     [&attempts, &unpaired](int status, const QByteArray &) {
                         if (!attempts.isEmpty() && attempts.last().status == 1)
                             attempts.last().status = status;
                         else
                             ++unpaired;
                     });

    const QStringList paths = {QStringLiteral("1"), QStringLiteral("1/5/7")};
    const QByteArray trunk = [&] {
        const QVector<quint16> records =
            soak.simulator.fileRecords(paths[0], 1, 0, soak.simulator.fileSize(paths[0], 1));
        return wireWords(records);
    }();
    QRandomGenerator random(23);
    std::map<QString, int> outcomes;
    std::map<FaultKind, KindFigures> figures;
    FaultKind lastInjected = FaultKind::None;
    int failures = 0;
    int wrongStatus = 0;
    int wrongData = 0;
    int operations = 0;
    // Every failed attempt costs the line's settling time on top: the full size of the damaged
    // replies runs for about 80 minutes.
    QDeadlineTimer deadline(scaled(30, 110) * 60 * 1000);
    while (soak.client.transactions.loadRelaxed() < transactions && !deadline.hasExpired()) {
        ++operations;
        attempts.clear();
        const int unmatchedBefore = soak.client.unmatched.loadRelaxed();
        const QString path = paths[random.bounded(2)];
        const AbstractDeviceModule module(path, &soak.client);
        const int op = random.bounded(11);
        ModuleStatus status(0x1234);
        QString name;
        int asked = 0;
        int done = 0;
        bool dataOk = true;
        switch (op) {
        case 0:
        case 1: {
            name = op == 0 ? QStringLiteral("readWord") : QStringLiteral("readRoWord");
            asked = 1 + random.bounded(150);
            const int start = random.bounded(1000 - asked + 1);
            QByteArray buffer(2 * asked, '\0');
            done = op == 0 ? module.readWord(start, asked, buffer.data(), &status)
                           : module.readRoWord(start, asked, buffer.data(), &status);
            const QVector<quint16> expected = op == 0
                ? soak.simulator.holdingRegisters(path, start, done)
                : soak.simulator.inputRegisters(path, start, done);
            dataOk = buffer.left(2 * done) == wireWords(expected);
            break;
        }
        case 2:
        case 3: {
            name = op == 2 ? QStringLiteral("readBit") : QStringLiteral("readRoBit");
            asked = 1 + random.bounded(2000);
            const int start = 8 * random.bounded((4000 - asked) / 8 + 1);
            QByteArray buffer((asked + 7) / 8, '\0');
            done = op == 2 ? module.readBit(start, asked, buffer.data(), &status)
                           : module.readRoBit(start, asked, buffer.data(), &status);
            const QVector<bool> expected = op == 2
                ? soak.simulator.coils(path, start, done)
                : soak.simulator.discreteInputs(path, start, done);
            dataOk = buffer.left((done + 7) / 8) == packedBits(expected);
            break;
        }
        case 4: {
            name = QStringLiteral("readFile");
            asked = 1 + random.bounded(150);
            const int record = random.bounded(1000 - asked + 1);
            QByteArray buffer(2 * asked, '\0');
            done = module.readFile(3, record, asked, buffer.data(), &status);
            dataOk = buffer.left(2 * done)
                == wireWords(soak.simulator.fileRecords(path, 3, record, done));
            break;
        }
        case 5:
        case 6: {
            name = op == 5 ? QStringLiteral("writeWord") : QStringLiteral("writeFile");
            asked = 1 + random.bounded(150);
            const int start = random.bounded(1000 - asked + 1);
            QVector<quint16> values(asked);
            for (quint16 &v : values)
                v = quint16(random.bounded(65536));
            const QByteArray data = wireWords(values);
            done = op == 5 ? module.writeWord(start, asked, data.constData(), &status)
                           : module.writeFile(3, start, asked, data.constData(), &status);
            const QVector<quint16> stored = op == 5
                ? soak.simulator.holdingRegisters(path, start, done)
                : soak.simulator.fileRecords(path, 3, start, done);
            dataOk = wireWords(stored) == data.left(2 * done);
            break;
        }
        case 7: {
            name = QStringLiteral("writeBit");
            asked = 1 + random.bounded(2000);
            const int start = random.bounded(4000 - asked + 1);
            QVector<bool> values(asked);
            for (int i = 0; i < asked; ++i)
                values[i] = random.bounded(2);
            const QByteArray bits = packedBits(values);
            done = module.writeBit(start, asked, bits.constData(), &status);
            dataOk = soak.simulator.coils(path, start, done) == values.mid(0, done);
            break;
        }
        case 8:
        case 9: {
            // The single writes (functions 5 and 6), which the module operations do not use.
            asked = 1;
            MessageBuilder builder(path);
            bool stored = false;
            if (op == 8) {
                name = QStringLiteral("write coil");
                const int address = random.bounded(4000);
                const bool on = random.bounded(2);
                builder.writeBit(quint16(address), on);
                status = module.talk(builder);
                stored = soak.simulator.coils(path, address, 1) == QVector<bool>{on};
            } else {
                name = QStringLiteral("write register");
                const int address = random.bounded(1000);
                const quint16 value = quint16(random.bounded(65536));
                builder.writeWord(quint16(address), value);
                status = module.talk(builder);
                stored =
                    soak.simulator.holdingRegisters(path, address, 1) == QVector<quint16>{value};
            }
            done = status ? 1 : 0;
            dataOk = !status || stored;
            break;
        }
        default: {
            name = QStringLiteral("readTrunk");
            const QByteArray block =
                AbstractDeviceModule(paths[0], &soak.client).readTrunk(1, &status);
            asked = 1;
            done = block.isEmpty() ? 0 : 1;
            dataOk = block.isEmpty() || block == trunk.left(block.size());
            break;
        }
        }

        // Each attempt with the request the simulator logged for it, in the order of both.
        const QVector<Simulator::LoggedRequest> log = soak.simulator.requestLog();
        soak.simulator.clearRequestLog();
        FaultKind accepted = FaultKind::None; // met by an attempt that was taken as answered
        int at = 0;
        for (const Attempt &attempt : qAsConst(attempts)) {
            while (at < log.size() && log.at(at).frame != attempt.frame)
                ++at;
            if (at == log.size())
                break;
            const Simulator::LoggedRequest &request = log.at(at++);
            if (!takesEffect(request))
                continue;
            if (attempt.status != 0)
                ++figures[request.fault].rejected;
            else
                accepted = request.fault;
        }
        for (const Simulator::LoggedRequest &request : log) {
            if (takesEffect(request)) {
                ++figures[request.fault].injected;
                lastInjected = request.fault;
            }
        }
        const bool tookUnmatched = soak.client.unmatched.loadRelaxed() != unmatchedBefore;
        if ((!dataOk || tookUnmatched) && (status || done > 0)) {
            ++wrongData;
            // A late or repeated reply shows at a later request, which met no fault itself.
            ++figures[accepted != FaultKind::None ? accepted : lastInjected].wrongData;
            qWarning("%s on %s: %d of %d delivered with %s, %s", qPrintable(name), qPrintable(path),
                     done, asked, status ? "success" : "failure",
                     tookUnmatched ? "a reply to another request taken"
                                   : "data differ from the simulator's");
        }
        if (status) {
            const bool shortFile = name == QLatin1String("readFile") && done < asked;
            const bool emptyTrunk = name == QLatin1String("readTrunk") && done == 0;
            if (done == asked)
                ++outcomes[QStringLiteral("complete")];
            else if ((shortFile || emptyTrunk) && !log.isEmpty()
                     && log.last().fault == FaultKind::FewerRecords)
                ++outcomes[QStringLiteral("fewer records, success")];
            else {
                ++wrongStatus;
                qWarning("%s on %s: %d of %d with success", qPrintable(name), qPrintable(path),
                         done, asked);
            }
            continue;
        }
        ++failures;
        // The status of the failing request: what the fault of its last attempt calls for.
        const int expected = log.isEmpty() ? ModuleStatus::Timeout : statusOfFault(log.last());
        ++figures[log.isEmpty() ? FaultKind::None : log.last().fault].failed;
        const bool known =
            status.data() == ModuleStatus::Timeout || status.data() == ModuleStatus::InvalidReply;
        if (!known || (expected != ModuleStatus::NoError && status.data() != expected)) {
            ++wrongStatus;
            qWarning("%s on %s failed with 0x%x after fault %s", qPrintable(name), qPrintable(path),
                     unsigned(status.data()),
                     log.isEmpty() ? "none"
                                   : qPrintable(Simulator::faultKindName(log.last().fault)));
        }
        ++outcomes[QStringLiteral("failed: ")
                   + (status.data() == ModuleStatus::Timeout ? QStringLiteral("Timeout")
                                                             : QStringLiteral("InvalidReply"))];
    }

    const Simulator::Counters counters = soak.simulator.counters();
    QStringList faultFigures;
    int faultTotal = 0;
    for (const auto &f : figures) {
        faultFigures << QStringLiteral("%1 %2/%3/%4/%5")
                            .arg(Simulator::faultKindName(f.first))
                            .arg(f.second.injected)
                            .arg(f.second.rejected)
                            .arg(f.second.failed)
                            .arg(f.second.wrongData);
        faultTotal += f.second.injected;
    }
    QStringList outcomeFigures;
    for (const auto &o : outcomes)
        outcomeFigures << QStringLiteral("%1 %2").arg(o.first).arg(o.second);
    qInfo("%s, timeouts %d/%d ms: %d operations, %d transactions, %d frames received by the "
          "simulator, %d faults (%.1f %%); per kind injected/rejected attempts/failed "
          "operations/wrong data: %s; outcomes: %s; replies to other requests taken: %d; "
          "statuses without an attempt: %d; wrong data: %d, wrong status: %d",
          qPrintable(line), readTimeout, intervalTimeout, operations,
          soak.client.transactions.loadRelaxed(), counters.frames, faultTotal,
          100.0 * faultTotal / qMax(1, counters.frames + counters.badFrames),
          qPrintable(faultFigures.join(QStringLiteral(", "))),
          qPrintable(outcomeFigures.join(QStringLiteral(", "))),
          soak.client.unmatched.loadRelaxed(), unpaired, wrongData, wrongStatus);
    QVERIFY(!deadline.hasExpired());
    QCOMPARE(wrongStatus, 0);
    // A repeated reply that arrives after the next request went out looks like its reply when
    // the two ask alike: counted above, not held against the library.
    for (const auto &f : figures) {
        if (f.first != FaultKind::Duplicate)
            QVERIFY2(f.second.wrongData == 0, qPrintable(Simulator::faultKindName(f.first)));
    }
#endif
}

void tst_Soak::sharedTransport_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("ownerEvents");
    QTest::newRow("tcp") << QStringLiteral("tcp") << false;
    QTest::newRow("pty") << QStringLiteral("pty") << false;
    QTest::newRow("tcp, owner runs events") << QStringLiteral("tcp") << true;
    QTest::newRow("pty, owner runs events") << QStringLiteral("pty") << true;
}

// Four threads on one transport: three send single requests, the fourth writes files of
// several requests and reads them back. No frame may be interleaved with another, every reply
// must match its request, and a file write must reach the module without other requests
// between its parts.
void tst_Soak::sharedTransport()
{
#ifndef VYCORE_HAVE_SIMULATOR
    QSKIP("built without the simulator (VYCORE_BUILD_TOOLS=OFF)");
#else
    QFETCH(QString, line);
    QFETCH(bool, ownerEvents);
    SoakLine soak;
    if (!soak.start(line, 5))
        QSKIP(qPrintable(soak.error));
    soak.driver->setReadTimeouts(3000);
    soak.driver->setReadIntervalTimeouts(300);

    const int perThread = scaled(300, 10000);
    const QStringList paths = {QStringLiteral("1"), QStringLiteral("1/5/7")};
    QAtomicInt failures;
    QAtomicInt mismatches;
    QAtomicInt fileWrites;
    struct FileWrite
    {
        QString path;
        int record;
        int count;
    };
    QVector<FileWrite> writes; // by the one thread that writes files, in order
    auto single = [&](int id) {
        QRandomGenerator random(100 + id);
        for (int i = 0; i < perThread; ++i) {
            const QString path = paths[random.bounded(2)];
            const AbstractDeviceModule module(path, &soak.client);
            ModuleStatus status;
            // Thread 0 also writes registers of its own range; the others only read.
            if (id == 0 && i % 2) {
                const int start = 900 + random.bounded(50);
                const QVector<quint16> values{quint16(i), quint16(id)};
                const QByteArray data = wireWords(values);
                if (module.writeWord(start, 2, data.constData(), &status) != 2)
                    failures.fetchAndAddRelaxed(1);
                else if (soak.simulator.holdingRegisters(path, start, 2) != values)
                    mismatches.fetchAndAddRelaxed(1);
                continue;
            }
            const int count = 1 + random.bounded(40);
            const int start = random.bounded(800);
            QByteArray buffer(2 * count, '\0');
            if (module.readRoWord(start, count, buffer.data(), &status) != count)
                failures.fetchAndAddRelaxed(1);
            else if (buffer != wireWords(soak.simulator.inputRegisters(path, start, count)))
                mismatches.fetchAndAddRelaxed(1);
        }
    };
    auto filer = [&] {
        QRandomGenerator random(200);
        for (int i = 0; i < perThread / 10; ++i) {
            const QString path = paths[i % 2];
            const AbstractDeviceModule module(path, &soak.client);
            const int count = 100 + random.bounded(100); // three or four requests
            const int record = random.bounded(1000 - count + 1);
            QVector<quint16> values(count);
            for (quint16 &v : values)
                v = quint16(random.bounded(65536));
            const QByteArray data = wireWords(values);
            ModuleStatus status;
            writes.append({path, record, count});
            if (module.writeFile(3, record, count, data.constData(), &status) != count) {
                failures.fetchAndAddRelaxed(1);
                continue;
            }
            fileWrites.fetchAndAddRelaxed(1);
            QByteArray back(2 * count, '\0');
            if (module.readFile(3, record, count, back.data(), &status) != count)
                failures.fetchAndAddRelaxed(1);
            else if (back != data)
                mismatches.fetchAndAddRelaxed(1);
        }
    };
    // Qt's devices belong to the thread that made them, and warn on every use from another:
    // counted here, not printed one by one.
    const MessageCapture affinityWarnings(
        [](QtMsgType, const QMessageLogContext &, const QString &text) {
            return text.contains(QLatin1String("another thread"))
                || text.contains(QLatin1String("different thread"));
        });
    std::vector<std::unique_ptr<QThread>> threads;
    for (int id = 0; id < 3; ++id)
        threads.emplace_back(QThread::create(single, id));
    threads.emplace_back(QThread::create(filer));
    for (auto &thread : threads)
        thread->start();
    // This thread owns the transport's device and waits, or (VYCORE_SOAK_OWNER_EVENTS=1 for
    // every row) runs its event loop as a GUI thread would while the workers talk.
    if (ownerEvents || qEnvironmentVariableIntValue("VYCORE_SOAK_OWNER_EVENTS")) {
        QDeadlineTimer deadline(30 * 60 * 1000);
        auto finished = [&] {
            return std::all_of(threads.begin(), threads.end(),
                               [](const std::unique_ptr<QThread> &t) { return t->isFinished(); });
        };
        while (!finished() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    for (auto &thread : threads)
        QVERIFY(thread->wait(30 * 60 * 1000));

    // The module side: every frame arrived whole, and the parts of each file write in a row.
    const Simulator::Counters counters = soak.simulator.counters();
    const QVector<Simulator::LoggedRequest> log = soak.simulator.requestLog();
    // Each write's parts must be consecutive requests, covering its records in order; a part
    // may come again at once (an attempt repeated).
    int interleavedWrites = 0;
    int at = 0;
    for (const FileWrite &w : qAsConst(writes)) {
        while (at < log.size() && log[at].function != 0x15)
            ++at;
        int record = w.record;
        int previous = -1;
        while (record < w.record + w.count) {
            if (at < log.size() && log[at].function == 0x15 && log[at].path == w.path
                && log[at].start == previous) {
                ++at;
                continue;
            }
            if (at >= log.size() || log[at].function != 0x15 || log[at].path != w.path
                || log[at].start != record) {
                ++interleavedWrites;
                break;
            }
            previous = record;
            record += log[at].count;
            ++at;
        }
    }
    qInfo("%s%s: 4 threads, %d transactions, %d frames received, %d with a bad check, %d file "
          "writes; failures %d, replies not matching their request %d, file writes interleaved "
          "%d; Qt thread-affinity warnings %d",
          qPrintable(line), ownerEvents ? ", owner thread running events" : "",
          soak.client.transactions.loadRelaxed(), counters.frames, counters.badFrames,
          fileWrites.loadRelaxed(), failures.loadRelaxed(), mismatches.loadRelaxed(),
          interleavedWrites, affinityWarnings.count());
    QCOMPARE(counters.badFrames, 0);
    QCOMPARE(failures.loadRelaxed(), 0);
    QCOMPARE(mismatches.loadRelaxed(), 0);
    QCOMPARE(soak.client.unmatched.loadRelaxed(), 0);
    QCOMPARE(interleavedWrites, 0);
#endif
}

void tst_Soak::profileWritersAndReaders()
{
    TempInstallation inst;
    QVERIFY2(inst.isValid(), qPrintable(inst.errorString()));
    QVERIFY(inst.createDatabases());
    auto profile = std::make_unique<Profile>();

    // Rounds: in each, two writers store a burst of values into the same key at the same time,
    // so that the order in which their changes reach the table is put to the test at the end
    // of every round, not once. Two readers go over the cache all along.
    const int rounds = scaled(150, 3000);
    const int burst = 3;
    const int keyCount = 6;
    auto key = [](int k) { return QStringLiteral("soak%1").arg(k); };
    QSemaphore go[2]; // one per writer: neither may run ahead into the next round
    QSemaphore done;
    QAtomicInt stop;
    QAtomicInt reads;
    QAtomicInt strangeReads;
    auto writer = [&](int id) {
        for (int round = 0; round < rounds; ++round) {
            go[id].acquire();
            if (stop.loadAcquire())
                return;
            for (int i = 0; i < burst; ++i) {
                profile->setValue(key(round % keyCount),
                                  QStringLiteral("w%1-%2-%3").arg(id).arg(round).arg(i), true);
            }
            profile->set_hospital(QStringLiteral("h%1-%2").arg(id).arg(round), true);
            done.release();
        }
    };
    const QRegularExpression written(QStringLiteral("^w[01]-\\d+-\\d+$"));
    auto reader = [&] {
        int n = 0;
        while (!stop.loadAcquire()) {
            for (int k = 0; k < keyCount; ++k) {
                const QString value = profile->value(key(k), QStringLiteral("none")).toString();
                if (value != QLatin1String("none") && !written.match(value).hasMatch())
                    strangeReads.fetchAndAddOrdered(1);
                ++n;
            }
            profile->hospital(QString());
            profile->keys();
            QThread::yieldCurrentThread();
        }
        reads.fetchAndAddOrdered(n);
    };

    std::vector<std::unique_ptr<QThread>> threads;
    threads.emplace_back(QThread::create(writer, 0));
    threads.emplace_back(QThread::create(writer, 1));
    threads.emplace_back(QThread::create(reader));
    threads.emplace_back(QThread::create(reader));
    for (auto &thread : threads)
        thread->start();

    // The writes are queued to this thread, which runs them as they come.
    int roundMismatches = 0;
    QDeadlineTimer deadline(15 * 60 * 1000);
    int round = 0;
    for (; round < rounds && !deadline.hasExpired(); ++round) {
        go[0].release();
        go[1].release();
        while (!done.tryAcquire(2, 10))
            QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(profile.get(), QEvent::MetaCall);
        const QString k = key(round % keyCount);
        if (inst.profileRows().value(k) != profile->value(k)) {
            qWarning("round %d: cache holds %s, table %s", round,
                     qPrintable(profile->value(k).toString()),
                     qPrintable(inst.profileRows().value(k).toString()));
            ++roundMismatches;
        }
    }
    stop.storeRelease(1);
    go[0].release();
    go[1].release();
    for (auto &thread : threads)
        QVERIFY(thread->wait(60000));
    QCOMPARE(round, rounds);
    QCOMPARE(strangeReads.loadAcquire(), 0);

    QVariantMap last;
    for (int k = 0; k < keyCount; ++k)
        last.insert(key(k), profile->value(key(k)));
    last.insert(QStringLiteral("hospital"), profile->value(QStringLiteral("hospital")));

    // A restart reads the table: it holds what the cache held last, key by key.
    profile.reset();
    Profile restarted;
    int mismatches = 0;
    for (auto it = last.cbegin(); it != last.cend(); ++it) {
        if (restarted.value(it.key()) != it.value())
            ++mismatches;
    }
    qInfo("profile: %d rounds of 2 writer threads x %d writes to one shared key (+1 typed), "
          "2 reader threads, %d reads; rounds whose table differed from the cache: %d; "
          "keys differing after the restart: %d",
          rounds, burst, reads.loadAcquire(), roundMismatches, mismatches);
    QCOMPARE(roundMismatches, 0);
    QCOMPARE(mismatches, 0);
}

void tst_Soak::profileWaitsForOtherProcess()
{
    TempInstallation inst;
    QVERIFY2(inst.isValid(), qPrintable(inst.errorString()));
    QVERIFY(inst.createDatabases());
    Profile profile;
    QVERIFY(profile.database().isOpen());

    // The other process holds the lock for 1.5 s, far less than the busy timeout of 30 s.
    QProcess locker;
    locker.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    locker.start(QStringLiteral(SQLITELOCKER),
                 {inst.filePath(QStringLiteral("profile.db")), QStringLiteral("1500")});
    QVERIFY2(locker.waitForStarted(60000), qPrintable(locker.errorString()));
    QVERIFY(locker.waitForReadyRead(60000));
    QCOMPARE(locker.readLine().trimmed(), QByteArray("locked"));

    // This thread is the profile's: the write runs now and has to wait for the lock.
    profile.setValue(QStringLiteral("hospital"), QStringLiteral("North"), true);
    QVERIFY(locker.waitForFinished(60000));
    QCOMPARE(locker.exitCode(), 0);
    QCOMPARE(locker.readLine().trimmed(), QByteArray("committed"));

    QCOMPARE(inst.profileRows(),
             QVariantMap({{QStringLiteral("hospital"), QStringLiteral("North")},
                          {QStringLiteral("locker"), 1}}));
}

int main(int argc, char *argv[])
{
    // The full sizes run for many minutes, past QTest's default limit of five per function.
    if (fullSize() && !qEnvironmentVariableIsSet("QTEST_FUNCTION_TIMEOUT"))
        qputenv("QTEST_FUNCTION_TIMEOUT", "7200000");
    QCoreApplication app(argc, argv);
    tst_Soak test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_soak.moc"
