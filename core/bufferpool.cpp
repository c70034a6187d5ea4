#include "bufferpool_p.h"

#include <QThread>
#include <QVector>

namespace {

// A QBuffer that remembers whether anybody connected to it: such a one is not handed to the
// next builder, whose stream would otherwise signal to a stranger.
class StreamBuffer : public QBuffer
{
public:
    // What a fresh one would be: open read-write, in this thread, unowned, unlistened.
    bool isPristine() const
    {
        return !m_connected && openMode() == m_freshMode && !isTransactionStarted() && !parent()
            && thread() == QThread::currentThread();
    }

protected:
    void connectNotify(const QMetaMethod &signal) override
    {
        m_connected = true;
        QBuffer::connectNotify(signal);
    }

public:
    bool openFresh()
    {
        const bool opened = open(QIODevice::ReadWrite);
        m_freshMode = openMode(); // QBuffer adds Unbuffered
        return opened;
    }

private:
    bool m_connected = false;
    QIODevice::OpenMode m_freshMode;
};

// Set when this thread's pool has been destroyed; trivially destructible, so still readable by
// a builder that outlives the pool (a static one, ended after the main thread's pool).
thread_local bool poolGone = false;

// Open buffers of the builders this thread has ended, ready for its next ones. A few suffice:
// builders live one request each, and only nested ones need more than one at a time.
class Pool
{
public:
    ~Pool()
    {
        qDeleteAll(m_free);
        poolGone = true;
    }

    QVector<StreamBuffer *> m_free;
};

Pool *pool()
{
    if (poolGone)
        return nullptr;
    thread_local Pool threadPool;
    return &threadPool;
}

} // namespace

QBuffer *BufferPool::take()
{
    Pool *pool = ::pool();
    if (pool && !pool->m_free.isEmpty())
        return pool->m_free.takeLast();
    auto *device = new StreamBuffer;
    device->openFresh();
    return device;
}

void BufferPool::giveBack(QBuffer *device)
{
    auto *buffer = static_cast<StreamBuffer *>(device);
    Pool *pool = ::pool();
    if (!pool || pool->m_free.size() >= 4 || !buffer->isPristine()) {
        delete buffer;
        return;
    }
    // The next builder starts from an empty array with exactly the usual reserve, as a fresh
    // one would: talk() offers the capacity as room for the reply.
    QByteArray &bytes = buffer->buffer();
    if (bytes.capacity() == BufferPool::reservedSize && bytes.isDetached())
        bytes.resize(0);
    else
        bytes = QByteArray();
    buffer->seek(0);
    pool->m_free.append(buffer);
}
