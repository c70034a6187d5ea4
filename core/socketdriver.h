#ifndef SOCKETDRIVER_H
#define SOCKETDRIVER_H

#include "devicedriver.h"

class QTcpSocket;

// TCP transport. The port text is a url of which host, port and the optional query item
// "connecttimeout" (milliseconds, 30000 without it) are read; open() blocks until the
// connection is made or the connect timeout has passed. The bytes on the connection are RTU
// frames with their frame check, as on a serial line.
class VYCORE_EXPORT SocketDriver : public DeviceDriver
{
public:
    explicit SocketDriver(QObject *parent = nullptr);
    ~SocketDriver() override;

    bool open() override;
    bool isOpen() const override;
    void close() override;
    QStringList avaliablePorts() const override;
    QString portName() const override;
    void setPortName(const QString &text) override;
    void clear() override;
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
