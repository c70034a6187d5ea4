#include "serialportdriver.h"

#include <QMutexLocker>
#include <QSerialPort>
#include <QSerialPortInfo>
#include <QUrlQuery>

#include <QFile>

#ifdef Q_OS_UNIX
#include <sys/ioctl.h>
#include <unistd.h>
#endif

SerialPortDriver::SerialPortDriver(QObject *parent)
    : DeviceDriver(parent)
    , m_port(new QSerialPort)
{
    moveToOwnThread(m_port);
}

SerialPortDriver::~SerialPortDriver() = default;

bool SerialPortDriver::open()
{
    QMutexLocker locker(this);
    // A port text with an unusable speed opens nothing rather than a line at a wrong speed.
    if (m_badBaudRate)
        return false;
    setAddressError(QString());
    bool opened = false;
    QSerialPort::SerialPortError error = QSerialPort::NoError;
    runOnDeviceThread([this, &opened, &error]() {
        opened = m_port->open(QIODevice::ReadWrite);
        error = m_port->error();
    });
#ifdef Q_OS_UNIX
    // Qt says "Permission error while locking the device" both for a port this user may not
    // use and for one that another program holds; the second is what a service engineer
    // meets, and its remedy is another one.
    if (!opened && error == QSerialPort::PermissionError) {
        const QString name = m_port->portName();
        const QString node =
            name.startsWith(QLatin1Char('/')) ? name : QStringLiteral("/dev/") + name;
        if (::access(QFile::encodeName(node).constData(), R_OK | W_OK) == 0)
            setAddressError(tr("Serial port %1 is in use by another program").arg(node));
    }
#endif
    return opened;
}

bool SerialPortDriver::isOpen() const
{
    QMutexLocker locker(const_cast<SerialPortDriver *>(this));
    return m_port->isOpen();
}

void SerialPortDriver::close()
{
    QMutexLocker locker(this);
    runOnDeviceThread([this]() { m_port->close(); });
}

QStringList SerialPortDriver::avaliablePorts() const
{
    QStringList names;
    const auto ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : ports)
        names.append(info.portName());
    return names;
}

QString SerialPortDriver::portName() const
{
    QMutexLocker locker(const_cast<SerialPortDriver *>(this));
    return m_port->portName();
}

void SerialPortDriver::setPortName(const QString &text)
{
    QMutexLocker locker(this);
    const QUrl url(text);

    setAddressError(QString());
    m_badBaudRate = false;
    qint32 baudRate = 115200;
    const QUrlQuery query(url);
    if (query.hasQueryItem(QStringLiteral("baudrate"))) {
        const QString value = query.queryItemValue(QStringLiteral("baudrate"));
        bool ok = false;
        const int parsed = value.toInt(&ok, 10);
        if (ok && parsed > 0)
            baudRate = parsed;
        else
            setAddressError(tr("Invalid baud rate \"%1\" in port %2").arg(value, text));
        m_badBaudRate = !(ok && parsed > 0);
    }
    runOnDeviceThread([this, &url, baudRate]() {
        m_port->setPortName(url.path());
        m_port->setBaudRate(baudRate, QSerialPort::AllDirections);
    });
}

void SerialPortDriver::clear()
{
    QMutexLocker locker(this);
    if (!m_port->isOpen())
        return; // nothing waits on a closed port, and readAll would warn about it
    if (m_port->bytesAvailable() > 0) {
        runOnDeviceThread([this]() { m_port->readAll(); }); // Qt's buffer only
        reportDiscardedInput();
    }
#ifdef Q_OS_UNIX
    // Stale bytes in the kernel's queue would be taken for the start of the next reply. They are
    // flushed only when there are some: on a pty a flush (as a read) right before the request
    // slowed the exchange that followed by tens of microseconds on a virtual machine, while
    // asking for the count cost nothing measurable.
    int queued = 0;
    const int fd = m_port->handle();
    if (fd >= 0 && ::ioctl(fd, FIONREAD, &queued) == 0 && queued == 0)
        return;
    if (fd >= 0 && queued > 0)
        reportDiscardedInput();
#endif
    runOnDeviceThread([this]() { m_port->clear(QSerialPort::Input); });
}

QIODevice *SerialPortDriver::device() const
{
    return m_port;
}
