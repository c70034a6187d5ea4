#ifndef DEVICEDRIVER_H
#define DEVICEDRIVER_H

#include "vycore_export.h"

#include <QMutex>
#include <QObject>
#include <QStringList>
#include <QUrl>

#include <functional>

class DeviceThread;
class QIODevice;

// Byte transport under the Modbus master. The driver is itself a recursive mutex, so a
// DeviceDriver* can go straight into a QMutexLocker; ModbusClient holds it for one whole
// exchange, which keeps transactions of several threads on one line from interleaving.
//
// The serial and socket drivers keep their Qt device in a thread of the driver's own that runs
// no event loop, so that no thread's event loop can take a reply off the line while another
// thread's exchange waits for it: threads may share one transport while the thread that made
// it runs its event loop. Their functions may be called from any thread; device() belongs to
// that thread, so call its functions through runOnDeviceThread() with the driver locked.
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

    // Runs job where the device lives and returns when it has finished: in the driver's own
    // thread for a driver that has one, else right here.
    void runOnDeviceThread(const std::function<void()> &job) const;

protected:
    // Hands a device without a parent to a thread of the driver's own, which deletes it with
    // the driver. Called once, from a constructor.
    void moveToOwnThread(QIODevice *device);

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
    DeviceThread *m_deviceThread = nullptr;
    QIODevice *m_ownedDevice = nullptr;

    // The line's state between exchanges, kept by ModbusClient under the driver's lock: after
    // an attempt without a valid reply nothing may be sent until the line has been quiet this
    // long, so that a late reply is never taken for the next request's.
    friend class ModbusClient;
    int m_quietNeeded = 0;
};

#endif // DEVICEDRIVER_H
