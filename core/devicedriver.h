#ifndef DEVICEDRIVER_H
#define DEVICEDRIVER_H

#include "vycore_export.h"

#include <QMutex>
#include <QObject>
#include <QStringList>
#include <QUrl>

class QIODevice;

// Byte transport under the Modbus master. The driver is itself a recursive mutex, so a
// DeviceDriver* can go straight into a QMutexLocker; ModbusClient holds it for one whole
// exchange, which keeps transactions of several threads on one line from interleaving.
class VYCORE_EXPORT DeviceDriver : public QObject, public QMutex
{
    Q_OBJECT

public:
    explicit DeviceDriver(QObject *parent = nullptr);
    ~DeviceDriver() override;

    // "socks" selects TCP; any other scheme, or none, a serial port. The caller sets the url
    // and the port name before open().
    static DeviceDriver *create(const QUrl &url, QObject *parent = nullptr);

    QUrl url() const;
    void setUrl(const QUrl &url);

    // Milliseconds. The setters store any value unchecked.
    int writeTimeouts() const;
    void setWriteTimeouts(int msecs);
    int readTimeouts() const;
    void setReadTimeouts(int msecs);
    int readIntervalTimeouts() const;
    void setReadIntervalTimeouts(int msecs);

    // The device's error text, or the driver's own when the address itself was unusable.
    QString errorString() const;

    virtual bool open() = 0;
    virtual bool isOpen() const = 0;
    virtual void close() = 0;
    virtual QStringList avaliablePorts() const = 0;
    virtual QString portName() const = 0;
    virtual void setPortName(const QString &text) = 0;
    // Throws away input that is waiting to be read.
    virtual void clear() = 0;
    virtual QIODevice *device() const = 0;

protected:
    // A failure the driver found itself or has to keep past closing the device (a bad baud
    // rate, a missing host, a connection that failed); it stands in for the device's error
    // text until an empty text clears it.
    void setAddressError(const QString &text);
    QString addressError() const;

private:
    QUrl m_url;
    int m_writeTimeouts = 100;
    int m_readTimeouts = 300;
    int m_readIntervalTimeouts = 50;
    QString m_addressError;
};

#endif // DEVICEDRIVER_H
