#include "modbusclient.h"

#include "devicedriver.h"
#include "messagebuilder.h"
#include "modulestatus.h"
#include "replymatch_p.h"
#include "vyglobal.h"
#include "vylogging_p.h"

#include <QDeadlineTimer>
#include <QIODevice>
#include <QMetaMethod>
#include <QMutexLocker>
#include <QNetworkProxy>
#include <QSerialPort>
#include <QTcpSocket>
#include <QVarLengthArray>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#ifdef Q_OS_UNIX
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

using Modbus::ModuleStatus;

constexpr int attempts = 5;
// A write that fails is retried after each successful reopen, but not for ever: a port that
// opens and then refuses every write ends the call.
constexpr int reopenRetries = 3;

#ifdef Q_OS_UNIX
qint64 monotonicMsecs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
#endif

int remainingMsecs(const QDeadlineTimer &deadline)
{
    const qint64 left = deadline.remainingTime(); // -1 for ever
    return left < 0 ? -1 : int(qMin<qint64>(left, INT_MAX));
}

// The transport's Qt device, written, read and waited on for one exchange.
//
// Where the device is a plain serial port or a direct TCP connection, the exchange goes
// straight to its descriptor, in the calling thread: the same bytes with the same timeouts,
// without what the QIODevice calls add on every exchange (QSerialPort polls for room before
// each write; QAbstractSocket switches its write notifier on and off, waking the event
// dispatcher twice, and asks the kernel for a count before each read). As soon as the
// descriptor reports anything but data or "not yet" (an error, the end of the stream, a
// timeout), the Qt device takes the step over, so its state and error text end up as the
// QIODevice calls leave them. The Qt calls run where the device lives (the driver's own
// thread for the library's drivers).
class Line
{
public:
    explicit Line(const DeviceDriver *driver)
        : m_driver(driver)
    { }

    // Looked up once an attempt: the write and the reads that follow use the same line.
    void attach(QIODevice *device)
    {
        m_device = device;
        m_fd = -1;
        m_socket = false;
#ifdef Q_OS_UNIX
        const QMetaObject *type = device->metaObject();
        if (type == &QSerialPort::staticMetaObject) {
            m_fd = static_cast<QSerialPort *>(device)->handle();
        } else if (type == &QTcpSocket::staticMetaObject) {
            // Only a connection without a proxy carries the bytes as they are; SocketDriver
            // pins the proxy to NoProxy when Qt resolves none for its address.
            auto *socket = static_cast<QTcpSocket *>(device);
            if (socket->proxy().type() == QNetworkProxy::NoProxy) {
                m_fd = int(socket->socketDescriptor());
                m_socket = true;
            }
        }
        // Bytes Qt still holds for writing must go out first, through Qt.
        if (m_fd >= 0 && device->bytesToWrite() > 0)
            m_fd = -1;
#endif
    }

    bool write(const char *data, int size, int msecs)
    {
#ifdef Q_OS_UNIX
        if (m_fd >= 0) {
            // The clock is read only when the kernel has no room: the usual write needs none.
            QDeadlineTimer deadline(QDeadlineTimer::Forever);
            bool timed = false;
            qint64 done = 0;
            while (done < size) {
                const size_t left = size_t(size - done);
                const ssize_t n = m_socket
                    ? ::send(m_fd, data + done, left, MSG_NOSIGNAL | MSG_DONTWAIT)
                    : ::write(m_fd, data + done, left);
                if (n > 0) {
                    done += n;
                    continue;
                }
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    if (!timed) {
                        deadline = QDeadlineTimer(msecs);
                        timed = true;
                    }
                    pollfd pfd{m_fd, POLLOUT, 0};
                    const int r = ::poll(&pfd, 1, remainingMsecs(deadline));
                    if ((r > 0 && (pfd.revents & POLLOUT)) || (r < 0 && errno == EINTR))
                        continue;
                }
                break;
            }
            if (done == size)
                return true;
            // An error, or no room in time: Qt writes the rest and fails with its own text.
            m_fd = -1;
            const qint64 rest = size - done;
            const int left = !timed ? msecs : deadline.hasExpired() ? 0 : remainingMsecs(deadline);
            return qtWrite(data + done, rest, left);
        }
#endif
        return qtWrite(data, size, msecs);
    }

    // Reads what is available, at most max bytes.
    int read(char *to, int max)
    {
        if (max <= 0)
            return 0;
        const qint64 buffered = m_device->bytesAvailable();
#ifdef Q_OS_UNIX
        if (m_fd >= 0 && buffered == 0) {
            ssize_t n;
            do {
                n = m_socket ? ::recv(m_fd, to, size_t(max), MSG_DONTWAIT)
                             : ::read(m_fd, to, size_t(max));
            } while (n < 0 && errno == EINTR);
            if (n > 0)
                return int(n);
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                m_fd = -1; // the end of the stream or an error: Qt's calls see it and say so
            return 0;
        }
#endif
        const qint64 wanted = qMin<qint64>(max, buffered);
        if (wanted <= 0)
            return 0;
        qint64 n = 0;
        m_driver->runOnDeviceThread([&]() { n = m_device->read(to, wanted); });
        return int(qMax<qint64>(0, n));
    }

    bool waitForReadyRead(int msecs)
    {
#ifdef Q_OS_UNIX
        if (m_fd >= 0) {
            // The clock straight from the system: QDeadlineTimer costs more than the poll's
            // own bookkeeping on every wait of every exchange.
            const qint64 start = monotonicMsecs();
            const auto left = [start, msecs]() {
                return msecs < 0 ? -1 : int(qMax<qint64>(0, msecs - (monotonicMsecs() - start)));
            };
            for (int wait = msecs;; wait = left()) {
                pollfd pfd{m_fd, POLLIN, 0};
                const int r = ::poll(&pfd, 1, wait);
                if (r > 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL))) {
                    // Hung up or failed: Qt reads the error itself (reading it here would
                    // consume it) and takes the rest of this exchange.
                    m_fd = -1;
                    return qtWaitForReadyRead(left());
                }
                if (r > 0 && (pfd.revents & POLLIN))
                    return true;
                if (r < 0 && errno == EINTR)
                    continue;
                break;
            }
            // Out of time, or trouble on the line: one last look through Qt, which takes
            // what came in meanwhile or records why nothing did (the timeout's detail text).
            return qtWaitForReadyRead(0);
        }
#endif
        return qtWaitForReadyRead(msecs);
    }

    // Whether the next read may come before the first wait: only through Qt, whose buffer
    // may already hold bytes; straight after a write the descriptor has nothing yet.
    bool readsBeforeWaiting() const
    {
        return m_fd < 0 || m_device->bytesAvailable() > 0;
    }

    // Whether the connection has ended: a peer that hung up sends no reply however long one
    // waits, and saying so beats reporting a timeout.
    bool disconnected() const
    {
        const auto *socket = qobject_cast<const QAbstractSocket *>(m_device);
        return socket && socket->state() == QAbstractSocket::UnconnectedState;
    }

private:
    bool qtWrite(const char *data, qint64 size, int msecs)
    {
        bool written = false;
        m_driver->runOnDeviceThread([&]() {
            written = m_device->write(data, size) == size && m_device->waitForBytesWritten(msecs);
        });
        return written;
    }

    bool qtWaitForReadyRead(int msecs)
    {
        bool ready = false;
        m_driver->runOnDeviceThread([&]() { ready = m_device->waitForReadyRead(msecs); });
        return ready;
    }

    const DeviceDriver *m_driver;
    QIODevice *m_device = nullptr;
    int m_fd = -1;
    bool m_socket = false;
};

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

namespace {
enum Signal { Written, Read, Status };
} // namespace

void ModbusClient::setStatusCode(int code, int channel, const QString &detail)
{
    if (listened(Status))
        Q_EMIT statusCodeChanged(code, channel, detail);
}

QAtomicInt *ModbusClient::listeners(const QMetaMethod &signal)
{
    if (signal == QMetaMethod::fromSignal(&ModbusClient::messageWritten))
        return &m_listeners[Written];
    if (signal == QMetaMethod::fromSignal(&ModbusClient::messageRead))
        return &m_listeners[Read];
    if (signal == QMetaMethod::fromSignal(&ModbusClient::statusCodeChanged))
        return &m_listeners[Status];
    return nullptr;
}

void ModbusClient::connectNotify(const QMetaMethod &signal)
{
    if (QAtomicInt *count = listeners(signal))
        count->ref();
    QObject::connectNotify(signal);
}

void ModbusClient::disconnectNotify(const QMetaMethod &signal)
{
    // One call may stand for several connections, and an invalid method for all of them: the
    // counts can only stay too high, so a receiver is never left without its signal.
    if (QAtomicInt *count = listeners(signal)) {
        for (int n = count->loadRelaxed(); n > 0 && !count->testAndSetRelaxed(n, n - 1, n);) { }
    }
    QObject::disconnectNotify(signal);
}

namespace {

// A line that keeps sending is given this many quiet times to fall silent before an attempt
// gives up on it: nothing may be sent while a stale reply could still be on its way.
constexpr int settleRounds = 4;

// Waits until nothing has arrived for `quiet` milliseconds, throwing away whatever does. False
// when the line did not fall quiet in time; the discarded bytes go to *discarded.
bool settle(DeviceDriver *driver, Line &line, int quiet, QByteArray *discarded)
{
    driver->clear();
    line.attach(driver->device());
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

// Whether anything waits to be read: input before a request is a reply that came after its
// exchange had ended (a late or a repeated one), and the line is out of step.
bool inputPending(QIODevice *device)
{
    if (device->bytesAvailable() > 0)
        return true;
#ifdef Q_OS_UNIX
    int fd = -1;
    if (auto *port = qobject_cast<QSerialPort *>(device))
        fd = port->handle();
    else if (auto *socket = qobject_cast<QAbstractSocket *>(device))
        fd = int(socket->socketDescriptor());
    int queued = 0;
    return fd >= 0 && ::ioctl(fd, FIONREAD, &queued) == 0 && queued > 0;
#else
    return false;
#endif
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

    Line line(driver);
    int result = ModuleStatus::Timeout;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        // Input waiting before the request came after its own exchange had ended: whatever it
        // answered, the line is out of step, and the next reply might be another stale one.
        if (driver->m_quietNeeded == 0 && inputPending(driver->device()))
            driver->m_quietNeeded = quiet;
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
        }

        if (listened(Written))
            Q_EMIT messageWritten(QByteArray(frameData, frameSize));

        QIODevice *device = driver->device();
        for (int retry = 0;; ++retry) {
            driver->clear();
            line.attach(device);
            if (line.write(frameData, frameSize, driver->writeTimeouts()))
                break;
            QString writeError;
            driver->runOnDeviceThread([&]() { writeError = device->errorString(); });
            qWarning("Could not write to serial port: %s [ %s]", writeError.toUtf8().constData(),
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
