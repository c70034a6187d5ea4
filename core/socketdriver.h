#ifndef SOCKETDRIVER_H
#define SOCKETDRIVER_H

#include "devicedriver.h"

class QTcpSocket;

// TCP transport. The port text is a url of which only host and port are read; open() blocks
// until the connection is made or 30 s have passed.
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
    QTcpSocket *m_socket;
    QString m_address;
};

#endif // SOCKETDRIVER_H
