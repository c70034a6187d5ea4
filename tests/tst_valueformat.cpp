/*
 * Checks the ValueFormat functions that turn command-line text into 16-bit register words, and
 * words back into shown text and JSON. names checks the format and word-order name tables and how
 * many registers each format takes. values passes each row's input through encode, then decodes
 * the expected words one value at a time with text and json. Where the row allows it, values also
 * encodes the shown texts again and expects the same words. refused gives inputs that encode must
 * reject, in both word orders, and checks the error text and that the output vector was left
 * unchanged.
 */
#include <QtTest>

#include "valueformat.h"

#include <QJsonArray>

// vyctl's --format and --word-order conversions. Register values of the float rows come from
// Python's struct.pack('>f', value); the others are worked out by hand.

using ValueFormat::Format;
using ValueFormat::WordOrder;

// Needed so that Format and WordOrder can be QTest column types and travel inside QVariant;
// addColumn and QFETCH do not compile for unregistered types.
Q_DECLARE_METATYPE(Format)
Q_DECLARE_METATYPE(WordOrder)

class tst_ValueFormat : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void names();
    void values_data();
    void values();
    void refused_data();
    void refused();
};

void tst_ValueFormat::names()
{
    // The order is checked as well as the names. It is the same order the usage error of
    // tst_vyctl's "unknown format" row lists.
    const QStringList names = ValueFormat::formatNames();
    QCOMPARE(names,
             (QStringList{"hex", "dec", "int16", "uint16", "int32", "uint32", "float", "ascii"}));
    for (const QString &text : names) {
        // Given a value first so that the variable is initialized before each lookup writes into
        // it.
        Format format = Format::Hex;
        QVERIFY(ValueFormat::formatFromName(text, &format));
        QCOMPARE(ValueFormat::name(format), text);
        // Only the two 32-bit integer formats and float take two registers; every other format
        // takes one. For example, int32 gives 2 and uint16 gives 1.
        const bool wide = text == QLatin1String("int32") || text == QLatin1String("uint32")
            || text == QLatin1String("float");
        QCOMPARE(ValueFormat::wordsPerValue(format), wide ? 2 : 1);
    }
    Format format = Format::Hex;
    // Names are matched exactly: "Float" with a capital letter is refused, and "double" is not a
    // format at all.
    QVERIFY(!ValueFormat::formatFromName(QStringLiteral("Float"), &format));
    QVERIFY(!ValueFormat::formatFromName(QStringLiteral("double"), &format));
    // Starts at Big so that reading "little" is seen to change the value.
    WordOrder order = WordOrder::Big;
    QVERIFY(ValueFormat::wordOrderFromName(QStringLiteral("little"), &order));
    QCOMPARE(order, WordOrder::Little);
    QVERIFY(ValueFormat::wordOrderFromName(QStringLiteral("big"), &order));
    QCOMPARE(order, WordOrder::Big);
    // Only "big" and "little" are known word orders.
    QVERIFY(!ValueFormat::wordOrderFromName(QStringLiteral("middle"), &order));
}

void tst_ValueFormat::values_data()
{
    QTest::addColumn<Format>("format");
    QTest::addColumn<WordOrder>("order");
    QTest::addColumn<QString>("input"); // written on the command line; empty: a read only
    QTest::addColumn<QVector<quint16>>("words");
    QTest::addColumn<QStringList>("shown"); // one text a value
    QTest::addColumn<QJsonArray>("json");
    QTest::addColumn<bool>("shownReadsBack"); // each shown text written again gives the words

    const WordOrder big = WordOrder::Big;
    const WordOrder little = WordOrder::Little;
    using W = QVector<quint16>;
    using S = QStringList;
    using J = QJsonArray;

    // Hex input is accepted with or without 0x, and the text is shown back with 0x and four
    // uppercase digits.
    QTest::newRow("hex 0x12ab") << Format::Hex << big << "0x12ab" << W{0x12AB} << S{"0x12AB"}
                                << J{"0x12AB"} << true;
    QTest::newRow("hex ffff without 0x")
        << Format::Hex << big << "ffff" << W{0xFFFF} << S{"0xFFFF"} << J{"0xFFFF"} << true;
    // A single digit is padded on display: "7" is shown as 0x0007.
    QTest::newRow("hex 7, one digit")
        << Format::Hex << big << "7" << W{0x0007} << S{"0x0007"} << J{"0x0007"} << true;
    // 65535 is the largest register, 0xFFFF.
    QTest::newRow("dec 65535") << Format::Dec << big << "65535" << W{0xFFFF} << S{"65535"}
                               << J{65535} << true;
    // A leading zero does not make the number octal: 010 is ten.
    QTest::newRow("dec 010 is ten")
        << Format::Dec << big << "010" << W{10} << S{"10"} << J{10} << true;
    // uint16 also takes hex input but shows decimal, so "0x10" comes back as "16", which encodes
    // to the same word.
    QTest::newRow("uint16 0x10") << Format::Uint16 << big << "0x10" << W{0x0010} << S{"16"} << J{16}
                                 << true;
    // Zero encodes and shows as itself.
    QTest::newRow("uint16 0") << Format::Uint16 << big << "0" << W{0} << S{"0"} << J{0} << true;
    // Negative int16 values are stored in two's complement: -32768 is 0x8000.
    QTest::newRow("int16 -32768") << Format::Int16 << big << "-32768" << W{0x8000} << S{"-32768"}
                                  << J{-32768} << true;
    QTest::newRow("int16 32767") << Format::Int16 << big << "32767" << W{0x7FFF} << S{"32767"}
                                 << J{32767} << true;
    // -1 in two's complement fills the register: 0xFFFF.
    QTest::newRow("int16 -1") << Format::Int16 << big << "-1" << W{0xFFFF} << S{"-1"} << J{-1}
                              << true;
    // A hex int16 input is taken as a raw bit pattern, so 0xFFFF is accepted even though it is
    // above 32767, and reads back as -1.
    QTest::newRow("int16 0xFFFF as bits")
        << Format::Int16 << big << "0xFFFF" << W{0xFFFF} << S{"-1"} << J{-1} << true;
    // 305419896 is 0x12345678, and big word order puts the high word 0x1234 first.
    QTest::newRow("int32 big 305419896") << Format::Int32 << big << "305419896" << W{0x1234, 0x5678}
                                         << S{"305419896"} << J{305419896} << true;
    // Little word order swaps the two words but keeps each word's bytes, giving 0x5678 and then
    // 0x1234. It is not a byte reversal.
    QTest::newRow("int32 little 305419896")
        << Format::Int32 << little << "305419896" << W{0x5678, 0x1234} << S{"305419896"}
        << J{305419896} << true;
    // Written as -2147483647 - 1 so that the expression stays an int; the literal 2147483648 on
    // its own does not fit in int.
    QTest::newRow("int32 big -2147483648")
        << Format::Int32 << big << "-2147483648" << W{0x8000, 0x0000} << S{"-2147483648"}
        << J{-2147483647 - 1} << true;
    // -2 as 32 bits is 0xFFFFFFFE, and little order puts the low word 0xFFFE first.
    QTest::newRow("int32 little -2")
        << Format::Int32 << little << "-2" << W{0xFFFE, 0xFFFF} << S{"-2"} << J{-2} << true;
    // As with int16, a hex input is a bit pattern: 0xFFFFFFFF reads back as -1.
    QTest::newRow("int32 0xFFFFFFFF as bits")
        << Format::Int32 << big << "0xFFFFFFFF" << W{0xFFFF, 0xFFFF} << S{"-1"} << J{-1} << true;
    // 4294967295 is beyond int's range, so it goes into the JSON array as a double.
    QTest::newRow("uint32 big 4294967295")
        << Format::Uint32 << big << "4294967295" << W{0xFFFF, 0xFFFF} << S{"4294967295"}
        << J{4294967295.0} << true;
    // 65536 is 0x00010000, which is high word 1 and low word 0.
    QTest::newRow("uint32 big 65536")
        << Format::Uint32 << big << "65536" << W{0x0001, 0x0000} << S{"65536"} << J{65536} << true;
    QTest::newRow("uint32 little 65536") << Format::Uint32 << little << "65536" << W{0x0000, 0x0001}
                                         << S{"65536"} << J{65536} << true;
    // The words come from struct.pack, as the file's opening comment says. They are shown back as
    // "37.2", the short text that reads as the same float, not its longer exact decimal.
    QTest::newRow("float big 37.2")
        << Format::Float << big << "37.2" << W{0x4214, 0xCCCD} << S{"37.2"} << J{37.2} << true;
    QTest::newRow("float little 37.2")
        << Format::Float << little << "37.2" << W{0xCCCD, 0x4214} << S{"37.2"} << J{37.2} << true;
    // -1.5 has the sign bit set in the high word, 0xBFC0.
    QTest::newRow("float -1.5") << Format::Float << big << "-1.5" << W{0xBFC0, 0x0000} << S{"-1.5"}
                                << J{-1.5} << true;
    // 0.1 is not exact in a float, yet its text still reads back to the same two words.
    QTest::newRow("float 0.1") << Format::Float << big << "0.1" << W{0x3DCC, 0xCCCD} << S{"0.1"}
                               << J{0.1} << true;
    // The largest finite float; its text shows the exponent with a sign, as e+38.
    QTest::newRow("float largest") << Format::Float << big << "3.4028235e38" << W{0x7F7F, 0xFFFF}
                                   << S{"3.4028235e+38"} << J{3.4028235e38} << true;
    // 1e-45 rounds to the smallest subnormal float, with only the lowest bit set.
    QTest::newRow("float smallest subnormal")
        << Format::Float << big << "1e-45" << W{0x0000, 0x0001} << S{"1e-45"} << J{1e-45} << true;
    // Negative zero keeps its sign bit, 0x8000, and is shown as "-0" rather than "0".
    QTest::newRow("float -0") << Format::Float << big << "-0" << W{0x8000, 0x0000} << S{"-0"}
                              << J{-0.0} << true;
    // JSON has no numbers for NaN or the infinities, so they go into the array as the strings
    // "nan", "inf" and "-inf".
    QTest::newRow("float nan") << Format::Float << big << "nan" << W{0x7FC0, 0x0000} << S{"nan"}
                               << J{"nan"} << true;
    // Little order puts the low word 0x0000 before 0x7F80.
    QTest::newRow("float inf") << Format::Float << little << "inf" << W{0x0000, 0x7F80} << S{"inf"}
                               << J{"inf"} << true;
    QTest::newRow("float -inf") << Format::Float << big << "-inf" << W{0xFF80, 0x0000} << S{"-inf"}
                                << J{"-inf"} << true;
    // The input is empty, so the words are only decoded. They are shown as plain "nan", and the
    // flag is false, so that text is not encoded again.
    QTest::newRow("float, a nan with a payload")
        << Format::Float << big << "" << W{0x7F80, 0x0001} << S{"nan"} << J{"nan"} << false;
    // Two characters go into each register, the first in the high byte: 'A' is 0x41 and 'B' is
    // 0x42.
    QTest::newRow("ascii AB") << Format::Ascii << big << "AB" << W{0x4142} << S{"AB"} << J{"AB"}
                              << true;
    // An odd length is padded with a NUL in the low byte. The shown text escapes it as \x00, while
    // the JSON string holds the NUL itself, built with an explicit length of 2 because a C string
    // would stop at it.
    QTest::newRow("ascii ABC, padded with a NUL")
        << Format::Ascii << big << "ABC" << W{0x4142, 0x4300} << S{"AB", "C\\x00"}
        << J{"AB", QString::fromLatin1("C\0", 2)} << false;
    // Word order does not apply to ascii: little gives the same words as big, with "VC" first.
    QTest::newRow("ascii, word order ignored")
        << Format::Ascii << little << "VC-1" << W{0x5643, 0x2D31} << S{"VC", "-1"} << J{"VC", "-1"}
        << true;
    // In shown text, the backslash 0x5C is written as \x5C, and the bytes 0x00 and 0xFF as \x00
    // and \xFF. JSON keeps all three as characters.
    QTest::newRow("ascii backslash and bytes outside ASCII")
        << Format::Ascii << big << "" << W{0x5C41, 0x00FF} << S{"\\x5CA", "\\x00\\xFF"}
        << J{"\\A", QString::fromLatin1("\0\xFF", 2)} << false;
}

void tst_ValueFormat::values()
{
    QFETCH(Format, format);
    QFETCH(WordOrder, order);
    QFETCH(QString, input);
    QFETCH(QVector<quint16>, words);
    QFETCH(QStringList, shown);
    QFETCH(QJsonArray, json);
    QFETCH(bool, shownReadsBack);

    if (!input.isEmpty()) {
        // Starts with one sentinel word so that the comparison proves encode appends after it
        // rather than clearing the vector.
        QVector<quint16> encoded{0xAAAA}; // appended to, never replaced
        QString error;
        QVERIFY2(ValueFormat::encode(format, order, input, &encoded, &error), qPrintable(error));
        // For example, the float 37.2 row has to give {0xAAAA, 0x4214, 0xCCCD}.
        QCOMPARE(encoded, QVector<quint16>{0xAAAA} + words);
    }
    // Words are walked one value at a time: one word per step for the 16-bit formats and ascii,
    // and two for int32, uint32 and float.
    const int step = ValueFormat::wordsPerValue(format);
    // Guards the table itself. A float row of 2 words must list 1 shown text, while an ascii row
    // of 2 words lists 2.
    QCOMPARE(words.size(), shown.size() * step);
    QStringList texts;
    QJsonArray values;
    for (int i = 0; i < words.size(); i += step) {
        // text and json get a pointer to the value's first word and read wordsPerValue words from
        // there.
        texts << ValueFormat::text(format, order, words.constData() + i);
        values << ValueFormat::json(format, order, words.constData() + i);
    }
    QCOMPARE(texts, shown);
    QCOMPARE(values, json);
    if (shownReadsBack) {
        // Each shown text is appended to the same vector in turn, so the result must equal the
        // whole words column. For example, "VC" and then "-1" must give 0x5643, 0x2D31.
        QVector<quint16> again;
        QString error;
        for (const QString &text : shown)
            QVERIFY2(ValueFormat::encode(format, order, text, &again, &error), qPrintable(error));
        QCOMPARE(again, words);
    }
}

void tst_ValueFormat::refused_data()
{
    QTest::addColumn<Format>("format");
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("error");

    // Rows using this value check only the shared part of the message, not the quoted input before
    // it or the format name after it.
    const QString notNumber = QStringLiteral("is not a number for");
    // An out-of-range message names the input, the format and both accepted ranges, decimal and
    // hex. Later rows check only its start.
    QTest::newRow("int16 -32769") << Format::Int16 << "-32769"
                                  << "-32769 is out of range for int16 (-32768 to 32767, or 0x0 "
                                     "to 0xFFFF)";
    QTest::newRow("int16 32768") << Format::Int16 << "32768"
                                 << "32768 is out of range for int16";
    // 0x10000 needs 17 bits, one more than a register holds.
    QTest::newRow("int16 0x10000") << Format::Int16 << "0x10000"
                                   << "0x10000 is out of range for int16";
    // A fraction is not a number for an integer format.
    QTest::newRow("int16 1.5") << Format::Int16 << "1.5" << notNumber;
    // A doubled sign is not a number either.
    QTest::newRow("int16 --1") << Format::Int16 << "--1" << notNumber;
    // A leading blank is not accepted.
    QTest::newRow("int16 with a blank") << Format::Int16 << " 1" << notNumber;
    QTest::newRow("uint16 65536") << Format::Uint16 << "65536"
                                  << "65536 is out of range for uint16 (0 to 65535, or 0x0 to "
                                     "0xFFFF)";
    // uint16 refuses a negative value, although int16 takes -1.
    QTest::newRow("uint16 -1") << Format::Uint16 << "-1"
                               << "-1 is out of range for uint16";
    // Text that is not a number is quoted in the message, followed by the format.
    QTest::newRow("dec ten") << Format::Dec << "ten"
                             << "\"ten\" is not a number for dec";
    // Empty input is refused as not a number for dec.
    QTest::newRow("dec empty") << Format::Dec << "" << notNumber;
    QTest::newRow("int32 2147483648") << Format::Int32 << "2147483648"
                                      << "2147483648 is out of range for int32";
    QTest::newRow("int32 -2147483649") << Format::Int32 << "-2147483649"
                                       << "-2147483649 is out of range for int32";
    QTest::newRow("uint32 4294967296") << Format::Uint32 << "4294967296"
                                       << "4294967296 is out of range for uint32";
    QTest::newRow("uint32 0x100000000") << Format::Uint32 << "0x100000000"
                                        << "0x100000000 is out of range for uint32";
    // Twenty digits is beyond 64 bits as well, yet it is still reported as out of range rather
    // than as unparsable.
    QTest::newRow("uint32 of twenty digits") << Format::Uint32 << "99999999999999999999"
                                             << "is out of range for uint32";
    // A hex register holds at most four digits, so five are refused even without 0x.
    QTest::newRow("hex of five digits") << Format::Hex << "12345"
                                        << "is not a register in hex";
    // A bare "0x" and a non-hex digit after it are refused with the same message.
    QTest::newRow("hex 0xg") << Format::Hex << "0xg"
                             << "is not a register in hex";
    QTest::newRow("hex 0x alone") << Format::Hex << "0x"
                                  << "is not a register in hex";
    // 1e39 parses as a number but is beyond the largest float, so it is out of range.
    QTest::newRow("float 1e39") << Format::Float << "1e39"
                                << "1e39 is out of range for float";
    QTest::newRow("float -3.5e38") << Format::Float << "-3.5e38"
                                   << "-3.5e38 is out of range for float";
    // Text that is no number at all is quoted in the message.
    QTest::newRow("float abc") << Format::Float << "abc"
                               << "\"abc\" is not a number for float";
    // 1e999 is beyond a double's range too, and is reported as not a number rather than out of
    // range.
    QTest::newRow("float 1e999") << Format::Float << "1e999"
                                 << "is not a number for float";
    // A comma is not taken as a decimal separator.
    QTest::newRow("float comma") << Format::Float << "37,2"
                                 << "is not a number for float";
    // ascii needs at least one character.
    QTest::newRow("ascii empty") << Format::Ascii << ""
                                 << "ascii takes at least one character";
    // A tab is not printable, so it is refused, and the message names the rule, not the character.
    QTest::newRow("ascii tab") << Format::Ascii << "a\tb"
                               << "is not printable ASCII";
    // A letter outside ASCII, built here from its UTF-8 bytes, is refused the same way.
    QTest::newRow("ascii e acute")
        << Format::Ascii << QString::fromUtf8("caf\xc3\xa9") << "is not printable ASCII";
}

void tst_ValueFormat::refused()
{
    QFETCH(Format, format);
    QFETCH(QString, input);
    QFETCH(QString, error);
    // A refusal must not depend on word order, so each input is tried with both.
    for (const WordOrder order : {WordOrder::Big, WordOrder::Little}) {
        // Prefilled with two words so that the last comparison can show a failed encode appended
        // nothing.
        QVector<quint16> words{1, 2};
        QString why;
        QVERIFY(!ValueFormat::encode(format, order, input, &words, &why));
        // The error only has to contain the row's fragment; the full text is printed when it does
        // not.
        QVERIFY2(why.contains(error), qPrintable(why));
        QCOMPARE(words, (QVector<quint16>{1, 2})); // nothing appended
    }
}

QTEST_GUILESS_MAIN(tst_ValueFormat)
#include "tst_valueformat.moc"
