#include "modulepoller.h"
#include "modulepoller_p.h"

#include "abstractdevicemodule.h"
#include "moduleworker.h"
#include "moduleworker_p.h"

#include <QMetaObject>
#include <QMutexLocker>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <utility>
#include <vector>

namespace Modbus {

namespace {

bool isBitTable(ModulePoller::Table table)
{
    return table == ModulePoller::Coils || table == ModulePoller::DiscreteInputs;
}

using ItemRead = int (AbstractDeviceModule::*)(quint16, quint16, void *, ModuleStatus *) const;

ItemRead reader(ModulePoller::Table table)
{
    switch (table) {
    case ModulePoller::Coils:
        return &AbstractDeviceModule::readBit;
    case ModulePoller::DiscreteInputs:
        return &AbstractDeviceModule::readRoBit;
    case ModulePoller::InputRegisters:
        return &AbstractDeviceModule::readRoWord;
    case ModulePoller::HoldingRegisters:
        break;
    }
    return &AbstractDeviceModule::readWord;
}

// Items [offset, offset + count) of what a range read, in the subscription's own layout.
QByteArray slice(const QByteArray &data, bool bits, int offset, int count)
{
    if (!bits)
        return data.mid(offset * 2, count * 2);
    QByteArray packed((count + 7) / 8, '\0');
    for (int i = 0; i < count; ++i) {
        const int from = offset + i;
        if ((uchar(data.at(from / 8)) >> (from % 8)) & 1)
            packed[i / 8] = char(uchar(packed.at(i / 8)) | (1u << (i % 8)));
    }
    return packed;
}

struct Range
{
    int start;
    int end; // one past the last item
    ModuleStatus status;
    int read = 0;
    QByteArray data;
};

} // namespace

ModulePollerCore::ModulePollerCore(ModbusClient *client)
    : m_client(client)
    , m_timer(new QTimer(this))
{
    m_timer->setSingleShot(true);
    m_timer->setTimerType(Qt::PreciseTimer);
    connect(m_timer, &QTimer::timeout, this, &ModulePollerCore::startDueReads);
    m_clock.start();
}

qint64 ModulePollerCore::pauseMs(int intervalMs, int backoff)
{
    if (backoff <= 1)
        return intervalMs;
    return qMin(qint64(intervalMs) * backoff, qMax<qint64>(intervalMs, backoffCapMs));
}

void ModulePollerCore::reschedule()
{
    qint64 next = LLONG_MAX;
    {
        QMutexLocker locker(&mutex);
        for (const Subscription &s : qAsConst(subscriptions)) {
            if (!s.inFlight)
                next = qMin(next, s.dueMs);
        }
    }
    if (next == LLONG_MAX) {
        m_timer->stop();
        return;
    }
    m_timer->start(int(qBound(qint64(0), next - m_clock.elapsed(), qint64(INT_MAX))));
}

void ModulePollerCore::startDueReads()
{
    const qint64 now = m_clock.elapsed();
    std::vector<std::pair<QString, ModulePoller::Table>> groups;
    {
        QMutexLocker locker(&mutex);
        for (Subscription &s : subscriptions) {
            if (s.inFlight || s.dueMs > now)
                continue;
            s.inFlight = true;
            const auto group = std::make_pair(s.path, s.table);
            if (std::find(groups.begin(), groups.end(), group) == groups.end())
                groups.push_back(group);
        }
    }
    // One posted call a group: the worker's queued operations get their turn in between, in
    // the order everything was posted.
    for (const auto &group : groups) {
        QMetaObject::invokeMethod(
            this, [this, group]() { read(group.first, group.second); }, Qt::QueuedConnection);
    }
    reschedule();
}

void ModulePollerCore::read(const QString &path, ModulePoller::Table table)
{
    const bool bits = isBitTable(table);
    std::vector<Range> ranges;
    {
        QMutexLocker locker(&mutex);
        for (const Subscription &s : qAsConst(subscriptions)) {
            if (s.inFlight && s.path == path && s.table == table)
                ranges.push_back(Range{s.start, s.start + s.count, ModuleStatus(), 0, {}});
        }
    }
    if (ranges.empty())
        return; // unsubscribed meanwhile
    std::sort(ranges.begin(), ranges.end(),
              [](const Range &a, const Range &b) { return a.start < b.start; });
    std::vector<Range> merged{ranges.front()};
    for (const Range &r : ranges) {
        if (r.start <= merged.back().end)
            merged.back().end = qMax(merged.back().end, r.end);
        else
            merged.push_back(r);
    }

    // The module splits each transfer into as few requests as its path allows.
    const AbstractDeviceModule module(path, m_client);
    const ItemRead readItems = reader(table);
    bool answered = false;
    bool timedOut = false;
    for (Range &r : merged) {
        const int count = r.end - r.start;
        r.data = QByteArray(bits ? (count + 7) / 8 : count * 2, '\0');
        r.read = (module.*readItems)(quint16(r.start), quint16(count), r.data.data(), &r.status);
        if (r.status.data() == ModuleStatus::Timeout)
            timedOut = true;
        else if (r.status || !r.status.isCommunicationError()
                 || r.status.data() == ModuleStatus::InvalidReply)
            answered = true;
    }
    int &backoff = m_backoff[path];
    backoff = answered ? 1 : timedOut ? qBound(2, backoff * 2, maxBackoff) : qMax(backoff, 1);

    const qint64 now = m_clock.elapsed();
    std::vector<std::pair<int, QByteArray>> changedValues;
    std::vector<std::pair<int, ModuleStatus>> changedStatus;
    {
        QMutexLocker locker(&mutex);
        for (auto it = subscriptions.begin(); it != subscriptions.end(); ++it) {
            Subscription &s = it.value();
            if (!s.inFlight || s.path != path || s.table != table)
                continue;
            const auto range = std::find_if(merged.begin(), merged.end(), [&s](const Range &r) {
                return s.start >= r.start && s.start + s.count <= r.end;
            });
            if (range == merged.end())
                continue; // subscribed after the ranges were taken: read next time
            s.inFlight = false;
            // Counted from when the read was due, so that the time a read takes does not
            // stretch every interval; a module that keeps timing out, whose reads take longer
            // than its pause, counts from now, or the pause would never be kept.
            const qint64 pause = pauseMs(s.intervalMs, backoff);
            s.dueMs = backoff > 1 ? now + pause : qMax(s.dueMs + pause, now);
            const int offset = s.start - range->start;
            // What the range read before it stopped still counts for the items it covers.
            ModuleStatus status;
            if (offset + s.count > range->read)
                status = range->status ? ModuleStatus(ModuleStatus::InvalidReply) : range->status;
            if (status.data() != s.status.data()) {
                s.status = status;
                changedStatus.emplace_back(it.key(), status);
            }
            if (!status)
                continue;
            const QByteArray values = slice(range->data, bits, offset, s.count);
            if (!s.read || values != s.values) {
                s.read = true;
                s.values = values;
                changedValues.emplace_back(it.key(), values);
            }
        }
    }
    for (const auto &c : changedStatus)
        Q_EMIT statusChanged(c.first, c.second);
    for (const auto &c : changedValues)
        Q_EMIT valuesChanged(c.first, c.second);
    reschedule();
}

ModulePoller::ModulePoller(ModuleWorker *worker, QObject *parent)
    : QObject(parent)
{
    qRegisterMetaType<Modbus::ModuleStatus>();
    auto *core = new ModulePollerCore(worker->d->client);
    core->moveToThread(&worker->d->thread);
    core->setParent(worker->d->runner);
    m_core = core;
    connect(core, &ModulePollerCore::valuesChanged, this, &ModulePoller::valuesChanged);
    connect(core, &ModulePollerCore::statusChanged, this, &ModulePoller::statusChanged);
}

ModulePoller::~ModulePoller()
{
    ModulePollerCore *core = m_core.data();
    if (!core)
        return; // the worker went first and took it along
    {
        QMutexLocker locker(&core->mutex);
        core->subscriptions.clear();
    }
    // Deleted in its own thread once a read under way there has ended, without waiting for it
    // here: the GUI thread must not block on the line. With nothing subscribed that read tells
    // nobody anything.
    if (!core->thread()->isRunning())
        delete core;
    else
        core->deleteLater();
}

int ModulePoller::subscribe(const QString &path, Table table, quint16 start, quint16 count,
                            int intervalMs)
{
    ModulePollerCore *core = m_core.data();
    if (!core || count == 0)
        return 0;
    int id = 0;
    {
        QMutexLocker locker(&core->mutex);
        id = core->nextId++;
        ModulePollerCore::Subscription s;
        s.path = path;
        s.table = table;
        s.start = start;
        // A range past the end of the address space is cut there; the rest would never exist.
        s.count = quint16(qMin<int>(count, 0x10000 - start));
        s.intervalMs = qMax(intervalMs, 1);
        s.dueMs = 0;
        core->subscriptions.insert(id, s);
    }
    QMetaObject::invokeMethod(
        core, [core]() { core->reschedule(); }, Qt::QueuedConnection);
    return id;
}

void ModulePoller::unsubscribe(int id)
{
    if (ModulePollerCore *core = m_core.data()) {
        QMutexLocker locker(&core->mutex);
        core->subscriptions.remove(id);
    }
}

QByteArray ModulePoller::values(int id) const
{
    if (ModulePollerCore *core = m_core.data()) {
        QMutexLocker locker(&core->mutex);
        return core->subscriptions.value(id).values;
    }
    return QByteArray();
}

ModuleStatus ModulePoller::status(int id) const
{
    if (ModulePollerCore *core = m_core.data()) {
        QMutexLocker locker(&core->mutex);
        return core->subscriptions.value(id).status;
    }
    return ModuleStatus();
}

} // namespace Modbus
