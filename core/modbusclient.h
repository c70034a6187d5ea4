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

/// Modbus master: one talk() runs one request/reply exchange over a DeviceDriver.
///
/// Each exchange appends the frame check (crc16(), high byte first), sends the frame, reads
/// the reply until the length the request predicts (Modbus::calculateReplyFrameSize()) has
/// arrived or the line stays silent, and takes it only when it provably answers the request:
/// frame check, address, function code, every gate of a routed path and the echo of a write.
/// Anything else is retried, up to five attempts. After an attempt without a valid reply
/// nothing is sent until the line has been quiet, so a late reply is never taken for the next
/// request's. A failed write reopens the line and is retried at most three times.
///
/// Threads: talk() blocks the calling thread and may be called from any thread; it holds the
/// driver's lock for the whole exchange, so exchanges of several threads on one line never
/// interleave. The signals are emitted on the calling thread, during the exchange. The client
/// does not own its driver.
class VYCORE_EXPORT ModbusClient : public QObject
{
    Q_OBJECT

public:
    /// A client without a driver; talk() reports NotOpen until setDriver() gives it one.
    explicit ModbusClient(QObject *parent = nullptr);
    ~ModbusClient() override;

    /// The transport, or null. Not owned.
    DeviceDriver *driver() const;
    /// Replaces the transport; may be called from any thread at any time. An exchange in
    /// progress keeps the driver it locked, and a file write the one it started with
    /// (setDriver() waits for the write to end). The driver is not owned and must outlive its
    /// use here.
    void setDriver(DeviceDriver *driver);

    /// Opaque number passed as the channel of every statusCodeChanged() (0x10000003 unless
    /// set).
    int statusCodeChannel() const;
    /// See statusCodeChannel().
    void setStatusCodeChannel(int channel);

    /// One exchange. \a request holds \a requestLength bytes: address and PDU, without the
    /// frame check, which is added here. On success the reply (address, PDU, frame check) is
    /// in \a reply and the result is its length without the frame check (2 or more); an
    /// exception reply (function code with 0x80 set) is a success here. On failure the result
    /// is a negative Modbus::ModuleStatus::ErrorCode: NotOpen (no driver, or a driver that is
    /// not open), WriteError (the frame could not be written even after reopening), Timeout
    /// (no reply in any attempt), InvalidReply (replies that did not answer the request).
    /// \a reply may be the same memory as \a request; nothing is written past
    /// \a replyCapacity. Blocks the calling thread, at most five attempts of the driver's
    /// timeouts.
    virtual int talk(char *reply, int replyCapacity, const char *request, int requestLength);
    /// Runs the exchange on the builder's buffer and leaves the reply in it without its frame
    /// check, positioned at 0. Offers the builder's 128-byte capacity, so longer replies are
    /// cut. Result as the other talk().
    int talk(MessageBuilder &builder);

Q_SIGNALS:
    /// A frame (with its frame check) is about to be written, once per attempt.
    void messageWritten(const QByteArray &msg);
    /// An attempt ended: \a status is 0 for a reply taken, else the negative
    /// Modbus::ModuleStatus::ErrorCode of the attempt; \a msg holds the bytes received (empty
    /// after a write error; after a failed wait for a quiet line, the bytes thrown away).
    void messageRead(int status, const QByteArray &msg);
    /// The outcome of each attempt: \a code 0 or a negative Modbus::ModuleStatus::ErrorCode,
    /// \a channel the statusCodeChannel(), \a detail the device's error text where there is
    /// one.
    void statusCodeChanged(int code, int channel, const QString &detail);

protected:
    /// Emits statusCodeChanged() when something is connected to it.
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

/// Total length of the reply frame (address and frame check included) that the request
/// predicts from the reply's first \a replySize bytes, or -1 when it cannot be known yet.
/// \a request includes its frame check. Never reads past \a requestSize or \a replySize; a
/// request too short for its function code gives -1.
VYCORE_EXPORT int calculateReplyFrameSize(const unsigned char *request, int requestSize,
                                          const unsigned char *reply, int replySize);

} // namespace Modbus

#endif // MODBUSCLIENT_H
