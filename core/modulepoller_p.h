#ifndef MODULEPOLLER_P_H
#define MODULEPOLLER_P_H

#include "modulepoller.h"

#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QObject>

class ModbusClient;
class QTimer;

namespace Modbus {

// The poller's state and its reads, living in the worker's thread (a child of the worker's
// runner, so that a worker destroyed first takes it along). The subscriptions are shared with
// the poller's thread under the mutex; everything else is touched only in the worker's thread.
class ModulePollerCore : public QObject
{
    Q_OBJECT

public:
    struct Subscription
    {
        QString path;
        ModulePoller::Table table = ModulePoller::HoldingRegisters;
        quint16 start = 0;
        quint16 count = 0;
        int intervalMs = 1000;
        qint64 dueMs = 0; // on clock
        bool inFlight = false; // a read of its group is queued or running
        bool read = false; // values hold a read
        QByteArray values;
        ModuleStatus status;
    };

    explicit ModulePollerCore(ModbusClient *client);

    // Worker thread only.
    void reschedule();

    mutable QMutex mutex;
    QHash<int, Subscription> subscriptions;
    int nextId = 1;

    // The pause after a subscription's read: its interval, lengthened while its module is silent.
    static qint64 pauseMs(int intervalMs, int backoff);
    static constexpr int maxBackoff = 32;
    static constexpr int backoffCapMs = 10000;

Q_SIGNALS:
    void valuesChanged(int id, const QByteArray &values);
    void statusChanged(int id, Modbus::ModuleStatus status);

private:
    void startDueReads();
    void read(const QString &path, ModulePoller::Table table);

    ModbusClient *const m_client;
    QTimer *m_timer;
    QElapsedTimer m_clock;
    QHash<QString, int> m_backoff; // by module path; absent: 1
};

} // namespace Modbus

#endif // MODULEPOLLER_P_H
