/*
 * Implements the shared benchmark helpers: option parsing, latency statistics, raw lines and the
 * far-end responder. A RawPty or LoopbackListener supplies the line; the client opens the pty's
 * slave path or connects to the listener's port, and the far-end descriptor goes to a Responder,
 * which owns and closes it. The Responder answers on its own thread and counts replies in an
 * atomic that the main thread reads. bareExchange writes and reads the same frames directly,
 * giving the floor that driver figures are measured against, and figure and the formatters print
 * the report rows.
 */
#include "benchsupport.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace bench {

// The request lengths (6 and 8) and reply length (9) are what Responder and bareExchange count
// bytes against.
const unsigned char requestPdu[6] = {0x01, 0x03, 0x00, 0x10, 0x00, 0x02};
const unsigned char systemRequest[8] = {0x01, 0x03, 0x00, 0x10, 0x00, 0x02, 0xC6, 0x43};
const unsigned char systemReply[9] = {0x01, 0x03, 0x04, 0x12, 0x34, 0xAB, 0xCD, 0x28, 0x86};
const unsigned char modbusRequest[8] = {0x01, 0x03, 0x00, 0x10, 0x00, 0x02, 0xC5, 0xCE};
const unsigned char modbusReply[9] = {0x01, 0x03, 0x04, 0x12, 0x34, 0xAB, 0xCD, 0x00, 0x20};

// Arguments are scanned in any order; each positive number overrides count and the last one wins,
// so "10 20" gives 20, while zero, negative or non-numeric arguments other than --smoke are
// ignored.
Options parseOptions(int argc, char **argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--smoke") == 0)
            options.smoke = true;
        else if (std::atoi(argv[i]) > 0)
            options.count = std::atoi(argv[i]);
    }
    // The environment variable turns smoke on even when the flag is absent.
    if (qEnvironmentVariableIsSet("VYCORE_BENCH_SMOKE"))
        options.smoke = true;
    return options;
}

void Sample::reserve(int n)
{
    wall.reserve(size_t(n));
    cpu.reserve(size_t(n));
}

// Takes the vector by value so sorting leaves the caller's samples untouched. The index is
// nearest-rank with rounding: for 5 samples and p 0.99, 0.99*4+0.5 = 4.46 gives index 4, the
// largest; the min guards p above 1.
double Sample::percentileUs(std::vector<qint64> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
    return double(v[i]) / 1000.0;
}

double Sample::meanUs(const std::vector<qint64> &v)
{
    if (v.empty())
        return 0;
    double sum = 0;
    for (qint64 x : v)
        sum += double(x);
    return sum / double(v.size()) / 1000.0;
}

RawPty::RawPty()
{
    char name[256] = {};
    // On failure both descriptors stay -1, so isValid() is false and the destructor closes
    // nothing.
    if (openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0) {
        m_master = m_slave = -1;
        return;
    }
    termios tio;
    // Both ends go raw so bytes pass unchanged, with no echo, line editing or CR/LF translation.
    for (int fd : {m_master, m_slave}) {
        tcgetattr(fd, &tio);
        cfmakeraw(&tio);
        tcsetattr(fd, TCSANOW, &tio);
    }
    m_slavePath = QString::fromLocal8Bit(name);
}

RawPty::~RawPty()
{
    releaseSlave();
    if (m_master >= 0)
        ::close(m_master);
}

void RawPty::releaseSlave()
{
    if (m_slave >= 0)
        ::close(m_slave);
    m_slave = -1;
}

LoopbackListener::LoopbackListener()
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Binding to port 0 lets the kernel pick a free port, which getsockname reads back into addr;
    // any failed step closes the socket and leaves m_fd at -1.
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0
        || ::listen(m_fd, 4) != 0
        || ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        return;
    }
    m_port = ntohs(addr.sin_port);
}

LoopbackListener::~LoopbackListener()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

int LoopbackListener::accept()
{
    pollfd pfd{m_fd, POLLIN, 0};
    if (::poll(&pfd, 1, 10000) <= 0) // bounded: a client that never connects ends the run
        return -1;
    // TCP_NODELAY makes small frames leave at once instead of waiting to coalesce.
    const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
}

Responder::Responder(int fd, const unsigned char *reply, int replyLength, int requestLength,
                     int baud)
    : m_fd(fd)
    , m_reply(reinterpret_cast<const char *>(reply), replyLength)
    , m_requestLength(requestLength)
    , m_baud(baud)
{
    // run() relies on blocking reads, so a descriptor handed over non-blocking is switched back
    // before the thread starts.
    fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) & ~O_NONBLOCK);
    m_thread = std::thread([this] { run(); });
}

Responder::~Responder()
{
    m_stop = true;
    ::shutdown(m_fd, SHUT_RDWR); // a socket: wakes the blocked read; a pty: its client hung up
    if (m_thread.joinable())
        m_thread.join();
    ::close(m_fd);
}

void Responder::run()
{
    // Wake-ups for a paced reply land on the nanosecond asked for, not up to 50 us later.
    if (m_baud > 0)
        prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    // Ten bits a character in nanoseconds: at 115200 baud, 1e10/115200 = 86805 ns.
    const qint64 charNs = m_baud > 0 ? 10000000000LL / m_baud : 0;
    unsigned char buf[256];
    int have = 0;
    qint64 firstByteNs = 0;
    while (!m_stop) {
        // Reads append to buf so a request split over several reads accumulates; a zero or failing
        // return other than EINTR ends the thread, which is how shutdown or hang-up stops it.
        const ssize_t n = ::read(m_fd, buf + have, sizeof buf - size_t(have));
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            return;
        }
        // The pacing clock starts at the first byte of a request, when the buffer was empty.
        if (have == 0 && charNs > 0)
            firstByteNs = nowNs();
        have += int(n);
        // Requests arriving together are answered in turn; a partial trailing request stays at the
        // buffer start.
        while (have >= m_requestLength) {
            if (charNs > 0) {
                // The request's own bytes, the silence before the reply, the reply's bytes.
                const qint64 due = firstByteNs + charNs * m_requestLength + charNs * 7 / 2
                    + charNs * m_reply.size();
                // As the simulator does: the last 200 us on the CPU, since a timed wake-up
                // lands tens of microseconds late here.
                const qint64 wake = due - 200000;
                timespec ts{time_t(wake / 1000000000), long(wake % 1000000000)};
                while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) { }
                while (nowNs() < due) { }
            }
            if (::write(m_fd, m_reply.constData(), size_t(m_reply.size())) != m_reply.size())
                return;
            ++m_answered;
            memmove(buf, buf + m_requestLength, size_t(have - m_requestLength));
            have -= m_requestLength;
            // A request already buffered is timed from this reply onward, as a real line could not
            // carry it sooner.
            firstByteNs = nowNs();
        }
    }
}

bool bareExchange(int fd, bool socket, bool drain)
{
    if (drain) {
        if (socket) {
            char sink[512];
            (void)!::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        } else {
            // As SerialPortDriver::clear(): flushed only when the kernel holds input.
            int queued = 0;
            // A failing ioctl also flushes, so input of unknown length is never kept.
            if (ioctl(fd, FIONREAD, &queued) != 0 || queued > 0)
                tcflush(fd, TCIFLUSH);
        }
    }
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; the send fails instead and false is
    // returned.
    const ssize_t w = socket ? ::send(fd, systemRequest, sizeof systemRequest, MSG_NOSIGNAL)
                             : ::write(fd, systemRequest, sizeof systemRequest);
    if (w != sizeof systemRequest)
        return false;
    unsigned char reply[64];
    size_t got = 0;
    // Each wait is bounded to one second; more bytes than the reply's nine make the final
    // comparison fail.
    while (got < sizeof systemReply) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 1000) <= 0)
            return false;
        const ssize_t n = ::read(fd, reply + got, sizeof reply - got);
        if (n <= 0)
            return false;
        got += size_t(n);
    }
    return got == sizeof systemReply;
}

void preciseTimers()
{
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
}

void figure(const QString &benchmark, const QString &name, const QString &value,
            const QString &remark)
{
    std::printf(":: %s | %s | %s | %s\n", qPrintable(benchmark), qPrintable(name),
                qPrintable(value), qPrintable(remark));
    std::fflush(stdout);
}

QString goal(bool met, const QString &text)
{
    return QStringLiteral("%1 (goal %2)")
        .arg(met ? QStringLiteral("met") : QStringLiteral("MISSED"), text);
}

QString us(double microseconds)
{
    // Two decimals below 100 us, one from there on: 12.3456 gives "12.35 us", 250 gives "250.0
    // us".
    return QStringLiteral("%1 us").arg(microseconds, 0, 'f', microseconds < 100 ? 2 : 1);
}

QString ratio(double value)
{
    return QStringLiteral("%1x").arg(value, 0, 'f', 2);
}

} // namespace bench
