#ifndef MODULEWORKER_H
#define MODULEWORKER_H

#include "modulestatus.h"
#include "vycore_export.h"

#include <QByteArray>
#include <QFuture>
#include <QObject>
#include <QString>
#include <QVector>

#include <functional>
#include <memory>

class ModbusClient;

namespace Modbus {

class AbstractDeviceModule;
class ModuleWorkerPrivate;

/// What one operation run by a ModuleWorker gave: its status and what it read.
///
/// Registers and file records are in data() as they travel, each high byte first; bits are
/// packed eight to a byte, least significant first. A transfer that stopped early keeps what
/// it read, count() saying how much, with the reason in status.
struct VYCORE_EXPORT OperationResult
{
    /// Success, or why the operation (or the request of a transfer that failed) failed.
    ModuleStatus status;
    /// Items transferred: registers, bits or records; the number of bytes for the others.
    int count = 0;
    /// The bytes read: items, an identification object, a trunk, an encapsulated payload.
    QByteArray data;
    /// The status word of readEventCount() and wait().
    quint16 statusWord = 0;
    /// The event counter of readEventCount().
    quint16 eventCount = 0;

    /// data() read as 16-bit registers, high byte first.
    QVector<quint16> words() const;
    /// Bit \a index of data() (packed as described above); false past the end.
    bool bit(int index) const;
};

/// Runs module operations on a thread of its own, so that an application's GUI thread never
/// blocks on the line. One worker per ModbusClient is meant: it keeps that transport's
/// operations in one queue.
///
/// Each call queues one operation and returns at once with a QFuture of its result; the
/// operations run one after the other, in the order they were queued from any thread, through
/// the blocking AbstractDeviceModule calls on the worker's client. Blocking calls that other
/// threads make on the same client meanwhile still work: the transport's lock serialises every
/// exchange.
///
/// Results reach the caller through a QFutureWatcher, or a callback run in the thread of a
/// context object (then()). An operation not yet started can be cancelled with
/// QFuture::cancel() or cancelPending(); a running one always runs to its end, and cancelling
/// it only drops its result. Destroying the worker waits for the running operation and
/// cancels the rest. A cancelled future carries no result.
///
/// \code
/// auto *worker = new Modbus::ModuleWorker(&client, this);
/// const QFuture<Modbus::OperationResult> future = worker->readWord(QStringLiteral("1/6"), 0, 8);
/// Modbus::ModuleWorker::then(future, this, [this](const Modbus::OperationResult &result) {
///     if (result.status)
///         showRegisters(result.words());
///     else
///         showFailure(result.status);
/// });
/// \endcode
class VYCORE_EXPORT ModuleWorker : public QObject
{
    Q_OBJECT

public:
    /// An operation on the module it is given, run on the worker's thread.
    using Operation = std::function<OperationResult(const AbstractDeviceModule &module)>;
    /// A callback for then().
    using Callback = std::function<void(const OperationResult &result)>;

    /// A worker for \a client, which is not owned and must outlive the worker. Its thread
    /// starts here.
    explicit ModuleWorker(ModbusClient *client, QObject *parent = nullptr);
    /// Cancels the operations not yet started and waits for the running one.
    ~ModuleWorker() override;

    /// The client the operations go through.
    ModbusClient *client() const;

    /// Queues \a operation on the module at \a path. With processEvents off: the worker's
    /// thread has no application events to process.
    QFuture<OperationResult> submit(const QString &path, const Operation &operation);

    /// AbstractDeviceModule::readWord() of \a count registers from \a start.
    QFuture<OperationResult> readWord(const QString &path, quint16 start, quint16 count);
    /// AbstractDeviceModule::readRoWord().
    QFuture<OperationResult> readRoWord(const QString &path, quint16 start, quint16 count);
    /// AbstractDeviceModule::readBit().
    QFuture<OperationResult> readBit(const QString &path, quint16 start, quint16 count);
    /// AbstractDeviceModule::readRoBit().
    QFuture<OperationResult> readRoBit(const QString &path, quint16 start, quint16 count);
    /// AbstractDeviceModule::readFile() of \a count records of \a file from \a record. As
    /// there, a file that ends earlier gives success with fewer records: compare count().
    QFuture<OperationResult> readFile(const QString &path, quint16 file, quint16 record,
                                      quint16 count);
    /// AbstractDeviceModule::writeWord() of \a words from \a start; count() is the registers
    /// written.
    QFuture<OperationResult> writeWord(const QString &path, quint16 start,
                                       const QVector<quint16> &words);
    /// AbstractDeviceModule::writeBit() of \a bits from \a start.
    QFuture<OperationResult> writeBit(const QString &path, quint16 start,
                                      const QVector<bool> &bits);
    /// AbstractDeviceModule::writeFile() of \a records to \a file from \a record.
    QFuture<OperationResult> writeFile(const QString &path, quint16 file, quint16 record,
                                       const QVector<quint16> &records);
    /// AbstractDeviceModule::readObject() of object \a id into data().
    QFuture<OperationResult> readObject(const QString &path, int id);
    /// AbstractDeviceModule::readEventCount() into statusWord and eventCount.
    QFuture<OperationResult> readEventCount(const QString &path);
    /// The bounded AbstractDeviceModule::wait(); statusWord is the last word read.
    QFuture<OperationResult> wait(const QString &path, int timeoutMs, int intervalMs);
    /// AbstractDeviceModule::readTrunk() of \a file into data().
    QFuture<OperationResult> readTrunk(const QString &path, quint16 file);
    /// AbstractDeviceModule::transmit() of \a payload; the reply's payload in data().
    QFuture<OperationResult> transmit(const QString &path, const QByteArray &payload);
    /// AbstractDeviceModule::restart().
    QFuture<OperationResult> restart(const QString &path, bool clearLog);

    /// Cancels every operation queued and not yet started; returns how many.
    int cancelPending();
    /// Operations queued and not yet started.
    int pendingCount() const;

    /// Runs \a callback in \a context's thread once \a future has finished, unless it was
    /// cancelled or \a context has been destroyed by then. Callable from any thread.
    static void then(const QFuture<OperationResult> &future, QObject *context,
                     const Callback &callback);

private:
    friend class ModulePoller;
    std::unique_ptr<ModuleWorkerPrivate> d;
};

} // namespace Modbus

Q_DECLARE_METATYPE(Modbus::OperationResult)

#endif // MODULEWORKER_H
