#ifndef BENCHSUPPORT_H
#define BENCHSUPPORT_H

// Shared pieces of the device benchmarks: clocks and statistics, raw lines (a pty pair and a
// loopback TCP pair), the minimal responder that answers every request at once with a
// precomputed reply, and the summary lines that bench/run-all.sh gathers into one table.

#include <QByteArray>
#include <QString>

#include <atomic>
#include <ctime>
#include <thread>
#include <vector>

namespace bench {

// Read 2 holding registers from 0x0010 of module 1: the exchange every device benchmark
// measures. The checks were computed with an outside CRC tool, not with the library.
extern const unsigned char requestPdu[6]; // 01 03 00 10 00 02
// The system's frame check (CRC-16/CCITT-FALSE, high byte first).
extern const unsigned char systemRequest[8]; // ... C6 43
extern const unsigned char systemReply[9]; // 01 03 04 12 34 AB CD 28 86
// Standard Modbus RTU (CRC-16/MODBUS, reflected 0xA001, low byte first).
extern const unsigned char modbusRequest[8]; // ... C5 CE
extern const unsigned char modbusReply[9]; // 01 03 04 12 34 AB CD 00 20

inline qint64 nowNs(clockid_t clock = CLOCK_MONOTONIC)
{
    timespec ts;
    clock_gettime(clock, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Arguments every benchmark understands: --smoke runs a second or two, only to show that the
// program still builds and works; a bare number overrides the count of exchanges.
struct Options
{
    bool smoke = false;
    int count = 0; // 0: the program's default
};
Options parseOptions(int argc, char **argv);

// Per-exchange samples of one client: wall time and the CPU time of the client's thread.
struct Sample
{
    std::vector<qint64> wall;
    std::vector<qint64> cpu;
    qint64 failures = 0;

    void reserve(int n);
    double wallMedianUs() const { return percentileUs(wall, 0.5); }
    double wallP99Us() const { return percentileUs(wall, 0.99); }
    double cpuMeanUs() const { return meanUs(cpu); }
    double cpuMedianUs() const { return percentileUs(cpu, 0.5); }

    static double percentileUs(std::vector<qint64> v, double p);
    static double meanUs(const std::vector<qint64> &v);
};

// A raw-mode pseudo-terminal pair. The slave path is what a client opens; the master is the
// far end of the line. The pair keeps its own slave descriptor until releaseSlave(), so the
// master sees no hang-up while the client opens its port.
class RawPty
{
public:
    RawPty();
    ~RawPty();
    RawPty(const RawPty &) = delete;
    RawPty &operator=(const RawPty &) = delete;

    bool isValid() const { return m_master >= 0; }
    int master() const { return m_master; }
    QString slavePath() const { return m_slavePath; }
    void releaseSlave(); // after the client opened the path

private:
    int m_master = -1;
    int m_slave = -1;
    QString m_slavePath;
};

// A listening socket on 127.0.0.1 with an ephemeral port.
class LoopbackListener
{
public:
    LoopbackListener();
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener &) = delete;
    LoopbackListener &operator=(const LoopbackListener &) = delete;

    bool isValid() const { return m_fd >= 0; }
    quint16 port() const { return m_port; }
    int accept(); // blocking; TCP_NODELAY set; -1 on failure

private:
    int m_fd = -1;
    quint16 m_port = 0;
};

// The far side of every device benchmark: reads requests of a fixed length and answers each
// with the same precomputed reply, on a thread of its own with blocking I/O. It takes
// ownership of the descriptor. With a baud rate it paces the line like a real one: the reply
// leaves when the request would have crossed the wire, after the 3.5-character silence, and
// arrives when its own bytes would have (10 bits a byte).
class Responder
{
public:
    Responder(int fd, const unsigned char *reply, int replyLength, int requestLength = 8,
              int baud = 0);
    ~Responder(); // a pty's client must have closed its side first
    Responder(const Responder &) = delete;
    Responder &operator=(const Responder &) = delete;

    qint64 answered() const { return m_answered.load(); }

private:
    void run();

    int m_fd;
    QByteArray m_reply;
    int m_requestLength;
    int m_baud;
    std::atomic<bool> m_stop{false};
    std::atomic<qint64> m_answered{0};
    std::thread m_thread;
};

// The bare POSIX exchange of the same bytes on the client's descriptor: write, then poll and
// read until the reply is in. The floor of every transaction figure. With drain, preceded by
// what the drivers' clear() asks of the kernel to drop stale input (on a serial line FIONREAD,
// and TCIFLUSH only when input waits; on a socket a non-blocking receive): what the protocol
// asks for beyond the bare exchange.
bool bareExchange(int fd, bool socket, bool drain = false);

// Timer wake-ups of this thread and of every thread it creates afterwards land on the
// nanosecond asked for instead of up to 50 us later: a paced line keeps its timing.
void preciseTimers();

// One row of the report table: printed as "::" line that bench/run-all.sh collects.
void figure(const QString &benchmark, const QString &name, const QString &value,
            const QString &remark = QString());
// "met" or "MISSED" for a goal, with the comparison spelled out.
QString goal(bool met, const QString &text);

QString us(double microseconds); // "12.3 us"
QString ratio(double value); // "1.23x"

} // namespace bench

#endif // BENCHSUPPORT_H
