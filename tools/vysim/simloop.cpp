#include "simulator_p.h"

#include <QThread>

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

using namespace vysim;

namespace {

qint64 nowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// A partial frame that has seen no new byte for this long is taken as ended: RTU's 3.5
// character silence, stretched for lines that are a pty or a socket on a loaded machine.
constexpr qint64 kFrameGapNs = 50 * 1000000LL;
// A request never needs more; anything longer is noise.
constexpr int kMaxInput = 512;
// Taken from one connection per pass of the loop, so a client that never stops sending cannot
// keep the others waiting: what is left is read on the next pass.
constexpr int kReadPerPass = 4096;
// A paced line hands bytes over as a UART's receive FIFO would.
constexpr int kPacedChunk = 16;
// Output nobody has read for this long is dropped, so a client that opens the line later is not
// greeted by replies meant for one that left.
constexpr qint64 kStaleOutputNs = 1000 * 1000000LL;
// A timed wake-up lands tens of microseconds late on a virtual machine even with no timer slack,
// which a paced line would add to every reply. Output due this soon is waited for on the CPU.
constexpr qint64 kPaceSpinNs = 200 * 1000LL;

} // namespace

void SimulatorPrivate::startLoop()
{
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
        wakeRead = fds[0];
        wakeWrite = fds[1];
    }
    thread = QThread::create([this] { loop(); });
    thread->setObjectName(QStringLiteral("vysim"));
    thread->start();
}

void SimulatorPrivate::stopLoop()
{
    stopping = true;
    wake();
    thread->wait();
    delete thread;
    for (Connection &c : pendingPtys)
        closeConnection(c);
    for (int fd : pendingListeners)
        ::close(fd);
    ::close(wakeRead);
    ::close(wakeWrite);
}

quint16 SimulatorPrivate::listenTcp(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    QMutexLocker locker(&lock);
    if (fd < 0) {
        error = QString::fromLocal8Bit(strerror(errno));
        return 0;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::listen(fd, 16) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
        error = QStringLiteral("127.0.0.1:%1: %2")
                    .arg(port)
                    .arg(QString::fromLocal8Bit(strerror(errno)));
        ::close(fd);
        return 0;
    }
    pendingListeners.push_back(fd);
    runInLoop();
    return ntohs(address.sin_port);
}

QString SimulatorPrivate::openPty()
{
    int master = -1;
    int slave = -1;
    char name[256] = {};
    QMutexLocker locker(&lock);
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        error = QStringLiteral("openpty: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        return QString();
    }
    termios tio;
    if (::tcgetattr(slave, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(slave, TCSANOW, &tio);
    }
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    Connection c;
    c.fd = master;
    c.pty = true;
    c.slaveFd = slave;
    c.slavePath = QString::fromLocal8Bit(name);
    pendingPtys.push_back(std::move(c));
    runInLoop();
    return QString::fromLocal8Bit(name);
}

void SimulatorPrivate::closeLines()
{
    QMutexLocker locker(&lock);
    closeRequested = true;
    runInLoop();
}

void SimulatorPrivate::wake()
{
    const char byte = 1;
    while (::write(wakeWrite, &byte, 1) < 0 && errno == EINTR) { }
}

void SimulatorPrivate::runInLoop()
{
    // Called with the lock held.
    const quint64 generation = ++requestGeneration;
    wake();
    while (adoptedGeneration < generation && !stopping)
        adopted.wait(&lock, 100);
}

void SimulatorPrivate::adoptPending()
{
    QMutexLocker locker(&lock);
    if (closeRequested) {
        closeAll();
        closeRequested = false;
    }
    for (int fd : pendingListeners)
        listeners.push_back(fd);
    pendingListeners.clear();
    for (Connection &c : pendingPtys)
        connections.push_back(std::move(c));
    pendingPtys.clear();
    adoptedGeneration = requestGeneration;
    adopted.wakeAll();
}

void SimulatorPrivate::closeConnection(Connection &c)
{
    if (c.fd >= 0)
        ::close(c.fd);
    if (c.slaveFd >= 0)
        ::close(c.slaveFd);
    c.fd = c.slaveFd = -1;
}

void SimulatorPrivate::loop()
{
    // A paced reply is due at a time given in microseconds; the default 50 us of timer slack
    // would add to every exchange.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    std::vector<pollfd> fds;
    while (!stopping) {
        adoptPending();
        qint64 now = nowNs();
        qint64 timeout = -1;
        auto until = [&timeout, &now](qint64 when) {
            const qint64 left = qMax<qint64>(when - now, 0);
            if (timeout < 0 || left < timeout)
                timeout = left;
        };
        fds.clear();
        fds.push_back({wakeRead, POLLIN, 0});
        for (int fd : listeners)
            fds.push_back({fd, POLLIN, 0});
        for (Connection &c : connections) {
            short events = POLLIN;
            if (!c.out.empty()) {
                if (c.blockedSinceNs)
                    events |= POLLOUT;
                else
                    until(c.out.front().due - kPaceSpinNs);
                if (c.blockedSinceNs)
                    until(c.blockedSinceNs + kStaleOutputNs);
            }
            if (!c.in.isEmpty())
                until(c.lastByteNs + kFrameGapNs);
            fds.push_back({c.fd, events, 0});
        }
        timespec ts{};
        if (timeout >= 0) {
            ts.tv_sec = timeout / 1000000000LL;
            ts.tv_nsec = timeout % 1000000000LL;
        }
        const int ready = ::ppoll(fds.data(), fds.size(), timeout >= 0 ? &ts : nullptr, nullptr);
        if (ready < 0 && errno != EINTR)
            break;
        now = nowNs();
        size_t i = 0;
        if (fds[i++].revents & POLLIN) {
            char drain[64];
            while (::read(wakeRead, drain, sizeof drain) > 0) { }
        }
        for (int fd : listeners) {
            if (fds[i++].revents & POLLIN) {
                const int client = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (client >= 0) {
                    const int one = 1;
                    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    Connection c;
                    c.fd = client;
                    connections.push_back(std::move(c));
                }
            }
        }
        // Connections accepted above are not in fds yet; they are polled next round.
        const size_t polled = fds.size() - i;
        for (size_t k = 0; k < polled; ++k) {
            Connection &c = connections[k];
            const short revents = fds[i + k].revents;
            if (revents & (POLLIN | POLLHUP | POLLERR))
                readInput(c, now);
            if (c.fd >= 0 && (revents & POLLOUT))
                c.blockedSinceNs = 0;
        }
        now = nowNs();
        spinUntilDue(now);
        for (Connection &c : connections) {
            if (c.fd < 0)
                continue;
            if (!c.in.isEmpty() && now - c.lastByteNs >= kFrameGapNs)
                extractFrames(c, now, true);
            flushOutput(c, now);
        }
        connections.erase(std::remove_if(connections.begin(), connections.end(),
                                         [](const Connection &c) { return c.fd < 0; }),
                          connections.end());
    }
    closeAll();
}

void SimulatorPrivate::closeAll()
{
    for (int fd : listeners)
        ::close(fd);
    listeners.clear();
    for (Connection &c : connections)
        closeConnection(c);
    connections.clear();
}

void SimulatorPrivate::readInput(Connection &c, qint64 now)
{
    char buffer[1024];
    for (int taken = 0; taken < kReadPerPass;) {
        const ssize_t n = ::read(c.fd, buffer, sizeof buffer);
        if (n > 0) {
            taken += int(n);
            if (c.in.isEmpty())
                c.firstByteNs = now;
            c.lastByteNs = now;
            c.in.append(buffer, int(n));
            extractFrames(c, now, false);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // End of stream or an error: a socket is done; a pty master only reports EIO while no
        // slave is open, which the held slave prevents, so it is kept.
        if (!c.pty)
            closeConnection(c);
        return;
    }
}

void SimulatorPrivate::extractFrames(Connection &c, qint64 now, bool idle)
{
    const Simulator::Check check = [this] {
        QMutexLocker locker(&lock);
        return tree.check;
    }();
    while (!c.in.isEmpty()) {
        const auto *b = reinterpret_cast<const uchar *>(c.in.constData());
        const int n = c.in.size();
        const int length = requestFrameLength(b, n);
        if (length > 0 && n >= length && checkMatches(c.in.constData(), length, check)) {
            const QByteArray frame = c.in.left(length);
            c.in.remove(0, length);
            handleFrame(c, frame, now);
            c.firstByteNs = now;
            continue;
        }
        // A function without a length of its own ends where the frame check matches; so does,
        // once the line falls silent, a frame whose length does not fit its function (the
        // module then judges the malformed request).
        if ((length < 0 || idle) && checkMatches(c.in.constData(), n, check)) {
            const QByteArray frame = c.in;
            c.in.clear();
            handleFrame(c, frame, now);
            return;
        }
        if (idle || n > kMaxInput) {
            QMutexLocker locker(&lock);
            ++counters.badFrames;
            c.in.clear();
        }
        return;
    }
}

void SimulatorPrivate::handleFrame(Connection &c, const QByteArray &frame, qint64 now)
{
    Response r;
    {
        QMutexLocker locker(&lock);
        r = respond(frame);
        // On a paced line the reply starts once the request has crossed the wire and the line
        // has been silent for 3.5 characters, and each byte takes ten bit times.
        const qint64 charNs = tree.baud > 0 ? 10000000000LL / tree.baud : 0;
        // Unpaced replies leave in order as well: one held back holds back those after it.
        qint64 t = now;
        if (charNs > 0 && !r.pieces.isEmpty())
            t = qMax(qMax(now, c.firstByteNs + frame.size() * charNs), c.lineFreeNs)
                + charNs * 7 / 2;
        t += qint64(r.delayMs) * 1000000LL;
        for (int p = 0; p < r.pieces.size(); ++p) {
            if (p > 0)
                t += qint64(r.gapMs) * 1000000LL;
            const QByteArray &piece = r.pieces.at(p);
            if (charNs == 0) {
                c.out.push_back({piece, t});
                continue;
            }
            for (int at = 0; at < piece.size(); at += kPacedChunk) {
                const QByteArray chunk = piece.mid(at, kPacedChunk);
                t += chunk.size() * charNs;
                c.out.push_back({chunk, t});
            }
        }
        if (!r.pieces.isEmpty())
            c.lineFreeNs = t;
    }
    announce(r, true);
    flushOutput(c, nowNs());
}

void SimulatorPrivate::spinUntilDue(qint64 &now)
{
    qint64 due = 0;
    for (const Connection &c : connections) {
        if (c.fd >= 0 && !c.out.empty() && !c.blockedSinceNs
            && (due == 0 || c.out.front().due < due))
            due = c.out.front().due;
    }
    if (due <= now || due - now > kPaceSpinNs)
        return;
    // Bounded by kPaceSpinNs: nothing else is due before it anyway.
    while (now < due)
        now = nowNs();
}

void SimulatorPrivate::flushOutput(Connection &c, qint64 now)
{
    if (c.blockedSinceNs && now - c.blockedSinceNs > kStaleOutputNs) {
        c.out.clear();
        c.blockedSinceNs = 0;
    }
    while (!c.out.empty() && c.fd >= 0 && !c.blockedSinceNs) {
        Chunk &chunk = c.out.front();
        if (chunk.due > now)
            return;
        const ssize_t n =
            ::send(c.fd, chunk.bytes.constData(), size_t(chunk.bytes.size()), MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) {
            // A pty master.
            const ssize_t w = ::write(c.fd, chunk.bytes.constData(), size_t(chunk.bytes.size()));
            if (w >= 0) {
                chunk.bytes.remove(0, int(w));
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                c.blockedSinceNs = now;
                return;
            } else if (errno != EINTR) {
                c.out.clear();
                return;
            }
        } else if (n >= 0) {
            chunk.bytes.remove(0, int(n));
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            c.blockedSinceNs = now;
            return;
        } else if (errno != EINTR) {
            closeConnection(c);
            return;
        }
        if (chunk.bytes.isEmpty())
            c.out.pop_front();
    }
}
