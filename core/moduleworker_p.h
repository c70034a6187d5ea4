#ifndef MODULEWORKER_P_H
#define MODULEWORKER_P_H

#include "moduleworker.h"

#include <QFutureInterface>
#include <QMutex>
#include <QThread>

#include <deque>

namespace Modbus {

// The queue and the thread behind a ModuleWorker. Jobs are taken one at a time by an object
// living in the thread, woken by one queued call per job, so the thread keeps an event loop
// (the poller's timers run there) and the queue's order is the order of submission.
class ModuleWorkerPrivate
{
public:
    struct Job
    {
        QString path;
        ModuleWorker::Operation operation;
        QFutureInterface<OperationResult> promise;
    };

    explicit ModuleWorkerPrivate(ModbusClient *client);
    ~ModuleWorkerPrivate();

    QFuture<OperationResult> enqueue(const QString &path, const ModuleWorker::Operation &operation);
    void runNext();
    int cancelPending();

    ModbusClient *const client;
    QThread thread;
    QObject *runner = nullptr; // lives in thread; posted calls run there
    mutable QMutex mutex;
    std::deque<Job> queue;
};

} // namespace Modbus

#endif // MODULEWORKER_P_H
