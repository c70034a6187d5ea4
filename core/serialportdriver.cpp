#include "serialportdriver.h"

#include <QSerialPort>
#include <QSerialPortInfo>
#include <QUrlQuery>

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
        m_port->readAll();
    // readAll only drains Qt's buffer; stale bytes may still wait in the kernel's queue and
    // would otherwise be taken for the start of the next reply.
    m_port->clear(QSerialPort::Input);
}

QIODevice *SerialPortDriver::device() const
{
    return m_port;
}
