#include "simulator.h"
#include "simulator_p.h"

#include <QFile>
#include <QMutexLocker>
#include <QThread>
#include <QWaitCondition>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>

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

static void initVysimResources()
{
    Q_INIT_RESOURCE(vysim);
}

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
constexpr int kMaxLog = 100000;

struct Chunk
{
    QByteArray bytes;
    qint64 due = 0;
};

struct Connection
{
    int fd = -1;
    bool pty = false;
    int slaveFd = -1; // held open so the master never sees a hang-up
    QString slavePath;
    QByteArray in;
    qint64 firstByteNs = 0;
    qint64 lastByteNs = 0;
    std::deque<Chunk> out;
    qint64 blockedSinceNs = 0;
    qint64 lineFreeNs = 0;
};

} // namespace

class SimulatorPrivate
{
public:
    explicit SimulatorPrivate(Simulator *q)
        : q(q)
        , random(1)
    { }

    Module *module(const QString &path) const { return tree.find(path); }

    void loop();
    void adoptPending();
    void readInput(Connection &c, qint64 now);
    void extractFrames(Connection &c, qint64 now, bool idle);
    struct Response
    {
        QVector<QByteArray> pieces; // empty for silence
        int delayMs = 0; // before the first piece
        int gapMs = 0; // between pieces
        bool answered = false;
        QString path;
        int function = 0;
        Simulator::Fault fault; // a drawn delay filled in
    };
    Response respond(const QByteArray &frame);
    void handleFrame(Connection &c, const QByteArray &frame, qint64 now);
    void flushOutput(Connection &c, qint64 now);
    void spinUntilDue(qint64 &now);
    void closeConnection(Connection &c);
    void wake();
    void runInLoop(); // waits until the loop has adopted pending work

    Simulator *q;
    mutable QMutex lock;
    QWaitCondition adopted;
    Tree tree;
    std::mt19937 random;
    QVector<Simulator::LoggedRequest> log;
    Simulator::Counters counters;
    QString error;

    // Handed to the loop under the lock.
    std::vector<int> pendingListeners;
    std::vector<Connection> pendingPtys;
    bool closeRequested = false;
    quint64 requestGeneration = 0;
    quint64 adoptedGeneration = 0;

    // Owned by the loop thread.
    std::vector<int> listeners;
    std::vector<Connection> connections;

    int wakeRead = -1;
    int wakeWrite = -1;
    std::atomic<bool> stopping{false};
    QThread *thread = nullptr;
};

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
        for (int fd : listeners)
            ::close(fd);
        listeners.clear();
        for (Connection &c : connections)
            closeConnection(c);
        connections.clear();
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

namespace {

// The range, in ms, that the delay of a late or repeated reply is drawn from.
std::pair<int, int> delayRange(const Simulator::Fault &f)
{
    if (f.delayMs < 0 && f.maxDelayMs < 0)
        return f.kind == Simulator::FaultKind::Late ? std::make_pair(350, 700)
                                                    : std::make_pair(0, 50);
    const int low = qMax(f.delayMs, 0);
    return {low, qMax(f.maxDelayMs, low)};
}

int drawDelay(const Simulator::Fault &f, std::mt19937 &random)
{
    const std::pair<int, int> range = delayRange(f);
    return std::uniform_int_distribution<int>(range.first, range.second)(random);
}

} // namespace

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

SimulatorPrivate::Response SimulatorPrivate::respond(const QByteArray &frame)
{
    // Called with the lock held; frame is a whole request, its check already verified.
    Response r;
    ++counters.frames;
    Engine engine(&tree, &random);
    Exchange ex = engine.run(frame.left(frame.size() - 2));
    r.fault = ex.fault;
    if (ex.fault.kind == Simulator::FaultKind::Late
        || ex.fault.kind == Simulator::FaultKind::Duplicate)
        r.fault.delayMs = r.fault.maxDelayMs = ex.silent ? 0 : drawDelay(ex.fault, random);
    if (ex.answered) {
        r.answered = true;
        r.path = ex.log.path;
        r.function = ex.log.function;
        ex.log.fault = ex.fault.kind;
        ex.log.frame = frame;
        if (log.size() >= kMaxLog)
            log.remove(0, kMaxLog / 2);
        log.append(ex.log);
    }
    if (ex.fault.kind != Simulator::FaultKind::None)
        ++counters.faults;
    if (ex.silent) {
        ++counters.silent;
        return r;
    }
    ++counters.replies;
    if (ex.exception)
        ++counters.exceptions;
    QByteArray wire = ex.reply;
    appendCheck(wire, tree.check);
    const Simulator::Fault &f = ex.fault;
    switch (f.kind) {
    case Simulator::FaultKind::BadCheck:
        wire[wire.size() - 1] = char(wire.at(wire.size() - 1) ^ 0x5A);
        wire[wire.size() - 2] = char(wire.at(wire.size() - 2) ^ 0xA5);
        break;
    case Simulator::FaultKind::WrongAddress:
        wire.chop(2);
        wire[0] = char(uchar(wire.at(0)) % 247 + 1);
        appendCheck(wire, tree.check);
        break;
    case Simulator::FaultKind::Truncate:
        wire.truncate(f.keep >= 0 ? qMin(f.keep, wire.size() - 1) : qMax(wire.size() - 3, 1));
        break;
    case Simulator::FaultKind::Pieces:
        r.gapMs = f.gapMs;
        for (int at = 0; at < wire.size(); at += qMax(f.pieceSize, 1))
            r.pieces.append(wire.mid(at, qMax(f.pieceSize, 1)));
        break;
    case Simulator::FaultKind::Late:
        r.delayMs = r.fault.delayMs;
        break;
    case Simulator::FaultKind::Duplicate:
        r.gapMs = r.fault.delayMs;
        r.pieces = {wire, wire};
        break;
    default:
        break;
    }
    if (r.pieces.isEmpty())
        r.pieces.append(wire);
    return r;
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
    if (r.answered) {
        // Announced in the Simulator's own thread, where its receivers (and QSignalSpy's direct
        // connection) expect it.
        Simulator *sim = q;
        QMetaObject::invokeMethod(
            q,
            [sim, path = r.path, function = r.function, fault = r.fault] {
                Q_EMIT sim->requestHandled(path, function, fault);
            },
            Qt::QueuedConnection);
    }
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

Simulator::Fault Simulator::Fault::exception(int code)
{
    Fault f(FaultKind::Exception);
    f.code = code;
    return f;
}

Simulator::Fault Simulator::Fault::truncate(int keep)
{
    Fault f(FaultKind::Truncate);
    f.keep = keep;
    return f;
}

Simulator::Fault Simulator::Fault::pieces(int pieceSize, int gapMs)
{
    Fault f(FaultKind::Pieces);
    f.pieceSize = pieceSize;
    f.gapMs = gapMs;
    return f;
}

Simulator::Fault Simulator::Fault::fewerRecords(int records)
{
    Fault f(FaultKind::FewerRecords);
    f.records = records;
    return f;
}

Simulator::Fault Simulator::Fault::late(int delayMs, int maxDelayMs)
{
    Fault f(FaultKind::Late);
    f.delayMs = delayMs;
    f.maxDelayMs = maxDelayMs;
    return f;
}

Simulator::Fault Simulator::Fault::duplicate(int delayMs, int maxDelayMs)
{
    Fault f(FaultKind::Duplicate);
    f.delayMs = delayMs;
    f.maxDelayMs = maxDelayMs;
    return f;
}

Simulator::Fault Simulator::Fault::wrongEcho(bool value)
{
    Fault f(FaultKind::WrongEcho);
    f.echoValue = value;
    return f;
}

Simulator::Simulator(QObject *parent)
    : QObject(parent)
    , d(new SimulatorPrivate(this))
{
    initVysimResources();
    qRegisterMetaType<FaultKind>();
    qRegisterMetaType<Fault>();
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
        d->wakeRead = fds[0];
        d->wakeWrite = fds[1];
    }
    d->thread = QThread::create([this] { d->loop(); });
    d->thread->setObjectName(QStringLiteral("vysim"));
    d->thread->start();
}

Simulator::~Simulator()
{
    d->stopping = true;
    d->wake();
    d->thread->wait();
    delete d->thread;
    for (Connection &c : d->pendingPtys)
        d->closeConnection(c);
    for (int fd : d->pendingListeners)
        ::close(fd);
    ::close(d->wakeRead);
    ::close(d->wakeWrite);
}

bool Simulator::loadDefault()
{
    return loadJson(defaultConfiguration());
}

QByteArray Simulator::defaultConfiguration()
{
    initVysimResources();
    QFile file(QStringLiteral(":/vysim/default.json"));
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

bool Simulator::loadFile(const QString &fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        QMutexLocker locker(&d->lock);
        d->error = QStringLiteral("%1: %2").arg(fileName, file.errorString());
        return false;
    }
    const bool ok = loadJson(file.readAll());
    if (!ok) {
        QMutexLocker locker(&d->lock);
        d->error = fileName + QLatin1String(": ") + d->error;
    }
    return ok;
}

bool Simulator::loadJson(const QByteArray &json)
{
    Tree tree;
    QString error;
    const bool ok = parseTree(json, &tree, &error);
    QMutexLocker locker(&d->lock);
    if (!ok) {
        d->error = error;
        return false;
    }
    if (tree.seedGiven)
        d->random.seed(tree.seed);
    d->tree = std::move(tree);
    d->error.clear();
    return true;
}

QString Simulator::errorString() const
{
    QMutexLocker locker(&d->lock);
    return d->error;
}

QString Simulator::description() const
{
    QMutexLocker locker(&d->lock);
    return describeTree(d->tree);
}

quint16 Simulator::listenTcp(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    QMutexLocker locker(&d->lock);
    if (fd < 0) {
        d->error = QString::fromLocal8Bit(strerror(errno));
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
        d->error = QStringLiteral("127.0.0.1:%1: %2")
                       .arg(port)
                       .arg(QString::fromLocal8Bit(strerror(errno)));
        ::close(fd);
        return 0;
    }
    d->pendingListeners.push_back(fd);
    d->runInLoop();
    return ntohs(address.sin_port);
}

QString Simulator::openPty()
{
    int master = -1;
    int slave = -1;
    char name[256] = {};
    QMutexLocker locker(&d->lock);
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        d->error = QStringLiteral("openpty: %1").arg(QString::fromLocal8Bit(strerror(errno)));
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
    d->pendingPtys.push_back(std::move(c));
    d->runInLoop();
    return QString::fromLocal8Bit(name);
}

QByteArray Simulator::respond(const QByteArray &frame)
{
    SimulatorPrivate::Response r;
    {
        QMutexLocker locker(&d->lock);
        if (!checkMatches(frame.constData(), frame.size(), d->tree.check)) {
            ++d->counters.badFrames;
            return QByteArray();
        }
        r = d->respond(frame);
    }
    if (r.answered)
        Q_EMIT requestHandled(r.path, r.function, r.fault);
    QByteArray wire;
    for (const QByteArray &piece : qAsConst(r.pieces))
        wire += piece;
    return wire;
}

void Simulator::closeLines()
{
    QMutexLocker locker(&d->lock);
    d->closeRequested = true;
    d->runInLoop();
}

void Simulator::setPacing(int baud)
{
    QMutexLocker locker(&d->lock);
    d->tree.baud = qMax(baud, 0);
}

int Simulator::pacing() const
{
    QMutexLocker locker(&d->lock);
    return d->tree.baud;
}

void Simulator::setCheck(Check check)
{
    QMutexLocker locker(&d->lock);
    d->tree.check = check;
}

Simulator::Check Simulator::check() const
{
    QMutexLocker locker(&d->lock);
    return d->tree.check;
}

void Simulator::setFrameSize(int bytes)
{
    QMutexLocker locker(&d->lock);
    d->tree.frameSize = qBound(16, bytes, 256);
}

int Simulator::frameSize() const
{
    QMutexLocker locker(&d->lock);
    return d->tree.frameSize;
}

QStringList Simulator::modulePaths() const
{
    QMutexLocker locker(&d->lock);
    QStringList paths;
    d->tree.forEach([&paths](Module *m) { paths << m->path; });
    return paths;
}

bool Simulator::hasModule(const QString &path) const
{
    QMutexLocker locker(&d->lock);
    return d->module(path) != nullptr;
}

bool Simulator::setOnline(const QString &path, bool online)
{
    QMutexLocker locker(&d->lock);
    Module *m = d->module(path);
    if (m)
        m->online = online;
    return m;
}

template<typename T>
static QVector<T> slice(const QVector<T> &table, int start, int count)
{
    if (start < 0 || count < 0 || start + count > table.size())
        return QVector<T>();
    return table.mid(start, count);
}

template<typename T>
static bool store(QVector<T> &table, int start, const QVector<T> &values)
{
    if (start < 0 || start + values.size() > table.size())
        return false;
    std::copy(values.begin(), values.end(), table.begin() + start);
    return true;
}

#define VYSIM_TABLE(getter, setter, member, type) \
    QVector<type> Simulator::getter(const QString &path, int start, int count) const \
    { \
        QMutexLocker locker(&d->lock); \
        const Module *m = d->module(path); \
        return m ? slice(m->member, start, count) : QVector<type>(); \
    } \
    bool Simulator::setter(const QString &path, int start, const QVector<type> &values) \
    { \
        QMutexLocker locker(&d->lock); \
        Module *m = d->module(path); \
        return m && store(m->member, start, values); \
    }

VYSIM_TABLE(coils, setCoils, coils, bool)
VYSIM_TABLE(discreteInputs, setDiscreteInputs, discreteInputs, bool)
VYSIM_TABLE(holdingRegisters, setHoldingRegisters, holding, quint16)
VYSIM_TABLE(inputRegisters, setInputRegisters, input, quint16)

#undef VYSIM_TABLE

QVector<quint16> Simulator::fileRecords(const QString &path, int file, int record, int count) const
{
    QMutexLocker locker(&d->lock);
    const Module *m = d->module(path);
    if (!m || !m->files.contains(file))
        return QVector<quint16>();
    return slice(m->files.value(file).records, record, count);
}

bool Simulator::setFileRecords(const QString &path, int file, int record,
                               const QVector<quint16> &values)
{
    QMutexLocker locker(&d->lock);
    Module *m = d->module(path);
    return m && m->files.contains(file) && store(m->files[file].records, record, values);
}

bool Simulator::setFile(const QString &path, int file, const QVector<quint16> &records)
{
    QMutexLocker locker(&d->lock);
    Module *m = d->module(path);
    if (!m || file < 1 || file > 65535 || records.size() > 65536)
        return false;
    m->files[file].records = records;
    return true;
}

int Simulator::fileSize(const QString &path, int file) const
{
    QMutexLocker locker(&d->lock);
    const Module *m = d->module(path);
    return m && m->files.contains(file) ? m->files.value(file).records.size() : -1;
}

QByteArray Simulator::object(const QString &path, int id) const
{
    QMutexLocker locker(&d->lock);
    const Module *m = d->module(path);
    return m ? m->objects.value(id) : QByteArray();
}

bool Simulator::setObject(const QString &path, int id, const QByteArray &value)
{
    QMutexLocker locker(&d->lock);
    Module *m = d->module(path);
    if (!m || id < 0 || id > 255 || value.size() > 255)
        return false;
    m->objects.insert(id, value);
    return true;
}

bool Simulator::removeObject(const QString &path, int id)
{
    QMutexLocker locker(&d->lock);
    Module *m = d->module(path);
    return m && m->objects.remove(id) > 0;
}

bool Simulator::setStatusScript(const QString &path, const QVector<StatusStep> &steps)
{
    QMutexLocker locker(&d->lock);
    Module *m = d->module(path);
    if (!m)
        return false;
    m->statusScript = steps;
    m->statusStep = 0;
    m->statusPolls = 0;
    return true;
}

int Simulator::eventCount(const QString &path) const
{
    QMutexLocker locker(&d->lock);
    const Module *m = d->module(path);
    return m ? m->eventCount : -1;
}

bool Simulator::setEventCount(const QString &path, quint16 count)
{
    QMutexLocker locker(&d->lock);
    Module *m = d->module(path);
    if (m)
        m->eventCount = count;
    return m;
}

bool Simulator::setEncapsulation(const QString &path, const QByteArray &reply, quint8 mei)
{
    QMutexLocker locker(&d->lock);
    Module *m = d->module(path);
    if (!m)
        return false;
    m->encapsulationEcho = reply.isNull();
    m->encapsulationReply = reply;
    m->encapsulationMei = mei;
    return true;
}

bool Simulator::isInBootloader(const QString &path) const
{
    QMutexLocker locker(&d->lock);
    const Module *m = d->module(path);
    return m && m->bootloader;
}

bool Simulator::setBootloader(const QString &path, bool on)
{
    QMutexLocker locker(&d->lock);
    Module *m = d->module(path);
    if (m)
        m->bootloader = on;
    return m;
}

QByteArray Simulator::flashPage(const QString &path, int page) const
{
    QMutexLocker locker(&d->lock);
    const Module *m = d->module(path);
    if (!m || page < 0 || page >= m->pageCount)
        return QByteArray();
    return m->flash.value(page, QByteArray(m->pageSize, char(0xFF)));
}

bool Simulator::queueFaults(const QString &path, const QVector<Fault> &faults)
{
    QMutexLocker locker(&d->lock);
    QQueue<Fault> *queue = &d->tree.faultScript;
    if (!path.isEmpty()) {
        Module *m = d->module(path);
        if (!m)
            return false;
        queue = &m->faultScript;
    }
    for (const Fault &f : faults)
        queue->enqueue(f);
    return true;
}

bool Simulator::setFaultRate(const QString &path, double rate, const QVector<Fault> &choices)
{
    QMutexLocker locker(&d->lock);
    rate = qBound(0.0, rate, 1.0);
    if (path.isEmpty()) {
        d->tree.faultRate = rate;
        d->tree.faultChoices = choices;
        return true;
    }
    Module *m = d->module(path);
    if (!m)
        return false;
    m->faultRate = rate;
    m->faultChoices = choices;
    return true;
}

void Simulator::setSeed(quint32 seed)
{
    QMutexLocker locker(&d->lock);
    d->random.seed(seed);
}

void Simulator::clearFaults()
{
    QMutexLocker locker(&d->lock);
    d->tree.faultScript.clear();
    d->tree.faultRate = 0;
    d->tree.faultChoices.clear();
    d->tree.forEach([](Module *m) {
        m->faultScript.clear();
        m->faultRate = 0;
        m->faultChoices.clear();
    });
}

QVector<Simulator::LoggedRequest> Simulator::requestLog(const QString &path) const
{
    QMutexLocker locker(&d->lock);
    if (path.isEmpty())
        return d->log;
    QVector<LoggedRequest> result;
    for (const LoggedRequest &r : d->log) {
        if (r.path == path)
            result.append(r);
    }
    return result;
}

void Simulator::clearRequestLog()
{
    QMutexLocker locker(&d->lock);
    d->log.clear();
}

Simulator::Counters Simulator::counters() const
{
    QMutexLocker locker(&d->lock);
    return d->counters;
}

void Simulator::resetCounters()
{
    QMutexLocker locker(&d->lock);
    d->counters = Counters();
}

static const char *const faultNames[] = {"none",      "silence",   "badCheck", "wrongAddress",
                                         "exception", "truncate",  "pieces",   "fewerRecords",
                                         "late",      "duplicate", "sibling",  "wrongFunction",
                                         "shortEcho", "wrongEcho"};
static_assert(sizeof faultNames / sizeof *faultNames == int(Simulator::FaultKind::WrongEcho) + 1,
              "one name for every fault kind");

QString Simulator::faultKindName(FaultKind kind)
{
    return QLatin1String(faultNames[int(kind)]);
}

bool Simulator::faultKindFromName(const QString &name, FaultKind *kind)
{
    for (int i = 0; i < int(sizeof faultNames / sizeof *faultNames); ++i) {
        if (name.compare(QLatin1String(faultNames[i]), Qt::CaseInsensitive) == 0) {
            *kind = FaultKind(i);
            return true;
        }
    }
    return false;
}

QStringList Simulator::faultKindNames()
{
    QStringList names;
    for (int i = int(FaultKind::Silence); i <= int(FaultKind::WrongEcho); ++i)
        names << QLatin1String(faultNames[i]);
    return names;
}

QString Simulator::describeFault(const Fault &f)
{
    const QString name = faultKindName(f.kind);
    const std::pair<int, int> delay = delayRange(f);
    const QString range = delay.first == delay.second
        ? QStringLiteral("%1 ms").arg(delay.first)
        : QStringLiteral("%1-%2 ms").arg(delay.first).arg(delay.second);
    switch (f.kind) {
    case FaultKind::Exception:
        return QStringLiteral("exception %1").arg(f.code);
    case FaultKind::Truncate:
        return f.keep >= 0 ? QStringLiteral("truncate to %1 bytes").arg(f.keep)
                           : QStringLiteral("truncate, last three bytes lost");
    case FaultKind::Pieces:
        return QStringLiteral("pieces of %1 bytes, %2 ms apart").arg(f.pieceSize).arg(f.gapMs);
    case FaultKind::FewerRecords:
        return f.records >= 0 ? QStringLiteral("fewerRecords, %1 records").arg(f.records)
                              : QStringLiteral("fewerRecords, half of those asked");
    case FaultKind::Late:
        return QStringLiteral("late by %1").arg(range);
    case FaultKind::Duplicate:
        return QStringLiteral("duplicate, the copy after %1").arg(range);
    case FaultKind::WrongEcho:
        return f.echoValue ? QStringLiteral("wrongEcho of the value or count")
                           : QStringLiteral("wrongEcho of the address or start");
    default:
        return name;
    }
}
