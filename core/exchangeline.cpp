#include "exchangeline_p.h"

#include "devicedriver.h"
#include "serialportdriver.h"
#include "socketdriver.h"

#include <QAbstractSocket>
#include <QDeadlineTimer>
#include <QIODevice>
#include <QNetworkProxy>
#include <QSerialPort>
#include <QTcpSocket>

#include <cerrno>
#include <climits>
#include <ctime>

#ifdef Q_OS_UNIX
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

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

} // namespace

ExchangeLine::ExchangeLine(const DeviceDriver *driver)
    : m_driver(driver)
{ }

int ExchangeLine::bypassDescriptor(const DeviceDriver *driver, bool *socket)
{
    *socket = false;
#ifdef Q_OS_UNIX
    // Only the library's own drivers, whose devices are known to carry the bytes as they are:
    // a serial port, and a connection that goes without a proxy.
    if (const auto *serial = qobject_cast<const SerialPortDriver *>(driver))
        return serial->m_port->handle();
    if (const auto *tcp = dynamic_cast<const SocketDriver *>(driver)) {
        if (tcp->m_socket->proxy().type() != QNetworkProxy::NoProxy)
            return -1;
        *socket = true;
        return int(tcp->m_socket->socketDescriptor());
    }
#else
    Q_UNUSED(driver);
#endif
    return -1;
}

void ExchangeLine::attach(bool plainOnly)
{
    m_device = m_driver->device();
    m_fd = plainOnly ? -1 : bypassDescriptor(m_driver, &m_socket);
    // Bytes Qt still holds for writing must go out first, through Qt.
    if (m_fd >= 0 && m_device->bytesToWrite() > 0)
        m_fd = -1;
}

bool ExchangeLine::write(const char *data, int size, int msecs)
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

int ExchangeLine::read(char *to, int max)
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

bool ExchangeLine::waitForReadyRead(int msecs)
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

bool ExchangeLine::readsBeforeWaiting() const
{
    return m_fd < 0 || m_device->bytesAvailable() > 0;
}

bool ExchangeLine::disconnected() const
{
    const auto *socket = qobject_cast<const QAbstractSocket *>(m_device);
    return socket && socket->state() == QAbstractSocket::UnconnectedState;
}

bool ExchangeLine::qtWrite(const char *data, long long size, int msecs)
{
    bool written = false;
    m_driver->runOnDeviceThread([&]() {
        written = m_device->write(data, size) == size && m_device->waitForBytesWritten(msecs);
    });
    return written;
}

bool ExchangeLine::qtWaitForReadyRead(int msecs)
{
    bool ready = false;
    m_driver->runOnDeviceThread([&]() { ready = m_device->waitForReadyRead(msecs); });
    return ready;
}
