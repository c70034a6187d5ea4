#ifndef DEVICETHREAD_P_H
#define DEVICETHREAD_P_H

//  W A R N I N G
//  -------------
// This file is not part of the vycore API. It may change from version to version.

#include <QMutex>
#include <QThread>
#include <QWaitCondition>

#include <functional>

// The thread a driver's Qt device lives in, so that threads may share one transport while the
// thread that created it runs its event loop.
//
// It runs no event loop: the device's notifiers are registered here and never fire, so no
// bytes are ever taken off the line but by the exchange that waits for them (a notifier in the
// creating thread would read a reply into Qt's buffer behind a worker's back, and race with it
// on that buffer). Every call of a Qt function of the device is carried out here, one at a
// time, while its caller waits; the exchanges themselves read and write the descriptor in the
// caller's thread where they can.
class DeviceThread : public QThread
{
public:
    DeviceThread();
    // Stops the thread; the objects living in it must be gone by then (see destroy()).
    ~DeviceThread() override;

    // Runs job in this thread and returns when it has finished; directly when called from this
    // thread. The thread starts with the first job.
    void call(const std::function<void()> &job);

    // Deletes an object of this thread in this thread, as its notifiers require.
    void destroy(QObject *object);

protected:
    void run() override;

private:
    QMutex m_callers; // one job at a time, whatever the number of calling threads
    QMutex m_mutex;
    QWaitCondition m_posted;
    QWaitCondition m_finished;
    const std::function<void()> *m_job = nullptr;
    bool m_stop = false;
};

#endif // DEVICETHREAD_P_H
