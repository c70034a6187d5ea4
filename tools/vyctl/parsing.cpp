/*
 * Turns command-line texts into checked values: numbers in decimal or 0x hexadecimal within a
 * range, byte strings in hexadecimal, module paths, timeout triples, and whether an output file
 * can be written. Each reader reports through its bool and an error sentence. path and timeouts
 * build on number, so their digits follow number's rules.
 */
#include "parsing.h"

#include <QFileInfo>
#include <QStringList>

namespace Parsing {

namespace {

// Only ASCII 0-9 are accepted, plus a-f and A-F in base 16. There is no room for a sign, blanks or
// a prefix, so "-5", " 5" and "+5" all fail. An empty text fails too, which is how "0x" on its own
// is refused.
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

} // namespace

bool number(const QString &text, qint64 min, qint64 max, const QString &what, qint64 *value,
            QString *error)
{
    // Leading zeros stay decimal: "010" is ten, never eight.
    const bool isHex = text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive);
    const QString digits = isHex ? text.mid(2) : text;
    const int base = isHex ? 16 : 10;
    bool ok = allDigits(digits, base);
    // Even an all-digit text can fail in toLongLong by overflowing qint64, for example twenty
    // nines. ok is then false, and the text is reported as not a number.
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
    // Whitespace is dropped wherever it stands, not only between pairs. So "0 1" reads as the
    // single byte 0x01, while "a bc" is left with three digits and is refused as odd.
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
        // Empty parts, from "1//5" or from a leading or trailing "/", are refused. number's own
        // message is discarded in favour of a single message for the whole path. Each address is
        // written back in decimal, so "0x05" becomes "5".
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
        // Each timeout must be 1 to 600000 ms, and the error names which one failed, for example
        // "read timeout: 0 is out of range (1 to 600000)". On failure the values before the bad
        // part have already been written.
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
    // A file that does not exist yet, or an existing regular file that can be written, is
    // accepted, provided its directory exists and is writable. An existing directory or a
    // read-only file at that name is refused.
    if ((!info.exists() || (info.isFile() && info.isWritable())) && dir.isDir() && dir.isWritable())
        return true;
    *error = QStringLiteral("%1 %2: cannot write there").arg(option, fileName);
    return false;
}

} // namespace Parsing
