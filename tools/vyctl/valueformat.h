#ifndef VYCTL_VALUEFORMAT_H
#define VYCTL_VALUEFORMAT_H

#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <QVector>

// How registers and records read as values and how values become registers: --format and
// --word-order. Pure functions of their arguments, so that one table tests them all.
//
// A 16-bit format takes one register, a 32-bit one (int32, uint32, float) two: with the big
// word order the first register holds the high half, with the little one the low half. Bytes
// within a register are always high byte first, as they travel.
namespace ValueFormat {

enum class Format { Hex, Dec, Int16, Uint16, Int32, Uint32, Float, Ascii };
enum class WordOrder { Big, Little };

bool formatFromName(const QString &name, Format *format);
bool wordOrderFromName(const QString &name, WordOrder *order);
QString name(Format format);
QString name(WordOrder order);
QStringList formatNames(); // in the order of the enum

// Registers per value: 2 for int32, uint32 and float, else 1.
int wordsPerValue(Format format);

// The value of the wordsPerValue(format) registers at `words` as a table shows it: hex
// "0x1234", integers in decimal, a float as the shortest text that reads back as the same
// float ("nan", "inf", "-inf" for those), ascii as its two characters with every byte outside
// the printable ASCII range written \xNN.
QString text(Format format, WordOrder order, const quint16 *words);

// The same value in a JSON document: integers and finite floats as numbers; hex as its text;
// ascii as a string of its two bytes (a NUL included); "nan", "inf" and "-inf" as strings,
// since JSON has no numbers for them.
QJsonValue json(Format format, WordOrder order, const quint16 *words);

// The registers of one value written on the command line, appended to `words`. Integer formats
// take decimal, or hexadecimal with 0x (for int16 and int32 the bits of the register or the
// pair); hex takes up to four hexadecimal digits with or without 0x; float takes a decimal
// number within the float's range, "nan", "inf" or "-inf"; ascii takes printable ASCII text,
// two characters a register, the last one padded with a NUL. False with a sentence in `error`
// (without the argument's name) when the text does not fit the format.
bool encode(Format format, WordOrder order, const QString &text, QVector<quint16> *words,
            QString *error);

} // namespace ValueFormat

#endif // VYCTL_VALUEFORMAT_H
