/*
 * Runs module operations one at a time on a thread of their own and hands back each result as a
 * QFuture. The typed helpers wrap a request in an Operation. enqueue() appends it to a queue
 * guarded by the mutex and posts one runNext() to the runner living on that thread. runNext() pops
 * the front job, builds an AbstractDeviceModule for its path and reports the result.
 * cancelPending() empties the queue and finishes each future cancelled; the destructor calls it
 * before stopping the thread. then() passes a finished, uncancelled result to a callback in a
 * context object's thread.
 */
#include "moduleworker.h"
#include "moduleworker_p.h"

#include "abstractdevicemodule.h"
#include "modbusclient.h"

#include <QFutureWatcher>
#include <QMetaObject>
#include <QMutexLocker>
#include <QPointer>

namespace Modbus {

QVector<quint16> OperationResult::words() const
{
    // Bytes are read high byte first, so 0x12, 0x34 gives 0x1234; an odd trailing byte is dropped
    // by the division.
    QVector<quint16> values(data.size() / 2);
    const auto *bytes = reinterpret_cast<const uchar *>(data.constData());
    for (int i = 0; i < values.size(); ++i)
        values[i] = quint16(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    return values;
}

bool OperationResult::bit(int index) const
{
    // Bits are packed least significant first, so index 10 is bit 2 of byte 1; an index outside
    // the data reads as false.
    if (index < 0 || index / 8 >= data.size())
        return false;
    return (uchar(data.at(index / 8)) >> (index % 8)) & 1;
}

ModuleWorkerPrivate::ModuleWorkerPrivate(ModbusClient *client)
    : client(client)
{
    thread.setObjectName(QStringLiteral("ModuleWorker"));
    // The runner has no parent so that it can be moved; it is the receiver of every posted
    // runNext(), which therefore runs on this thread. It is deleted only after the thread has
    // ended.
    runner = new QObject;
    runner->moveToThread(&thread);
    thread.start();
}

ModuleWorkerPrivate::~ModuleWorkerPrivate()
{
    cancelPending();
    thread.quit(); // after the running job: the loop leaves between events
    thread.wait();
    delete runner;
}

QFuture<OperationResult> ModuleWorkerPrivate::enqueue(const QString &path,
                                                      const ModuleWorker::Operation &operation)
{
    Job job{path, operation, QFutureInterface<OperationResult>()};
    // Started at once, as a QtConcurrent task is: waitForFinished() then waits for it.
    job.promise.reportStarted();
    QFuture<OperationResult> future = job.promise.future();
    {
        QMutexLocker locker(&mutex);
        // Queued before the call is posted, so the runNext() it triggers finds it. Each enqueue
        // posts exactly one runNext(), which takes one job from the front, so jobs run in
        // submission order.
        queue.push_back(std::move(job));
    }
    QMetaObject::invokeMethod(
        runner, [this]() { runNext(); }, Qt::QueuedConnection);
    return future;
}

void ModuleWorkerPrivate::runNext()
{
    Job job;
    {
        QMutexLocker locker(&mutex);
        if (queue.empty())
            return; // cancelled meanwhile
        job = std::move(queue.front());
        queue.pop_front();
    }
    // A future cancelled by its holder skips the operation, but is still finished below, so anyone
    // waiting on it wakes.
    if (!job.promise.isCanceled()) {
        AbstractDeviceModule module(job.path, client);
        const OperationResult result = job.operation(module);
        job.promise.reportResult(result);
    }
    job.promise.reportFinished();
}

int ModuleWorkerPrivate::cancelPending()
{
    // Swapped out under the lock and finished outside it. The runNext() calls already posted for
    // these jobs later find the queue empty or take jobs queued after, one each.
    std::deque<Job> cancelled;
    {
        QMutexLocker locker(&mutex);
        cancelled.swap(queue);
    }
    for (Job &job : cancelled) {
        job.promise.cancel();
        job.promise.reportFinished();
    }
    // A job already taken by runNext() is not counted and runs to its end.
    return int(cancelled.size());
}

ModuleWorker::ModuleWorker(ModbusClient *client, QObject *parent)
    : QObject(parent)
    , d(new ModuleWorkerPrivate(client))
{
    // Registered so that OperationResult can be carried by queued signals and QVariant.
    qRegisterMetaType<OperationResult>();
}

ModuleWorker::~ModuleWorker() = default;

ModbusClient *ModuleWorker::client() const
{
    return d->client;
}

QFuture<OperationResult> ModuleWorker::submit(const QString &path, const Operation &operation)
{
    return d->enqueue(path, operation);
}

namespace {

using ItemRead = int (AbstractDeviceModule::*)(quint16, quint16, void *, ModuleStatus *) const;

// bytesPerItem 0 means bits: 10 bits get a 2-byte buffer and 4 registers get 8 bytes. After the
// read the buffer is cut to what was actually read, so 3 bits read leave 1 byte.
ModuleWorker::Operation itemRead(ItemRead read, quint16 start, quint16 count, int bytesPerItem)
{
    return [=](const AbstractDeviceModule &module) {
        OperationResult result;
        // Bits: eight to a byte; registers: two bytes each.
        const int size = bytesPerItem ? count * bytesPerItem : (count + 7) / 8;
        result.data = QByteArray(size, '\0');
        result.count = (module.*read)(start, count, result.data.data(), &result.status);
        result.data.truncate(bytesPerItem ? result.count * bytesPerItem : (result.count + 7) / 8);
        return result;
    };
}

// High byte first, the layout words() reads back.
QByteArray wordBytes(const QVector<quint16> &words)
{
    QByteArray bytes(words.size() * 2, '\0');
    for (int i = 0; i < words.size(); ++i) {
        bytes[2 * i] = char(words.at(i) >> 8);
        bytes[2 * i + 1] = char(words.at(i) & 0xFF);
    }
    return bytes;
}

} // namespace

QFuture<OperationResult> ModuleWorker::readWord(const QString &path, quint16 start, quint16 count)
{
    return submit(path, itemRead(&AbstractDeviceModule::readWord, start, count, 2));
}

QFuture<OperationResult> ModuleWorker::readRoWord(const QString &path, quint16 start, quint16 count)
{
    return submit(path, itemRead(&AbstractDeviceModule::readRoWord, start, count, 2));
}

QFuture<OperationResult> ModuleWorker::readBit(const QString &path, quint16 start, quint16 count)
{
    return submit(path, itemRead(&AbstractDeviceModule::readBit, start, count, 0));
}

QFuture<OperationResult> ModuleWorker::readRoBit(const QString &path, quint16 start, quint16 count)
{
    return submit(path, itemRead(&AbstractDeviceModule::readRoBit, start, count, 0));
}

QFuture<OperationResult> ModuleWorker::readFile(const QString &path, quint16 file, quint16 record,
                                                quint16 count)
{
    return submit(path, [=](const AbstractDeviceModule &module) {
        OperationResult result;
        // Two bytes for each requested record, trimmed below to the records read.
        result.data = QByteArray(count * 2, '\0');
        result.count = module.readFile(file, record, count, result.data.data(), &result.status);
        result.data.truncate(result.count * 2);
        return result;
    });
}

QFuture<OperationResult> ModuleWorker::writeWord(const QString &path, quint16 start,
                                                 const QVector<quint16> &words)
{
    // Converted here, on the caller's thread; the lambda holds its own copy of the bytes and of
    // words.
    const QByteArray bytes = wordBytes(words);
    return submit(path, [=](const AbstractDeviceModule &module) {
        OperationResult result;
        result.count =
            module.writeWord(start, quint16(words.size()), bytes.constData(), &result.status);
        return result;
    });
}

QFuture<OperationResult> ModuleWorker::writeBit(const QString &path, quint16 start,
                                                const QVector<bool> &bits)
{
    // Packed eight to a byte, least significant first, the layout bit() reads back.
    QByteArray packed((bits.size() + 7) / 8, '\0');
    for (int i = 0; i < bits.size(); ++i) {
        if (bits.at(i))
            packed[i / 8] = char(uchar(packed.at(i / 8)) | (1u << (i % 8)));
    }
    return submit(path, [=](const AbstractDeviceModule &module) {
        OperationResult result;
        result.count =
            module.writeBit(start, quint16(bits.size()), packed.constData(), &result.status);
        return result;
    });
}

QFuture<OperationResult> ModuleWorker::writeFile(const QString &path, quint16 file, quint16 record,
                                                 const QVector<quint16> &records)
{
    const QByteArray bytes = wordBytes(records);
    return submit(path, [=](const AbstractDeviceModule &module) {
        OperationResult result;
        result.count = module.writeFile(file, record, quint16(records.size()), bytes.constData(),
                                        &result.status);
        return result;
    });
}

QFuture<OperationResult> ModuleWorker::readObject(const QString &path, int id)
{
    return submit(path, [=](const AbstractDeviceModule &module) {
        OperationResult result;
        result.status = module.readObject(id, result.data);
        // count is the number of bytes of the object read.
        result.count = result.data.size();
        return result;
    });
}

QFuture<OperationResult> ModuleWorker::readEventCount(const QString &path)
{
    return submit(path, [](const AbstractDeviceModule &module) {
        OperationResult result;
        // The module fills statusWord and eventCount; only the status says whether they hold a
        // reply.
        result.status = module.readEventCount(&result.statusWord, &result.eventCount);
        return result;
    });
}

QFuture<OperationResult> ModuleWorker::wait(const QString &path, int timeoutMs, int intervalMs)
{
    return submit(path, [=](const AbstractDeviceModule &module) {
        OperationResult result;
        result.status = module.wait(&result.statusWord, timeoutMs, intervalMs);
        return result;
    });
}

QFuture<OperationResult> ModuleWorker::readTrunk(const QString &path, quint16 file)
{
    return submit(path, [=](const AbstractDeviceModule &module) {
        OperationResult result;
        result.data = module.readTrunk(file, &result.status);
        result.count = result.data.size();
        return result;
    });
}

QFuture<OperationResult> ModuleWorker::transmit(const QString &path, const QByteArray &payload)
{
    return submit(path, [=](const AbstractDeviceModule &module) {
        OperationResult result;
        result.data = module.transmit(payload.constData(), payload.size(), &result.status);
        result.count = result.data.size();
        return result;
    });
}

QFuture<OperationResult> ModuleWorker::restart(const QString &path, bool clearLog)
{
    return submit(path, [=](const AbstractDeviceModule &module) {
        OperationResult result;
        result.status = module.restart(clearLog);
        return result;
    });
}

int ModuleWorker::cancelPending()
{
    return d->cancelPending();
}

int ModuleWorker::pendingCount() const
{
    // Only jobs still waiting are counted; one that runNext() has taken is not.
    QMutexLocker locker(&d->mutex);
    return int(d->queue.size());
}

void ModuleWorker::then(const QFuture<OperationResult> &future, QObject *context,
                        const Callback &callback)
{
    // Without a context or a callback nothing is watched.
    if (!context || !callback)
        return;
    // The watcher is made in the context's thread, where its signals must arrive; a context
    // destroyed before that drops the call, and takes the watcher with it after.
    QMetaObject::invokeMethod(context, [future, context, callback]() {
        // Parented to the context, so deleting the context deletes the watcher too.
        auto *watcher = new QFutureWatcher<OperationResult>(context);
        QObject::connect(watcher, &QFutureWatcherBase::finished, context, [watcher, callback]() {
            watcher->deleteLater();
            // A cancelled job reports no result, so both tests keep the callback from reading a
            // result that is not there. deleteLater(), because the watcher is still emitting this
            // signal.
            if (!watcher->isCanceled() && watcher->future().resultCount() > 0)
                callback(watcher->result());
        });
        // Set after connecting, so a future that has already finished still delivers finished to
        // the slot.
        watcher->setFuture(future);
    });
}

} // namespace Modbus
