// One Modbus transaction (read 2 holding registers: 8-byte request, 9-byte reply) through
// ModbusClient::talk over a pty and over TCP loopback, against a responder thread that answers
// at once. Interleaved with it, on the same line and the same responder, the bare POSIX
// exchange of the same bytes (write, poll, read): the floor. Figures per exchange: wall-clock
// median and p99, and the CPU time of the client thread (CLOCK_THREAD_CPUTIME_ID), each beside
// the floor as a ratio; then the wall time of a tight loop of each.
//
// Also the floor preceded by the drain that clear() makes, to tell its share of the gap.
//
// Usage: bench_transaction [EXCHANGES]   (default 20000 of each kind per transport)

#include "devicedriver.h"
#include "modbusclient.h"

#include <QAbstractSocket>
#include <QCoreApplication>
#include <QSerialPort>
#include <QUrl>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const unsigned char requestPdu[] = {0x01, 0x03, 0x00, 0x10, 0x00, 0x02};
// The same request with its check, and the reply (check from an outside CRC-16/CCITT tool).
const unsigned char requestFrame[] = {0x01, 0x03, 0x00, 0x10, 0x00, 0x02, 0xC6, 0x43};
const unsigned char replyFrame[] = {0x01, 0x03, 0x04, 0x12, 0x34, 0xAB, 0xCD, 0x28, 0x86};

qint64 nanos(clockid_t clock)
{
    timespec ts;
    clock_gettime(clock, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Answers every 8 bytes it reads with the 9-byte reply, at once; blocking I/O on its own thread.
class Responder
{
public:
    explicit Responder(int fd)
        : m_fd(fd)
    {
        fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) & ~O_NONBLOCK);
        m_thread = std::thread([this] { run(); });
    }
    ~Responder()
    {
        m_stop = true;
        ::shutdown(m_fd, SHUT_RDWR); // TCP: wakes the blocked read
        if (m_thread.joinable())
            m_thread.join();
    }
    void stopOnNextRequest() { m_stop = true; }

private:
    void run()
    {
        unsigned char buf[64];
        int have = 0;
        while (!m_stop) {
            const ssize_t n = ::read(m_fd, buf + have, sizeof buf - size_t(have));
            if (n <= 0) {
                if (n < 0 && errno == EINTR)
                    continue;
                return;
            }
            have += int(n);
            while (have >= 8) {
                if (::write(m_fd, replyFrame, sizeof replyFrame) != sizeof replyFrame)
                    return;
                memmove(buf, buf + 8, size_t(have - 8));
                have -= 8;
            }
        }
    }

    int m_fd;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The floor: the same bytes with nothing but the system calls an exchange needs. With drain,
// preceded by the one call the drivers' clear() makes to drop stale input (TCIFLUSH on a
// serial line, a non-blocking receive on a socket), which the protocol asks for and the bare
// floor skips: the part of the gap that is not the library's to close.
bool bareExchange(int fd, bool socket, bool drain = false)
{
    if (drain) {
        if (socket) {
            char sink[512];
            (void)!::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        } else {
            tcflush(fd, TCIFLUSH);
        }
    }
    const ssize_t w = socket ? ::send(fd, requestFrame, sizeof requestFrame, MSG_NOSIGNAL)
                             : ::write(fd, requestFrame, sizeof requestFrame);
    if (w != sizeof requestFrame)
        return false;
    unsigned char reply[64];
    size_t got = 0;
    while (got < sizeof replyFrame) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 1000) <= 0)
            return false;
        const ssize_t n = ::read(fd, reply + got, sizeof reply - got);
        if (n <= 0)
            return false;
        got += size_t(n);
    }
    return got == sizeof replyFrame;
}

struct Sample
{
    std::vector<qint64> wall;
    std::vector<qint64> cpu;
    qint64 failures = 0;
};

double percentile(std::vector<qint64> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
    return double(v[i]) / 1000.0; // microseconds
}

double mean(const std::vector<qint64> &v)
{
    if (v.empty())
        return 0;
    double sum = 0;
    for (qint64 x : v)
        sum += double(x);
    return sum / double(v.size()) / 1000.0;
}

struct Line
{
    QString name;
    std::unique_ptr<DeviceDriver> driver;
    std::unique_ptr<Responder> responder;
    int fd = -1; // the client's descriptor of the same line
    bool socket = false;
    int master = -1, listener = -1, accepted = -1;

    ~Line()
    {
        driver.reset();
        responder.reset();
        for (int d : {accepted, listener, master}) {
            if (d >= 0)
                ::close(d);
        }
    }
};

std::unique_ptr<Line> openPty()
{
    auto line = std::make_unique<Line>();
    line->name = QStringLiteral("pty");
    int slave = -1;
    char name[256] = {};
    if (openpty(&line->master, &slave, name, nullptr, nullptr) != 0)
        return nullptr;
    termios tio;
    for (int d : {line->master, slave}) {
        tcgetattr(d, &tio);
        cfmakeraw(&tio);
        tcsetattr(d, TCSANOW, &tio);
    }
    line->responder = std::make_unique<Responder>(line->master);
    line->driver.reset(DeviceDriver::create(QUrl(QStringLiteral("serial:"))));
    line->driver->setPortName(QString::fromLocal8Bit(name));
    const bool ok = line->driver->open();
    ::close(slave); // the driver holds its own descriptor now
    if (!ok)
        return nullptr;
    line->fd = qobject_cast<QSerialPort *>(line->driver->device())->handle();
    return line;
}

std::unique_ptr<Line> openTcp()
{
    auto line = std::make_unique<Line>();
    line->name = QStringLiteral("tcp");
    line->socket = true;
    line->listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(line->listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0
        || ::listen(line->listener, 1) != 0
        || ::getsockname(line->listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        return nullptr;
    line->driver.reset(DeviceDriver::create(QUrl(QStringLiteral("socks://127.0.0.1"))));
    line->driver->setPortName(QStringLiteral("127.0.0.1:%1").arg(ntohs(addr.sin_port)));
    if (!line->driver->open())
        return nullptr;
    line->accepted = ::accept(line->listener, nullptr, nullptr);
    if (line->accepted < 0)
        return nullptr;
    const int one = 1;
    ::setsockopt(line->accepted, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    line->responder = std::make_unique<Responder>(line->accepted);
    line->fd = int(qobject_cast<QAbstractSocket *>(line->driver->device())->socketDescriptor());
    return line;
}

void runLine(Line &line, int exchanges)
{
    ModbusClient client;
    client.setDriver(line.driver.get());
    line.driver->setReadTimeouts(1000);
    char reply[64];
    const auto talkOnce = [&]() {
        return client.talk(reply, sizeof reply, reinterpret_cast<const char *>(requestPdu),
                           sizeof requestPdu)
            == 7;
    };
    const auto bareOnce = [&]() { return bareExchange(line.fd, line.socket); };
    const auto drainedOnce = [&]() { return bareExchange(line.fd, line.socket, true); };

    // Warm up every path.
    for (int i = 0; i < 500; ++i) {
        talkOnce();
        bareOnce();
        drainedOnce();
    }

    // Interleaved, one of each in turn (in a rotating order), so that drift and neighbours
    // hit all alike.
    Sample talk, bare, drained;
    Sample *samples[] = {&talk, &bare, &drained};
    const std::function<bool()> runs[] = {talkOnce, bareOnce, drainedOnce};
    for (Sample *s : samples) {
        s->wall.reserve(size_t(exchanges));
        s->cpu.reserve(size_t(exchanges));
    }
    for (int i = 0; i < exchanges; ++i) {
        for (int k = 0; k < 3; ++k) {
            const int which = (i + k) % 3;
            Sample &s = *samples[which];
            const qint64 c0 = nanos(CLOCK_THREAD_CPUTIME_ID);
            const qint64 w0 = nanos(CLOCK_MONOTONIC);
            const bool ok = runs[which]();
            const qint64 w1 = nanos(CLOCK_MONOTONIC);
            const qint64 c1 = nanos(CLOCK_THREAD_CPUTIME_ID);
            if (!ok)
                ++s.failures;
            s.wall.push_back(w1 - w0);
            s.cpu.push_back(c1 - c0);
        }
    }

    // Tight loops: the same exchange back to back, timed as a whole.
    const auto loop = [&](const std::function<bool()> &once) {
        const qint64 c0 = nanos(CLOCK_THREAD_CPUTIME_ID);
        const qint64 w0 = nanos(CLOCK_MONOTONIC);
        for (int i = 0; i < exchanges; ++i)
            once();
        const qint64 w1 = nanos(CLOCK_MONOTONIC);
        const qint64 c1 = nanos(CLOCK_THREAD_CPUTIME_ID);
        return std::make_pair(double(w1 - w0) / exchanges / 1000.0,
                              double(c1 - c0) / exchanges / 1000.0);
    };
    const auto bareLoop = loop(bareOnce);
    const auto drainedLoop = loop(drainedOnce);
    const auto talkLoop = loop(talkOnce);

    const double bareMedian = percentile(bare.wall, 0.5), bareP99 = percentile(bare.wall, 0.99);
    const double bareCpu = percentile(bare.cpu, 0.5), bareCpuMean = mean(bare.cpu);
    const double talkMedian = percentile(talk.wall, 0.5), talkP99 = percentile(talk.wall, 0.99);
    const double talkCpu = percentile(talk.cpu, 0.5), talkCpuMean = mean(talk.cpu);

    const QByteArray name = line.name.toLatin1();
    printf("%-4s interleaved, %d exchanges each (us per exchange)\n", name.constData(), exchanges);
    printf("  %-6s wall median %7.1f  p99 %7.1f   cpu median %6.2f  mean %6.2f%s\n", "floor",
           bareMedian, bareP99, bareCpu, bareCpuMean,
           bare.failures ? qPrintable(QStringLiteral("  FAILED %1").arg(bare.failures)) : "");
    printf("  %-6s wall median %7.1f  p99 %7.1f   cpu median %6.2f  mean %6.2f%s\n", "talk",
           talkMedian, talkP99, talkCpu, talkCpuMean,
           talk.failures ? qPrintable(QStringLiteral("  FAILED %1").arg(talk.failures)) : "");
    printf("  %-6s wall median %6.2fx  p99 %6.2fx   cpu median %5.2fx  mean %5.2fx\n", "ratio",
           talkMedian / bareMedian, talkP99 / bareP99, talkCpu / bareCpu,
           talkCpuMean / bareCpuMean);
    const double drainedMedian = percentile(drained.wall, 0.5);
    const double drainedCpu = percentile(drained.cpu, 0.5);
    printf("  %-6s wall median %7.1f  p99 %7.1f   cpu median %6.2f  mean %6.2f%s\n", "floor+drain",
           drainedMedian, percentile(drained.wall, 0.99), drainedCpu, mean(drained.cpu),
           drained.failures ? qPrintable(QStringLiteral("  FAILED %1").arg(drained.failures)) : "");
    printf("  %-6s cpu median: floor+drain %5.2fx the floor, talk %5.2fx floor+drain\n", "ratio",
           drainedCpu / bareCpu, talkCpu / drainedCpu);
    printf("%-4s tight loop (us per exchange): floor wall %.1f cpu %.2f | talk wall %.1f cpu %.2f"
           " | wall %.2fx cpu %.2fx\n",
           name.constData(), bareLoop.first, bareLoop.second, talkLoop.first, talkLoop.second,
           talkLoop.first / bareLoop.first, talkLoop.second / bareLoop.second);
    printf("%-4s tight loop, floor+drain: wall %.1f cpu %.2f\n", name.constData(),
           drainedLoop.first, drainedLoop.second);
    fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int exchanges = argc > 1 ? qMax(100, atoi(argv[1])) : 20000;

    utsname u;
    uname(&u);
    printf("bench_transaction: Qt %s, %s %s, %ld cpus\n", qVersion(), u.sysname, u.release,
           sysconf(_SC_NPROCESSORS_ONLN));

    bool ok = true;
    for (auto open : {openPty, openTcp}) {
        std::unique_ptr<Line> line = open();
        if (!line) {
            printf("could not open a line: %s\n", strerror(errno));
            ok = false;
            continue;
        }
        runLine(*line, exchanges);
    }
    return ok ? 0 : 1;
}
