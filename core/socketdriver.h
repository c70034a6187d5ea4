#ifndef SOCKETDRIVER_H
#define SOCKETDRIVER_H

#include "devicedriver.h"

class QTcpSocket;

/// TCP transport.
///
/// The port text is a url of which host, port and the optional query item "connecttimeout"
/// (milliseconds, 30000 without it) are read: `"socks://127.0.0.1:5020"`, or a bare
/// `"127.0.0.1:5020"`. open() blocks until the connection is made or the connect timeout has
/// passed. The bytes on the connection are RTU frames with their frame check, as on a serial
/// line. The QTcpSocket lives in the driver's own thread; see DeviceDriver for threads and
/// locking.
class VYCORE_EXPORT SocketDriver : public DeviceDriver
{
public:
    /// A closed driver without an address.
    explicit SocketDriver(QObject *parent = nullptr);
    ~SocketDriver() override;

    /// Connects; false at once for an address without host or port or with a bad
    /// connecttimeout, else false when the connection fails or times out. The reason is in
    /// errorString().
    bool open() override;
    bool isOpen() const override;
    void close() override;
    /// Always empty: there is nothing to list for TCP.
    QStringList avaliablePorts() const override;
    /// The address text as set.
    QString portName() const override;
    /// Stores the address text for the next open() and clears an earlier address error.
    void setPortName(const QString &text) override;
    void clear() override;
    /// The QTcpSocket.
    QIODevice *device() const override;

private:
    bool connectSocket(const QString &host, int port, int msecs, QString *reason);

    friend class ExchangeLine; // decides when an exchange may use the descriptor
    QTcpSocket *m_socket;
    QString m_address;
    // NoProxy on the socket is ours (Qt resolved none), not the caller's: redone at every open.
    bool m_pinnedNoProxy = false;
};

#endif // SOCKETDRIVER_H
