#include "parsing.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>

namespace Parsing {

namespace {

bool allDigits(const QString &text, int base)
{
    if (text.isEmpty())
        return false;
    for (const QChar c : text) {
        const bool digit = c >= QLatin1Char('0') && c <= QLatin1Char('9');
        const bool hexLetter = (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
            || (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
        if (!digit && !(base == 16 && hexLetter))
            return false;
    }
    return true;
}

// A query item of a device address: a number within [min, max] or one of `choices`.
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
        qint64 value = 0;
        if (!number(given.second, item->min, item->max, given.first, &value, error)) {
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

bool number(const QString &text, qint64 min, qint64 max, const QString &what, qint64 *value,
            QString *error)
{
    // Leading zeros stay decimal: "010" is ten, never eight.
    const bool isHex = text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive);
    const QString digits = isHex ? text.mid(2) : text;
    const int base = isHex ? 16 : 10;
    bool ok = allDigits(digits, base);
    const qint64 parsed = ok ? digits.toLongLong(&ok, base) : 0;
    if (!ok) {
        *error = QStringLiteral("%1: \"%2\" is not a number (decimal, or hexadecimal with 0x)")
                     .arg(what, text);
        return false;
    }
    if (parsed < min || parsed > max) {
        *error = QStringLiteral("%1: %2 is out of range (%3 to %4)")
                     .arg(what, text, QString::number(min), QString::number(max));
        return false;
    }
    *value = parsed;
    return true;
}

bool hex(const QString &text, QByteArray *bytes, QString *error)
{
    QString digits;
    for (const QChar c : text) {
        if (c.isSpace())
            continue;
        digits.append(c);
    }
    if (digits.isEmpty()) {
        *error = QStringLiteral("no hexadecimal bytes given");
        return false;
    }
    if (!allDigits(digits, 16)) {
        *error = QStringLiteral("\"%1\" is not hexadecimal (digits 0-9, a-f in pairs)").arg(text);
        return false;
    }
    if (digits.size() % 2 != 0) {
        *error = QStringLiteral("\"%1\" has an odd number of hexadecimal digits").arg(text);
        return false;
    }
    *bytes = QByteArray::fromHex(digits.toLatin1());
    return true;
}

bool path(const QString &text, QString *normalized, QString *error)
{
    const QStringList parts = text.split(QLatin1Char('/'));
    QStringList addresses;
    for (const QString &part : parts) {
        qint64 address = 0;
        QString why;
        if (part.isEmpty() || !number(part, 1, 255, QString(), &address, &why)) {
            *error = QStringLiteral("module path \"%1\": expected addresses 1 to 255 separated "
                                    "by \"/\", e.g. 1/5/7")
                         .arg(text);
            return false;
        }
        addresses.append(QString::number(address));
    }
    *normalized = addresses.join(QLatin1Char('/'));
    return true;
}

bool device(const QString &text, Device *device, QString *error)
{
    if (text == QLatin1String("sim") || text.startsWith(QLatin1String("sim:"))) {
        device->kind = Device::Simulator;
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
        device->kind = Device::Tcp;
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
    device->kind = Device::Serial;
    device->address = text;
    if (!url.scheme().isEmpty() || url.path().isEmpty() || url.hasFragment()) {
        *error = QStringLiteral("device \"%1\": expected sim, tcp://HOST:PORT, HOST:PORT or a "
                                "serial port path with optional ?baudrate=N&parity=even...")
                     .arg(text);
        return false;
    }
    return queryItems(text, url, serialItems, error);
}

bool timeouts(const QString &text, int values[3], QString *error)
{
    static const char *const names[] = {"write timeout", "read timeout", "read interval timeout"};
    const QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() != 3) {
        *error = QStringLiteral("--timeouts \"%1\": expected three milliseconds W,R,I, e.g. "
                                "100,300,50")
                     .arg(text);
        return false;
    }
    for (int i = 0; i < 3; ++i) {
        qint64 value = 0;
        if (!number(parts.at(i), 1, 600000, QLatin1String(names[i]), &value, error))
            return false;
        values[i] = int(value);
    }
    return true;
}

bool outputFile(const QString &option, const QString &fileName, QString *error)
{
    // The file is written beside itself and renamed into place, so its directory must take
    // new files even when the file exists.
    const QFileInfo info(fileName);
    const QFileInfo dir(info.absolutePath());
    if ((!info.exists() || (info.isFile() && info.isWritable())) && dir.isDir() && dir.isWritable())
        return true;
    *error = QStringLiteral("%1 %2: cannot write there").arg(option, fileName);
    return false;
}

} // namespace Parsing
