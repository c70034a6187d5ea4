/*
 * Opens a raw-mode pseudo-terminal pair, so that a test can play a device on the master while the
 * code under test opens the slave path. The constructor leaves both descriptors open and makes the
 * master non-blocking. read() and write() poll the master with bounded waits, and closeMaster() or
 * the destructor closes both descriptors.
 */
#include "ptypair.h"

#include <QElapsedTimer>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

PtyPair::PtyPair()
{
    char name[256] = {};
    if (openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0) {
        m_error = QString::fromLocal8Bit(strerror(errno));
        m_master = m_slave = -1;
        return;
    }
    termios tio;
    tcgetattr(m_master, &tio);
    // Raw mode on both ends stops the line discipline from echoing, translating line ends or
    // buffering by line, so bytes pass through unchanged.
    cfmakeraw(&tio);
    tcsetattr(m_master, TCSANOW, &tio);
    tcgetattr(m_slave, &tio);
    cfmakeraw(&tio);
    tcsetattr(m_slave, TCSANOW, &tio);
    // With a non-blocking master, write() gets EAGAIN when the buffer is full and polls within its
    // two-second budget instead of blocking.
    fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
    m_slavePath = QString::fromLocal8Bit(name);
    // The slave stays open here as well, so the master never sees a hang-up between the
    // driver's close and reopen.
}

PtyPair::~PtyPair()
{
    if (m_slave >= 0)
        ::close(m_slave);
    if (m_master >= 0)
        ::close(m_master);
}

QByteArray PtyPair::read(int minBytes, int timeoutMs, int quietMs)
{
    QByteArray out;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        // Until minBytes are in, the wait is whatever is left of timeoutMs. After that it is only
        // quietMs: with minBytes 4 and 6 bytes in, 20 ms of silence ends the read.
        const int wait =
            out.isEmpty() || out.size() < minBytes ? int(timeoutMs - timer.elapsed()) : quietMs;
        pollfd pfd{m_master, POLLIN, 0};
        if (::poll(&pfd, 1, qMax(wait, 0)) <= 0)
            break;
        char buf[512];
        const ssize_t n = ::read(m_master, buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, int(n));
    }
    return out;
}

bool PtyPair::write(const QByteArray &bytes)
{
    qsizetype done = 0;
    QElapsedTimer timer;
    timer.start();
    while (done < bytes.size() && timer.elapsed() < 2000) {
        const ssize_t n = ::write(m_master, bytes.constData() + done, size_t(bytes.size() - done));
        if (n > 0) {
            done += n;
        } else if (n < 0 && errno != EAGAIN) {
            return false;
        } else {
            pollfd pfd{m_master, POLLOUT, 0};
            ::poll(&pfd, 1, 50);
        }
    }
    return done == bytes.size();
}

void PtyPair::closeMaster()
{
    if (m_slave >= 0)
        ::close(m_slave);
    if (m_master >= 0)
        ::close(m_master);
    // Marking both as -1 keeps the destructor from closing them a second time.
    m_slave = m_master = -1;
}
