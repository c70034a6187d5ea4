/*
 * Checks the crc16 routine from vyglobal.h against fixed byte strings, each row giving an input
 * and its expected 16-bit value, and checks that a zero or negative length reads no bytes.
 */
#include <QtTest>

#include "vyglobal.h"

class tst_Crc16 : public QObject
{
    Q_OBJECT

private slots:
    void vectors_data();
    void vectors();
    void nonPositiveLength();
};

void tst_Crc16::vectors_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("expected");

    // CRC-16/CCITT-FALSE check value and the frame example of the device protocol.
    QTest::newRow("123456789") << QByteArray("123456789") << 0x29B1;
    QTest::newRow("01 03 00 00 00 0A") << QByteArray::fromHex("01030000000A") << 0x0428;
    // With no bytes the result is the initial value 0xFFFF.
    QTest::newRow("empty") << QByteArray() << 0xFFFF;
    QTest::newRow("00") << QByteArray::fromHex("00") << 0xE1F0;
    QTest::newRow("ff") << QByteArray::fromHex("ff") << 0xFF00;
}

void tst_Crc16::vectors()
{
    QFETCH(QByteArray, data);
    QFETCH(int, expected);
    QCOMPARE(int(crc16(data.constData(), data.size())), expected);
}

void tst_Crc16::nonPositiveLength()
{
    const char bytes[] = "abc";
    // Both lengths give the same value as the empty row, so the three bytes are ignored.
    QCOMPARE(int(crc16(bytes, 0)), 0xFFFF);
    QCOMPARE(int(crc16(bytes, -5)), 0xFFFF);
}

QTEST_GUILESS_MAIN(tst_Crc16)
#include "tst_crc16.moc"
