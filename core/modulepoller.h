#ifndef MODULEPOLLER_H
#define MODULEPOLLER_H

#include "modulestatus.h"
#include "vycore_export.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

namespace Modbus {

class ModuleWorker;
class ModulePollerCore;

/// Reads subscribed ranges of modules' tables in the background, on a ModuleWorker's thread,
/// and tells only of changes.
///
/// A subscription names a module, a table, a range and an interval. The poller reads each at
/// its interval through the worker, between the worker's other operations; the interval runs
/// from one read's due time to the next, so the time a read takes does not add to it (a line
/// too busy to keep up reads as often as it can). Subscriptions of
/// one module and table that are due together are read together: ranges that overlap or touch
/// become one transfer, split only where one request cannot carry more
/// (AbstractDeviceModule::recordsPerRequest(), bitsPerRequest()). Ranges with a gap between
/// them are not joined: a module may refuse addresses it does not have.
///
/// valuesChanged() comes after the first read of a subscription and then whenever what was
/// read differs from the read before; statusChanged() when a failure starts, changes or ends.
/// Both are delivered in the poller's thread.
///
/// A module that does not answer (a read that times out) is polled less often, so that it
/// cannot starve the others: each timeout doubles the pause before its next read, up to 32
/// times its subscriptions' interval but no longer than 10 seconds (or the interval, if that
/// is longer); its first answer restores the interval. Any answer counts, an exception too.
///
/// \code
/// auto *poller = new Modbus::ModulePoller(worker, this);
/// const int id = poller->subscribe(QStringLiteral("1/6"), Modbus::ModulePoller::HoldingRegisters,
///                                  0, 8, 200);
/// connect(poller, &Modbus::ModulePoller::valuesChanged, this,
///         [this, id](int which, const QByteArray &values) {
///             if (which == id)
///                 showRegisters(values);
///         });
/// \endcode
///
/// The poller must be destroyed before its worker.
class VYCORE_EXPORT ModulePoller : public QObject
{
    Q_OBJECT

public:
    /// The four tables a subscription can read.
    enum Table {
        Coils, ///< readBit(); values packed eight to a byte, least significant first
        DiscreteInputs, ///< readRoBit(); packed as Coils
        HoldingRegisters, ///< readWord(); values two bytes each, high byte first
        InputRegisters ///< readRoWord(); as HoldingRegisters
    };
    Q_ENUM(Table)

    /// A poller reading through \a worker, which is not owned.
    explicit ModulePoller(ModuleWorker *worker, QObject *parent = nullptr);
    /// Ends the subscriptions without waiting: a read under way finishes on the worker's thread
    /// and tells nobody.
    ~ModulePoller() override;

    /// Subscribes to \a count items of \a table from \a start on the module at \a path, read
    /// every \a intervalMs (at least 1). The first read is due at once. Returns the
    /// subscription's id (from 1), or 0 for a count of 0.
    int subscribe(const QString &path, Table table, quint16 start, quint16 count, int intervalMs);
    /// Ends subscription \a id; nothing more is told of it.
    void unsubscribe(int id);

    /// The values last read for \a id (empty before the first read).
    QByteArray values(int id) const;
    /// The status of the last read for \a id (success before the first).
    ModuleStatus status(int id) const;

Q_SIGNALS:
    /// Subscription \a id read \a values, and they differ from the read before (or it was the
    /// first).
    void valuesChanged(int id, const QByteArray &values);
    /// The reads of subscription \a id began to fail, failed otherwise than before, or
    /// succeeded again (\a status success).
    void statusChanged(int id, Modbus::ModuleStatus status);

private:
    QPointer<ModulePollerCore> m_core;
};

} // namespace Modbus

#endif // MODULEPOLLER_H
