#include "serialportdriver.h"

#include <QMutexLocker>
#include <QSerialPort>
#include <QSerialPortInfo>
#include <QUrlQuery>

#include <QFile>

#include <algorithm>
#include <initializer_list>
#include <iterator>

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
    // A port text with an unusable setting opens nothing rather than a line set up wrongly.
    if (m_badAddress)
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

namespace {

struct Choice
{
    const char *text;
    int value;
};

// The line settings a port text may carry beside its speed, each with its values; the first
// value is the one without the item (QSerialPort's own default, so a port text without these
// items opens the line as before they were known).
struct LineItem
{
    const char *key;
    std::initializer_list<Choice> choices;
};

const LineItem lineItems[] = {
    {"parity",
     {{"none", QSerialPort::NoParity},
      {"even", QSerialPort::EvenParity},
      {"odd", QSerialPort::OddParity},
      {"space", QSerialPort::SpaceParity},
      {"mark", QSerialPort::MarkParity}}},
    {"databits",
     {{"8", QSerialPort::Data8},
      {"7", QSerialPort::Data7},
      {"6", QSerialPort::Data6},
      {"5", QSerialPort::Data5}}},
    {"stopbits", {{"1", QSerialPort::OneStop}, {"2", QSerialPort::TwoStop}}},
    {"flowcontrol",
     {{"none", QSerialPort::NoFlowControl},
      {"hardware", QSerialPort::HardwareControl},
      {"software", QSerialPort::SoftwareControl}}},
};

} // namespace

void SerialPortDriver::setPortName(const QString &text)
{
    QMutexLocker locker(this);
    const QUrl url(text);

    setAddressError(QString());
    m_badAddress = false;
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
        m_badAddress = !(ok && parsed > 0);
    }
    int settings[std::size(lineItems)];
    for (size_t i = 0; i < std::size(lineItems); ++i) {
        const LineItem &item = lineItems[i];
        settings[i] = item.choices.begin()->value;
        const QString key = QLatin1String(item.key);
        if (!query.hasQueryItem(key))
            continue;
        const QString value = query.queryItemValue(key);
        QStringList names;
        bool known = false;
        for (const Choice &choice : item.choices) {
            names << QLatin1String(choice.text);
            if (value.compare(QLatin1String(choice.text), Qt::CaseInsensitive) == 0) {
                settings[i] = choice.value;
                known = true;
            }
        }
        if (!known && !m_badAddress) {
            std::sort(names.begin(), names.end());
            setAddressError(tr("Invalid %1 \"%2\" in port %3 (one of: %4)")
                                .arg(key, value, text, names.join(QStringLiteral(", "))));
            m_badAddress = true;
        }
    }
    runOnDeviceThread([this, &url, baudRate, &settings]() {
        m_port->setPortName(url.path());
        m_port->setBaudRate(baudRate, QSerialPort::AllDirections);
        m_port->setParity(QSerialPort::Parity(settings[0]));
        m_port->setDataBits(QSerialPort::DataBits(settings[1]));
        m_port->setStopBits(QSerialPort::StopBits(settings[2]));
        m_port->setFlowControl(QSerialPort::FlowControl(settings[3]));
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
