/*
 * Drives ModbusClient::talk() end to end over real transports: a pseudo-terminal pair for serial
 * and a loopback listener for tcp. A ScriptedPeer on the far side records each request frame and
 * plays back scripted answers. Rows fix the per-attempt statuses and retries, how the reply length
 * is predicted or waited for, reopening after a failed write, and signals reaching listeners
 * however they are wired. FlakyDriver stands in where exact write and open failures are needed.
 * Other tests run exchanges from worker threads while the owner thread processes events, and call
 * Modbus::calculateReplyFrameSize directly on exactly sized buffers.
 */
#include <QtTest>

#include <QNetworkProxy>
#include <QSerialPort>
#include <QTcpSocket>

#include "abstractdevicemodule.h"
#include "devicedriver.h"
#include "messagebuilder.h"
#include "messagecapture.h"
#include "modbusclient.h"
#include "modulestatus.h"
#include "ptypair.h"
#include "scriptedpeer.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <sys/ioctl.h>

using Modbus::ModuleStatus;
using Answer = ScriptedPeer::Answer;

// Lets QFETCH carry scripted answers, and lists of them, in rows.
Q_DECLARE_METATYPE(ScriptedPeer::Answer)

namespace {

// The status channel set on clients; every statusCodeChanged signal must carry it as its second
// argument.
const int channel = 0x2A;

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// Returns count copies of value. Used for scripts that answer every attempt alike and for expected
// lists of identical requests.
template<typename T>
QList<T> repeated(int count, const T &value)
{
    QList<T> list;
    for (int i = 0; i < count; ++i)
        list.append(value);
    return list;
}

// One transport with a scripted module on its far side: a pty pair for "serial", a loopback
// listener for "tcp". Members are destroyed driver first, then the peer, then the line.
struct Line
{
    // On failure it stores error and returns early, leaving later members null, so every test
    // checks error first and skips. For serial the peer serves the pty's master descriptor and the
    // driver opens the slave path. For tcp the peer listens first, and a driver made from a socks
    // URL is pointed at its address. requestSize is the length of one request frame as the peer
    // takes it.
    Line(const QString &kind, int requestSize, const QList<Answer> &script)
    {
        if (kind == QLatin1String("serial")) {
            pty.reset(new PtyPair);
            if (!pty->isValid()) {
                error = QStringLiteral("no pseudo-terminal: ") + pty->errorString();
                return;
            }
            peer.reset(new ScriptedPeer(pty->masterFd(), requestSize, script));
            driver.reset(DeviceDriver::create(QUrl(QStringLiteral("serial:"))));
            driver->setPortName(pty->slavePath());
        } else {
            peer.reset(new ScriptedPeer(requestSize, script));
            if (!peer->isListening()) {
                error = QStringLiteral("no loopback listener");
                return;
            }
            driver.reset(DeviceDriver::create(QUrl(QStringLiteral("socks://127.0.0.1"))));
            driver->setPortName(peer->address());
        }
        if (!driver->open())
            error = driver->errorString();
    }

    // Empty when the line is usable; otherwise the reason passed to QSKIP.
    QString error;
    std::unique_ptr<PtyPair> pty;
    std::unique_ptr<ScriptedPeer> peer;
    std::unique_ptr<DeviceDriver> driver;
};

// All three signals of a client, recorded.
struct Recorder
{
    // The spies attach here, before any talk(), so every emission is counted. isValid() is false
    // if a signal signature did not resolve.
    explicit Recorder(ModbusClient *client)
        : written(client, &ModbusClient::messageWritten)
        , read(client, &ModbusClient::messageRead)
        , status(client, &ModbusClient::statusCodeChanged)
    { }
    bool isValid() const { return written.isValid() && read.isValid() && status.isValid(); }

    QSignalSpy written;
    QSignalSpy read;
    QSignalSpy status;
};

// A receiver with slots, for connections made by signature text, by member pointer or queued.
class Receiver : public QObject
{
    Q_OBJECT
public:
    // Bumped by the slots, or by the functor connections directly; queued deliveries raise them
    // only once events are processed.
    int written = 0;
    int read = 0;
    int status = 0;

public Q_SLOTS:
    void onWritten(const QByteArray &) { ++written; }
    void onRead(int, const QByteArray &) { ++read; }
    void onStatus(int, int, const QString &) { ++status; }
};

// Connects the three signals of a client to a receiver in one of the ways Qt offers, and
// disconnects them the same way.
enum class Wiring { MemberPointer, SignatureText, Functor, Queued, FromAnotherThread };

// FromAnotherThread makes the same member-pointer connections; only the thread that calls wire()
// differs, and the connection type stays automatic.
void wire(ModbusClient *client, Receiver *receiver, Wiring wiring)
{
    switch (wiring) {
    case Wiring::MemberPointer:
    case Wiring::FromAnotherThread:
        QObject::connect(client, &ModbusClient::messageWritten, receiver, &Receiver::onWritten);
        QObject::connect(client, &ModbusClient::messageRead, receiver, &Receiver::onRead);
        QObject::connect(client, &ModbusClient::statusCodeChanged, receiver, &Receiver::onStatus);
        break;
    case Wiring::SignatureText:
        QObject::connect(client, SIGNAL(messageWritten(QByteArray)), receiver,
                         SLOT(onWritten(QByteArray)));
        QObject::connect(client, SIGNAL(messageRead(int, QByteArray)), receiver,
                         SLOT(onRead(int, QByteArray)));
        QObject::connect(client, SIGNAL(statusCodeChanged(int, int, QString)), receiver,
                         SLOT(onStatus(int, int, QString)));
        break;
    case Wiring::Functor:
        // The receiver is the context object, so these connections end with the receiver and can
        // be removed by a wildcard disconnect on the pair.
        QObject::connect(client, &ModbusClient::messageWritten, receiver,
                         [receiver] { ++receiver->written; });
        QObject::connect(client, &ModbusClient::messageRead, receiver,
                         [receiver] { ++receiver->read; });
        QObject::connect(client, &ModbusClient::statusCodeChanged, receiver,
                         [receiver] { ++receiver->status; });
        break;
    // Queued deliveries go through the event loop, which is why signalsReachEveryReceiver waits
    // with QTRY_COMPARE.
    case Wiring::Queued:
        QObject::connect(client, &ModbusClient::messageWritten, receiver, &Receiver::onWritten,
                         Qt::QueuedConnection);
        QObject::connect(client, &ModbusClient::messageRead, receiver, &Receiver::onRead,
                         Qt::QueuedConnection);
        QObject::connect(client, &ModbusClient::statusCodeChanged, receiver, &Receiver::onStatus,
                         Qt::QueuedConnection);
        break;
    }
}

// Disconnects in the form the connections were made. Lambdas have no member to name, so for
// Functor every connection between the pair goes. The default branch matches by member pointer,
// whatever the connection type, which covers Queued and FromAnotherThread.
void unwire(ModbusClient *client, Receiver *receiver, Wiring wiring)
{
    switch (wiring) {
    case Wiring::SignatureText:
        QObject::disconnect(client, SIGNAL(messageWritten(QByteArray)), receiver,
                            SLOT(onWritten(QByteArray)));
        QObject::disconnect(client, SIGNAL(messageRead(int, QByteArray)), receiver,
                            SLOT(onRead(int, QByteArray)));
        QObject::disconnect(client, SIGNAL(statusCodeChanged(int, int, QString)), receiver,
                            SLOT(onStatus(int, int, QString)));
        break;
    case Wiring::Functor:
        QObject::disconnect(client, nullptr, receiver, nullptr);
        break;
    default:
        QObject::disconnect(client, &ModbusClient::messageWritten, receiver, &Receiver::onWritten);
        QObject::disconnect(client, &ModbusClient::messageRead, receiver, &Receiver::onRead);
        QObject::disconnect(client, &ModbusClient::statusCodeChanged, receiver,
                            &Receiver::onStatus);
        break;
    }
}

// A byte-exact fault: a device that refuses its first writes, for the reopen-and-retry path
// whose count cannot be provoked reliably on a real line.
class FlakyDevice : public QIODevice
{
public:
    // Number of writes still to refuse. Each refused write is still recorded in writes and sets
    // the error text "write refused".
    int failWrites = 0;
    QByteArray reply; // answered to every write that goes through
    // Every write attempt, refused or not, so tests can count the rewrites.
    QList<QByteArray> writes;

    void setError(const QString &text) { setErrorString(text); }
    // Sequential like a serial port or a socket, so QIODevice keeps no position for it.
    bool isSequential() const override { return true; }
    // Adds the replies queued by writeData to whatever QIODevice has buffered itself.
    qint64 bytesAvailable() const override
    {
        return m_pending.size() + QIODevice::bytesAvailable();
    }
    // Writes finish at once. A wait for input succeeds only while a reply is pending, so it never
    // blocks.
    bool waitForBytesWritten(int) override { return true; }
    bool waitForReadyRead(int) override { return !m_pending.isEmpty(); }

protected:
    // Hands out pending reply bytes in order, up to maxSize, and returns 0 when none are pending.
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 n = qMin<qint64>(maxSize, m_pending.size());
        memcpy(data, m_pending.constData(), size_t(n));
        m_pending.remove(0, int(n));
        return n;
    }
    // A refused write returns -1 and queues nothing; an accepted one queues the whole reply, so
    // each accepted request gets exactly one answer.
    qint64 writeData(const char *data, qint64 size) override
    {
        writes.append(QByteArray(data, int(size)));
        if (failWrites > 0) {
            --failWrites;
            setErrorString(QStringLiteral("write refused"));
            return -1;
        }
        m_pending += reply;
        return size;
    }

private:
    QByteArray m_pending;
};

// A DeviceDriver over a FlakyDevice that counts opens and closes, so a test can tell how often the
// client closed and reopened the line.
class FlakyDriver : public DeviceDriver
{
public:
    FlakyDevice port;
    int opens = 0;
    int closes = 0;
    int failOpensFrom = -1; // the open() with this index (0-based) and every later one fail

    bool open() override
    {
        // index counts every call, including the test's own first open. With failOpensFrom 1, that
        // open succeeds and the client's first reopen fails.
        const int index = opens++;
        if (failOpensFrom >= 0 && index >= failOpensFrom) {
            port.setError(QStringLiteral("open refused"));
            return false;
        }
        // Unbuffered, so every write goes straight to writeData and every refusal shows at once.
        return port.open(QIODevice::ReadWrite | QIODevice::Unbuffered);
    }
    bool isOpen() const override { return port.isOpen(); }
    void close() override
    {
        ++closes;
        port.close();
    }
    QStringList avaliablePorts() const override { return {}; }
    QString portName() const override { return QString(); }
    void setPortName(const QString &) override { }
    void clear() override { }
    // The override is const, but callers read and write through the device.
    QIODevice *device() const override { return const_cast<FlakyDevice *>(&port); }
};

std::vector<unsigned char> exactCopy(const QByteArray &bytes)
{
    // Exactly sized, so AddressSanitizer sees any read past the end.
    return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

// Everything a caller can observe of one talk().
struct Outcome
{
    // The result of talk(), the spies' recorded arguments, the warnings printed during the call,
    // the frames the peer received, and whether the driver was still open afterwards.
    int result = 0;
    QList<QVariantList> written, read, status;
    QStringList warnings;
    QList<QByteArray> requests;
    bool openAfter = false;
};

} // namespace

// Lets Wiring be a column type in signalsReachEveryReceiver_data.
Q_DECLARE_METATYPE(Wiring)

class tst_ModbusClient : public QObject
{
    Q_OBJECT

private slots:
    void defaults();
    void noTransport();
    void closedTransport_data();
    void closedTransport();
    void attempts_data();
    void attempts();
    void predictedReplyTakenAtOnce_data();
    void predictedReplyTakenAtOnce();
    void unpredictableReplyWaitsForSilence_data();
    void unpredictableReplyWaitsForSilence();
    void routedRequestWaitsTwiceAsLong();
    void replyLongerThanCapacity_data();
    void replyLongerThanCapacity();
    void staleInputMakesTheLineSettle_data();
    void staleInputMakesTheLineSettle();
    void writeFailureReopens_data();
    void writeFailureReopens();
    void writeFailureReopenFails_data();
    void writeFailureReopenFails();
    void writeRetriesAreBounded_data();
    void writeRetriesAreBounded();
    void directAndQtPathsAgree_data();
    void directAndQtPathsAgree();
    void lockHeldForTheExchange();
    void workersShareWhileOwnerRunsEvents();
    void setDriverDuringExchanges();
    void talkWithBuilder_data();
    void talkWithBuilder();
    void signalsReachEveryReceiver_data();
    void signalsReachEveryReceiver();
    void signalsOutliveOtherReceivers();
    void replyFrameSize_data();
    void replyFrameSize();
    void replyFrameSizeTruncatedRequest_data();
    void replyFrameSizeTruncatedRequest();
};

// A client starts without a driver and with status channel 0x10000003. InvalidReply and NotOpen
// are pinned to values with the high bit set, so as int results of talk() they compare below zero.
void tst_ModbusClient::defaults()
{
    ModbusClient client;
    QCOMPARE(client.driver(), nullptr);
    QCOMPARE(client.statusCodeChannel(), 0x10000003);
    QCOMPARE(int(ModuleStatus::InvalidReply), int(0x80000000u));
    QCOMPARE(int(ModuleStatus::NotOpen), int(0x80000003u));

    // The parameter names belong to the meta-object.
    const QMetaObject *mo = client.metaObject();
    const QMetaMethod read = mo->method(mo->indexOfSignal("messageRead(int,QByteArray)"));
    QCOMPARE(read.parameterNames(), (QList<QByteArray>{"status", "msg"}));
    const QMetaMethod status = mo->method(mo->indexOfSignal("statusCodeChanged(int,int,QString)"));
    QCOMPARE(status.parameterNames(), (QList<QByteArray>{"code", "channel", "detail"}));
    const QMetaMethod written = mo->method(mo->indexOfSignal("messageWritten(QByteArray)"));
    QCOMPARE(written.parameterNames(), (QList<QByteArray>{"msg"}));
}

// With no driver, talk() fails at once with NotOpen and emits one statusCodeChanged with an empty
// detail; nothing is written or read.
void tst_ModbusClient::noTransport()
{
    ModbusClient client;
    client.setStatusCodeChannel(channel);
    Recorder rec(&client);
    QVERIFY(rec.isValid());
    char reply[16];
    const QByteArray request = hex("010300100002");

    QCOMPARE(client.talk(reply, sizeof reply, request.constData(), request.size()),
             int(ModuleStatus::NotOpen));
    QCOMPARE(rec.status.count(), 1);
    QCOMPARE(rec.status.at(0), (QVariantList{int(ModuleStatus::NotOpen), channel, QString()}));
    QCOMPARE(rec.written.count(), 0);
    QCOMPARE(rec.read.count(), 0);
}

void tst_ModbusClient::closedTransport_data()
{
    QTest::addColumn<QString>("transport");
    QTest::newRow("serial") << "serial";
    QTest::newRow("tcp") << "tcp";
}

// A closed driver also gives NotOpen, now with the driver's non-empty error text as detail, and
// the peer never receives a byte.
void tst_ModbusClient::closedTransport()
{
    QFETCH(QString, transport);
    // 8 is the frame length of the 6-byte request plus its 2 check bytes.
    Line line(transport, 8, {});
    if (!line.error.isEmpty())
        QSKIP(qPrintable(line.error));
    line.driver->close();
    QVERIFY(!line.driver->isOpen());

    ModbusClient client;
    client.setDriver(line.driver.get());
    client.setStatusCodeChannel(channel);
    Recorder rec(&client);
    QVERIFY(rec.isValid());
    char reply[16];
    const QByteArray request = hex("010300100002");

    QCOMPARE(client.talk(reply, sizeof reply, request.constData(), request.size()),
             int(ModuleStatus::NotOpen));
    QCOMPARE(rec.status.count(), 1);
    QCOMPARE(rec.status.at(0),
             (QVariantList{int(ModuleStatus::NotOpen), channel, line.driver->errorString()}));
    QVERIFY(!line.driver->errorString().isEmpty());
    QCOMPARE(rec.written.count(), 0);
    QCOMPARE(rec.read.count(), 0);
    QVERIFY(line.peer->requests().isEmpty());
}

// Columns: the request as passed to talk(), the frame the peer must see, what the peer answers to
// each attempt, both timeouts, talk()'s result, and one expected status per attempt.
void tst_ModbusClient::attempts_data()
{
    QTest::addColumn<QString>("transport");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QList<Answer>>("answers");
    QTest::addColumn<int>("readTimeout");
    QTest::addColumn<int>("intervalTimeout");
    QTest::addColumn<int>("result");
    QTest::addColumn<QList<int>>("statuses");

    // Read 2 holding registers at 0x0010 from module 1; replies carry 12 34 AB CD. Frame
    // checks computed with an outside CRC-16/CCITT implementation (initial value 0xFFFF).
    const QByteArray request = hex("010300100002");
    // talk() appends the two check bytes itself; frame is the request as the peer receives it.
    const QByteArray frame = hex("010300100002c643");
    const QByteArray good = hex("0103041234abcd2886");
    const QByteArray badCheck = hex("0103041234abcd2887");
    const QByteArray otherAddress = hex("0203041234abcdf004");
    const QByteArray otherFunction = hex("0104041234abcde0c7");
    // Address, function and byte count only, with no data or check. The rows expect this to count
    // as a timeout.
    const QByteArray threeBytes = hex("010304");
    // A 5-byte exception reply. talk() returns 3, its length without the check, with status 0.
    const QByteArray exception = hex("0183029525");
    // Short names, so the status lists below stay readable.
    const int T = ModuleStatus::Timeout;
    const int I = ModuleStatus::InvalidReply;
    // Generous waits wherever the peer answers, so a loaded machine does not turn an answer
    // into a timeout; short ones where silence is the point. After a failed attempt the line
    // must stay quiet for the read timeout before the next request, so rows that retry wait
    // less than the generous value.
    const int slow = 5000;
    const int retried = 500;

    // The same read behind gates 05 and 07, with its own frame check.
    const QByteArray routedRequest = hex("012b0c052b0c070300100002");
    const QByteArray routedFrame = hex("012b0c052b0c070300100002dd2e");

    // Each row lists the status of every attempt, in order, and its size is the number of
    // attempts. A well-formed exception reply, even one from a gate, ends the call with status 0
    // and its length without the check as the result (6 or 9 here). A reply from another address
    // or with another function, or a bad check, is InvalidReply and is retried. In these rows five
    // failures give up with the status they share.
    for (const char *transport : {"serial", "tcp"}) {
        // Names rows "serial: …" and "tcp: …". newRow returns a reference, so the lambda returns
        // its address for the rows to stream into.
        const auto row = [transport](const char *name) {
            return &QTest::newRow(qPrintable(
                QStringLiteral("%1: %2").arg(QLatin1String(transport), QLatin1String(name))));
        };
        *row("silent module") << transport << request << frame << QList<Answer>() << 100 << 50 << T
                              << QList<int>{T, T, T, T, T};
        *row("three-byte reply is a timeout")
            << transport << request << frame << repeated(5, Answer::reply(threeBytes)) << retried
            << 100 << T << QList<int>{T, T, T, T, T};
        *row("exception reply 01 83 02")
            << transport << request << frame << QList<Answer>{Answer::reply(exception)} << slow
            << 500 << 3 << QList<int>{0};
        *row("another address, retried")
            << transport << request << frame
            << QList<Answer>{Answer::reply(otherAddress), Answer::reply(good)} << retried << 500
            << 7 << QList<int>{I, 0};
        *row("bad frame check, retried")
            << transport << request << frame
            << QList<Answer>{Answer::reply(badCheck), Answer::reply(good)} << retried << 500 << 7
            << QList<int>{I, 0};
        *row("another function code, retried")
            << transport << request << frame
            << QList<Answer>{Answer::reply(otherFunction), Answer::reply(good)} << retried << 500
            << 7 << QList<int>{I, 0};
        *row("correct on the third attempt")
            << transport << request << frame
            << QList<Answer>{Answer::reply(threeBytes), Answer::reply(badCheck),
                             Answer::reply(good)}
            << retried << 200 << 7 << QList<int>{T, I, 0};
        *row("never valid") << transport << request << frame << repeated(5, Answer::reply(badCheck))
                            << retried << 500 << I << QList<int>{I, I, I, I, I};
        *row("reply in pieces") << transport << request << frame
                                << QList<Answer>{Answer::pieces(good, 3, 100)} << slow << slow << 7
                                << QList<int>{0};
        *row("two gates") << transport << routedRequest << routedFrame
                          << QList<Answer>{Answer::reply(hex("012b0c052b0c0703041234abcde6dc"))}
                          << slow << 500 << 13 << QList<int>{0};
        *row("two gates, the first gate refuses")
            << transport << routedRequest << routedFrame
            << QList<Answer>{Answer::reply(hex("012b0c05ab0b7bd6"))} << slow << 500 << 6
            << QList<int>{0};
        *row("two gates, exception from the module")
            << transport << routedRequest << routedFrame
            << QList<Answer>{Answer::reply(hex("012b0c052b0c0783020f9c"))} << slow << 500 << 9
            << QList<int>{0};
    }
}

// Per attempt: one messageWritten carrying the full frame, one messageRead with that attempt's
// status and the bytes the peer sent, and one statusCodeChanged. Its detail is the driver's error
// text for a timeout and empty otherwise.
void tst_ModbusClient::attempts()
{
    QFETCH(QString, transport);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, frame);
    QFETCH(QList<Answer>, answers);
    QFETCH(int, readTimeout);
    QFETCH(int, intervalTimeout);
    QFETCH(int, result);
    QFETCH(QList<int>, statuses);

    Line line(transport, frame.size(), answers);
    if (!line.error.isEmpty())
        QSKIP(qPrintable(line.error));
    line.driver->setReadTimeouts(readTimeout);
    line.driver->setReadIntervalTimeouts(intervalTimeout);
    ModbusClient client;
    client.setDriver(line.driver.get());
    client.setStatusCodeChannel(channel);
    Recorder rec(&client);
    QVERIFY(rec.isValid());

    QByteArray reply(256, '\0');
    QCOMPARE(client.talk(reply.data(), reply.size(), request.constData(), request.size()), result);

    const int attempts = statuses.size();
    QCOMPARE(rec.written.count(), attempts);
    QCOMPARE(rec.read.count(), attempts);
    QCOMPARE(rec.status.count(), attempts);
    // Waits until the peer has recorded every attempt's request before comparing the lists.
    QVERIFY(line.peer->waitForRequests(attempts));
    QCOMPARE(line.peer->requests(), repeated(attempts, frame));
    for (int i = 0; i < attempts; ++i) {
        QCOMPARE(rec.written.at(i).at(0).toByteArray(), frame);
        const int status = statuses.at(i);
        // answers.value(i) gives a default Answer with empty bytes once the script has run out, as
        // for a silent module.
        const QByteArray expectedBytes = answers.value(i).bytes;
        QCOMPARE(rec.read.at(i).at(0).toInt(), status);
        QCOMPARE(rec.read.at(i).at(1).toByteArray(), expectedBytes);
        QCOMPARE(rec.status.at(i).at(0).toInt(), status);
        QCOMPARE(rec.status.at(i).at(1).toInt(), channel);
        const QString detail = rec.status.at(i).at(2).toString();
        if (status == ModuleStatus::Timeout) {
            QCOMPARE(detail, line.driver->errorString());
            QVERIFY(!detail.isEmpty());
        } else {
            QCOMPARE(detail, QString());
        }
    }
    // On success the caller's buffer holds the last answer without its two check bytes.
    if (result > 0)
        QCOMPARE(reply.left(result), answers.at(attempts - 1).bytes.left(result));
}

void tst_ModbusClient::predictedReplyTakenAtOnce_data()
{
    QTest::addColumn<QString>("transport");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("reply");

    for (const char *transport : {"serial", "tcp"}) {
        const auto row = [transport](const char *name) {
            return &QTest::newRow(qPrintable(
                QStringLiteral("%1: %2").arg(QLatin1String(transport), QLatin1String(name))));
        };
        *row("direct") << transport << hex("010300100002") << hex("0103041234abcd2886");
        *row("two gates") << transport << hex("012b0c052b0c070300100002")
                          << hex("012b0c052b0c0703041234abcde6dc");
        *row("exception") << transport << hex("010300100002") << hex("0183029525");
    }
}

void tst_ModbusClient::predictedReplyTakenAtOnce()
{
    QFETCH(QString, transport);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, reply);

    // The request length plus 2: the peer waits for the frame with the check that talk() appends.
    Line line(transport, request.size() + 2, {Answer::reply(reply)});
    if (!line.error.isEmpty())
        QSKIP(qPrintable(line.error));
    // A reader that waited for the line to fall silent would sit out the whole interval
    // timeout after the last byte; one that trusts the predicted length returns at once. The
    // bound lies far from both, so a loaded machine cannot blur the difference.
    const int interval = 8000;
    line.driver->setReadTimeouts(interval);
    line.driver->setReadIntervalTimeouts(interval);
    ModbusClient client;
    client.setDriver(line.driver.get());

    char buffer[64];
    QElapsedTimer timer;
    timer.start();
    // The result is the reply length minus its check: 7, 13 and 3 for the three rows.
    QCOMPARE(client.talk(buffer, sizeof buffer, request.constData(), request.size()),
             reply.size() - 2);
    QVERIFY2(timer.elapsed() < interval / 2, qPrintable(QString::number(timer.elapsed())));
}

void tst_ModbusClient::unpredictableReplyWaitsForSilence_data()
{
    QTest::addColumn<QString>("transport");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QByteArray>("received");

    // The echo of the request comes first, two more bytes a little later. The echo ends in
    // its own check, so its check value is 0000: echo plus 00 00 is a valid frame as well.
    // Sub-function 0 has a predicted length and the echo alone is taken. Sub-function 4 has
    // none: the client reads on until the line falls silent and takes all ten bytes.
    for (const char *transport : {"serial", "tcp"}) {
        const auto row = [transport](const char *name) {
            return &QTest::newRow(qPrintable(
                QStringLiteral("%1: %2").arg(QLatin1String(transport), QLatin1String(name))));
        };
        *row("sub-function 0") << transport << hex("0108000012345a5b")
                               << hex("0108000012345a5b0000") << hex("0108000012345a5b");
        *row("sub-function 4") << transport << hex("010800040000955d")
                               << hex("010800040000955d0000") << hex("010800040000955d0000");
    }
}

void tst_ModbusClient::unpredictableReplyWaitsForSilence()
{
    QFETCH(QString, transport);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, answer);
    QFETCH(QByteArray, received);

    // The echo's 8 bytes come first and the 2 zero bytes follow 200 ms later, well inside the 2 s
    // interval timeout, so a client that waits for silence receives both.
    Line line(transport, request.size(), {Answer::pieces(answer, 8, 200)});
    if (!line.error.isEmpty())
        QSKIP(qPrintable(line.error));
    const int interval = 2000;
    line.driver->setReadTimeouts(5000);
    line.driver->setReadIntervalTimeouts(interval);
    ModbusClient client;
    client.setDriver(line.driver.get());
    Recorder rec(&client);
    QVERIFY(rec.isValid());

    const QByteArray pdu = request.left(request.size() - 2); // talk adds the check itself
    char buffer[64];
    QElapsedTimer timer;
    timer.start();
    // 6 for sub-function 0, which stops at the echo, and 8 for sub-function 4, which takes all ten
    // bytes.
    QCOMPARE(client.talk(buffer, sizeof buffer, pdu.constData(), pdu.size()), received.size() - 2);
    const qint64 elapsed = timer.elapsed();
    QCOMPARE(rec.read.count(), 1);
    QCOMPARE(rec.read.at(0), (QVariantList{0, received}));
    // Without a predicted length the call also sat out the interval timeout after the last
    // byte (a lower bound only, which a busy machine cannot break).
    if (received.size() > request.size())
        QVERIFY2(elapsed >= interval * 9 / 10, qPrintable(QString::number(elapsed)));
}

void tst_ModbusClient::routedRequestWaitsTwiceAsLong()
{
    // The read timeout doubles for function code 43 while nothing has arrived: five silent
    // attempts cost at least 5 x 2 x 100 ms (a lower bound, which a busy machine cannot break).
    Line line(QStringLiteral("serial"), 14, {});
    if (!line.error.isEmpty())
        QSKIP(qPrintable(line.error));
    line.driver->setReadTimeouts(100);
    ModbusClient client;
    client.setDriver(line.driver.get());
    const QByteArray request = hex("012b0c052b0c070300100002");
    char buffer[64];
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(client.talk(buffer, sizeof buffer, request.constData(), request.size()),
             int(ModuleStatus::Timeout));
    // Five doubled timeouts are 1000 ms; 950 allows for timer granularity while staying far above
    // the 500 ms that five single timeouts would take.
    QVERIFY2(timer.elapsed() >= 950, qPrintable(QString::number(timer.elapsed())));
}

void tst_ModbusClient::replyLongerThanCapacity_data()
{
    QTest::addColumn<QString>("transport");
    QTest::newRow("serial") << "serial";
    QTest::newRow("tcp") << "tcp";
}

// A 9-byte reply with room for 8 is InvalidReply on every attempt. The read signal carries only
// the 8 bytes that fit, and nothing is written past the capacity.
void tst_ModbusClient::replyLongerThanCapacity()
{
    QFETCH(QString, transport);
    const QByteArray good = hex("0103041234abcd2886");
    Line line(transport, 8, repeated(5, Answer::reply(good)));
    if (!line.error.isEmpty())
        QSKIP(qPrintable(line.error));
    line.driver->setReadTimeouts(500); // also the quiet wait after each failed attempt
    line.driver->setReadIntervalTimeouts(200);
    ModbusClient client;
    client.setDriver(line.driver.get());
    Recorder rec(&client);
    QVERIFY(rec.isValid());

    // Capacity 8 of a 9-byte reply, then guard bytes that must stay untouched.
    const int capacity = 8;
    QByteArray buffer(capacity + 32, char(0x5A));
    const QByteArray request = hex("010300100002");
    // The room passed is capacity, not buffer.size(), so the guard bytes lie outside what talk()
    // may fill.
    QCOMPARE(client.talk(buffer.data(), capacity, request.constData(), request.size()),
             int(ModuleStatus::InvalidReply));
    // The guard bytes are unchanged, so talk() never wrote past capacity.
    QCOMPARE(buffer.mid(capacity), QByteArray(32, char(0x5A)));
    QCOMPARE(rec.read.count(), 5);
    for (const QVariantList &args : qAsConst(rec.read)) {
        QCOMPARE(args.at(0).toInt(), int(ModuleStatus::InvalidReply));
        QCOMPARE(args.at(1).toByteArray(), good.left(capacity));
    }
}

void tst_ModbusClient::staleInputMakesTheLineSettle_data()
{
    replyLongerThanCapacity_data();
}

// The first answer comes with three copies of itself trickling after it, P apart; the second
// request goes out as soon as the first copy waits on the line, while the others are still to
// come. A copy waiting before a request means more may follow: the line must fall quiet first,
// or the next copy, which names the same module, function and count, would be taken as the
// second request's reply.
void tst_ModbusClient::staleInputMakesTheLineSettle()
{
    QFETCH(QString, transport);
    const int pace = 1000;
    const QByteArray first = hex("0103041234abcd2886");
    // A different payload with its check, so the second reply can be told apart from the stale
    // copies.
    const QByteArray second = ScriptedPeer::withCheck(hex("010304cafef00d"));
    // The first answer is four copies, sent one frame at a time, pace apart. The second answer is
    // sent only for the second request.
    Line line(transport, 8,
              {Answer::pieces(first + first + first + first, int(first.size()), pace),
               Answer::reply(second)});
    if (!line.error.isEmpty())
        QSKIP(qPrintable(line.error));
    line.driver->setReadTimeouts(pace);
    ModbusClient client;
    client.setDriver(line.driver.get());

    const QByteArray request = hex("010300100002");
    char buffer[64];
    QCOMPARE(client.talk(buffer, sizeof buffer, request.constData(), request.size()), 7);
    QCOMPARE(QByteArray(buffer, 7), first.left(7));
    // Asked of the kernel, not timed: however late the peer, the copy is there before the
    // request, and the next one a whole pace away.
    QIODevice *device = line.driver->device();
    // The raw descriptor of the serial port or socket, for the kernel query below.
    const int fd = transport == QLatin1String("serial")
        ? int(qobject_cast<QSerialPort *>(device)->handle())
        : int(qobject_cast<QAbstractSocket *>(device)->socketDescriptor());
    int queued = 0;
    // FIONREAD reports bytes waiting in the kernel without reading them. The loop waits up to 10 s
    // for a whole copy to be queued before the second request goes out.
    QVERIFY(QTest::qWaitFor(
        [&]() { return ::ioctl(fd, FIONREAD, &queued) == 0 && queued >= first.size(); }, 10000));
    // Getting the second reply's bytes, not the first's, shows that no stale copy was taken as
    // this request's answer.
    QCOMPARE(client.talk(buffer, sizeof buffer, request.constData(), request.size()), 7);
    QCOMPARE(QByteArray(buffer, 7), second.left(7));
}

namespace {
// Declared here for writeFailureReopens; it is defined with the other helpers below.
bool runEventsUntilFinished(const std::vector<std::unique_ptr<QThread>> &threads, int msecs);
} // namespace

void tst_ModbusClient::writeFailureReopens_data()
{
    QTest::addColumn<bool>("onWorker");
    QTest::newRow("on the calling thread") << false;
    // The usual application: the owner thread keeps processing events meanwhile and after.
    QTest::newRow("on a worker while the owner runs events") << true;
}

void tst_ModbusClient::writeFailureReopens()
{
    // The peer resets the connection before the request goes out: the write fails, the
    // driver reconnects and the request goes out again, within the same attempt.
    QFETCH(bool, onWorker);
    Line line(QStringLiteral("tcp"), 8, {Answer::reply(hex("0103041234abcd2886"))});
    if (!line.error.isEmpty())
        QSKIP(qPrintable(line.error));
    line.driver->setReadTimeouts(5000);
    line.peer->dropConnection(true);
    ModbusClient client;
    client.setDriver(line.driver.get());
    client.setStatusCodeChannel(channel);
    Recorder rec(&client);
    QVERIFY(rec.isValid());

    // The failed write logs one warning naming the frame in hex. ignoreMessage expects it, so the
    // test fails if it is missing, and keeps it out of the log.
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral(
                             "^Could not write to serial port: .+ \\[ 010300100002c643\\]$")));
    const QByteArray request = hex("010300100002");
    char buffer[64];
    int result = 0;
    // Run directly, or on a QThread while the main thread keeps processing events; the outcome
    // must be the same.
    const auto exchange = [&]() {
        result = client.talk(buffer, sizeof buffer, request.constData(), request.size());
    };
    if (onWorker) {
        std::vector<std::unique_ptr<QThread>> threads;
        threads.emplace_back(QThread::create(exchange));
        threads.front()->start();
        QVERIFY(runEventsUntilFinished(threads, 30000));
        // One more pass lets anything the worker queued run before the spies are read.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    } else {
        exchange();
    }
    QCOMPARE(result, 7);
    QCOMPARE(QByteArray(buffer, 7), hex("0103041234abcd"));
    // One written and one status signal despite two writes: the reconnect and the rewrite happen
    // inside one attempt. The peer saw two connections but only one request.
    QCOMPARE(rec.written.count(), 1);
    QCOMPARE(rec.status.count(), 1);
    QCOMPARE(rec.status.at(0), (QVariantList{0, channel, QString()}));
    QCOMPARE(rec.read.count(), 1);
    QCOMPARE(line.peer->connections(), 2);
    QCOMPARE(line.peer->requests(), QList<QByteArray>{hex("010300100002c643")});
}

void tst_ModbusClient::writeFailureReopenFails_data()
{
    QTest::addColumn<QString>("transport");
    QTest::newRow("serial: line hung up") << "serial";
    QTest::newRow("tcp: peer gone") << "tcp";
}

// When the line cannot come back, talk() returns WriteError after one attempt: the pty master is
// closed, or the peer takes no reconnect. The detail is the driver's error text, the read signal
// is empty, and the driver is left closed.
void tst_ModbusClient::writeFailureReopenFails()
{
    QFETCH(QString, transport);
    Line line(transport, 8, {});
    if (!line.error.isEmpty())
        QSKIP(qPrintable(line.error));
    if (transport == QLatin1String("serial")) {
        // Hangs up the serial line: the peer is gone and the master side is closed.
        line.peer.reset();
        line.pty->closeMaster();
    } else {
        line.peer->dropConnection(false);
    }
    ModbusClient client;
    client.setDriver(line.driver.get());
    client.setStatusCodeChannel(channel);
    Recorder rec(&client);
    QVERIFY(rec.isValid());

    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral(
                             "^Could not write to serial port: .+ \\[ 010300100002c643\\]$")));
    const QByteArray request = hex("010300100002");
    char buffer[64];
    QCOMPARE(client.talk(buffer, sizeof buffer, request.constData(), request.size()),
             int(ModuleStatus::WriteError));
    QCOMPARE(rec.written.count(), 1);
    QCOMPARE(rec.status.count(), 1);
    QCOMPARE(rec.status.at(0).at(0).toInt(), int(ModuleStatus::WriteError));
    QCOMPARE(rec.status.at(0).at(1).toInt(), channel);
    QCOMPARE(rec.status.at(0).at(2).toString(), line.driver->errorString());
    QVERIFY(!line.driver->errorString().isEmpty());
    QCOMPARE(rec.read.count(), 1);
    QCOMPARE(rec.read.at(0), (QVariantList{int(ModuleStatus::WriteError), QByteArray()}));
    QVERIFY(!line.driver->isOpen());
}

// Each failed write costs a close, a reopen and another write. One or three failures give failures
// + 1 writes, as many reopens as failures, and result 7. Four failures give four writes, four
// reopens and WriteError with the device's "write refused". A failing reopen gives one write, one
// close and WriteError with "open refused".
void tst_ModbusClient::writeRetriesAreBounded_data()
{
    QTest::addColumn<int>("failWrites");
    QTest::addColumn<int>("failOpensFrom");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("writes");
    QTest::addColumn<int>("reopens");
    QTest::addColumn<QString>("detail");

    // Reopens are counted after the first open of the test.
    QTest::newRow("one failure, reopened") << 1 << -1 << 7 << 2 << 1 << QString();
    QTest::newRow("three failures, reopened") << 3 << -1 << 7 << 4 << 3 << QString();
    QTest::newRow("four failures: out of retries")
        << 4 << -1 << int(ModuleStatus::WriteError) << 4 << 4 << "write refused";
    QTest::newRow("reopen fails") << 1 << 1 << int(ModuleStatus::WriteError) << 1 << 1
                                  << "open refused";
}

void tst_ModbusClient::writeRetriesAreBounded()
{
    QFETCH(int, failWrites);
    QFETCH(int, failOpensFrom);
    QFETCH(int, result);
    QFETCH(int, writes);
    QFETCH(int, reopens);
    QFETCH(QString, detail);

    FlakyDriver driver;
    driver.failOpensFrom = failOpensFrom;
    QVERIFY(driver.open());
    driver.port.failWrites = failWrites;
    driver.port.reply = hex("0103041234abcd2886");
    ModbusClient client;
    client.setDriver(&driver);
    client.setStatusCodeChannel(channel);
    Recorder rec(&client);
    QVERIFY(rec.isValid());

    // One warning per failed write; at most four, where the rewrites stop.
    for (int i = 0; i < qMin(failWrites, 4); ++i)
        QTest::ignoreMessage(QtWarningMsg,
                             "Could not write to serial port: write refused [ 010300100002c643]");
    const QByteArray request = hex("010300100002");
    char buffer[64];
    QCOMPARE(client.talk(buffer, sizeof buffer, request.constData(), request.size()), result);
    QCOMPARE(driver.port.writes, repeated(writes, hex("010300100002c643")));
    QCOMPARE(driver.opens - 1, reopens);
    // Every reopen follows a close, so the two counts match.
    QCOMPARE(driver.closes, reopens);
    QCOMPARE(rec.written.count(), 1);
    QCOMPARE(rec.status.count(), 1);
    // On success the status signal carries 0, not the length; on failure it carries the error code
    // and the last error text.
    QCOMPARE(rec.status.at(0), (QVariantList{result > 0 ? 0 : result, channel, detail}));
    QCOMPARE(rec.read.count(), 1);
    if (result < 0)
        QCOMPARE(rec.read.at(0), (QVariantList{result, QByteArray()}));
}

void tst_ModbusClient::directAndQtPathsAgree_data()
{
    QTest::addColumn<QList<Answer>>("answers");
    QTest::addColumn<int>("capacity");
    // dropFirst makes the peer drop the connection before the write, which takes both paths
    // through the reconnect.
    QTest::addColumn<bool>("dropFirst");

    const QByteArray good = hex("0103041234abcd2886");
    QTest::newRow("reply") << QList<Answer>{Answer::reply(good)} << 64 << false;
    QTest::newRow("silent") << QList<Answer>() << 64 << false;
    QTest::newRow("pieces") << QList<Answer>{Answer::pieces(good, 2, 20)} << 64 << false;
    QTest::newRow("longer than capacity") << repeated(5, Answer::reply(good)) << 8 << false;
    QTest::newRow("three bytes, then end of stream")
        << QList<Answer>{Answer::replyAndClose(hex("010304")), Answer::reply(good)} << 64 << false;
    QTest::newRow("reset instead of a reply")
        << QList<Answer>{Answer::reset(), Answer::reply(good)} << 64 << false;
    QTest::newRow("reply, then end of stream")
        << QList<Answer>{Answer::replyAndClose(good)} << 64 << false;
    QTest::newRow("peer vanished before the write")
        << QList<Answer>{Answer::reply(good)} << 64 << true;
}

void tst_ModbusClient::directAndQtPathsAgree()
{
    // Plain TCP connections are read and written through their descriptor; a socket with a
    // proxy setting goes through QTcpSocket's own calls. Whatever the line does, a caller
    // must not be able to tell the two apart.
    QFETCH(QList<Answer>, answers);
    QFETCH(int, capacity);
    QFETCH(bool, dropFirst);

    // Builds a fresh line for each path, so both start from the same script. If the line cannot be
    // made, run returns a default Outcome, and the first QVERIFY below then fails because nothing
    // was written.
    const auto run = [&](bool direct) {
        Outcome out;
        Line line(QStringLiteral("tcp"), 8, answers);
        if (!line.error.isEmpty())
            return out;
        line.driver->setReadTimeouts(300);
        line.driver->setReadIntervalTimeouts(300);
        auto *socket = qobject_cast<QTcpSocket *>(line.driver->device());
        if (!direct) // the connection stays what it is; only the way through Qt changes
            line.driver->runOnDeviceThread(
                [socket]() { socket->setProxy(QNetworkProxy::DefaultProxy); });
        if (dropFirst)
            line.peer->dropConnection(true);
        ModbusClient client;
        client.setDriver(line.driver.get());
        Recorder rec(&client);

        QByteArray buffer(capacity + 16, char(0x5A));
        const QByteArray request = hex("010300100002");
        {
            // Collects warnings printed during the call, so the two paths must also log the same
            // things.
            MessageCapture warnings(MessageCapture::ofType(QtWarningMsg));
            out.result = client.talk(buffer.data(), capacity, request.constData(), request.size());
            out.warnings = warnings.messages();
        }
        out.written = rec.written;
        out.read = rec.read;
        out.status = rec.status;
        out.requests = line.peer->requests();
        out.openAfter = line.driver->isOpen();
        return out;
    };
    const Outcome direct = run(true);
    const Outcome qt = run(false);

    QVERIFY(!direct.written.isEmpty());
    QCOMPARE(direct.result, qt.result);
    QCOMPARE(direct.written, qt.written);
    QCOMPARE(direct.read, qt.read);
    QCOMPARE(direct.status, qt.status);
    QCOMPARE(direct.warnings, qt.warnings);
    QCOMPARE(direct.requests, qt.requests);
    QCOMPARE(direct.openAfter, qt.openAfter);
}

// The driver acts as a recursive mutex. Another thread cannot take it while talk() holds it, the
// holding thread can take it again, and it is free after return. QMutexLocker accepts the driver
// itself.
void tst_ModbusClient::lockHeldForTheExchange()
{
    FlakyDriver driver;
    QVERIFY(driver.open());
    driver.port.reply = hex("0103041234abcd2886");
    ModbusClient client;
    client.setDriver(&driver);

    // Slots run while talk() holds the driver: another thread cannot take it, while the
    // calling thread may lock it again.
    QList<bool> otherThreadGotIt, sameThreadGotIt;
    // Tries the lock from a second thread, joined at once so that the answer is known here, then
    // again from this thread.
    const auto probe = [&]() {
        bool got = true;
        std::thread other([&]() {
            got = driver.tryLock();
            if (got)
                driver.unlock();
        });
        other.join();
        otherThreadGotIt.append(got);
        const bool again = driver.tryLock();
        if (again)
            driver.unlock();
        sameThreadGotIt.append(again);
    };
    connect(&client, &ModbusClient::messageWritten, this, probe);
    connect(&client, &ModbusClient::messageRead, this, probe);
    connect(&client, &ModbusClient::statusCodeChanged, this, probe);

    const QByteArray request = hex("010300100002");
    char buffer[64];
    QCOMPARE(client.talk(buffer, sizeof buffer, request.constData(), request.size()), 7);
    // Three signals, each probed once, all while talk() held the lock.
    QCOMPARE(otherThreadGotIt, (QList<bool>{false, false, false}));
    QCOMPARE(sameThreadGotIt, (QList<bool>{true, true, true}));
    QVERIFY(driver.tryLock()); // released on return
    driver.unlock();

    // QMutexLocker takes the driver itself.
    {
        QMutexLocker locker(&driver);
        bool got = true;
        std::thread other([&]() { got = driver.tryLock(); });
        other.join();
        QVERIFY(!got);
    }
}

void tst_ModbusClient::talkWithBuilder_data()
{
    QTest::addColumn<QString>("transport");
    QTest::addColumn<bool>("sharedCopy");
    QTest::addColumn<QList<Answer>>("answers");
    QTest::addColumn<int>("result");
    QTest::addColumn<QByteArray>("buffer");

    const QByteArray reply = hex("012b0c052b0c0703041234abcde6dc");
    for (const char *transport : {"serial", "tcp"}) {
        const auto row = [transport](const char *name) {
            return &QTest::newRow(qPrintable(
                QStringLiteral("%1: %2").arg(QLatin1String(transport), QLatin1String(name))));
        };
        *row("reply") << transport << false << QList<Answer>{Answer::reply(reply)} << 13
                      << hex("012b0c052b0c0703041234abcd");
        // A copy of the request taken before the call must not shrink the reply space.
        *row("caller holds a copy") << transport << true << QList<Answer>{Answer::reply(reply)}
                                    << 13 << hex("012b0c052b0c0703041234abcd");
        *row("silent") << transport << false << QList<Answer>() << int(ModuleStatus::Timeout)
                       << QByteArray();
    }
}

// talk(builder) sends the builder's bytes and replaces its buffer with the reply minus the check,
// with size equal to the reply and position 0. On a timeout the buffer is left empty.
void tst_ModbusClient::talkWithBuilder()
{
    QFETCH(QString, transport);
    QFETCH(bool, sharedCopy);
    QFETCH(QList<Answer>, answers);
    QFETCH(int, result);
    QFETCH(QByteArray, buffer);

    Line line(transport, 14, answers);
    if (!line.error.isEmpty())
        QSKIP(qPrintable(line.error));
    // A short read timeout when silence is expected, so the five attempts pass quickly.
    line.driver->setReadTimeouts(answers.isEmpty() ? 20 : 5000);
    ModbusClient client;
    client.setDriver(line.driver.get());

    MessageBuilder builder(QStringLiteral("1/5/7"));
    builder.readWord(0x0010, 2);
    // Taken before the call, this copy shares the request's data and must still hold the request
    // bytes afterwards.
    const QByteArray copy = sharedCopy ? builder.buffer() : QByteArray();
    QCOMPARE(client.talk(builder), result);
    QVERIFY(line.peer->waitForRequests(1));
    QCOMPARE(line.peer->requests().at(0), hex("012b0c052b0c070300100002dd2e"));
    QCOMPARE(builder.buffer(), buffer);
    QCOMPARE(builder.size(), buffer.size());
    QCOMPARE(builder.pos(), 0);
    if (sharedCopy)
        QCOMPARE(copy, hex("012b0c052b0c070300100002"));
    if (result < 0)
        return;

    // Reading the reply: strip the gates, check the byte count, read the registers.
    QCOMPARE(builder.discardRoute(), builder.gateCount());
    QCOMPARE(builder.buffer(), hex("0703041234abcd"));
    QVERIFY(!builder.isExceptionResponse());
    QVERIFY(builder.seekToData());
    QVERIFY(builder.checkDataSize());
    quint16 first = 0, second = 0;
    builder >> first >> second;
    QCOMPARE(first, quint16(0x1234));
    QCOMPARE(second, quint16(0xABCD));
    QCOMPARE(builder.status(), QDataStream::Ok);
    QCOMPARE(builder.left(), 0);
}

void tst_ModbusClient::signalsReachEveryReceiver_data()
{
    QTest::addColumn<Wiring>("wiring");
    QTest::newRow("member pointer") << Wiring::MemberPointer;
    QTest::newRow("signature text") << Wiring::SignatureText;
    QTest::newRow("functor") << Wiring::Functor;
    QTest::newRow("queued") << Wiring::Queued;
    QTest::newRow("connected from another thread") << Wiring::FromAnotherThread;
}

// The client emits only while somebody listens; every way of listening must count.
void tst_ModbusClient::signalsReachEveryReceiver()
{
    QFETCH(Wiring, wiring);
    const QByteArray reply = hex("0103041234abcd2886");
    Line line(QStringLiteral("serial"), 8, {Answer::reply(reply), Answer::reply(reply)});
    if (!line.error.isEmpty())
        QSKIP(qPrintable(line.error));
    line.driver->setReadTimeouts(5000);
    ModbusClient client;
    client.setDriver(line.driver.get());
    Receiver receiver;
    // The connection is made on a thread that is joined at once. The receiver still lives in the
    // main thread, where talk() emits, so delivery is direct.
    if (wiring == Wiring::FromAnotherThread)
        std::thread([&] { wire(&client, &receiver, wiring); }).join();
    else
        wire(&client, &receiver, wiring);

    const QByteArray request = hex("010300100002");
    char buffer[64];
    QCOMPARE(client.talk(buffer, sizeof buffer, request.constData(), request.size()), 7);
    // QTRY_COMPARE processes events while it waits, so queued deliveries arrive.
    QTRY_COMPARE(receiver.written, 1);
    QTRY_COMPARE(receiver.read, 1);
    QTRY_COMPARE(receiver.status, 1);

    unwire(&client, &receiver, wiring);
    QCOMPARE(client.talk(buffer, sizeof buffer, request.constData(), request.size()), 7);
    // Processes events, so that a queued delivery still connected would show up before the counts
    // are compared.
    QCoreApplication::processEvents();
    QCOMPARE(receiver.written, 1);
    QCOMPARE(receiver.read, 1);
    QCOMPARE(receiver.status, 1);
}

// Receivers that leave, one by one or all at once, take only their own signals with them.
void tst_ModbusClient::signalsOutliveOtherReceivers()
{
    const QByteArray reply = hex("0103041234abcd2886");
    Line line(QStringLiteral("serial"), 8, repeated(3, Answer::reply(reply)));
    if (!line.error.isEmpty())
        QSKIP(qPrintable(line.error));
    line.driver->setReadTimeouts(5000);
    ModbusClient client;
    client.setDriver(line.driver.get());
    const QByteArray request = hex("010300100002");
    char buffer[64];

    Receiver stays;
    wire(&client, &stays, Wiring::MemberPointer);
    {
        Receiver leaves;
        wire(&client, &leaves, Wiring::MemberPointer);
        // Two connections to one receiver, one of each form; both go when the receiver is
        // destroyed.
        wire(&client, &leaves, Wiring::SignatureText); // twice to the same receiver
    } // destroyed with its connections
    Receiver unwired;
    wire(&client, &unwired, Wiring::Functor);
    unwire(&client, &unwired, Wiring::Functor);
    Receiver unwiredOneByOne;
    wire(&client, &unwiredOneByOne, Wiring::MemberPointer);
    unwire(&client, &unwiredOneByOne, Wiring::MemberPointer);
    QCOMPARE(client.talk(buffer, sizeof buffer, request.constData(), request.size()), 7);
    QCOMPARE(stays.written, 1);
    QCOMPARE(stays.read, 1);
    QCOMPARE(stays.status, 1);
    QCOMPARE(unwired.written, 0);
    QCOMPARE(unwiredOneByOne.written, 0);

    // Everything at once, then a new receiver.
    client.disconnect();
    Receiver late;
    wire(&client, &late, Wiring::SignatureText);
    QCOMPARE(client.talk(buffer, sizeof buffer, request.constData(), request.size()), 7);
    QCOMPARE(stays.written, 1);
    QCOMPARE(late.written, 1);
    QCOMPARE(late.read, 1);
    QCOMPARE(late.status, 1);

    // A spy, the way the other tests listen.
    Recorder spies(&client);
    QVERIFY(spies.isValid());
    QCOMPARE(client.talk(buffer, sizeof buffer, request.constData(), request.size()), 7);
    QCOMPARE(spies.written.count(), 1);
    QCOMPARE(spies.read.count(), 1);
    QCOMPARE(spies.status.count(), 1);
    // The read signal carries the whole 9-byte frame, check included.
    QCOMPARE(spies.read.at(0).at(1).toByteArray(), reply.left(9));
}

void tst_ModbusClient::replyFrameSize_data()
{
    QTest::addColumn<QByteArray>("pdu"); // the request after its address
    QTest::addColumn<QByteArray>("reply"); // the reply received so far, after its address
    QTest::addColumn<int>("direct");
    QTest::addColumn<int>("oneGate");
    QTest::addColumn<int>("twoGates");

    // Expected lengths from the reply-length table; the routed columns are the same request
    // behind gates 05 (and 07), three bytes more per gate on both sides.
    const QByteArray none;
    // Fixed-length reads: 37 coils need ceil(37 / 8) = 5 data bytes, so address, function, count,
    // 5 bytes and a 2-byte check make 10. 0 coils leave 5.
    QTest::newRow("01 read coils, 37") << hex("0100130025") << none << 10 << 13 << 16;
    QTest::newRow("01 read coils, 8") << hex("0100000008") << none << 6 << 9 << 12;
    QTest::newRow("01 read coils, 0") << hex("0100000000") << none << 5 << 8 << 11;
    QTest::newRow("02 read inputs, 9") << hex("0200000009") << none << 7 << 10 << 13;
    // Two registers are 4 data bytes: 1 + 1 + 1 + 4 + 2 = 9.
    QTest::newRow("03 read 2 registers") << hex("0300100002") << none << 9 << 12 << 15;
    QTest::newRow("04 read 1 input register") << hex("0400000001") << none << 7 << 10 << 13;
    QTest::newRow("17 read/write 3 registers")
        << hex("170000000300100001021234") << none << 11 << 14 << 17;
    // Some writes are answered with a reply as long as the request frame: 15 gives 1 + 11 + 2 = 14
    // and 16 gives 1 + 7 + 2 = 10.
    QTest::newRow("05 write coil") << hex("050003ff00") << none << 8 << 11 << 14;
    QTest::newRow("06 write register") << hex("0600011234") << none << 8 << 11 << 14;
    QTest::newRow("15 write file record")
        << hex("1509060001000200011234") << none << 14 << 17 << 20;
    QTest::newRow("16 mask write") << hex("16000400f20025") << none << 10 << 13 << 16;
    QTest::newRow("07 exception status") << hex("07") << none << 5 << 8 << 11;
    QTest::newRow("08 sub 0") << hex("0800001234") << none << 8 << 11 << 14;
    QTest::newRow("08 sub 1") << hex("080001ff00") << none << 8 << 11 << 14;
    QTest::newRow("08 sub 3") << hex("0800030a00") << none << 8 << 11 << 14;
    QTest::newRow("08 sub 10") << hex("08000a0000") << none << 8 << 11 << 14;
    QTest::newRow("08 sub 18") << hex("0800120000") << none << 8 << 11 << 14;
    QTest::newRow("08 sub 20") << hex("0800140000") << none << 8 << 11 << 14;
    // -1 means no length can be predicted; the unpredictable-reply test shows sub-function 4 being
    // read until the line falls silent.
    QTest::newRow("08 sub 4") << hex("0800040000") << none << -1 << -1 << -1;
    QTest::newRow("08 sub 9") << hex("0800090000") << none << -1 << -1 << -1;
    QTest::newRow("08 sub 19") << hex("0800130000") << none << -1 << -1 << -1;
    QTest::newRow("08 sub 21") << hex("0800150000") << none << -1 << -1 << -1;
    QTest::newRow("08 sub 0x0100") << hex("0801000000") << none << -1 << -1 << -1;
    QTest::newRow("0B event counter") << hex("0b") << none << 8 << 11 << 14;
    QTest::newRow("0F write 10 coils") << hex("0f0000000a02ff03") << none << 8 << 11 << 14;
    QTest::newRow("10 write 2 registers") << hex("100000000204000a0102") << none << 8 << 11 << 14;
    QTest::newRow("42 erase page") << hex("4200000002a5f1") << none << 8 << 11 << 14;
    QTest::newRow("44 write page") << hex("44000000021234") << none << 8 << 11 << 14;
    QTest::newRow("43 page check") << hex("43") << none << 6 << 9 << 12;
    // Replies that carry their own byte count are unknown until that byte has arrived; then 0C 08
    // gives 1 + 1 + 1 + 8 + 2 = 13.
    QTest::newRow("0C event log, no reply yet") << hex("0c") << none << -1 << -1 << -1;
    QTest::newRow("0C event log, 0C") << hex("0c") << hex("0c") << -1 << -1 << -1;
    QTest::newRow("0C event log, 0C 08") << hex("0c") << hex("0c08") << 13 << 16 << 19;
    QTest::newRow("11 server id, 11 05") << hex("11") << hex("1105") << 10 << 13 << 16;
    QTest::newRow("14 read file, 14 0C")
        << hex("140706000100020004") << hex("140c") << 17 << 20 << 23;
    QTest::newRow("41 boot info, 41 04") << hex("41") << hex("4104") << 9 << 12 << 15;
    QTest::newRow("41 boot info, 41") << hex("41") << hex("41") << -1 << -1 << -1;
    // The FIFO reply has a two-byte count, so one byte is not enough. 00 06 gives 1 + 1 + 2 + 6 +
    // 2 = 12, and 01 02 (258) gives 264.
    QTest::newRow("18 FIFO, 18 00") << hex("180004") << hex("1800") << -1 << -1 << -1;
    QTest::newRow("18 FIFO, 18 00 06") << hex("180004") << hex("180006") << 12 << 15 << 18;
    QTest::newRow("18 FIFO, 18 01 02") << hex("180004") << hex("180102") << 264 << 267 << 270;
    // Once a function byte with the high bit has arrived, the reply is five bytes whatever the
    // request was, even for an otherwise unpredictable one.
    QTest::newRow("exception 83") << hex("0300100002") << hex("83") << 5 << 8 << 11;
    QTest::newRow("exception 83 02") << hex("0300100002") << hex("8302") << 5 << 8 << 11;
    QTest::newRow("exception to 08 sub 4") << hex("0800040000") << hex("88") << 5 << 8 << 11;
    // Other encapsulated requests and unknown function codes get no prediction.
    QTest::newRow("2B 0D encapsulated") << hex("2b0d0102") << none << -1 << -1 << -1;
    QTest::newRow("2B 0E device id") << hex("2b0e0100") << none << -1 << -1 << -1;
    QTest::newRow("09 unknown") << hex("090000") << none << -1 << -1 << -1;
    QTest::newRow("64 unknown") << hex("64") << none << -1 << -1 << -1;
}

void tst_ModbusClient::replyFrameSize()
{
    QFETCH(QByteArray, pdu);
    QFETCH(QByteArray, reply);
    QFETCH(int, direct);
    QFETCH(int, oneGate);
    QFETCH(int, twoGates);

    // The frame check's value does not enter the rule, only its two bytes of length.
    const QByteArray check = hex("0000");
    // The same pdu and reply behind zero, one and two gates; address 01 is put before both.
    const QList<QByteArray> routes{QByteArray(), hex("2b0c05"), hex("2b0c052b0c07")};
    const QList<int> expected{direct, oneGate, twoGates};
    for (int gates = 0; gates < 3; ++gates) {
        const auto request = exactCopy(hex("01") + routes.at(gates) + pdu + check);
        const auto replyBytes = exactCopy(hex("01") + routes.at(gates) + reply);
        // An empty reply is passed as a null pointer with size 0, the state before any byte has
        // arrived.
        const unsigned char *replyData = reply.isEmpty() ? nullptr : replyBytes.data();
        const int replySize = reply.isEmpty() ? 0 : int(replyBytes.size());
        QCOMPARE(Modbus::calculateReplyFrameSize(request.data(), int(request.size()), replyData,
                                                 replySize),
                 expected.at(gates));
    }

    // A gate that cannot reach the next module answers for itself with fewer prefixes.
    const auto routed = exactCopy(hex("012b0c052b0c07") + pdu + check);
    // Gate 05 answers for itself after a single prefix: six bytes plus the check give 8. Refused
    // at the first hop, three bytes plus the check give 5.
    const auto refused = exactCopy(hex("012b0c05ab0b"));
    QCOMPARE(Modbus::calculateReplyFrameSize(routed.data(), int(routed.size()), refused.data(),
                                             int(refused.size())),
             8);
    const auto refusedFirst = exactCopy(hex("01ab0b"));
    QCOMPARE(Modbus::calculateReplyFrameSize(routed.data(), int(routed.size()), refusedFirst.data(),
                                             int(refusedFirst.size())),
             5);
}

// Requests cut off before the field the rule needs. Each must give -1 without reading past its
// bytes, which the exactly sized copies let AddressSanitizer see.
void tst_ModbusClient::replyFrameSizeTruncatedRequest_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("reply");

    QTest::newRow("empty") << QByteArray() << QByteArray();
    QTest::newRow("address only") << hex("01") << QByteArray();
    QTest::newRow("01 without count") << hex("01010000") << QByteArray();
    QTest::newRow("03 without count") << hex("0103001000") << QByteArray();
    QTest::newRow("17 without count") << hex("0117000000") << QByteArray();
    QTest::newRow("08 without sub-function") << hex("010800") << QByteArray();
    QTest::newRow("2B alone") << hex("012b") << QByteArray();
    QTest::newRow("2B 0C alone") << hex("012b0c") << hex("012b0c05");
    QTest::newRow("2B 0C, gate only") << hex("012b0c05") << hex("012b0c0503");
    QTest::newRow("2B 0C, inner 03 without count") << hex("012b0c0503001000") << hex("012b0c05");
    QTest::newRow("two gates, inner 08 cut") << hex("012b0c052b0c070800") << QByteArray();
}

void tst_ModbusClient::replyFrameSizeTruncatedRequest()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, reply);

    const auto requestBytes = exactCopy(request);
    const auto replyBytes = exactCopy(reply);
    // Empty arrays are passed as null pointers, as a caller with nothing yet would pass them.
    QCOMPARE(Modbus::calculateReplyFrameSize(
                 requestBytes.empty() ? nullptr : requestBytes.data(), int(requestBytes.size()),
                 replyBytes.empty() ? nullptr : replyBytes.data(), int(replyBytes.size())),
             -1);
}

namespace {

// Runs the calling thread's event loop, as a GUI thread does, until every thread given has
// finished or the time is up.
bool runEventsUntilFinished(const std::vector<std::unique_ptr<QThread>> &threads, int msecs)
{
    // Processes events in 5 ms slices until the threads finish or the deadline passes, then checks
    // once more, so a thread that ends on the deadline still counts.
    QDeadlineTimer deadline(msecs);
    const auto finished = [&threads]() {
        return std::all_of(threads.begin(), threads.end(),
                           [](const std::unique_ptr<QThread> &t) { return t->isFinished(); });
    };
    while (!finished() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return finished();
}

// Read-holding-register requests of 8 bytes, answered with each register holding its own
// address plus an offset, so that every reply shows which request it answers.
QByteArray registerReply(const QByteArray &request, quint16 offset)
{
    // Request bytes are read as unsigned. start is bytes 2–3 and count is bytes 4–5, big-endian,
    // as readRequest writes them. For example, start 1000, count 2 and offset 7 give registers
    // 1007 and 1008.
    const auto at = [&request](int i) { return quint8(request.at(i)); };
    const quint16 start = quint16(at(2) << 8 | at(3));
    const int count = at(4) << 8 | at(5);
    // The reply pdu has a byte count of 2 × count and then each value, high byte first; withCheck
    // appends the frame check.
    QByteArray pdu = hex("0103");
    pdu.append(char(2 * count));
    for (int i = 0; i < count; ++i) {
        // quint16 arithmetic wraps, so a start near 65535 plus the offset stays 16-bit.
        const quint16 value = quint16(start + i + offset);
        pdu.append(char(value >> 8)).append(char(value & 0xFF));
    }
    return ScriptedPeer::withCheck(pdu);
}

// Six bytes without the check; talk() appends the check.
QByteArray readRequest(quint16 start, quint16 count)
{
    QByteArray request = hex("0103");
    request.append(char(start >> 8)).append(char(start & 0xFF));
    request.append(char(count >> 8)).append(char(count & 0xFF));
    return request;
}

// talk() returns the length without the check, so the reply must be exactly two bytes shorter than
// the full expected frame and match it byte for byte.
bool isRegisterReply(const char *reply, int length, quint16 start, int count, quint16 offset)
{
    const QByteArray expected = registerReply(readRequest(start, quint16(count)), offset);
    return length == expected.size() - 2 && QByteArray(reply, length) == expected.left(length);
}

} // namespace

void tst_ModbusClient::workersShareWhileOwnerRunsEvents()
{
    // The usual application: the GUI thread makes the transport and runs its event loop, and
    // workers run exchanges on it. No reply may be taken by anybody but the exchange waiting
    // for it, and none may go to the wrong request.
    ScriptedPeer peer(
        [](const QByteArray &bytes) { return bytes.size() >= 8 ? 8 : 0; },
        [](const QByteArray &request) { return Answer::reply(registerReply(request, 7)); });
    // This peer takes every 8 bytes as one request and answers each with registers offset by 7.
    QVERIFY(peer.isListening());
    // A socks URL with no host; the port name set next gives the peer's address.
    std::unique_ptr<DeviceDriver> driver(DeviceDriver::create(QUrl(QStringLiteral("socks://"))));
    driver->setPortName(peer.address());
    driver->setReadTimeouts(5000);
    QVERIFY2(driver->open(), qPrintable(driver->errorString()));
    ModbusClient client;
    client.setDriver(driver.get());

    constexpr int workers = 2;
    constexpr int exchanges = 300;
    std::atomic<int> good{0};
    std::atomic<int> failed{0};
    std::atomic<int> wrong{0};
    std::vector<std::unique_ptr<QThread>> threads;
    for (int w = 0; w < workers; ++w) {
        threads.emplace_back(QThread::create([&, w]() {
            for (int i = 0; i < exchanges; ++i) {
                // Each worker asks for its own start addresses (worker 1 starts at 1000) and
                // counts from 1 to 13, so a reply taken by the wrong exchange fails
                // isRegisterReply.
                const quint16 start = quint16(1000 * w + i);
                const int count = 1 + (i % 13);
                const QByteArray request = readRequest(start, quint16(count));
                char reply[256];
                const int n = client.talk(reply, sizeof reply, request.constData(), request.size());
                if (n < 0)
                    ++failed;
                else if (isRegisterReply(reply, n, start, count, 7))
                    ++good;
                else
                    ++wrong;
            }
        }));
    }
    for (auto &thread : threads)
        thread->start();
    QVERIFY(runEventsUntilFinished(threads, 120000));
    QCOMPARE(wrong.load(), 0);
    QCOMPARE(failed.load(), 0);
    QCOMPARE(good.load(), workers * exchanges);
    // Every reply reached its exchange the first time: none was taken by the owner thread and
    // asked for again.
    QCOMPARE(peer.requests().size(), workers * exchanges);
}

void tst_ModbusClient::setDriverDuringExchanges()
{
    // One thread swaps the transport back and forth while another writes files of three
    // requests each: every file write goes whole through one line, whatever the swaps.
    const auto fileFrame = [](const QByteArray &b) {
        // Frame length from the count byte at index 2: address, function, count, the counted bytes
        // and a 2-byte check; 0 until three bytes are in.
        return b.size() >= 3 ? 3 + quint8(b.at(2)) + 2 : 0;
    };
    // The peer answers each request with the request's own bytes.
    const auto echo = [](const QByteArray &request) { return Answer::reply(request); };
    ScriptedPeer first(fileFrame, echo);
    ScriptedPeer second(fileFrame, echo);
    QVERIFY(first.isListening() && second.isListening());
    std::unique_ptr<DeviceDriver> a(DeviceDriver::create(QUrl(QStringLiteral("socks://"))));
    std::unique_ptr<DeviceDriver> b(DeviceDriver::create(QUrl(QStringLiteral("socks://"))));
    a->setPortName(first.address());
    b->setPortName(second.address());
    QVERIFY(a->open() && b->open());
    ModbusClient client;
    client.setDriver(a.get());
    // A module at path "1" on this client. Its writeFile is expected to split the 120 records over
    // several requests.
    const Modbus::AbstractDeviceModule module(QStringLiteral("1"), &client);

    constexpr int files = 30;
    constexpr int records = 120; // three requests of at most 50 records
    std::atomic<bool> done{false};
    std::atomic<int> failed{0};
    std::vector<std::unique_ptr<QThread>> threads;
    threads.emplace_back(QThread::create([&]() {
        const QByteArray words(2 * records, char(0x11));
        for (int i = 0; i < files; ++i) {
            ModuleStatus status;
            // Fails on a short count or a failed status; ModuleStatus supports operator! for this.
            if (module.writeFile(3, 0, records, words.constData(), &status) != records || !status)
                ++failed;
        }
        done = true;
    }));
    threads.emplace_back(QThread::create([&]() {
        // Swaps until the writer is done, with an upper bound on iterations.
        for (int i = 0; i < 1000000 && !done; ++i) {
            client.setDriver(i % 2 ? a.get() : b.get());
            QThread::yieldCurrentThread();
        }
    }));
    for (auto &thread : threads)
        thread->start();
    for (auto &thread : threads)
        QVERIFY(thread->wait(60000));
    QCOMPARE(failed.load(), 0);

    // On each line the parts come in whole runs: records 0, 50, 100, again and again.
    int parts = 0;
    for (const ScriptedPeer *peer : {&first, &second}) {
        const QList<QByteArray> requests = peer->requests();
        for (int i = 0; i < requests.size(); ++i) {
            const QByteArray &r = requests.at(i);
            // Bytes 6–7 of each request hold the first record number, which must cycle 0, 50, 100
            // on each line.
            const int record = quint8(r.at(6)) << 8 | quint8(r.at(7));
            QCOMPARE(record, 50 * (i % 3));
        }
        // A line that took only part of a file would leave a count that is not a multiple of
        // three.
        QCOMPARE(requests.size() % 3, 0);
        parts += requests.size();
    }
    // 30 files of three requests each, split over the two peers.
    QCOMPARE(parts, 3 * files);
}

// Creates a QCoreApplication and runs every test slot.
QTEST_GUILESS_MAIN(tst_ModbusClient)
#include "tst_modbusclient.moc"
