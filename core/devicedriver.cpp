/*
 * Implements the base driver's common state: the url and timeouts stored unchecked, an address
 * error that overrides the device's own text, the choice of subclass by url scheme, and an
 * optional device thread that owns the Qt device.
 */
#include "devicedriver.h"

#include "devicethread_p.h"
#include "serialportdriver.h"
#include "socketdriver.h"

#include <QIODevice>
#include <QMutexLocker>

// Under Qt 5 the base mutex is made recursive, so a thread already holding the driver can lock it
// again.
DeviceDriver::DeviceDriver(QObject *parent)
    : QObject(parent)
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    , QMutex(QMutex::Recursive)
#endif
{ }

DeviceDriver::~DeviceDriver()
{
    if (m_deviceThread) {
        // The device goes first, deleted inside its thread, because deleting the thread stops it.
        m_deviceThread->destroy(m_ownedDevice);
        delete m_deviceThread;
    }
}

void DeviceDriver::moveToOwnThread(QIODevice *device)
{
    Q_ASSERT(!device->parent() && !m_deviceThread);
    m_deviceThread = new DeviceThread;
    m_ownedDevice = device;
    device->moveToThread(m_deviceThread);
}

void DeviceDriver::runOnDeviceThread(const std::function<void()> &job) const
{
    if (m_deviceThread)
        m_deviceThread->call(job);
    else
        job();
}

DeviceDriver *DeviceDriver::create(const QUrl &url, QObject *parent)
{
    if (url.scheme() == QLatin1String("socks"))
        return new SocketDriver(parent);
    return new SerialPortDriver(parent);
}

QUrl DeviceDriver::url() const
{
    return m_url;
}

void DeviceDriver::setUrl(const QUrl &url)
{
    m_url = url;
}

int DeviceDriver::writeTimeouts() const
{
    return m_writeTimeouts;
}

void DeviceDriver::setWriteTimeouts(int msecs)
{
    m_writeTimeouts = msecs;
}

int DeviceDriver::readTimeouts() const
{
    return m_readTimeouts;
}

void DeviceDriver::setReadTimeouts(int msecs)
{
    m_readTimeouts = msecs;
}

int DeviceDriver::readIntervalTimeouts() const
{
    return m_readIntervalTimeouts;
}

void DeviceDriver::setReadIntervalTimeouts(int msecs)
{
    m_readIntervalTimeouts = msecs;
}

QString DeviceDriver::errorString() const
{
    // The lock is taken on a const object, hence the const_cast; it keeps the device from being
    // queried while another thread's exchange uses it.
    QMutexLocker locker(const_cast<DeviceDriver *>(this));
    if (!m_addressError.isEmpty())
        return m_addressError;
    return device()->errorString();
}

void DeviceDriver::setAddressError(const QString &text)
{
    m_addressError = text;
}

QString DeviceDriver::addressError() const
{
    return m_addressError;
}

void DeviceDriver::reportDiscardedInput()
{
    m_inputDiscarded = true;
}
