#include "devicedriver.h"

#include "serialportdriver.h"
#include "socketdriver.h"

#include <QIODevice>

DeviceDriver::DeviceDriver(QObject *parent)
    : QObject(parent)
    , QMutex(QMutex::Recursive)
{ }

DeviceDriver::~DeviceDriver() = default;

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
