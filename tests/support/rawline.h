#ifndef RAWLINE_H
#define RAWLINE_H

#include "simulator.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

// A test's end of a simulator's line: a TCP client or the pty's slave, raw POSIX so nothing on
// this side reads frames for us. open() takes a line of an in-process Simulator; connectTcp()
// and openPty() one that a vysim process printed. Every wait is bounded by its timeout.
class RawLine
{
public:
    RawLine() = default;
    RawLine(const RawLine &) = delete;
    RawLine &operator=(const RawLine &) = delete;
    ~RawLine() { close(); }

    bool open(Simulator &sim, const QString &transport)
    {
        m_tcp = transport == QLatin1String("tcp");
        if (m_tcp) {
            m_port = sim.listenTcp();
            if (!m_port)
                return false;
        } else {
            m_path = sim.openPty();
            if (m_path.isEmpty())
                return false;
        }
        return reopen();
    }

    bool connectTcp(quint16 port)
    {
        m_tcp = true;
        m_port = port;
        return reopen();
    }

    bool openPty(const QString &slavePath)
    {
        m_tcp = false;
        m_path = slavePath;
        return reopen();
    }

    bool reopen()
    {
        close();
        if (m_tcp) {
            m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(m_port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
                return false;
            const int one = 1;
            ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
        } else {
            m_fd = ::open(m_path.toLocal8Bit().constData(),
                          O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            if (m_fd < 0)
                return false;
            termios tio;
            ::tcgetattr(m_fd, &tio);
            ::cfmakeraw(&tio);
            ::tcsetattr(m_fd, TCSANOW, &tio);
        }
        return true;
    }

    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    bool write(const QByteArray &bytes)
    {
        int done = 0;
        QElapsedTimer timer;
        timer.start();
        while (done < bytes.size() && timer.elapsed() < 5000) {
            const ssize_t n = ::write(m_fd, bytes.constData() + done, size_t(bytes.size() - done));
            if (n > 0) {
                done += int(n);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                return false;
            } else {
                pollfd pfd{m_fd, POLLOUT, 0};
                ::poll(&pfd, 1, 50);
            }
        }
        return done == bytes.size();
    }

    // Waits at most timeoutMs for count bytes, then up to quietMs for any that follow.
    QByteArray read(int count, int timeoutMs = 5000, int quietMs = 20)
    {
        QByteArray in;
        QElapsedTimer timer;
        timer.start();
        reads = 0;
        for (;;) {
            const int wait = in.size() < count ? int(timeoutMs - timer.elapsed()) : quietMs;
            if (wait <= 0)
                break;
            pollfd pfd{m_fd, POLLIN, 0};
            if (::poll(&pfd, 1, wait) <= 0)
                break;
            char buffer[512];
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            ++reads;
            in.append(buffer, int(n));
        }
        return in;
    }

    QByteArray exchange(const QByteArray &request, int replySize)
    {
        if (!write(request))
            return QByteArray("write failed");
        return read(replySize);
    }

    // Writes what the line takes now, and throws away what has come in: a client in a hurry.
    // Returns the bytes written.
    qint64 writeAndDiscard(const QByteArray &bytes)
    {
        const ssize_t n = ::write(m_fd, bytes.constData(), size_t(bytes.size()));
        char sink[65536];
        while (::read(m_fd, sink, sizeof sink) > 0) { }
        return n > 0 ? n : 0;
    }

    int reads = 0;

private:
    bool m_tcp = true;
    quint16 m_port = 0;
    QString m_path;
    int m_fd = -1;
};

#endif // RAWLINE_H
