/*
 * The public Simulator: it loads a configuration tree from JSON and answers requests by running an
 * Engine over that tree under the shared lock. It also exposes getters and setters that reach into
 * one named module's tables while holding that same lock. SimulatorPrivate::respond turns an
 * engine exchange into wire bytes with the check appended, then reshapes them by the chosen fault
 * into pieces plus a delay and a gap. The I/O loop or Simulator::respond then consumes those
 * pieces. announce emits the matching signal, queued to the Simulator's thread when the loop calls
 * it. A table of names maps fault kinds to and from text.
 */
#include "simulator.h"
#include "simulator_p.h"

#include <QFile>
#include <QMutexLocker>

// Wraps Q_INIT_RESOURCE in a function at global scope, as that macro needs. Both the constructor
// and the static defaultConfiguration call it, so the built-in resource is reachable before any
// Simulator exists.
static void initVysimResources()
{
    Q_INIT_RESOURCE(vysim);
}

using namespace vysim;

namespace {

// Upper bound on logged requests. Once reached, the oldest half is dropped in one step, so
// trimming happens once per 50000 appends rather than on every append.
constexpr int kMaxLog = 100000;

// The range, in ms, that the delay of a late or repeated reply is drawn from.
std::pair<int, int> delayRange(const Simulator::Fault &f)
{
    // With neither bound set, Late defaults to 350–700 ms and every other kind to 0–50 ms. A
    // missing minimum counts as 0, and a maximum below the minimum collapses to it: delayMs 100
    // with maxDelayMs -1 gives a fixed 100 ms, while -1 with 300 gives 0–300 ms.
    if (f.delayMs < 0 && f.maxDelayMs < 0)
        return f.kind == Simulator::FaultKind::Late ? std::make_pair(350, 700)
                                                    : std::make_pair(0, 50);
    const int low = qMax(f.delayMs, 0);
    return {low, qMax(f.maxDelayMs, low)};
}

int drawDelay(const Simulator::Fault &f, std::mt19937 &random)
{
    // Both bounds are inclusive; equal bounds always yield that one value.
    const std::pair<int, int> range = delayRange(f);
    return std::uniform_int_distribution<int>(range.first, range.second)(random);
}

} // namespace

SimulatorPrivate::Response SimulatorPrivate::respond(const QByteArray &frame)
{
    // Called with the lock held; frame is a whole request, its check already verified.
    if (replay)
        return replayResponse(frame);
    Response r;
    r.request = frame;
    ++counters.frames;
    Engine engine(&tree, &random);
    // The engine is given the request without its two check bytes; the caller has already matched
    // them.
    Exchange ex = engine.run(frame.left(frame.size() - 2));
    r.fault = ex.fault;
    // The delay is drawn once here and stored back into r.fault, so the announced fault carries
    // the delay actually used. A silent exchange takes 0 without drawing.
    if (ex.fault.kind == Simulator::FaultKind::Late
        || ex.fault.kind == Simulator::FaultKind::Duplicate)
        r.fault.delayMs = r.fault.maxDelayMs = ex.silent ? 0 : drawDelay(ex.fault, random);
    // Only exchanges the engine marks answered get a log entry and a path and function. Every call
    // still counts in frames.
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
    // A silent result has no pieces, so the loop queues nothing and Simulator::respond returns no
    // bytes.
    if (ex.silent) {
        ++counters.silent;
        return r;
    }
    ++counters.replies;
    if (ex.exception)
        ++counters.exceptions;
    QByteArray wire = ex.reply;
    // Faults below work on the complete wire frame, check included, so the cases that edit the
    // address or cut bytes have to account for it.
    appendCheck(wire, tree.check);
    const Simulator::Fault &f = ex.fault;
    switch (f.kind) {
    // XOR with a non-zero mask always changes both check bytes, so the frame can never pass the
    // check.
    case Simulator::FaultKind::BadCheck:
        wire[wire.size() - 1] = char(wire.at(wire.size() - 1) ^ 0x5A);
        wire[wire.size() - 2] = char(wire.at(wire.size() - 2) ^ 0xA5);
        break;
    case Simulator::FaultKind::WrongAddress:
        wire.chop(2);
        // Maps the address into 1..247, always to a different value: 1 becomes 2, 246 becomes 247,
        // 247 becomes 1. The check is recomputed after the change, so only the address is wrong.
        wire[0] = char(uchar(wire.at(0)) % 247 + 1);
        appendCheck(wire, tree.check);
        break;
    case Simulator::FaultKind::Truncate:
        // A given keep is capped at size-1, so at least one byte is always lost. Without it the
        // last three bytes go, keeping at least one: an 8-byte frame becomes 5 bytes, and keep 20
        // gives 7.
        wire.truncate(f.keep >= 0 ? qMin(f.keep, wire.size() - 1) : qMax(wire.size() - 3, 1));
        break;
    case Simulator::FaultKind::Pieces:
        r.gapMs = f.gapMs;
        // A piece size below 1 is treated as 1. An 8-byte frame with size 3 splits into 3, 3 and 2
        // bytes, and the sender waits gapMs before each piece after the first.
        for (int at = 0; at < wire.size(); at += qMax(f.pieceSize, 1))
            r.pieces.append(wire.mid(at, qMax(f.pieceSize, 1)));
        break;
    case Simulator::FaultKind::Late:
        r.delayMs = r.fault.delayMs;
        break;
    // Sends the same frame twice. The drawn delay becomes the gap between the copies, so the first
    // copy leaves on time.
    case Simulator::FaultKind::Duplicate:
        r.gapMs = r.fault.delayMs;
        r.pieces = {wire, wire};
        break;
    default:
        break;
    }
    // Every non-silent response leaves here with at least one piece.
    if (r.pieces.isEmpty())
        r.pieces.append(wire);
    return r;
}

SimulatorPrivate::Response SimulatorPrivate::replayResponse(const QByteArray &frame)
{
    Response r;
    r.request = frame;
    r.replayed = true;
    ++counters.frames;
    QByteArray reply;
    // take decides the outcome and fills reply. Only the Reply outcome counts as replayed; every
    // other outcome counts as unrecorded.
    r.outcome = replay->take(frame, &reply);
    if (r.outcome == Simulator::ReplayOutcome::Reply)
        ++counters.replayed;
    else
        ++counters.unrecorded;
    // An empty recorded reply counts as silence whatever the outcome was, and then no piece is
    // queued.
    if (reply.isEmpty()) {
        ++counters.silent;
    } else {
        ++counters.replies;
        r.pieces.append(reply);
    }
    return r;
}

// Replayed requests emit requestReplayed with the first piece (empty if none), and answered
// requests emit requestHandled. Anything else emits nothing.
void SimulatorPrivate::announce(const Response &r, bool queued)
{
    Simulator *sim = q;
    std::function<void()> emitter;
    if (r.replayed) {
        // Fields are captured by value, so a queued emission does not depend on r still existing.
        emitter = [sim, request = r.request, outcome = r.outcome, pieces = r.pieces] {
            Q_EMIT sim->requestReplayed(request, outcome, pieces.value(0));
        };
    } else if (r.answered) {
        emitter = [sim, path = r.path, function = r.function, fault = r.fault,
                   request = r.request] {
            Q_EMIT sim->requestHandled(path, function, fault, request);
        };
    } else {
        return;
    }
    if (queued)
        // Announced in the Simulator's own thread, where its receivers (and QSignalSpy's direct
        // connection) expect it.
        QMetaObject::invokeMethod(q, emitter, Qt::QueuedConnection);
    else
        emitter();
}

namespace {

// A fault of `kind` with the parameters `set` gives it.
template<typename Set>
Simulator::Fault faultOf(Simulator::FaultKind kind, Set set)
{
    // Builds a fault of kind and lets set fill in its kind-specific parameters.
    Simulator::Fault f(kind);
    set(f);
    return f;
}

Simulator::Fault delayed(Simulator::FaultKind kind, int delayMs, int maxDelayMs)
{
    return faultOf(kind, [=](Simulator::Fault &f) {
        f.delayMs = delayMs;
        f.maxDelayMs = maxDelayMs;
    });
}

} // namespace

Simulator::Fault Simulator::Fault::exception(int code)
{
    return faultOf(FaultKind::Exception, [=](Fault &f) { f.code = code; });
}

Simulator::Fault Simulator::Fault::truncate(int keep)
{
    return faultOf(FaultKind::Truncate, [=](Fault &f) { f.keep = keep; });
}

Simulator::Fault Simulator::Fault::pieces(int pieceSize, int gapMs)
{
    return faultOf(FaultKind::Pieces, [=](Fault &f) {
        f.pieceSize = pieceSize;
        f.gapMs = gapMs;
    });
}

Simulator::Fault Simulator::Fault::fewerRecords(int records)
{
    return faultOf(FaultKind::FewerRecords, [=](Fault &f) { f.records = records; });
}

// Negative bounds stand for the defaults chosen in delayRange.
Simulator::Fault Simulator::Fault::late(int delayMs, int maxDelayMs)
{
    return delayed(FaultKind::Late, delayMs, maxDelayMs);
}

Simulator::Fault Simulator::Fault::duplicate(int delayMs, int maxDelayMs)
{
    return delayed(FaultKind::Duplicate, delayMs, maxDelayMs);
}

Simulator::Fault Simulator::Fault::wrongEcho(bool value)
{
    return faultOf(FaultKind::WrongEcho, [=](Fault &f) { f.echoValue = value; });
}

Simulator::Simulator(QObject *parent)
    : QObject(parent)
    , d(new SimulatorPrivate(this))
{
    initVysimResources();
    // Registers these types so they can travel as signal arguments across queued connections
    // between the loop thread and receivers.
    qRegisterMetaType<FaultKind>();
    qRegisterMetaType<Fault>();
    qRegisterMetaType<ReplayOutcome>();
    // Started last, once d is fully built, because the loop thread reads it.
    d->startLoop();
}

Simulator::~Simulator()
{
    // The loop thread is stopped and joined before d and its file descriptors go away.
    d->stopLoop();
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
        // loadJson has already set the error; the file name is prefixed to it.
        d->error = fileName + QLatin1String(": ") + d->error;
    }
    return ok;
}

bool Simulator::loadJson(const QByteArray &json)
{
    Tree tree;
    QString error;
    // Parsed before the lock is taken. A failed parse leaves the current tree, seed and random
    // state unchanged.
    const bool ok = parseTree(json, &tree, &error);
    QMutexLocker locker(&d->lock);
    if (!ok) {
        d->error = error;
        return false;
    }
    // The generator is reseeded only when the configuration names a seed; otherwise it keeps its
    // state.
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
    return d->listenTcp(port);
}

QString Simulator::openPty()
{
    return d->openPty();
}

// Synchronous path: the check is verified here, since there is no framing step. Pieces are joined
// with no waiting, so delay, gaps and pacing are ignored, and Duplicate returns both copies back
// to back.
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
    // Emitted directly in the caller's thread, after the lock is released.
    d->announce(r, false);
    QByteArray wire;
    for (const QByteArray &piece : qAsConst(r.pieces))
        wire += piece;
    return wire;
}

void Simulator::closeLines()
{
    d->closeLines();
}

void Simulator::setPacing(int baud)
{
    QMutexLocker locker(&d->lock);
    // Negative baud rates become 0, which handleFrame treats as unpaced.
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
    // Clamped to 16–256 bytes: 8 becomes 16 and 1000 becomes 256.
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

namespace {

// Runs `f` on the module at `path` under the lock: its result, or `absent` without such a module.
template<typename R, typename F>
R onModule(SimulatorPrivate *d, const QString &path, R absent, F f)
{
    QMutexLocker locker(&d->lock);
    // The whole call runs under the lock, so f sees the module consistent with the loop thread.
    Module *m = d->module(path);
    return m ? f(m) : absent;
}

template<typename T>
QVector<T> slice(const QVector<T> &table, int start, int count)
{
    // The whole range must fit or nothing is returned. With 10 entries, start 8 and count 3 give
    // an empty vector, not two entries.
    if (start < 0 || count < 0 || start + count > table.size())
        return QVector<T>();
    return table.mid(start, count);
}

template<typename T>
bool store(QVector<T> &table, int start, const QVector<T> &values)
{
    // All or nothing. A write never grows the table, and one that would run past its end changes
    // nothing.
    if (start < 0 || start + values.size() > table.size())
        return false;
    std::copy(values.begin(), values.end(), table.begin() + start);
    return true;
}

} // namespace

bool Simulator::hasModule(const QString &path) const
{
    return onModule(d.get(), path, false, [](Module *) { return true; });
}

bool Simulator::setOnline(const QString &path, bool online)
{
    return onModule(d.get(), path, false, [=](Module *m) {
        m->online = online;
        return true;
    });
}

// Each use defines a ranged getter and setter on one module table, built on slice and store.
#define VYSIM_TABLE(getter, setter, member, type) \
    QVector<type> Simulator::getter(const QString &path, int start, int count) const \
    { \
        return onModule(d.get(), path, QVector<type>(), \
                        [=](Module *m) { return slice(m->member, start, count); }); \
    } \
    bool Simulator::setter(const QString &path, int start, const QVector<type> &values) \
    { \
        return onModule(d.get(), path, false, \
                        [&](Module *m) { return store(m->member, start, values); }); \
    }

VYSIM_TABLE(coils, setCoils, coils, bool)
VYSIM_TABLE(discreteInputs, setDiscreteInputs, discreteInputs, bool)
VYSIM_TABLE(holdingRegisters, setHoldingRegisters, holding, quint16)
VYSIM_TABLE(inputRegisters, setInputRegisters, input, quint16)

#undef VYSIM_TABLE

QVector<quint16> Simulator::fileRecords(const QString &path, int file, int record, int count) const
{
    return onModule(d.get(), path, QVector<quint16>(), [=](Module *m) {
        return m->files.contains(file) ? slice(m->files.value(file).records, record, count)
                                       : QVector<quint16>();
    });
}

bool Simulator::setFileRecords(const QString &path, int file, int record,
                               const QVector<quint16> &values)
{
    return onModule(d.get(), path, false, [&](Module *m) {
        // Only writes into a file that already exists. setFile is the call that creates or
        // replaces one.
        return m->files.contains(file) && store(m->files[file].records, record, values);
    });
}

bool Simulator::setFile(const QString &path, int file, const QVector<quint16> &records)
{
    // File numbers must be 1–65535, with at most 65536 records.
    if (file < 1 || file > 65535 || records.size() > 65536)
        return false;
    return onModule(d.get(), path, false, [&](Module *m) {
        m->files[file].records = records;
        return true;
    });
}

int Simulator::fileSize(const QString &path, int file) const
{
    return onModule(d.get(), path, -1, [=](Module *m) {
        return m->files.contains(file) ? m->files.value(file).records.size() : -1;
    });
}

QByteArray Simulator::object(const QString &path, int id) const
{
    return onModule(d.get(), path, QByteArray(), [=](Module *m) { return m->objects.value(id); });
}

bool Simulator::setObject(const QString &path, int id, const QByteArray &value)
{
    // The id and the value length are each limited to 0–255.
    if (id < 0 || id > 255 || value.size() > 255)
        return false;
    return onModule(d.get(), path, false, [&](Module *m) {
        m->objects.insert(id, value);
        return true;
    });
}

bool Simulator::removeObject(const QString &path, int id)
{
    return onModule(d.get(), path, false, [=](Module *m) { return m->objects.remove(id) > 0; });
}

bool Simulator::setStatusScript(const QString &path, const QVector<StatusStep> &steps)
{
    return onModule(d.get(), path, false, [&](Module *m) {
        m->statusScript = steps;
        // A new script restarts from its first step, with the poll count cleared.
        m->statusStep = 0;
        m->statusPolls = 0;
        return true;
    });
}

int Simulator::eventCount(const QString &path) const
{
    return onModule(d.get(), path, -1, [](Module *m) { return int(m->eventCount); });
}

bool Simulator::setEventCount(const QString &path, quint16 count)
{
    return onModule(d.get(), path, false, [=](Module *m) {
        m->eventCount = count;
        return true;
    });
}

bool Simulator::setEncapsulation(const QString &path, const QByteArray &reply, quint8 mei)
{
    return onModule(d.get(), path, false, [&](Module *m) {
        // A null reply means echo the request. An empty but non-null QByteArray is a reply with no
        // bytes.
        m->encapsulationEcho = reply.isNull();
        m->encapsulationReply = reply;
        m->encapsulationMei = mei;
        return true;
    });
}

bool Simulator::isInBootloader(const QString &path) const
{
    return onModule(d.get(), path, false, [](Module *m) { return m->bootloader; });
}

bool Simulator::setBootloader(const QString &path, bool on)
{
    return onModule(d.get(), path, false, [=](Module *m) {
        m->bootloader = on;
        return true;
    });
}

QByteArray Simulator::flashPage(const QString &path, int page) const
{
    return onModule(d.get(), path, QByteArray(), [=](Module *m) {
        if (page < 0 || page >= m->pageCount)
            return QByteArray();
        // A page inside the range that was never written reads as pageSize bytes of 0xFF.
        return m->flash.value(page, QByteArray(m->pageSize, char(0xFF)));
    });
}

bool Simulator::queueFaults(const QString &path, const QVector<Fault> &faults)
{
    QMutexLocker locker(&d->lock);
    // An empty path means the tree-wide queue. Faults are added behind any already queued.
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
    // Rate clamped to 0–1; the choices replace any earlier ones for that scope.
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

void Simulator::setReplay(const CaptureReplay &replay)
{
    QMutexLocker locker(&d->lock);
    // The capture is copied, so the caller's object is not consumed by take.
    d->replay.reset(new CaptureReplay(replay));
}

bool Simulator::isReplaying() const
{
    QMutexLocker locker(&d->lock);
    return d->replay != nullptr;
}

CaptureReplay Simulator::replay() const
{
    QMutexLocker locker(&d->lock);
    return d->replay ? *d->replay : CaptureReplay();
}

bool Simulator::drawsAtRandom() const
{
    // True when a rate is set, or when a scripted Late or Duplicate has a delay range wider than
    // one value.
    auto draws = [](double rate, const QQueue<Fault> &script) {
        return rate > 0 || std::any_of(script.begin(), script.end(), [](const Fault &f) {
                   const std::pair<int, int> range = delayRange(f);
                   return (f.kind == FaultKind::Late || f.kind == FaultKind::Duplicate)
                       && range.first != range.second;
               });
    };
    QMutexLocker locker(&d->lock);
    bool any = draws(d->tree.faultRate, d->tree.faultScript);
    // The tree-wide settings and each module's are all checked.
    d->tree.forEach([&](Module *m) { any = any || draws(m->faultRate, m->faultScript); });
    return any;
}

QVector<Simulator::LoggedRequest> Simulator::requestLog(const QString &path) const
{
    QMutexLocker locker(&d->lock);
    // An empty path returns the whole log; otherwise only entries for that module, in order.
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

// Order must follow FaultKind, since kinds index this table and indexes turn back into kinds. The
// assertion checks only the count.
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
        // Matched case-insensitively; the matching index is the kind.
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
    // Lists kinds from Silence onward, so "none" is left out.
    for (int i = int(FaultKind::Silence); i <= int(FaultKind::WrongEcho); ++i)
        names << QLatin1String(faultNames[i]);
    return names;
}

QString Simulator::describeFault(const Fault &f)
{
    const QString name = faultKindName(f.kind);
    // Worked out for every kind, but only Late and Duplicate use it.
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
