/*
 * Converts between 16-bit register words and text in eight formats: hex, dec, signed and unsigned
 * 16 and 32-bit integers, float and two-character ASCII. The 32-bit formats span two words whose
 * order WordOrder chooses: joined combines a pair for reading and split divides a value for
 * writing. text and json decode words for output, while encode parses user text into words through
 * integerBits, floatBits or asciiWords, reporting a readable error on failure. wordsPerValue tells
 * callers how many words each format reads or writes, and the name functions map formats and
 * orders to and from their option names.
 */
#include "valueformat.h"

#include <QLocale>

#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

namespace ValueFormat {

namespace {

// formatFromName returns Format(i) and name indexes by int(format), so this order must match the
// Format enum.
const char *const formatNameTable[] = {"hex",   "dec",    "int16", "uint16",
                                       "int32", "uint32", "float", "ascii"};

// The register pair as one 32-bit number, the high half first with the big word order.
quint32 joined(WordOrder order, const quint16 *words)
{
    // Words 0x1234 and 0x5678 join to 0x12345678 with the big order and to 0x56781234 with the
    // little order.
    const quint16 high = order == WordOrder::Big ? words[0] : words[1];
    const quint16 low = order == WordOrder::Big ? words[1] : words[0];
    return quint32(high) << 16 | low;
}

// The inverse of joined: 0x12345678 appends 0x1234 then 0x5678 with the big order, and the reverse
// with the little order.
void split(WordOrder order, quint32 value, QVector<quint16> *words)
{
    const quint16 high = quint16(value >> 16);
    const quint16 low = quint16(value & 0xFFFF);
    words->append(order == WordOrder::Big ? high : low);
    words->append(order == WordOrder::Big ? low : high);
}

// memcpy copies the bit pattern into a float without breaking aliasing rules; bitsOf does the
// reverse.
float floatOf(quint32 bits)
{
    float value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

quint32 bitsOf(float value)
{
    quint32 bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// The fewest significant digits that read back as the same float: 37.2 rather than the
// 37.2000008 that nine digits would show.
QString floatText(float value)
{
    if (std::isnan(value))
        return QStringLiteral("nan");
    if (std::isinf(value))
        return value < 0 ? QStringLiteral("-inf") : QStringLiteral("inf");
    if (value == 0) // QString::number drops the sign of a negative zero
        return std::signbit(value) ? QStringLiteral("-0") : QStringLiteral("0");
    QString text;
    // Tries one digit upward and stops at the first text that reads back as the same float. For
    // 37.2, one digit gives "4e+01" and two give "37", neither matching, while three give "37.2".
    // max_digits10 always round-trips, so the loop ends by then.
    for (int digits = 1; digits <= std::numeric_limits<float>::max_digits10; ++digits) {
        text = QString::number(double(value), 'g', digits);
        if (float(text.toDouble()) == value)
            break;
    }
    return text;
}

// Checks the characters by hand because toULongLong and toLongLong would also accept signs or
// surrounding spaces.
bool isHexDigits(const QString &digits)
{
    if (digits.isEmpty())
        return false;
    for (const QChar c : digits) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9'))
              || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
              || (c >= QLatin1Char('A') && c <= QLatin1Char('F'))))
            return false;
    }
    return true;
}

bool isDecimalDigits(const QString &digits)
{
    if (digits.isEmpty())
        return false;
    for (const QChar c : digits) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return true;
}

// An integer format's bits: decimal within [min, max], or hexadecimal with 0x within the
// format's width, which a signed format takes as the two's complement bits.
bool integerBits(Format format, const QString &text, qint64 min, qint64 max, quint32 *bits,
                 QString *error)
{
    // Two-word formats allow 32 bits of hex, one-word formats 16.
    const quint64 widest = wordsPerValue(format) == 2 ? 0xFFFFFFFFu : 0xFFFFu;
    const QString range =
        QStringLiteral("%1 to %2, or 0x0 to 0x%3")
            .arg(QString::number(min), QString::number(max), QString::number(widest, 16).toUpper());
    const auto outOfRange = [&]() {
        *error = QStringLiteral("%1 is out of range for %2 (%3)").arg(text, name(format), range);
        return false;
    };
    // Hex bypasses min and max, so int16 "0xFFFF" is accepted as bits 0xFFFF, which text shows as
    // -1.
    if (text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
        const QString digits = text.mid(2);
        // At most 16 hex digits always fit the 64-bit conversion; the width check follows.
        bool ok = isHexDigits(digits) && digits.size() <= 16;
        const quint64 value = ok ? digits.toULongLong(&ok, 16) : 0;
        if (!ok) {
            *error = QStringLiteral("\"%1\" is not a number for %2 (decimal, or hexadecimal with "
                                    "0x)")
                         .arg(text, name(format));
            return false;
        }
        if (value > widest)
            return outOfRange();
        *bits = quint32(value);
        return true;
    }
    // Only a minus sign is handled, so "+5" fails the digit check, and a lone "-" leaves no digits
    // and fails as well.
    const bool negative = text.startsWith(QLatin1Char('-'));
    const QString digits = negative ? text.mid(1) : text;
    bool ok = isDecimalDigits(digits);
    // Leading zeros stay decimal; anything past 19 digits is out of every range anyway.
    const qint64 magnitude = ok && digits.size() <= 18 ? digits.toLongLong(&ok, 10) : 0;
    if (!ok) {
        *error = QStringLiteral("\"%1\" is not a number for %2 (decimal, or hexadecimal with 0x)")
                     .arg(text, name(format));
        return false;
    }
    // More than 18 digits is reported as out of range rather than as not a number.
    if (digits.size() > 18)
        return outOfRange();
    // Eighteen digits stay below the qint64 limit, so negating the magnitude cannot overflow.
    const qint64 value = negative ? -magnitude : magnitude;
    if (value < min || value > max)
        return outOfRange();
    *bits = quint32(value); // two's complement of a negative number, cut to 32 bits
    // For 16-bit formats the two's complement is cut to 16 bits: int16 -1 becomes 0xFFFF.
    if (widest == 0xFFFFu)
        *bits &= 0xFFFFu;
    return true;
}

// Half way between the largest float and the next power of two: a number from there on rounds
// to infinity, below it to a finite float.
constexpr double floatLimit = 0x1.ffffffp127;

// The special words are matched case-insensitively and "+inf" is accepted; numbers are read with
// the C locale, so the decimal point is always a dot.
bool floatBits(const QString &text, quint32 *bits, QString *error)
{
    const QString lower = text.toLower();
    float value = 0;
    if (lower == QLatin1String("nan")) {
        value = std::numeric_limits<float>::quiet_NaN();
    } else if (lower == QLatin1String("inf") || lower == QLatin1String("+inf")) {
        value = std::numeric_limits<float>::infinity();
    } else if (lower == QLatin1String("-inf")) {
        value = -std::numeric_limits<float>::infinity();
    } else {
        bool ok = false;
        const double number = QLocale::c().toDouble(text, &ok);
        if (!ok || !std::isfinite(number)) {
            *error = QStringLiteral("\"%1\" is not a number for float (such as 37.2, -1e-3, "
                                    "nan, inf or -inf)")
                         .arg(text);
            return false;
        }
        // Values from the limit on are rejected instead of rounding to infinity; a value just
        // below it, such as 3.4028235e38, rounds to the largest finite float.
        if (std::fabs(number) >= floatLimit) {
            *error = QStringLiteral("%1 is out of range for float (magnitude below 3.4028235e38)")
                         .arg(text);
            return false;
        }
        value = float(number);
    }
    *bits = bitsOf(value);
    return true;
}

// Packs two characters per word, the first in the high byte; an odd length pads the last word with
// a zero low byte, so "ABC" gives two words.
bool asciiWords(const QString &text, QVector<quint16> *words, QString *error)
{
    if (text.isEmpty()) {
        *error = QStringLiteral("ascii takes at least one character");
        return false;
    }
    // Checking the range first means toLatin1 below converts every character without loss.
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7E) {
            *error = QStringLiteral("\"%1\" is not printable ASCII text (characters 0x20 to "
                                    "0x7E)")
                         .arg(text);
            return false;
        }
    }
    const QByteArray bytes = text.toLatin1();
    for (int i = 0; i < bytes.size(); i += 2) {
        const quint8 high = quint8(bytes.at(i));
        const quint8 low = i + 1 < bytes.size() ? quint8(bytes.at(i + 1)) : 0; // NUL padding
        words->append(quint16(high << 8 | low));
    }
    return true;
}

// Nonprintable bytes and the backslash itself print as \xHH, so the text reads back without
// ambiguity; a word holding 'C' and a zero byte prints as "C\x00".
QString asciiText(quint16 word)
{
    QString text;
    for (const quint8 byte : {quint8(word >> 8), quint8(word & 0xFF)}) {
        if (byte >= 0x20 && byte <= 0x7E && byte != '\\')
            text += QLatin1Char(char(byte));
        else
            text += QLatin1String("\\x")
                + QString::number(byte, 16).toUpper().rightJustified(2, QLatin1Char('0'));
    }
    return text;
}

} // namespace

// The match is exact and case-sensitive; on failure *format is left unchanged.
bool formatFromName(const QString &text, Format *format)
{
    for (int i = 0; i < int(std::size(formatNameTable)); ++i) {
        if (text == QLatin1String(formatNameTable[i])) {
            *format = Format(i);
            return true;
        }
    }
    return false;
}

bool wordOrderFromName(const QString &text, WordOrder *order)
{
    if (text == QLatin1String("big"))
        *order = WordOrder::Big;
    else if (text == QLatin1String("little"))
        *order = WordOrder::Little;
    else
        return false;
    return true;
}

QString name(Format format)
{
    return QLatin1String(formatNameTable[int(format)]);
}

QString name(WordOrder order)
{
    return order == WordOrder::Big ? QStringLiteral("big") : QStringLiteral("little");
}

QStringList formatNames()
{
    QStringList names;
    for (const char *entry : formatNameTable)
        names << QLatin1String(entry);
    return names;
}

// Callers must pass text and json at least this many words: the two-word formats read words[0] and
// words[1].
int wordsPerValue(Format format)
{
    switch (format) {
    case Format::Int32:
    case Format::Uint32:
    case Format::Float:
        return 2;
    default:
        return 1;
    }
}

QString text(Format format, WordOrder order, const quint16 *words)
{
    switch (format) {
    case Format::Hex:
        // Hex is always four upper-case digits, so a word of 10 prints as 0x000A.
        return QStringLiteral("0x%1").arg(
            QString::number(words[0], 16).toUpper().rightJustified(4, QLatin1Char('0')));
    case Format::Dec:
    case Format::Uint16:
        return QString::number(words[0]);
    case Format::Int16:
        return QString::number(qint16(words[0]));
    case Format::Int32:
        return QString::number(qint32(joined(order, words)));
    case Format::Uint32:
        return QString::number(joined(order, words));
    case Format::Float:
        return floatText(floatOf(joined(order, words)));
    case Format::Ascii:
        return asciiText(words[0]);
    }
    // Reached only for a value outside the Format enum.
    return QString();
}

QJsonValue json(Format format, WordOrder order, const quint16 *words)
{
    switch (format) {
    case Format::Hex:
        return text(format, order, words);
    case Format::Dec:
    case Format::Uint16:
        return int(words[0]);
    case Format::Int16:
        return int(qint16(words[0]));
    case Format::Int32:
        return int(qint32(joined(order, words)));
    case Format::Uint32:
        // Up to 4294967295 fits exactly in a double, which is why uint32 becomes a double here
        // rather than an int.
        return double(joined(order, words)); // exact: JSON numbers hold 53 bits
    case Format::Float: {
        const float value = floatOf(joined(order, words));
        const QString shortest = floatText(value);
        // JSON has no NaN or infinity, so those floats are given as the strings "nan", "inf" or
        // "-inf".
        if (!std::isfinite(value))
            return shortest;
        return shortest.toDouble(); // 37.2, not the 37.200000762939453 the float widens to
    }
    case Format::Ascii: {
        // Unlike text, JSON carries both bytes raw, zero and nonprintable bytes included, with no
        // escaping.
        const char bytes[] = {char(words[0] >> 8), char(words[0] & 0xFF)};
        return QString::fromLatin1(bytes, 2);
    }
    }
    return QJsonValue();
}

// Appends to words without clearing them, so several values can be encoded into one vector. Hex
// takes one to four digits with 0x optional, unlike the integer formats, which require 0x for hex.
bool encode(Format format, WordOrder order, const QString &text, QVector<quint16> *words,
            QString *error)
{
    quint32 bits = 0;
    switch (format) {
    case Format::Hex: {
        const QString digits =
            text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive) ? text.mid(2) : text;
        if (!isHexDigits(digits) || digits.size() > 4) {
            *error = QStringLiteral("\"%1\" is not a register in hex (one to four hexadecimal "
                                    "digits, 0x optional)")
                         .arg(text);
            return false;
        }
        words->append(quint16(digits.toUInt(nullptr, 16)));
        return true;
    }
    case Format::Dec:
    case Format::Uint16:
        if (!integerBits(format, text, 0, 65535, &bits, error))
            return false;
        break;
    case Format::Int16:
        if (!integerBits(format, text, -32768, 32767, &bits, error))
            return false;
        break;
    case Format::Int32:
        if (!integerBits(format, text, std::numeric_limits<qint32>::min(),
                         std::numeric_limits<qint32>::max(), &bits, error))
            return false;
        break;
    case Format::Uint32:
        if (!integerBits(format, text, 0, std::numeric_limits<quint32>::max(), &bits, error))
            return false;
        break;
    case Format::Float:
        if (!floatBits(text, &bits, error))
            return false;
        break;
    case Format::Ascii:
        return asciiWords(text, words, error);
    }
    // Only the two-word formats use the word order; one-word formats append the low 16 bits.
    if (wordsPerValue(format) == 2)
        split(order, bits, words);
    else
        words->append(quint16(bits));
    return true;
}

} // namespace ValueFormat
