/*
 * Unit tests that pin MessageBuilder's exact bytes and its stream behaviour. Data-driven rows give
 * a path or an address, a Build callback that appends one request, and the bytes buffer() must
 * then hold. A path becomes a header: its first element is the address byte, and each later
 * element adds 2B 0C and a number. The reply-side calls (seek, seekToData, checkDataSize,
 * discardRoute, isExceptionResponse) are tested on buffers assigned directly, as after a
 * transaction. The last two tests check two things across threads: a thread's reused stream device
 * and buffer come back fresh for each new builder, and builders alive at the same time never share
 * them.
 */
#include <QtTest>

#include "messagebuilder.h"

#include <functional>
#include <thread>
#include <vector>

using Build = std::function<void(MessageBuilder &)>;
// Registers the callback type with Qt's meta-type system, so that QTest::addColumn and QFETCH can
// carry it in table rows.
Q_DECLARE_METATYPE(Build)

namespace {

// Shorthand used by every row, so that expected bytes can be written as hex text and compared with
// buffer() directly.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// Counts calls of a bytesWritten listener that one freshAfterAnyPredecessor row attaches to a
// builder's device. The listener has no context object, so it stays connected; if the device were
// handed on, later builders' writes would raise this count.
int strayListenerCalls = 0;

// Ends after the main thread's pool of stream buffers: must neither crash nor leak (the
// sanitizer build checks both).
MessageBuilder staticBuilder(QStringLiteral("1/2"));

} // namespace

// Each *_data slot fills the table that QtTest feeds, row by row, to the slot of the same name
// without the suffix.
class tst_MessageBuilder : public QObject
{
    Q_OBJECT

private slots:
    void header_data();
    void header();
    void addressConstructor_data();
    void addressConstructor();
    void requests_data();
    void requests();
    void chained();
    void reset_data();
    void reset();
    void streamSettings();
    void discardRoute_data();
    void discardRoute();
    void isExceptionResponse_data();
    void isExceptionResponse();
    void checkDataSize_data();
    void checkDataSize();
    void seek();
    void freshAfterAnyPredecessor_data();
    void freshAfterAnyPredecessor();
    void nestedAndConcurrentBuilders();
};

// Rows trace the header rule. "1/5/7" gives 01, then 2B 0C 05 and 2B 0C 07, with 2 gates and
// address 7. Empty elements are skipped ("/1//5/" acts as "1/5"), and a non-numeric element
// becomes 0 ("1/x" ends in 00). An empty or slashes-only path yields the single byte 00. Numbers
// keep their low 8 bits, so 300 (0x12C) becomes 2C.
void tst_MessageBuilder::header_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<int>("gateCount");
    QTest::addColumn<int>("address");

    QTest::newRow("1") << "1" << hex("01") << 0 << 1;
    QTest::newRow("1/5/7") << "1/5/7" << hex("012b0c052b0c07") << 2 << 7;
    QTest::newRow("empty") << "" << hex("00") << 0 << 0;
    QTest::newRow("/1//5/") << "/1//5/" << hex("012b0c05") << 1 << 5;
    QTest::newRow("1/x") << "1/x" << hex("012b0c00") << 1 << 0;
    QTest::newRow("300") << "300" << hex("2c") << 0 << 0x2c;
    QTest::newRow("slashes only") << "//" << hex("00") << 0 << 0;
    QTest::newRow("247/1/2/3") << "247/1/2/3" << hex("f72b0c012b0c022b0c03") << 3 << 3;
}

void tst_MessageBuilder::header()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, header);
    QFETCH(int, gateCount);
    QFETCH(int, address);

    MessageBuilder builder(path);
    QCOMPARE(builder.buffer(), header);
    QCOMPARE(builder.gateCount(), gateCount);
    QCOMPARE(int(builder.address()), address);
    // path() returns the string exactly as given, even "/1//5/" with its stray slashes; only the
    // bytes are normalised.
    QCOMPARE(builder.path(), path);
    // The stream sits just past the header, so the next request method appends right after it.
    QCOMPARE(builder.pos(), header.size());
    // At least 128 bytes are reserved up front, so typical requests do not reallocate.
    QVERIFY(builder.buffer().capacity() >= 128);
}

// The integer constructor writes only the low byte of its argument: 300 gives 2C and -1 gives FF.
// There are no gates and the path is empty.
void tst_MessageBuilder::addressConstructor_data()
{
    QTest::addColumn<int>("address");
    QTest::addColumn<QByteArray>("header");
    QTest::newRow("1") << 1 << hex("01");
    QTest::newRow("247") << 247 << hex("f7");
    QTest::newRow("300") << 300 << hex("2c");
    QTest::newRow("-1") << -1 << hex("ff");
}

void tst_MessageBuilder::addressConstructor()
{
    QFETCH(int, address);
    QFETCH(QByteArray, header);
    MessageBuilder builder(address);
    QCOMPARE(builder.buffer(), header);
    QCOMPARE(builder.gateCount(), 0);
    QCOMPARE(builder.path(), QString());
    // address() returns the stored byte, so for -1 it is compared as quint8 255.
    QCOMPARE(builder.address(), quint8(header.at(0)));
    QVERIFY(builder.buffer().capacity() >= 128);
}

// Builds the cross product of four header forms and the request table. Each row expects the
// header's bytes followed by the request's own bytes, so every request is checked behind every
// header.
void tst_MessageBuilder::requests_data()
{
    QTest::addColumn<QString>("path"); // empty: the address constructor with address 1
    QTest::addColumn<Build>("build");
    QTest::addColumn<QByteArray>("expected");

    // The protocol data units, byte by byte from the request table.
    struct Pdu
    {
        const char *name;
        Build build;
        const char *bytes;
    };
    // Static, so the capture-less lambdas below can name them and they outlive this function; the
    // rows run only after it has returned.
    static const quint16 words[] = {0x1234, 0xABCD, 0x0001};
    static const unsigned char coils[] = {0xCD, 0x01};
    // Points the rows below fix: testCommunication writes sub-function 0000 and then the bytes,
    // stopping at the given length ("ABC", 2 gives 41 42) and copying a zero byte when a length is
    // given. A null pointer with -1 adds nothing. The begin-write calls give a byte count of
    // ceil(bits / 8) or 2 × words and keep its low byte: 800 bits give 100 (64), 2048 bits give
    // 256, written as 00. The quint64 writeBit writes low bytes first (12 bits: BC 0A) and caps
    // the count at 64 (70 becomes 40).
    const QList<Pdu> pdus{
        {"readRwBit(0x0013, 0x0025)", [](MessageBuilder &b) { b.readRwBit(0x0013, 0x0025); },
         "0100130025"},
        {"readRoBit(0x00C4, 22)", [](MessageBuilder &b) { b.readRoBit(0x00C4, 22); }, "0200c40016"},
        {"readWord(0x0010, 2)", [](MessageBuilder &b) { b.readWord(0x0010, 2); }, "0300100002"},
        {"readRoWord(0x0008, 1)", [](MessageBuilder &b) { b.readRoWord(0x0008, 1); }, "0400080001"},
        {"writeBit(3, true)", [](MessageBuilder &b) { b.writeBit(3, true); }, "050003ff00"},
        {"writeBit(0xAC, false)", [](MessageBuilder &b) { b.writeBit(0xAC, false); }, "0500ac0000"},
        {"writeWord(1, 3)", [](MessageBuilder &b) { b.writeWord(1, 3); }, "0600010003"},
        {"readExceptionStatus()", [](MessageBuilder &b) { b.readExceptionStatus(); }, "07"},
        {"diagnose(4)", [](MessageBuilder &b) { b.diagnose(4); }, "080004"},
        {"diagnose(10, 0xA537)", [](MessageBuilder &b) { b.diagnose(10, 0xA537); }, "08000aa537"},
        {"testCommunication(\"AB\")", [](MessageBuilder &b) { b.testCommunication("AB"); },
         "0800004142"},
        {"testCommunication(\"ABC\", 2)", [](MessageBuilder &b) { b.testCommunication("ABC", 2); },
         "0800004142"},
        {"testCommunication(zero byte, 3)",
         [](MessageBuilder &b) { b.testCommunication("\x00\x01\x02", 3); }, "080000000102"},
        {"testCommunication(null)", [](MessageBuilder &b) { b.testCommunication(nullptr, -1); },
         "080000"},
        {"restart(true)", [](MessageBuilder &b) { b.restart(true); }, "080001ff00"},
        {"restart(false)", [](MessageBuilder &b) { b.restart(false); }, "0800010000"},
        {"enterBootloaderMode()", [](MessageBuilder &b) { b.enterBootloaderMode(); }, "080001ffff"},
        {"readEventCount()", [](MessageBuilder &b) { b.readEventCount(); }, "0b"},
        {"readEventLog()", [](MessageBuilder &b) { b.readEventLog(); }, "0c"},
        {"beginWriteBit(0, 800)", [](MessageBuilder &b) { b.beginWriteBit(0, 800); },
         "0f0000032064"},
        {"beginWriteBit(1, 9)", [](MessageBuilder &b) { b.beginWriteBit(1, 9); }, "0f0001000902"},
        {"beginWriteBit(0, 2048)", [](MessageBuilder &b) { b.beginWriteBit(0, 2048); },
         "0f0000080000"}, // 256 bytes: the byte count keeps its low 8 bits
        {"writeBit(0x13, 10, bytes)", [](MessageBuilder &b) { b.writeBit(0x13, 10, coils); },
         "0f0013000a02cd01"},
        {"writeBit(0, 70, quint64)",
         [](MessageBuilder &b) { b.writeBit(0, 70, quint64(0x0807060504030201ull)); },
         "0f00000040080102030405060708"},
        {"writeBit(5, 12, quint64)",
         [](MessageBuilder &b) { b.writeBit(5, 12, quint64(0xFFFFFFFFFFFF0ABCull)); },
         "0f0005000c02bc0a"},
        {"beginWriteWord(1, 2)", [](MessageBuilder &b) { b.beginWriteWord(1, 2); }, "100001000204"},
        {"beginWriteWord(0, 200)", [](MessageBuilder &b) { b.beginWriteWord(0, 200); },
         "10000000c890"}, // 400 bytes: low 8 bits
        {"writeWord(1, 3, words)", [](MessageBuilder &b) { b.writeWord(1, 3, words); },
         "1000010003061234abcd0001"},
        {"readDevId()", [](MessageBuilder &b) { b.readDevId(); }, "11"},
        {"beginReadFile(2) + 2 sub-requests",
         [](MessageBuilder &b) {
             // beginReadFile(2) writes 14 and a byte count of 0E, that is 2 sub-requests of 7
             // bytes each. Each appendReadFile then adds 06 and then file, record and length as
             // 16-bit words. beginWriteFile(4, 7, 3) below likewise counts 7 + 2 × 3 = 0D.
             b.beginReadFile(2).appendReadFile(4, 1, 2).appendReadFile(3, 9, 2);
         },
         "140e0600040001000206000300090002"},
        {"beginWriteFile(4, 7, 3)", [](MessageBuilder &b) { b.beginWriteFile(4, 7, 3); },
         "150d06000400070003"},
        {"encapsulate()", [](MessageBuilder &b) { b.encapsulate(); }, "2b0d"},
        {"route(9)", [](MessageBuilder &b) { b.route(9); }, "2b0c09"},
        {"readObject(0x80)", [](MessageBuilder &b) { b.readObject(0x80); }, "2b0e0180"},
        {"loadBootloaderInfo()", [](MessageBuilder &b) { b.loadBootloaderInfo(); }, "41"},
        {"eraseFlashPage(2)", [](MessageBuilder &b) { b.eraseFlashPage(2); }, "4200000002a5f1"},
        {"eraseFlashPage(0x01020304)", [](MessageBuilder &b) { b.eraseFlashPage(0x01020304); },
         "4201020304a5f1"},
        {"readPageCRC()", [](MessageBuilder &b) { b.readPageCRC(); }, "43"},
        {"writeFlashPage(0x00010203, 0xBEEF)",
         [](MessageBuilder &b) { b.writeFlashPage(0x00010203, 0xBEEF); }, "4400010203beef"},
    };
    // Every request behind every form of header.
    const QList<QPair<QString, QByteArray>> headers{
        {QString(), hex("01")},
        {QStringLiteral("1"), hex("01")},
        {QStringLiteral("1/5"), hex("012b0c05")},
        {QStringLiteral("1/5/7"), hex("012b0c052b0c07")},
    };
    // Header forms form the outer loop, so every request appears four times, grouped by header.
    for (const auto &header : headers) {
        for (const Pdu &pdu : pdus) {
            // An empty path stands for the integer constructor with address 1; its header matches
            // the path "1".
            const QString form =
                header.first.isEmpty() ? QStringLiteral("address 1") : header.first;
            QTest::newRow(qPrintable(form + QStringLiteral(": ") + QLatin1String(pdu.name)))
                << header.first << pdu.build << header.second + hex(pdu.bytes);
        }
    }
}

void tst_MessageBuilder::requests()
{
    QFETCH(QString, path);
    QFETCH(Build, build);
    QFETCH(QByteArray, expected);

    // Allocated on the heap, so that one row column can choose between the two constructors at run
    // time.
    std::unique_ptr<MessageBuilder> builder(path.isEmpty() ? new MessageBuilder(1)
                                                           : new MessageBuilder(path));
    build(*builder);
    // Compared as hex text, so that a mismatch prints readable bytes.
    QCOMPARE(builder->buffer().toHex(), expected.toHex());
    // Status Ok and a position at the end show that the request went through the stream without
    // error and that a next request would follow it.
    QCOMPARE(builder->status(), QDataStream::Ok);
    QCOMPARE(builder->pos(), expected.size());
}

// Each request method returns the builder, so calls chain. route(3) and encapsulate() add 2B 0C 03
// and 2B 0D after header 02, and the read request follows them.
void tst_MessageBuilder::chained()
{
    MessageBuilder builder(QStringLiteral("2"));
    builder.route(3).encapsulate().readWord(0x0001, 1);
    QCOMPARE(builder.buffer(), hex("022b0c032b0d0300010001"));
}

void tst_MessageBuilder::reset_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<int>("gateCount");
    QTest::newRow("1/5") << "1/5" << hex("012b0c05") << 1;
    QTest::newRow("address 9") << QString() << hex("09") << 0;
}

// Dirties everything a transaction leaves behind: a request, a reply assigned over the buffer, and
// a stream stuck at ReadPastEnd. reset() must rebuild exactly the original header (from the path
// or from the address), clear the status, and keep the reserved room.
void tst_MessageBuilder::reset()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, header);
    QFETCH(int, gateCount);

    std::unique_ptr<MessageBuilder> builder(path.isEmpty() ? new MessageBuilder(9)
                                                           : new MessageBuilder(path));
    builder->readWord(0x0010, 2);
    // As after a transaction: a reply in the buffer, stream read past its end.
    builder->buffer() = hex("078302");
    builder->seek(0);
    // Reading four bytes from a three-byte buffer forces ReadPastEnd.
    quint32 tooMuch;
    *builder >> tooMuch;
    QCOMPARE(builder->status(), QDataStream::ReadPastEnd);

    builder->reset();
    QCOMPARE(builder->buffer(), header);
    QCOMPARE(builder->status(), QDataStream::Ok);
    QCOMPARE(builder->pos(), header.size());
    QCOMPARE(builder->gateCount(), gateCount);
    // In both forms the last header byte is the address: 05 for "1/5", and 09 for the integer
    // constructor.
    QCOMPARE(builder->address(), quint8(header.at(header.size() - 1)));
    QVERIFY(builder->buffer().capacity() >= 128);
    builder->readExceptionStatus();
    QCOMPARE(builder->buffer(), header + hex("07"));
}

// MessageBuilder converts to QDataStream (the pointer assignment compiles), is big-endian and
// writes to a read-write device. A plain stream write lands after header 01 as 01 02 03 04.
void tst_MessageBuilder::streamSettings()
{
    MessageBuilder builder(1);
    QCOMPARE(builder.byteOrder(), QDataStream::BigEndian);
    QVERIFY(builder.device());
    QCOMPARE(builder.device()->openMode() & QIODevice::ReadWrite, QIODevice::ReadWrite);
    QDataStream *stream = &builder;
    *stream << quint32(0x01020304);
    QCOMPARE(builder.buffer(), hex("0101020304"));
}

// discardRoute() works from just past the address byte. Each level removes one byte plus the 2B 0C
// after it, so the remainder starts with whoever answered: 01 2B 0C 05 2B 0C 07 … drops six bytes
// and keeps 07 …. A lone 2B, or 2B 0D, stops the stripping. A bare trailing 2B 0C still counts as
// a level and leaves nothing.
void tst_MessageBuilder::discardRoute_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("levels");
    QTest::addColumn<QByteArray>("remaining");

    QTest::newRow("01 2B 0C 05 2B 0C 07 03 04 ...")
        << hex("012b0c052b0c0703041234abcd") << 2 << hex("0703041234abcd");
    QTest::newRow("01 2B 0C 05 AB 0B") << hex("012b0c05ab0b") << 1 << hex("05ab0b");
    QTest::newRow("01 03 04 ... (no prefix)")
        << hex("0103041234abcd") << 0 << hex("0103041234abcd");
    QTest::newRow("01 2B (too short)") << hex("012b") << 0 << hex("012b");
    QTest::newRow("01 2B 0C") << hex("012b0c") << 1 << QByteArray();
    QTest::newRow("01 2B 0C 05 2B 0C") << hex("012b0c052b0c") << 2 << QByteArray();
    QTest::newRow("01 2B 0D ... (encapsulated)") << hex("012b0d0102") << 0 << hex("012b0d0102");
    QTest::newRow("01 2B 0C 05 2B") << hex("012b0c052b") << 1 << hex("052b");
}

void tst_MessageBuilder::discardRoute()
{
    QFETCH(QByteArray, reply);
    QFETCH(int, levels);
    QFETCH(QByteArray, remaining);

    MessageBuilder builder(1);
    builder.buffer() = reply;
    // The position a reply reader has after the address byte.
    QVERIFY(builder.seek(1));
    QCOMPARE(builder.discardRoute(), levels);
    QCOMPARE(builder.buffer(), remaining);
    QCOMPARE(builder.pos(), levels > 0 ? 0 : 1); // untouched when nothing was stripped
    // size() follows the shortened buffer, so the device and the byte array stay in step.
    QCOMPARE(builder.size(), remaining.size());
}

// In these rows a set high bit in the second byte marks an exception only when a third byte is
// present: 01 83 02 is one, 01 83 is not, and an empty reply is not.
void tst_MessageBuilder::isExceptionResponse_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("exception");
    QTest::newRow("01 83 02") << hex("018302") << true;
    QTest::newRow("07 AB 0B") << hex("07ab0b") << true;
    QTest::newRow("01 03 04 ...") << hex("0103041234abcd") << false;
    QTest::newRow("01 83 (two bytes)") << hex("0183") << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void tst_MessageBuilder::isExceptionResponse()
{
    QFETCH(QByteArray, reply);
    QFETCH(bool, exception);
    MessageBuilder builder(1);
    builder.buffer() = reply;
    QCOMPARE(builder.isExceptionResponse(), exception);
}

// seekToData() puts the stream on the byte count at position 2. checkDataSize() reads that count
// and compares it with the bytes left after it: 04 with four left matches, 05 or 03 do not, and 00
// with nothing left matches. Either way the count is consumed, so each four-byte row leaves 4.
void tst_MessageBuilder::checkDataSize_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("left");
    QTest::addColumn<int>("status");
    const int ok = QDataStream::Ok;
    QTest::newRow("01 03 04 AA BB CC DD") << hex("010304aabbccdd") << true << 4 << ok;
    QTest::newRow("01 03 05 AA BB CC DD") << hex("010305aabbccdd") << false << 4 << ok;
    QTest::newRow("01 03 03 AA BB CC DD") << hex("010303aabbccdd") << false << 4 << ok;
    QTest::newRow("01 03 00") << hex("010300") << true << 0 << ok;
    // No byte count at all: nothing to compare, so no match, as a read past the end.
    QTest::newRow("01 03") << hex("0103") << false << 0 << int(QDataStream::ReadPastEnd);
}

void tst_MessageBuilder::checkDataSize()
{
    QFETCH(QByteArray, reply);
    QFETCH(bool, ok);
    QFETCH(int, left);
    QFETCH(int, status);
    MessageBuilder builder(1);
    builder.buffer() = reply;
    // seekToData needs more than the address byte; the seek test shows it refusing a one-byte
    // reply.
    QVERIFY(builder.seekToData());
    QCOMPARE(builder.pos(), 2);
    QCOMPARE(builder.checkDataSize(), ok);
    QCOMPARE(builder.left(), left);
    QCOMPARE(int(builder.status()), status);
    // The stream goes on from just after the count.
    if (left >= 2) {
        quint16 word = 0;
        builder >> word;
        QCOMPARE(word, quint16(0xAABB));
        QCOMPARE(builder.left(), left - 2);
    }

    // A stream that has already failed fails the check, whatever the count says.
    builder.seekToData();
    // Set after repositioning, so the failed status survives until the check and must make the
    // check false on its own.
    builder.setStatus(QDataStream::ReadCorruptData);
    QVERIFY(!builder.checkDataSize());
}

// seek() moves only within the existing bytes. Position 7, the end, is allowed, and a read from
// there fails. Positions 8 and -1 are refused without growing the buffer.
void tst_MessageBuilder::seek()
{
    MessageBuilder builder(1);
    builder.buffer() = hex("0103041234abcd");
    quint8 byte;
    // The end itself is a valid position; only the read that follows it fails.
    QVERIFY(builder.seek(7));
    builder >> byte;
    QCOMPARE(builder.status(), QDataStream::ReadPastEnd);
    QVERIFY(builder.seek(3)); // clears the stream status
    QCOMPARE(builder.status(), QDataStream::Ok);
    QCOMPARE(builder.left(), 4);
    quint16 value;
    builder >> value;
    QCOMPARE(value, quint16(0x1234));

    // Past the end or before the start is refused, and the reply does not grow.
    QVERIFY(!builder.seek(8));
    QVERIFY(!builder.seek(-1));
    QCOMPARE(builder.size(), 7);
    QCOMPARE(builder.buffer(), hex("0103041234abcd"));

    // A reply of just the address byte: seekToData must refuse it and leave the buffer as it is.
    builder.buffer() = hex("01");
    QVERIFY(!builder.seekToData());
    QCOMPARE(builder.buffer(), hex("01"));
}

// A builder's stream device is reused by the thread's next builder; whatever the last one did
// to its buffer or device, the next starts as a fresh one would.
void tst_MessageBuilder::freshAfterAnyPredecessor_data()
{
    // Each row is a way the earlier builder may leave its buffer or device; the test then checks
    // that the next builder is unaffected.
    QTest::addColumn<Build>("previous");
    // Static, so the adopted device's parent outlives the rows. The next builder must still get a
    // device without a parent.
    static QObject owner;

    QTest::newRow("nothing") << Build([](MessageBuilder &) {});
    QTest::newRow("reply read halfway") << Build([](MessageBuilder &b) {
        b.buffer() = hex("0103041234abcd");
        b.seekToData();
        b.checkDataSize();
        quint8 byte;
        b >> byte;
    });
    // 200 bytes of word data grow the buffer well past 128. The next builder's check for a
    // capacity of exactly 128 would catch a grown buffer being handed on.
    QTest::newRow("buffer grew") << Build([](MessageBuilder &b) {
        const QByteArray words(200, '\x55');
        b.writeWord(0, 100, words.constData());
    });
    QTest::newRow("buffer assigned") << Build([](MessageBuilder &b) { b.buffer() = hex("0105"); });
    // QByteArray is implicitly shared, so this copy keeps referring to the builder's data after
    // the builder ends.
    QTest::newRow("buffer copied and kept") << Build([](MessageBuilder &b) {
        static QByteArray kept;
        kept = b.buffer();
    });
    QTest::newRow("device peeked") << Build([](MessageBuilder &b) {
        b.seek(0);
        char bytes[4];
        b.device()->peek(bytes, sizeof bytes);
    });
    // The lambda has no context object, so the connection stays with the device. A device handed
    // on unchanged would make later writes call it.
    QTest::newRow("device listened to") << Build([](MessageBuilder &b) {
        QObject::connect(b.device(), &QIODevice::bytesWritten, [] { ++strayListenerCalls; });
    });
    // Text mode and an open transaction change how the device reads. The next builder's request
    // and reply round trip must behave as if neither had happened.
    QTest::newRow("device in text mode")
        << Build([](MessageBuilder &b) { b.device()->setTextModeEnabled(true); });
    QTest::newRow("device in a transaction")
        << Build([](MessageBuilder &b) { b.device()->startTransaction(); });
    QTest::newRow("device adopted") << Build([](MessageBuilder &b) {
        b.device()->setParent(&owner);
        b.device()->setObjectName(QStringLiteral("adopted"));
    });
    // Moves the stream off its own device. The next builder must still start on an open read-write
    // device.
    QTest::newRow("stream pointed elsewhere") << Build([](MessageBuilder &b) {
        static QBuffer other;
        b.setDevice(&other);
    });
}

// Each round builds and disturbs a builder, then checks the next builder on the same thread
// against a new one: header 03, capacity 128, position and size 1, status Ok, and a device open in
// the same mode as a fresh QBuffer, with no parent. A request written and a reply read must both
// work.
void tst_MessageBuilder::freshAfterAnyPredecessor()
{
    QFETCH(Build, previous);
    // A QBuffer opened ReadWrite gives the reference open mode, whatever flags opening adds.
    QBuffer fresh;
    QVERIFY(fresh.open(QIODevice::ReadWrite));
    const QIODevice::OpenMode freshMode = fresh.openMode();
    for (int round = 0; round < 3; ++round) { // through the pool and back
        {
            // Scoped, so this builder is destroyed, and its device given back, before the next
            // builder is made.
            MessageBuilder earlier(QStringLiteral("1/5/7"));
            earlier.readWord(0x0010, 2);
            previous(earlier);
        }
        MessageBuilder builder(3);
        QCOMPARE(builder.buffer(), hex("03"));
        QCOMPARE(builder.buffer().capacity(), 128);
        QCOMPARE(builder.pos(), 1);
        QCOMPARE(builder.size(), 1);
        QCOMPARE(builder.status(), QDataStream::Ok);
        QVERIFY(builder.device()->isOpen());
        QCOMPARE(builder.device()->openMode(), freshMode);
        QVERIFY(!builder.device()->parent());
        builder.readWord(0x0020, 1);
        QCOMPARE(builder.buffer(), hex("030300200001"));

        // A reply assigned over the request: a count of 02 with BE EF after it must pass
        // checkDataSize and read back as one word.
        builder.buffer() = hex("030302beef");
        QVERIFY(builder.seekToData());
        QVERIFY(builder.checkDataSize());
        quint16 word = 0;
        builder >> word;
        QCOMPARE(word, quint16(0xBEEF));
        QCOMPARE(builder.status(), QDataStream::Ok);
    }
    // A listener of an earlier builder's device hears nothing of later builders.
    QCoreApplication::processEvents();
    QCOMPARE(strayListenerCalls, 0);
}

// check() keeps three builders alive at once. It fails if inner shares a device with outer or
// innermost, if inner shares buffer data with outer, or if any buffer differs from what its own
// requests give. It runs once on the main thread, then on four threads together, each with its own
// seed.
void tst_MessageBuilder::nestedAndConcurrentBuilders()
{
    // Builders alive at the same time never share a device or a buffer.
    const auto check = [](int seed) {
        for (int i = 0; i < 500; ++i) {
            // Start addresses differ by seed and iteration and stay within 16 bits; for example,
            // seed 2 and i 7 give 2007.
            const int first = (seed * 1000 + i) & 0xFFFF;
            MessageBuilder outer(QStringLiteral("1/2"));
            outer.readWord(quint16(first), 2);
            {
                MessageBuilder inner(QStringLiteral("4"));
                inner.readRoBit(quint16(first), 8);
                MessageBuilder innermost(5);
                innermost.readEventCount();
                if (inner.device() == outer.device() || innermost.device() == inner.device()
                    || inner.buffer().constData() == outer.buffer().constData())
                    return false;
                if (inner.buffer()
                        != QByteArray::fromHex("0402") + QByteArray(1, char(first >> 8))
                            + QByteArray(1, char(first & 0xFF)) + QByteArray::fromHex("0008")
                    || innermost.buffer() != QByteArray::fromHex("050b"))
                    return false;
            }
            // outer is checked only after the inner builders end, so their destruction must not
            // alter a builder that is still alive.
            const QByteArray expected = QByteArray::fromHex("012b0c0203")
                + QByteArray(1, char(first >> 8)) + QByteArray(1, char(first & 0xFF))
                + QByteArray::fromHex("0002");
            if (outer.buffer() != expected)
                return false;
        }
        return true;
    };
    QVERIFY(check(0));

    // One flag per thread, each written by one thread only and read after every join.
    bool results[4] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&results, &check, t] { results[t] = check(t + 1); });
    for (std::thread &thread : threads)
        thread.join();
    for (bool ok : results)
        QVERIFY(ok);
}

// Creates a QCoreApplication, which is enough for QBuffer and signals, and runs every test slot.
QTEST_GUILESS_MAIN(tst_MessageBuilder)
#include "tst_messagebuilder.moc"
