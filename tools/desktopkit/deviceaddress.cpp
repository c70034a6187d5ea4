#include "deviceaddress.h"

#include <devicedriver.h>

#include <QRegularExpression>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>

namespace {

// Decimal, or hexadecimal with 0x; leading zeros stay decimal, as everywhere on vyctl's
// command line.
bool readNumber(const QString &text, qint64 min, qint64 max, const QString &what, QString *error)
{
    const bool isHex = text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive);
    const QString digits = isHex ? text.mid(2) : text;
    static const QRegularExpression decimal(QStringLiteral("^[0-9]+$"));
    static const QRegularExpression hexadecimal(QStringLiteral("^[0-9A-Fa-f]+$"));
    bool ok = (isHex ? hexadecimal : decimal).match(digits).hasMatch();
    const qint64 value = ok ? digits.toLongLong(&ok, isHex ? 16 : 10) : 0;
    if (!ok) {
        *error = QStringLiteral("%1: \"%2\" is not a number (decimal, or hexadecimal with 0x)")
                     .arg(what, text);
        return false;
    }
    if (value < min || value > max) {
        *error = QStringLiteral("%1: %2 is out of range (%3 to %4)")
                     .arg(what, text, QString::number(min), QString::number(max));
        return false;
    }
    return true;
}

// A query item of an address: a number within [min, max] or one of `choices`.
struct QueryItem
{
    const char *key;
    qint64 min;
    qint64 max;
    QStringList choices; // compared without case, as the driver does
};

const QueryItem tcpItems[] = {{"connecttimeout", 1, 3600000, {}}};

// The serial line settings the library's driver reads from the port text.
const QueryItem serialItems[] = {
    {"baudrate", 1, 10000000, {}},
    {"parity", 0, 0, {"none", "even", "odd", "space", "mark"}},
    {"databits", 0, 0, {"5", "6", "7", "8"}},
    {"stopbits", 0, 0, {"1", "2"}},
    {"flowcontrol", 0, 0, {"none", "hardware", "software"}},
};

template<size_t N>
bool queryItems(const QString &text, const QUrl &url, const QueryItem (&known)[N], QString *error)
{
    QStringList keys;
    for (const QueryItem &item : known)
        keys << QLatin1String(item.key);
    const auto items = QUrlQuery(url).queryItems(QUrl::FullyDecoded);
    for (const auto &given : items) {
        const QueryItem *item = nullptr;
        for (const QueryItem &candidate : known) {
            if (given.first == QLatin1String(candidate.key))
                item = &candidate;
        }
        if (!item) {
            *error = QStringLiteral("device \"%1\": unknown query item \"%2\" (known: %3)")
                         .arg(text, given.first, keys.join(QStringLiteral(", ")));
            return false;
        }
        if (!item->choices.isEmpty()) {
            if (!item->choices.contains(given.second, Qt::CaseInsensitive)) {
                *error = QStringLiteral("device \"%1\": %2 \"%3\" is not one of %4")
                             .arg(text, given.first, given.second,
                                  item->choices.join(QStringLiteral(", ")));
                return false;
            }
            continue;
        }
        if (!readNumber(given.second, item->min, item->max, given.first, error)) {
            error->prepend(QStringLiteral("device \"%1\": ").arg(text));
            return false;
        }
    }
    return true;
}

const char deviceChoices[] = "use sim, tcp://HOST:PORT or a serial port path such as "
                             "/dev/ttyUSB0?baudrate=115200";

// HOST:PORT without a scheme: a name or IPv4 address, or an IPv6 address in brackets, then the
// port and any query.
bool isHostAndPort(const QString &text)
{
    static const QRegularExpression pattern(
        QStringLiteral("^(\\[[0-9A-Fa-f:.]+\\]|[A-Za-z0-9][A-Za-z0-9.-]*):[0-9]+(\\?.*)?$"));
    return pattern.match(text).hasMatch();
}

} // namespace

bool DeviceAddress::parse(const QString &text, DeviceAddress *device, QString *error)
{
    if (text == QLatin1String("sim") || text.startsWith(QLatin1String("sim:"))) {
        device->kind = Simulator;
        device->configuration = text.mid(4);
        if (text.size() == 4) {
            *error = QStringLiteral("device \"%1\": sim: takes the simulator's configuration "
                                    "file, e.g. sim:tree.json")
                         .arg(text);
            return false;
        }
        return true;
    }
    // tcp:// and HOST:PORT are what the socket driver knows as socks://.
    QString address = text;
    if (text.startsWith(QLatin1String("tcp://")))
        address = QStringLiteral("socks://") + text.mid(6);
    else if (isHostAndPort(text))
        address = QStringLiteral("socks://") + text;
    const QUrl url(address, QUrl::StrictMode);
    if (text.isEmpty() || !url.isValid()) {
        *error = QStringLiteral("device \"%1\" is not a valid address: %2")
                     .arg(text, QLatin1String(deviceChoices));
        return false;
    }
    if (url.scheme() == QLatin1String("socks")) {
        device->kind = Tcp;
        device->address = address;
        if (url.host().isEmpty() || url.port(-1) <= 0 || !url.path().isEmpty()
            || url.hasFragment()) {
            const QString scheme = text.startsWith(QLatin1String("socks://"))
                ? QStringLiteral("socks://")
                : QStringLiteral("tcp://");
            *error = QStringLiteral("device \"%1\": a TCP address reads %2HOST:PORT, e.g. "
                                    "%2127.0.0.1:5020")
                         .arg(text, scheme);
            return false;
        }
        return queryItems(text, url, tcpItems, error);
    }
    // The library takes every other scheme for a serial port, which would hide a typo such as
    // tpc:// behind a port that never opens: only a bare path is accepted here.
    device->kind = Serial;
    device->address = text;
    if (!url.scheme().isEmpty() || url.path().isEmpty() || url.hasFragment()) {
        *error = QStringLiteral("device \"%1\": expected sim, tcp://HOST:PORT, HOST:PORT or a "
                                "serial port path with optional ?baudrate=N&parity=even...")
                     .arg(text);
        return false;
    }
    return queryItems(text, url, serialItems, error);
}

DeviceDriver *DeviceAddress::createDriver(QObject *parent) const
{
    const QUrl url(address);
    DeviceDriver *driver = DeviceDriver::create(url, parent);
    driver->setUrl(url);
    driver->setPortName(address);
    return driver;
}
