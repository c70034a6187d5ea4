#ifndef MODBUSCLIENT_H
#define MODBUSCLIENT_H

#include "vycore_export.h"

#include <QAtomicPointer>
#include <QByteArray>
#include <QObject>
#include <QRecursiveMutex>

class DeviceDriver;
class MessageBuilder;
namespace Modbus {
class AbstractDeviceModule;
}

// Modbus master: one talk() runs one request/reply exchange over a DeviceDriver with the
// system's frame check, the reply-length rule and up to five attempts, reporting each attempt
// through the three signals.
class VYCORE_EXPORT ModbusClient : public QObject
{
    Q_OBJECT

public:
    explicit ModbusClient(QObject *parent = nullptr);
    ~ModbusClient() override;

    // The transport may be replaced from any thread at any time: an exchange in progress keeps
    // the one it locked, and a file write the one it started with (setDriver waits for it).
    DeviceDriver *driver() const;
    void setDriver(DeviceDriver *driver);

    // Opaque number passed as the channel of every statusCodeChanged.
    int statusCodeChannel() const;
    void setStatusCodeChannel(int channel);

    // request: address and PDU without frame check. Returns the reply length without its
    // frame check (2 or more), or a negative Modbus::ModuleStatus::ErrorCode. reply may be the
    // same memory as request; nothing is written past replyCapacity.
    virtual int talk(char *reply, int replyCapacity, const char *request, int requestLength);
    // Runs the exchange on the builder's buffer and leaves the reply in it, positioned at 0.
    int talk(MessageBuilder &builder);

Q_SIGNALS:
    void messageWritten(const QByteArray &msg);
    void messageRead(int status, const QByteArray &msg);
    void statusCodeChanged(int code, int channel, const QString &detail);

protected:
    void setStatusCode(int code, int channel, const QString &detail);

private:
    // Keeps the transport from being replaced until unpinDriver(): what holds a transport
    // across several requests (a file write) must send every one of them through it.
    friend class Modbus::AbstractDeviceModule;
    DeviceDriver *pinDriver();
    void unpinDriver();

    QAtomicPointer<DeviceDriver> m_driver;
    QRecursiveMutex m_driverPin;
    int m_statusCodeChannel = 0x10000003;
    // Whether messageWritten (0), messageRead (1) or statusCodeChanged (2) has a receiver.
    enum Signal { Written, Read, Status };
    bool listened(int signal) const;
};

namespace Modbus {

// Total length of the reply frame (address and frame check included) that the request
// predicts, or -1 when it cannot be known yet. request includes its frame check. Never reads
// past requestSize or replySize; a request too short for its function code gives -1.
VYCORE_EXPORT int calculateReplyFrameSize(const unsigned char *request, int requestSize,
                                          const unsigned char *reply, int replySize);

} // namespace Modbus

#endif // MODBUSCLIENT_H
