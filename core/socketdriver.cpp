#include "socketdriver.h"

#include <QTcpSocket>
#include <QUrl>

SocketDriver::SocketDriver(QObject *parent)
    : DeviceDriver(parent)
    , m_socket(new QTcpSocket(this))
{ }

SocketDriver::~SocketDriver() = default;

bool SocketDriver::open()
{
    // Only host and port of the address text are used. Without either there is nothing to
    // connect to, so fail at once instead of waiting out the connect timeout.
    QUrl url(m_address);
    if (url.host().isEmpty()) // a bare "host:port" reads as scheme and path
        url = QUrl(QStringLiteral("//") + m_address);
    const int port = url.port(-1);
    if (url.host().isEmpty() || port <= 0) {
        setAddressError(tr("Invalid socket address \"%1\": expected host:port").arg(m_address));
        return false;
    }
    setAddressError(QString());
    m_socket->connectToHost(url.host(), quint16(port), QIODevice::ReadWrite);
    if (!m_socket->waitForConnected(30000))
        return false;
    // Requests are small and answered at once: do not hold them back for coalescing.
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    return true;
}

bool SocketDriver::isOpen() const
{
    return m_socket->isOpen();
}

void SocketDriver::close()
{
    m_socket->close();
}

QStringList SocketDriver::avaliablePorts() const
{
    return QStringList();
}

QString SocketDriver::portName() const
{
    return m_address;
}

void SocketDriver::setPortName(const QString &text)
{
    m_address = text;
}

void SocketDriver::clear() { }

QIODevice *SocketDriver::device() const
{
    return m_socket;
}
