#include "devicethread_p.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMutexLocker>

DeviceThread::DeviceThread()
{
    setObjectName(QStringLiteral("vycore device"));
}

DeviceThread::~DeviceThread()
{
    {
        QMutexLocker locker(&m_mutex);
        m_stop = true;
        m_posted.wakeOne();
    }
    wait();
}

void DeviceThread::call(const std::function<void()> &job)
{
    if (QThread::currentThread() == this) {
        job();
        return;
    }
    QMutexLocker caller(&m_callers);
    if (!isRunning())
        start();
    QMutexLocker locker(&m_mutex);
    m_job = &job;
    m_posted.wakeOne();
    while (m_job)
        m_finished.wait(&m_mutex);
}

void DeviceThread::destroy(QObject *object)
{
    if (!object)
        return;
    // A thread that never ran has had no job: the object has no notifiers, and nothing else
    // touches it any more, so it can go here.
    if (!isRunning() && !isFinished()) {
        delete object;
        return;
    }
    call([object]() { delete object; });
}

void DeviceThread::run()
{
    QMutexLocker locker(&m_mutex);
    for (;;) {
        while (!m_job && !m_stop)
            m_posted.wait(&m_mutex);
        if (m_job) {
            (*m_job)();
            // Qt drops a socket's engine with deleteLater() when it reconnects; without an
            // event loop that would wait for the thread's end.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            m_job = nullptr;
            m_finished.wakeAll();
            continue;
        }
        return; // stopped, nothing left to run
    }
}
