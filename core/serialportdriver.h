#ifndef SERIALPORTDRIVER_H
#define SERIALPORTDRIVER_H

#include "devicedriver.h"

class QSerialPort;

// Serial transport. The port text is a url: its path names the port, an optional "baudrate"
// query item sets the speed of both directions (115200 without it).
class VYCORE_EXPORT SerialPortDriver : public DeviceDriver
{
    Q_OBJECT

public:
    explicit SerialPortDriver(QObject *parent = nullptr);
    ~SerialPortDriver() override;

    bool open() override;
    bool isOpen() const override;
    void close() override;
    QStringList avaliablePorts() const override;
    QString portName() const override;
    void setPortName(const QString &text) override;
    void clear() override;
    QIODevice *device() const override;

private:
    friend class ExchangeLine; // decides when an exchange may use the descriptor
    QSerialPort *m_port;
    bool m_badBaudRate = false;
};

#endif // SERIALPORTDRIVER_H
