/*
 * Checks through Qt Test that BitArray packs bit i into byte i / 8 at weight 1 << (i % 8), for
 * construction, setting, clearing, copying, assignment and swap. Every expected value is the hex
 * of the whole raw storage, as read by bytesOf, so padding bits in the last byte are checked too.
 * The copy test compares const data() pointers to check that copies share storage until one of
 * them is written. A last test checks that Core is an empty, non-polymorphic class that can still
 * be copied.
 */
#include <QtTest>

#include "bitarray.h"
#include "core.h"

namespace {

// Rounds the bit count up to whole bytes, for example 10 bits give (10 + 7) / 8 = 2 bytes and 0
// bits give none, so padding bits are part of the result.
QByteArray bytesOf(const BitArray &bits)
{
    return QByteArray(bits.data(), (bits.count() + 7) / 8);
}

} // namespace

class tst_BitArray : public QObject
{
    Q_OBJECT

private slots:
    void construction_data();
    void construction();
    void setBit_data();
    void setBit();
    void clearBit();
    void readsPackedBytes();
    void copiesShareUntilWritten_data();
    void copiesShareUntilWritten();
    void assignment();
    void core();
};

void tst_BitArray::construction_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("value");
    QTest::addColumn<QByteArray>("bytes");

    // Zero bits occupy no bytes, so both fill values give an empty byte array.
    QTest::newRow("0 clear") << 0 << false << QByteArray();
    QTest::newRow("0 set") << 0 << true << QByteArray();
    QTest::newRow("1 clear") << 1 << false << QByteArray::fromHex("00");
    QTest::newRow("8 set") << 8 << true << QByteArray::fromHex("ff");
    QTest::newRow("9 clear") << 9 << false << QByteArray::fromHex("0000");
    QTest::newRow("10 clear") << 10 << false << QByteArray::fromHex("0000");
    // The padding bits of the last byte are set along with the array's own.
    QTest::newRow("10 set") << 10 << true << QByteArray::fromHex("ffff");
    QTest::newRow("17 set") << 17 << true << QByteArray::fromHex("ffffff");
}

void tst_BitArray::construction()
{
    QFETCH(int, count);
    QFETCH(bool, value);
    QFETCH(QByteArray, bytes);

    const BitArray bits(count, value);
    QCOMPARE(bits.count(), count);
    QCOMPARE(bytesOf(bits), bytes);
    for (int i = 0; i < count; ++i)
        QCOMPARE(bits[i], value);

    // The one-argument constructor is checked only on clear rows, since those rows expect its
    // bytes to match the false fill.
    if (!value) {
        const BitArray plain(count);
        QCOMPARE(plain.count(), count);
        QCOMPARE(bytesOf(plain), bytes);
    }
}

void tst_BitArray::setBit_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("index");
    QTest::addColumn<QByteArray>("bytes");

    // Bit 9 lands in byte 1 at weight 2, hence 0002, and bit 8 of 9 sits alone in a second byte as
    // 01.
    QTest::newRow("bit 0 of 8") << 8 << 0 << QByteArray::fromHex("01");
    QTest::newRow("bit 7 of 8") << 8 << 7 << QByteArray::fromHex("80");
    QTest::newRow("bit 8 of 16") << 16 << 8 << QByteArray::fromHex("0001");
    QTest::newRow("bit 9 of 16") << 16 << 9 << QByteArray::fromHex("0002");
    QTest::newRow("bit 15 of 16") << 16 << 15 << QByteArray::fromHex("0080");
    QTest::newRow("bit 8 of 9") << 9 << 8 << QByteArray::fromHex("0001");
}

void tst_BitArray::setBit()
{
    QFETCH(int, count);
    QFETCH(int, index);
    QFETCH(QByteArray, bytes);

    BitArray bits(count);
    bits.setBit(index, true);
    QCOMPARE(bytesOf(bits), bytes);
    for (int i = 0; i < count; ++i)
        QCOMPARE(bits[i], i == index);

    // Setting a set bit again changes nothing.
    bits.setBit(index, true);
    QCOMPARE(bytesOf(bits), bytes);
}

void tst_BitArray::clearBit()
{
    // Twelve set bits fill both bytes, padding included; clearing bit 3 gives ff & ~08 = f7,
    // clearing bit 9 gives ff & ~02 = fd in byte 1, and bits 12..15 stay set.
    BitArray bits(12, true);
    bits.setBit(3, false);
    bits.setBit(9, false);
    QCOMPARE(bytesOf(bits), QByteArray::fromHex("f7fd"));
    QVERIFY(!bits[3]);
    QVERIFY(!bits[9]);
    QVERIFY(bits[2]);
    QVERIFY(bits[10]);
    // Clearing a bit that is already clear leaves the bytes as they were.
    bits.setBit(3, false);
    QCOMPARE(bytesOf(bits), QByteArray::fromHex("f7fd"));
}

void tst_BitArray::readsPackedBytes()
{
    // Bytes written straight into the storage read back least significant bit first.
    BitArray bits(16);
    char *raw = bits.data();
    // 0xA5 is 1010 0101, so bits 0..7 read 1,0,1,0,0,1,0,1, and 0x01 sets only bit 8.
    raw[0] = char(0xA5);
    raw[1] = char(0x01);
    const bool expected[16] = {true, false, true,  false, false, true,  false, true,
                               true, false, false, false, false, false, false, false};
    for (int i = 0; i < 16; ++i)
        QCOMPARE(bits[i], expected[i]);
}

void tst_BitArray::copiesShareUntilWritten_data()
{
    QTest::addColumn<bool>("throughData");

    QTest::newRow("setBit") << false;
    QTest::newRow("data()") << true;
}

void tst_BitArray::copiesShareUntilWritten()
{
    QFETCH(bool, throughData);

    BitArray original(16);
    original.setBit(1, true);
    BitArray copy(original);
    QCOMPARE(copy.count(), 16);
    // Reading does not detach: both read the same storage.
    QCOMPARE(static_cast<const BitArray &>(copy).data(),
             static_cast<const BitArray &>(original).data());

    // Either write must give the copy its own storage first, which leaves the original at 0200
    // (bit 1, weight 2).
    if (throughData)
        copy.data()[1] = char(0xFF);
    else
        copy.setBit(12, true);

    QVERIFY(static_cast<const BitArray &>(copy).data()
            != static_cast<const BitArray &>(original).data());
    QCOMPARE(bytesOf(original), QByteArray::fromHex("0200"));
    // setBit(12) is byte 1 at weight 1 << 4, hence 10 there.
    QCOMPARE(bytesOf(copy),
             throughData ? QByteArray::fromHex("02ff") : QByteArray::fromHex("0210"));
}

void tst_BitArray::assignment()
{
    BitArray a(4, true);
    BitArray b(20);
    // Assignment replaces the count as well as the bits: 20 clear bits become 4 set ones, whose
    // set padding makes the single byte ff.
    b = a;
    QCOMPARE(b.count(), 4);
    QCOMPARE(bytesOf(b), QByteArray::fromHex("ff"));

    b.setBit(0, false);
    QCOMPARE(bytesOf(a), QByteArray::fromHex("ff"));
    QCOMPARE(bytesOf(b), QByteArray::fromHex("fe"));

    // swap exchanges the contents, so the cleared bit 0 moves to a.
    a.swap(b);
    QCOMPARE(bytesOf(a), QByteArray::fromHex("fe"));
    QCOMPARE(bytesOf(b), QByteArray::fromHex("ff"));
}

void tst_BitArray::core()
{
    // No state and no virtual operations; the exported members link and do nothing.
    QVERIFY(std::is_empty<Core>::value);
    QVERIFY(!std::is_polymorphic<Core>::value);
    // Default construction, copy construction and copy assignment only have to compile and link.
    Core a;
    Core b(a);
    b = a;
}

QTEST_GUILESS_MAIN(tst_BitArray)
#include "tst_bitarray.moc"
