/*
 * Plays the far end of a line on its own thread: either a pty master the caller keeps owning, or a
 * loopback TCP listener whose connections it accepts one after another. run() loops: get a
 * descriptor, cut one request out of the byte stream, record it under m_mutex, then answer from
 * the script or the responder. The wake pipe interrupts every poll of the thread. The destructor
 * and dropConnection() write to it, and run() drains it one byte per pass. m_changed wakes test
 * threads that wait for requests, connections or a finished drop.
 */
#include "scriptedpeer.h"

#include <QDeadlineTimer>
#include <QString>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Every wait of the peer is bounded, so a test that goes wrong ends instead of hanging.
constexpr int requestTimeoutMs = 30000;
// Silence that ends a request of unknown length; 30 ms is shorter than the 200 ms idle polls used
// otherwise.
constexpr int quietMs = 30;

void setNonBlocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

} // namespace

ScriptedPeer::ScriptedPeer(int masterFd, int requestSize, const QList<Answer> &script)
    : m_fd(masterFd)
    , m_requestSize(requestSize)
    , m_script(script)
{
    // If the pipe cannot be made, both ends stay -1 and polls on them report nothing. The thread
    // still runs, but it cannot be woken early.
    if (::pipe(m_wakeFds) != 0)
        m_wakeFds[0] = m_wakeFds[1] = -1;
    m_thread = std::thread([this] { run(); });
}

ScriptedPeer::ScriptedPeer(int requestSize, const QList<Answer> &script)
    : m_requestSize(requestSize)
    , m_script(script)
{
    openListener();
}

ScriptedPeer::ScriptedPeer(const FrameLength &frameLength, const Responder &responder)
    : m_requestSize(0)
    , m_frameLength(frameLength)
    , m_responder(responder)
{
    openListener();
}

void ScriptedPeer::openListener()
{
    if (::pipe(m_wakeFds) != 0)
        m_wakeFds[0] = m_wakeFds[1] = -1;
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    // Port 0 lets the kernel pick a free port, and getsockname() reads the chosen one back. On any
    // failure no thread is started and isListening() is false.
    if (m_listenFd < 0 || ::bind(m_listenFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0
        || ::listen(m_listenFd, 4) != 0
        || ::getsockname(m_listenFd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        if (m_listenFd >= 0)
            ::close(m_listenFd);
        m_listenFd = -1;
        return;
    }
    setNonBlocking(m_listenFd);
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] { run(); });
}

ScriptedPeer::~ScriptedPeer()
{
    // The flag and then a wake byte end any poll in progress. The join must come before the closes
    // so the thread never touches a closed descriptor.
    m_stop = true;
    if (m_wakeFds[1] >= 0)
        (void)!::write(m_wakeFds[1], "x", 1);
    if (m_thread.joinable())
        m_thread.join();
    // A pty master stays the caller's (m_ownsFd is false), so only accepted sockets are closed
    // here.
    if (m_ownsFd && m_fd >= 0)
        ::close(m_fd);
    if (m_listenFd >= 0)
        ::close(m_listenFd);
    for (int fd : m_wakeFds) {
        if (fd >= 0)
            ::close(fd);
    }
}

quint16 ScriptedPeer::frameCheck(const QByteArray &bytes)
{
    quint16 crc = 0xFFFF;
    for (const char byte : bytes) {
        // Each byte goes into the high byte of the register; then eight shifts feed back the
        // polynomial whenever the top bit falls out.
        crc ^= quint16(quint8(byte) << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = quint16(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

QByteArray ScriptedPeer::withCheck(const QByteArray &bytes)
{
    const quint16 check = frameCheck(bytes);
    // With a check of 0x1234, the bytes 0x12 then 0x34 are appended.
    return bytes + QByteArray(1, char(check >> 8)) + QByteArray(1, char(check & 0xFF));
}

QString ScriptedPeer::address() const
{
    return QStringLiteral("127.0.0.1:%1").arg(m_port);
}

QList<QByteArray> ScriptedPeer::requests() const
{
    QMutexLocker locker(&m_mutex);
    return m_requests;
}

bool ScriptedPeer::waitForRequests(int count, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    QMutexLocker locker(&m_mutex);
    while (m_requests.size() < count) {
        // wait() returns false only at the deadline. The loop also covers wake-ups caused by other
        // changes, and the final count decides the result.
        if (!m_changed.wait(&m_mutex, deadline))
            return m_requests.size() >= count;
    }
    return true;
}

void ScriptedPeer::dropConnection(bool keepListening)
{
    QMutexLocker locker(&m_mutex);
    // The client's connect completes in the kernel before the peer accepts it: wait for the
    // accept, or the drop would find no connection and the client's would be served later.
    QDeadlineTimer accepted(requestTimeoutMs);
    // The wait releases m_mutex, so acceptConnection() can count the connection meanwhile. After
    // requestTimeoutMs it goes on and drops whatever is there.
    while (m_connections.load() == 0 && m_changed.wait(&m_mutex, accepted)) { }
    // run() reads these under the same mutex after it sees the wake byte.
    m_dropRequest = keepListening ? 1 : 2;
    m_dropDone = false;
    (void)!::write(m_wakeFds[1], "d", 1);
    QDeadlineTimer deadline(requestTimeoutMs);
    // Returns once run() has set m_dropDone, or after requestTimeoutMs.
    while (!m_dropDone && m_changed.wait(&m_mutex, deadline)) { }
}

void ScriptedPeer::resetFd(int fd)
{
    // Linger 0: the close sends a reset, so the other side's next write fails at once.
    linger lg{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(fd);
}

int ScriptedPeer::acceptConnection()
{
    while (!m_stop) {
        pollfd pfds[2] = {{m_listenFd, POLLIN, 0}, {m_wakeFds[0], POLLIN, 0}};
        // The one-second timeout lets m_stop be checked again even without a wake byte.
        if (::poll(pfds, 2, 1000) < 0 && errno != EINTR)
            return -1;
        // The byte is left in the pipe so that run() drains it and acts on a drop.
        if (pfds[1].revents & POLLIN)
            return -1; // stop or drop request: handled by the caller
        if (pfds[0].revents & POLLIN) {
            const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                const int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                setNonBlocking(fd);
                QMutexLocker locker(&m_mutex);
                ++m_connections;
                m_changed.wakeAll();
                return fd;
            }
        }
    }
    return -1;
}

bool ScriptedPeer::readRequest(int fd, QByteArray *request)
{
    request->clear();
    QDeadlineTimer deadline(requestTimeoutMs);
    while (!m_stop && !deadline.hasExpired()) {
        // With a fixed size, a request is whole once that many bytes are in. With size 0, only a
        // quiet spell ends it.
        const bool complete = m_requestSize > 0 && request->size() >= m_requestSize;
        if (complete)
            return true;
        // While nothing has come, each poll waits 200 ms and the loop goes on until
        // requestTimeoutMs. With a size of 0, once bytes are in, a 30 ms silence returns them as
        // one request.
        const int wait = request->isEmpty() || m_requestSize > 0 ? 200 : quietMs;
        pollfd pfds[2] = {{fd, POLLIN, 0}, {m_wakeFds[0], POLLIN, 0}};
        const int r = ::poll(pfds, 2, wait);
        if (r < 0 && errno != EINTR)
            return false;
        if (pfds[1].revents & POLLIN)
            return false; // woken: stop or drop
        if (r == 0) {
            if (!request->isEmpty() && m_requestSize == 0)
                return true;
            continue;
        }
        // Error or hang-up with nothing left to read ends the request. If data is still readable,
        // it is read first.
        if (pfds[0].revents & (POLLERR | POLLHUP | POLLNVAL) && !(pfds[0].revents & POLLIN))
            return false;
        char buf[512];
        // Reads at most what the request still lacks. With size 8 and 6 bytes in, only 2 are
        // taken, and the bytes of a next request stay in the kernel for the next call.
        const ssize_t n =
            ::read(fd, buf,
                   size_t(m_requestSize > 0 ? qMin<int>(sizeof buf, m_requestSize - request->size())
                                            : int(sizeof buf)));
        if (n > 0)
            request->append(buf, int(n));
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            return false;
    }
    return false;
}

bool ScriptedPeer::readFrame(int fd, QByteArray *request)
{
    request->clear();
    QDeadlineTimer deadline(requestTimeoutMs);
    while (!m_stop && !deadline.hasExpired()) {
        // m_pending carries bytes past the last frame across calls, so frames queued behind a slow
        // answer come out one by one. With 12 bytes pending and a length of 8, the first 8 are
        // returned and 4 stay.
        const int length = m_pending.isEmpty() ? 0 : m_frameLength(m_pending);
        if (length > 0 && m_pending.size() >= length) {
            *request = m_pending.left(length);
            m_pending.remove(0, length);
            return true;
        }
        // A length of -1 means the frame cannot be told, so all pending bytes become one request
        // after 30 ms of silence. A length of 0 means more bytes are needed.
        const bool untilQuiet = length < 0;
        pollfd pfds[2] = {{fd, POLLIN, 0}, {m_wakeFds[0], POLLIN, 0}};
        const int r = ::poll(pfds, 2, untilQuiet ? quietMs : 200);
        if (r < 0 && errno != EINTR)
            return false;
        if (pfds[1].revents & POLLIN)
            return false; // woken: stop or drop
        if (r == 0) {
            if (untilQuiet) {
                *request = m_pending;
                m_pending.clear();
                return true;
            }
            continue;
        }
        if (pfds[0].revents & (POLLERR | POLLHUP | POLLNVAL) && !(pfds[0].revents & POLLIN))
            return false;
        char buf[512];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0)
            m_pending.append(buf, int(n));
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            return false;
    }
    return false;
}

bool ScriptedPeer::answer(int fd, const Answer &a)
{
    // The pause polls the wake pipe, so a pending wake byte from a stop or drop cuts the delay
    // short.
    const auto pause = [this](int ms) {
        if (ms <= 0)
            return;
        pollfd pfd{m_wakeFds[0], POLLIN, 0};
        ::poll(&pfd, 1, ms);
    };
    pause(a.delayMs);
    // With 10 bytes and pieces of 4, the writes are 4, pause, 4, pause, 2. A pieceSize of 0 sends
    // everything as one piece.
    const int piece = a.pieceSize > 0 ? a.pieceSize : int(a.bytes.size());
    for (int done = 0; done < a.bytes.size() && !m_stop;) {
        if (done > 0)
            pause(a.pieceDelayMs);
        const int end = qMin(done + piece, int(a.bytes.size()));
        while (done < end) {
            // A connection the client has closed meanwhile fails the send instead of raising
            // SIGPIPE, which would end the whole test program.
            const char *from = a.bytes.constData() + done;
            // send() with MSG_NOSIGNAL works only on sockets, so a pty master gets a plain
            // write().
            const ssize_t n = m_ownsFd ? ::send(fd, from, size_t(end - done), MSG_NOSIGNAL)
                                       : ::write(fd, from, size_t(end - done));
            if (n > 0) {
                done += int(n);
            } else if (n < 0 && errno == EAGAIN) {
                pollfd pfd{fd, POLLOUT, 0};
                ::poll(&pfd, 1, 100);
            } else {
                return false;
            }
        }
    }
    return true;
}

void ScriptedPeer::run()
{
    int next = 0;
    // Cleared once the listener is closed by a drop. From then on the thread only idles on the
    // wake pipe until it is stopped.
    bool listening = m_listenFd >= 0;
    while (!m_stop) {
        if (m_listenFd >= 0 && m_fd < 0) {
            if (!listening) {
                pollfd pfd{m_wakeFds[0], POLLIN, 0};
                ::poll(&pfd, 1, 1000);
            } else {
                m_fd = acceptConnection();
                m_ownsFd = m_fd >= 0;
                // A new connection starts with an empty buffer.
                m_pending.clear(); // what a former connection left belongs to no request
            }
        }

        QByteArray request;
        const bool got =
            m_fd >= 0 && (m_frameLength ? readFrame(m_fd, &request) : readRequest(m_fd, &request));

        // Drain the wake pipe and act on a drop request.
        pollfd wake{m_wakeFds[0], POLLIN, 0};
        // Every wake byte ends the pass, even one that only marks a stop; the loop condition then
        // sees m_stop.
        if (::poll(&wake, 1, 0) > 0) {
            char c;
            (void)!::read(m_wakeFds[0], &c, 1);
            QMutexLocker locker(&m_mutex);
            if (m_dropRequest) {
                if (m_ownsFd && m_fd >= 0)
                    resetFd(m_fd);
                m_fd = -1;
                m_ownsFd = false;
                if (m_dropRequest == 2) {
                    ::close(m_listenFd);
                    m_listenFd = -1;
                    listening = false;
                }
                m_dropRequest = 0;
                m_dropDone = true;
                m_changed.wakeAll();
            }
            continue;
        }
        if (!got) {
            // Only an owned socket is closed to take the next client. A pty master, or a failure
            // while stopping, just pauses 50 ms and retries.
            if (m_listenFd >= 0 && m_ownsFd && m_fd >= 0 && !m_stop) {
                // The client went away: serve the next connection.
                ::close(m_fd);
                m_fd = -1;
                m_ownsFd = false;
            } else {
                pollfd pause{m_wakeFds[0], POLLIN, 0}; // a dead line: do not spin on it
                ::poll(&pause, 1, 50);
            }
            continue;
        }

        {
            QMutexLocker locker(&m_mutex);
            m_requests.append(request);
            m_changed.wakeAll();
        }
        // Without a responder and with the script used up, the request is still recorded but gets
        // no answer.
        Answer a;
        if (m_responder)
            a = m_responder(request);
        else if (next < m_script.size())
            a = m_script.at(next++);
        else
            continue;
        // reset and closeAfter apply only to owned sockets; on a pty they are ignored. A reset
        // does not answer.
        if (a.resetConnection && m_ownsFd) {
            resetFd(m_fd);
            m_fd = -1;
            m_ownsFd = false;
            continue;
        }
        answer(m_fd, a);
        if (a.closeAfter && m_ownsFd) {
            ::close(m_fd);
            m_fd = -1;
            m_ownsFd = false;
        }
    }
}
