#include "modbusclient.h"

#include "devicedriver.h"
#include "exchangeline_p.h"
#include "messagebuilder.h"
#include "modulestatus.h"
#include "replymatch_p.h"
#include "vyglobal.h"
#include "vylogging_p.h"

#include <QDeadlineTimer>
#include <QMetaMethod>
#include <QMutexLocker>
#include <QVarLengthArray>

#include <climits>
#include <cstring>

namespace {

using Modbus::ModuleStatus;

constexpr int attempts = 5;
// A write that fails is retried after each successful reopen, but not for ever: a port that
// opens and then refuses every write ends the call.
constexpr int reopenRetries = 3;

} // namespace

namespace Modbus {

int calculateReplyFrameSize(const unsigned char *request, int requestSize,
                            const unsigned char *reply, int replySize)
{
    if (!reply)
        replySize = 0;
    if (replySize >= 2 && (reply[1] & 0x80))
        return 5;
    if (!request || requestSize < 2)
        return -1;

    const auto count = [&]() { return request[4] * 256 + request[5]; };
    switch (request[1]) {
    case 1:
    case 2:
        return requestSize >= 6 ? 5 + (count() + 7) / 8 : -1;
    case 3:
    case 4:
    case 23:
        return requestSize >= 6 ? 5 + 2 * count() : -1;
    case 5:
    case 6:
    case 21:
    case 22:
        return requestSize;
    case 7:
        return 5;
    case 8: {
        if (requestSize < 4)
            return -1;
        const int sub = request[2] * 256 + request[3];
        if ((sub >= 0 && sub <= 3) || (sub >= 10 && sub <= 18) || sub == 20)
            return requestSize;
        return -1;
    }
    case 11:
    case 15:
    case 16:
    case 66:
    case 68:
        return 8;
    case 12:
    case 17:
    case 20:
    case 65:
        return replySize >= 3 ? reply[2] + 5 : -1;
    case 24:
        return replySize >= 4 ? reply[2] * 256 + reply[3] + 6 : -1;
    case 43: {
        if (requestSize < 3 || request[2] != 12)
            return -1;
        const bool innerReply = replySize > 3;
        const int inner =
            calculateReplyFrameSize(request + 3, requestSize - 3, innerReply ? reply + 3 : nullptr,
                                    innerReply ? replySize - 3 : 0);
        return inner > 0 ? inner + 3 : -1;
    }
    case 67:
        return 6;
    default:
        return -1;
    }
}

} // namespace Modbus

ModbusClient::ModbusClient(QObject *parent)
    : QObject(parent)
{ }

ModbusClient::~ModbusClient() = default;

DeviceDriver *ModbusClient::driver() const
{
    return m_driver.loadAcquire();
}

void ModbusClient::setDriver(DeviceDriver *driver)
{
    // Waits for a file write that holds the transport across its requests (see pinDriver).
    QMutexLocker locker(&m_driverPin);
    m_driver.storeRelease(driver);
}

DeviceDriver *ModbusClient::pinDriver()
{
    m_driverPin.lock();
    return m_driver.loadAcquire();
}

void ModbusClient::unpinDriver()
{
    m_driverPin.unlock();
}

int ModbusClient::statusCodeChannel() const
{
    return m_statusCodeChannel;
}

void ModbusClient::setStatusCodeChannel(int channel)
{
    m_statusCodeChannel = channel;
}

bool ModbusClient::listened(int signal) const
{
    // With nobody listening, the three emissions of an exchange (and the copies of the frames
    // they carry) would cost more than the exchange's own work around the system calls.
    static const QMetaMethod methods[] = {
        QMetaMethod::fromSignal(&ModbusClient::messageWritten),
        QMetaMethod::fromSignal(&ModbusClient::messageRead),
        QMetaMethod::fromSignal(&ModbusClient::statusCodeChanged),
    };
    return isSignalConnected(methods[signal]);
}

void ModbusClient::setStatusCode(int code, int channel, const QString &detail)
{
    if (listened(Status))
        Q_EMIT statusCodeChanged(code, channel, detail);
}

namespace {

// A line that keeps sending is given this many quiet times to fall silent before an attempt
// gives up on it: nothing may be sent while a stale reply could still be on its way.
constexpr int settleRounds = 4;

// Waits until nothing has arrived for `quiet` milliseconds, throwing away whatever does. False
// when the line did not fall quiet in time; the discarded bytes go to *discarded.
bool settle(DeviceDriver *driver, ExchangeLine &line, int quiet, QByteArray *discarded)
{
    driver->clear();
    line.attach();
    QDeadlineTimer deadline(qint64(quiet) * settleRounds);
    char sink[256];
    int thrownAway = 0;
    for (;;) {
        const int n = line.read(sink, int(sizeof sink));
        if (n > 0) {
            thrownAway += n;
            if (discarded)
                discarded->append(sink, n);
            if (deadline.hasExpired())
                break;
            continue;
        }
        if (deadline.hasExpired())
            break;
        if (!line.waitForReadyRead(int(qMin<qint64>(quiet, deadline.remainingTime())))) {
            qCDebug(lcModbus, "line quiet again after %d stale bytes", thrownAway);
            return true;
        }
    }
    qCWarning(lcModbus, "line did not fall quiet: %d bytes in %d ms", thrownAway,
              quiet * settleRounds);
    return false;
}

} // namespace

int ModbusClient::talk(char *reply, int replyCapacity, const char *request, int requestLength)
{
    DeviceDriver *const driver = m_driver.loadAcquire();
    const int channel = m_statusCodeChannel;
    if (!driver) {
        setStatusCode(ModuleStatus::NotOpen, channel, QString());
        return ModuleStatus::NotOpen;
    }

    QMutexLocker locker(driver);
    if (!driver->isOpen()) {
        setStatusCode(ModuleStatus::NotOpen, channel, driver->errorString());
        return ModuleStatus::NotOpen;
    }

    // The request is copied before anything is read: reply may share its memory. The frame
    // stays on the stack; a QByteArray of it is made only for a listener of messageWritten.
    // An exchange is a handful of system calls, and a heap block per call shows beside them.
    const int frameSize = qMax(requestLength, 0) + 2;
    QVarLengthArray<char, 256> frameBuffer(frameSize);
    char *const frameData = frameBuffer.data();
    if (frameSize > 2)
        std::memcpy(frameData, request, size_t(frameSize - 2));
    const quint16 check = crc16(frameData, frameSize - 2);
    frameData[frameSize - 2] = char(check >> 8);
    frameData[frameSize - 1] = char(check & 0xFF);
    const auto *frameBytes = reinterpret_cast<const uchar *>(frameData);
    const int functionCode = frameSize > 1 ? frameBytes[1] : -1;
    replyCapacity = qMax(replyCapacity, 0);
    auto *replyBytes = reinterpret_cast<uchar *>(reply);

    // The first wait of an attempt; a reply later than that is what the line must be rid of
    // before anything else is sent. An endless read timeout is settled after the interval.
    int firstWait = driver->readTimeouts();
    if (functionCode == 43)
        firstWait = firstWait > INT_MAX / 2 ? INT_MAX : firstWait * 2; // the timeouts are unchecked
    const int quiet = firstWait >= 0 ? firstWait : qMax(driver->readIntervalTimeouts(), 0);

    ExchangeLine line(driver);
    int result = ModuleStatus::Timeout;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        // Input waiting before the request came after its own exchange had ended: whatever it
        // answered, the line is out of step, and the next reply might be another stale one.
        // Clearing finds it, so a line found empty here needs no second clearing below.
        bool cleared = false;
        if (driver->m_quietNeeded == 0) {
            driver->m_inputDiscarded = false;
            driver->clear();
            if (driver->m_inputDiscarded)
                driver->m_quietNeeded = quiet;
            else
                cleared = true;
        }
        if (driver->m_quietNeeded > 0) {
            QByteArray discarded;
            if (!settle(driver, line, driver->m_quietNeeded,
                        listened(Read) ? &discarded : nullptr)) {
                result = ModuleStatus::InvalidReply;
                setStatusCode(result, channel, tr("The line does not fall quiet"));
                if (listened(Read))
                    Q_EMIT messageRead(result, discarded);
                continue;
            }
            driver->m_quietNeeded = 0;
            cleared = true; // quiet for a whole wait, and what came meanwhile is gone
        }

        if (listened(Written))
            Q_EMIT messageWritten(QByteArray(frameData, frameSize));
        qCDebug(lcModbusTraffic, "-> %s", QByteArray(frameData, frameSize).toHex(' ').constData());

        QIODevice *device = driver->device();
        for (int retry = 0;; ++retry) {
            if (!cleared)
                driver->clear();
            cleared = false;
            line.attach();
            if (line.write(frameData, frameSize, driver->writeTimeouts()))
                break;
            QString writeError;
            driver->runOnDeviceThread([&]() { writeError = device->errorString(); });
            qCWarning(lcModbus, "Could not write to serial port: %s [ %s]",
                      writeError.toUtf8().constData(),
                      QByteArray(frameData, frameSize).toHex().constData());
            driver->close();
            const bool reopened = driver->open();
            if (!reopened || retry >= reopenRetries) {
                // Out of retries the line is left open for the next call, and the write
                // failure is the reason to report, not the reopened port's clean state.
                const QString detail = reopened ? writeError : driver->errorString();
                setStatusCode(ModuleStatus::WriteError, channel, detail);
                if (listened(Read))
                    Q_EMIT messageRead(ModuleStatus::WriteError, QByteArray());
                return ModuleStatus::WriteError;
            }
            device = driver->device();
        }

        int received = 0;
        int expected = -1;
        for (bool waited = false;; waited = true) {
            if (waited || line.readsBeforeWaiting())
                received += line.read(reply + received, replyCapacity - received);
            expected = Modbus::calculateReplyFrameSize(frameBytes, frameSize, replyBytes, received);
            if ((expected > 0 && received >= expected) || received >= replyCapacity)
                break;
            const int wait = received > 0 ? driver->readIntervalTimeouts() : firstWait;
            if (!line.waitForReadyRead(wait))
                break;
        }

        qCDebug(lcModbusTraffic, "<- %s", QByteArray(reply, received).toHex(' ').constData());
        // The copy for messageRead is the only allocation of a read; nobody listening, no copy.
        const bool readListened = listened(Read);
        const QByteArray bytes = readListened ? QByteArray(reply, received) : QByteArray();
        if (received < 4) {
            result = ModuleStatus::Timeout;
            driver->m_quietNeeded = quiet;
            if (listened(Status)) {
                QString detail = driver->errorString();
                if (line.disconnected() && detail.isEmpty())
                    detail = tr("The connection was closed by the device");
                setStatusCode(result, channel, detail);
            }
            if (readListened)
                Q_EMIT messageRead(result, bytes);
            continue;
        }
        const quint16 replyCheck =
            quint16(replyBytes[received - 2] << 8 | replyBytes[received - 1]);
        // Bytes beyond the predicted frame came with it from somewhere: it is no longer clear
        // which reply this is.
        const bool valid = crc16(reply, received - 2) == replyCheck
            && replyBytes[0] == frameBytes[0] && (replyBytes[1] & 0x7F) == functionCode
            && (expected <= 0 || received == expected)
            && Modbus::answersRequest(frameBytes, frameSize - 2, replyBytes, received - 2);
        if (valid) {
            // The earlier attempts' requests went out too, and their answers may still be on
            // their way: the next request waits for them to pass.
            if (attempt > 0)
                driver->m_quietNeeded = quiet;
            setStatusCode(ModuleStatus::NoError, channel, QString());
            if (readListened)
                Q_EMIT messageRead(ModuleStatus::NoError, bytes);
            return received - 2;
        }
        result = ModuleStatus::InvalidReply;
        driver->m_quietNeeded = quiet;
        setStatusCode(result, channel, QString());
        if (readListened)
            Q_EMIT messageRead(result, bytes);
    }
    return result;
}

int ModbusClient::talk(MessageBuilder &builder)
{
    QByteArray &buffer = builder.buffer();
    // A buffer shared with a copy the caller took would detach at data() with no spare
    // room, cutting every reply to the request's length; keep the reserved space.
    buffer.reserve(qMax(int(buffer.capacity()), 128));
    char *data = buffer.data();
    const int result = talk(data, int(buffer.capacity()), data, int(buffer.size()));
    buffer.resize(result > 0 ? result : 0);
    builder.seek(0);
    return result;
}
