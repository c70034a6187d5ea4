#include "socketdriver.h"

#include <QMutexLocker>
#include <QNetworkProxy>
#include <QTcpSocket>
#include <QUrl>
#include <QUrlQuery>

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#endif

SocketDriver::SocketDriver(QObject *parent)
    : DeviceDriver(parent)
    , m_socket(new QTcpSocket)
{
    moveToOwnThread(m_socket);
}

namespace {
constexpr int defaultConnectTimeout = 30000;
} // namespace

SocketDriver::~SocketDriver() = default;

bool SocketDriver::open()
{
    QMutexLocker locker(this);
    // Host, port and the "connecttimeout" query item of the address text are used. Without
    // host or port there is nothing to connect to, so fail at once instead of waiting out the
    // connect timeout.
    QUrl url(m_address);
    if (url.host().isEmpty()) // a bare "host:port" reads as scheme and path
        url = QUrl(QStringLiteral("//") + m_address);
    const int port = url.port(-1);
    if (url.host().isEmpty() || port <= 0) {
        setAddressError(
            DeviceDriver::tr("Invalid socket address \"%1\": expected host:port").arg(m_address));
        return false;
    }
    int connectTimeout = defaultConnectTimeout;
    const QUrlQuery query(url);
    if (query.hasQueryItem(QStringLiteral("connecttimeout"))) {
        const QString value = query.queryItemValue(QStringLiteral("connecttimeout"));
        bool ok = false;
        connectTimeout = value.toInt(&ok, 10);
        if (!ok || connectTimeout <= 0) {
            setAddressError(DeviceDriver::tr("Invalid connect timeout \"%1\" in address %2")
                                .arg(value, m_address));
            return false;
        }
    }
    setAddressError(QString());
    bool connected = false;
    QString reason;
    runOnDeviceThread(
        [&]() { connected = connectSocket(url.host(), port, connectTimeout, &reason); });
    if (!connected)
        setAddressError(reason);
    return connected;
}

bool SocketDriver::connectSocket(const QString &host, int port, int msecs, QString *reason)
{
    // A socket closed after a failed write may still be lingering in its closing state, in
    // which connectToHost() refuses to start; open() always means a fresh connection.
    if (m_socket->state() != QAbstractSocket::UnconnectedState)
        m_socket->abort();
    // When Qt's proxy settings give no proxy for this address, say so on the socket: the
    // connection is the same, and an exchange may then move the bytes itself. A proxy
    // the caller set on the socket is left alone; a pin of ours is redone at every open, as
    // the application's settings may have changed in between.
    const QNetworkProxy::ProxyType current = m_socket->proxy().type();
    if (current == QNetworkProxy::DefaultProxy
        || (current == QNetworkProxy::NoProxy && m_pinnedNoProxy)) {
        bool direct = false;
        const QNetworkProxyQuery query(host, port, QString(), QNetworkProxyQuery::TcpSocket);
        const QList<QNetworkProxy> proxies = QNetworkProxyFactory::proxyForQuery(query);
        for (const QNetworkProxy &proxy : proxies) {
            if (proxy.capabilities() & QNetworkProxy::TunnelingCapability) { // as Qt chooses
                direct = proxy.type() == QNetworkProxy::NoProxy;
                break;
            }
        }
        m_socket->setProxy(direct ? QNetworkProxy::NoProxy : QNetworkProxy::DefaultProxy);
        m_pinnedNoProxy = direct;
    }
    m_socket->connectToHost(host, quint16(port), QIODevice::ReadWrite);
    if (!m_socket->waitForConnected(msecs)) {
        // connectToHost() opened the device already; a failed connection must not leave the
        // driver reporting itself open. Keep the reason, which closing would clear.
        *reason = m_socket->errorString();
        m_socket->abort(); // does nothing to the device once the socket is unconnected
        m_socket->close();
        return false;
    }
    // Requests are small and answered at once: do not hold them back for coalescing.
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    return true;
}

bool SocketDriver::isOpen() const
{
    QMutexLocker locker(const_cast<SocketDriver *>(this));
    return m_socket->isOpen();
}

void SocketDriver::close()
{
    QMutexLocker locker(this);
    runOnDeviceThread([this]() { m_socket->close(); });
}

QStringList SocketDriver::avaliablePorts() const
{
    return QStringList();
}

QString SocketDriver::portName() const
{
    QMutexLocker locker(const_cast<SocketDriver *>(this));
    return m_address;
}

void SocketDriver::setPortName(const QString &text)
{
    QMutexLocker locker(this);
    m_address = text;
    setAddressError(QString()); // a complaint about the previous address no longer applies
}

void SocketDriver::clear()
{
    // A reply that arrived after its attempt gave up would otherwise be read as the reply to
    // the next request; when it has the same address and function code it would even pass
    // the checks and hand the caller another request's data. So stale input is dropped here
    // as on a serial line: Qt's buffer and whatever the kernel already holds.
    QMutexLocker locker(this);
    if (!m_socket->isOpen())
        return;
    if (m_socket->bytesAvailable() > 0) {
        runOnDeviceThread([this]() { m_socket->readAll(); });
        reportDiscardedInput();
    }
#ifdef Q_OS_UNIX
    const qintptr fd = m_socket->socketDescriptor();
    if (fd < 0)
        return;
    char sink[512];
    for (int i = 0; i < 64; ++i) { // bounded: a peer that streams without pause is not waited for
        const ssize_t n = ::recv(int(fd), sink, sizeof sink, MSG_DONTWAIT);
        if (n > 0)
            reportDiscardedInput();
        if (n < qint64(sizeof sink))
            break;
    }
#endif
}

QIODevice *SocketDriver::device() const
{
    return m_socket;
}
