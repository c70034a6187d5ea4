#include "modbusclient.h"

#include "devicedriver.h"
#include "messagebuilder.h"
#include "modulestatus.h"
#include "vyglobal.h"
#include "vylogging_p.h"

#include <QIODevice>
#include <QMutexLocker>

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
    return m_driver;
}

void ModbusClient::setDriver(DeviceDriver *driver)
{
    m_driver = driver;
}

int ModbusClient::statusCodeChannel() const
{
    return m_statusCodeChannel;
}

void ModbusClient::setStatusCodeChannel(int channel)
{
    m_statusCodeChannel = channel;
}

void ModbusClient::setStatusCode(int code, int channel, const QString &detail)
{
    Q_EMIT statusCodeChanged(code, channel, detail);
}

int ModbusClient::talk(char *reply, int replyCapacity, const char *request, int requestLength)
{
    DeviceDriver *const driver = m_driver;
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

    // The request is copied before anything is read: reply may share its memory.
    QByteArray frame(request, qMax(requestLength, 0));
    const quint16 check = crc16(frame.constData(), frame.size());
    frame.append(char(check >> 8));
    frame.append(char(check & 0xFF));
    const auto *frameBytes = reinterpret_cast<const uchar *>(frame.constData());
    const int functionCode = frame.size() > 1 ? frameBytes[1] : -1;
    replyCapacity = qMax(replyCapacity, 0);
    auto *replyBytes = reinterpret_cast<uchar *>(reply);

    int result = ModuleStatus::Timeout;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        Q_EMIT messageWritten(frame);

        QIODevice *device = driver->device();
        for (int retry = 0;; ++retry) {
            driver->clear();
            if (device->write(frame) == frame.size()
                && device->waitForBytesWritten(driver->writeTimeouts()))
                break;
            qWarning("Could not write to serial port: %s [ %s]",
                     device->errorString().toUtf8().constData(), frame.toHex().constData());
            driver->close();
            if (!driver->open() || retry >= reopenRetries) {
                const QString detail = driver->errorString();
                setStatusCode(ModuleStatus::WriteError, channel, detail);
                Q_EMIT messageRead(ModuleStatus::WriteError, QByteArray());
                return ModuleStatus::WriteError;
            }
            device = driver->device();
        }

        int received = 0;
        for (;;) {
            const qint64 available = device->bytesAvailable();
            const qint64 wanted = qMin<qint64>(replyCapacity - received, available);
            if (wanted > 0) {
                const qint64 n = device->read(reply + received, wanted);
                if (n > 0)
                    received += int(n);
            }
            const int expected =
                Modbus::calculateReplyFrameSize(frameBytes, frame.size(), replyBytes, received);
            if ((expected > 0 && received >= expected) || received >= replyCapacity)
                break;
            int wait = received > 0 ? driver->readIntervalTimeouts() : driver->readTimeouts();
            if (received == 0 && functionCode == 43)
                wait *= 2;
            if (!device->waitForReadyRead(wait))
                break;
        }

        const QByteArray bytes(reply, received);
        if (received < 4) {
            result = ModuleStatus::Timeout;
            setStatusCode(result, channel, driver->errorString());
            Q_EMIT messageRead(result, bytes);
            continue;
        }
        const quint16 replyCheck =
            quint16(replyBytes[received - 2] << 8 | replyBytes[received - 1]);
        const bool valid = crc16(reply, received - 2) == replyCheck
            && replyBytes[0] == frameBytes[0] && (replyBytes[1] & 0x7F) == functionCode;
        if (valid) {
            setStatusCode(ModuleStatus::NoError, channel, QString());
            Q_EMIT messageRead(ModuleStatus::NoError, bytes);
            return received - 2;
        }
        result = ModuleStatus::InvalidReply;
        setStatusCode(result, channel, QString());
        Q_EMIT messageRead(result, bytes);
    }
    return result;
}

int ModbusClient::talk(MessageBuilder &builder)
{
    QByteArray &buffer = builder.buffer();
    char *data = buffer.data();
    const int result = talk(data, int(buffer.capacity()), data, int(buffer.size()));
    buffer.resize(result > 0 ? result : 0);
    builder.seek(0);
    return result;
}
