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

/// Byte transport under the Modbus master (see SerialPortDriver and SocketDriver).
///
/// The driver is itself a recursive mutex, so a `DeviceDriver *` can go straight into a
/// QMutexLocker; ModbusClient holds it for one whole exchange, which keeps transactions of
/// several threads on one line from interleaving. Lock it yourself to run several exchanges
/// without another thread's in between. (Built against Qt 6, whose QMutex is never recursive,
/// the base is QRecursiveMutex; the same lock(), tryLock() and unlock(), and QMutexLocker takes
/// it all the same.)
///
/// The serial and socket drivers keep their Qt device in a thread of the driver's own that
/// runs no event loop, so that no thread's event loop can take a reply off the line while
/// another thread's exchange waits for it: threads may share one transport while the thread
/// that made it runs its event loop. Their functions may be called from any thread and lock
/// the driver; device() belongs to that thread, so call its functions through
/// runOnDeviceThread() with the driver locked.
///
/// Failures are reported by the return value of open() and by errorString().
class VYCORE_EXPORT DeviceDriver : public QObject,
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
                                     public QRecursiveMutex
#else
                                     public QMutex
#endif
{
    Q_OBJECT

public:
    /// A closed driver with the default timeouts (write 100, read 300, interval 50 ms).
    explicit DeviceDriver(QObject *parent = nullptr);
    ~DeviceDriver() override;

    /// A new driver for \a url, owned by \a parent (or by the caller without one): a
    /// SocketDriver for the scheme "socks", else a SerialPortDriver. The url only selects the
    /// class; the caller still sets the url and the port name before open().
    static DeviceDriver *create(const QUrl &url, QObject *parent = nullptr);

    /// The url stored with setUrl(); the driver itself reads its address from the port name.
    QUrl url() const;
    /// See url().
    void setUrl(const QUrl &url);

    /// How long one write may take, in milliseconds.
    int writeTimeouts() const;
    /// Stores \a msecs unchecked.
    void setWriteTimeouts(int msecs);
    /// How long an attempt waits for the first byte of a reply, in milliseconds (doubled for
    /// routed requests); also the quiet time the line must keep after a failed attempt.
    int readTimeouts() const;
    /// Stores \a msecs unchecked; a negative value waits without limit.
    void setReadTimeouts(int msecs);
    /// How long an attempt waits for the next byte once a reply has begun, in milliseconds.
    int readIntervalTimeouts() const;
    /// Stores \a msecs unchecked.
    void setReadIntervalTimeouts(int msecs);

    /// The device's error text, or the driver's own when the address itself was unusable (a
    /// bad baud rate, a missing host, a connection that failed, a port held by another
    /// program).
    QString errorString() const;

    /// Opens the line named by the port name; false on failure, with the reason in
    /// errorString(). Blocks the caller (a socket until connected or its connect timeout).
    virtual bool open() = 0;
    /// Whether the device is open.
    virtual bool isOpen() const = 0;
    /// Closes the device; open() may open it again.
    virtual void close() = 0;
    /// The names of the ports this kind of driver could open (serial ports; none for TCP).
    virtual QStringList avaliablePorts() const = 0;
    /// The address as the driver keeps it.
    virtual QString portName() const = 0;
    /// Sets the address used by the next open(); see the subclasses for its form.
    virtual void setPortName(const QString &text) = 0;
    /// Throws away input that is waiting to be read, in Qt's buffer and the kernel's queue.
    /// Does nothing on a closed device. An implementation calls reportDiscardedInput() when it
    /// threw something away.
    virtual void clear() = 0;
    /// The Qt device. It lives in the driver's own thread: call its functions only through
    /// runOnDeviceThread() with the driver locked. Owned by the driver.
    virtual QIODevice *device() const = 0;

    /// Runs \a job where the device lives and returns when it has finished: in the driver's
    /// own thread for a driver that has one, else right here. Blocks the caller.
    void runOnDeviceThread(const std::function<void()> &job) const;

protected:
    /// Hands a device without a parent to a thread of the driver's own, which deletes it with
    /// the driver. Called once, from a constructor.
    void moveToOwnThread(QIODevice *device);

    /// Records a failure the driver found itself or has to keep past closing the device (a
    /// bad baud rate, a missing host, a connection that failed); it stands in for the device's
    /// error text in errorString() until an empty text clears it.
    void setAddressError(const QString &text);
    /// See setAddressError().
    QString addressError() const;
    /// Tells the client, from clear(), that input was waiting: a reply that came after its
    /// exchange had ended. Before its next request the client then waits for the line to fall
    /// quiet, since more such replies may still be on their way.
    void reportDiscardedInput();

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
    bool m_inputDiscarded = false; // set by clear() through reportDiscardedInput()
};

#endif // DEVICEDRIVER_H
