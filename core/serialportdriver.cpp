#include "serialportdriver.h"

#include <QSerialPort>
#include <QSerialPortInfo>
#include <QUrlQuery>

#ifdef Q_OS_UNIX
#include <sys/ioctl.h>
#endif

SerialPortDriver::SerialPortDriver(QObject *parent)
    : DeviceDriver(parent)
    , m_port(new QSerialPort(this))
{ }

SerialPortDriver::~SerialPortDriver() = default;

bool SerialPortDriver::open()
{
    // A port text with an unusable speed opens nothing rather than a line at a wrong speed.
    if (!addressError().isEmpty())
        return false;
    return m_port->open(QIODevice::ReadWrite);
}

bool SerialPortDriver::isOpen() const
{
    return m_port->isOpen();
}

void SerialPortDriver::close()
{
    m_port->close();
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
    return m_port->portName();
}

void SerialPortDriver::setPortName(const QString &text)
{
    const QUrl url(text);
    m_port->setPortName(url.path());

    setAddressError(QString());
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
    }
    m_port->setBaudRate(baudRate, QSerialPort::AllDirections);
}

void SerialPortDriver::clear()
{
    if (!m_port->isOpen())
        return; // nothing waits on a closed port, and readAll would warn about it
    if (m_port->bytesAvailable() > 0)
        m_port->readAll(); // Qt's buffer only
#ifdef Q_OS_UNIX
    // Stale bytes in the kernel's queue would be taken for the start of the next reply. They are
    // flushed only when there are some: on a pty a flush (as a read) right before the request
    // slowed the exchange that followed by tens of microseconds on a virtual machine, while
    // asking for the count cost nothing measurable.
    int queued = 0;
    const int fd = m_port->handle();
    if (fd >= 0 && ::ioctl(fd, FIONREAD, &queued) == 0 && queued == 0)
        return;
#endif
    m_port->clear(QSerialPort::Input);
}

QIODevice *SerialPortDriver::device() const
{
    return m_port;
}
