/*
 * Checks AbstractDeviceModule against ScriptedClient, which records each request frame and answers
 * it from a queue of hex frames. The tests cover how a transfer is split into requests depending
 * on the gates in the path, retries after replies that do not match, and how exceptions and
 * statuses are reported. They also cover polling through wait, objects, trunks, transmit, and the
 * per-request limits. With the simulator built in, the same operations run against a simulated
 * tree of modules 1, 5 and 7 over a pty and over TCP, and the simulator's request log of function,
 * start and count replaces the scripted frames. Each *_data function fills the rows for the test
 * of the same name.
 */
#include <QtTest>

#include "abstractdevicemodule.h"
#include "messagebuilder.h"
#include "modbusclient.h"
#include "socketdriver.h"

#ifdef VYCORE_HAVE_SIMULATOR
#include "callerbuffers.h"
#include "devicedriver.h"
#include "simulator.h"
#include "simulatorline.h"
#endif

#include <cstring>
#include <functional>
#include <memory>
#include <thread>

using Modbus::AbstractDeviceModule;
using Modbus::ModuleStatus;

namespace {

// Plays the module side from a script for byte-exact fault cases: records every request and
// answers with the next scripted reply the way the real client returns it, without its frame
// check. A missing reply is a silent module; a reply from another address or function is
// refused as the real client refuses it.
class ScriptedClient : public ModbusClient
{
public:
    // Every frame passed to talk, in order, copied before anything is written to the reply.
    QByteArrayList requests;
    // Consumed from the front, one per talk; tests append more between calls.
    QByteArrayList replies;
    // Runs after the request is recorded and before a reply is taken, so a test can probe locks or
    // refill replies in the middle of an exchange.
    std::function<void()> onTalk;

    int talk(char *reply, int replyCapacity, const char *request, int requestLength) override
    {
        requests.append(QByteArray(request, requestLength)); // reply may share this memory
        if (onTalk)
            onTalk();
        // An exhausted queue behaves like a silent module.
        if (replies.isEmpty())
            return ModuleStatus::Timeout;
        const QByteArray next = replies.takeFirst();
        // A frame shorter than address plus function counts as silence, so an empty QByteArray in
        // a row means no answer.
        if (next.size() < 2)
            return ModuleStatus::Timeout;
        // Masking bit 7 lets exception replies through to the module, such as 83 answering 03 or
        // AB from a gate answering 2B.
        if (next.at(0) != request[0] || (next.at(1) & 0x7F) != request[1])
            return ModuleStatus::InvalidReply;
        // The copy is cut at replyCapacity, and the returned count is the number of bytes copied.
        const int n = qMin(int(next.size()), replyCapacity);
        std::memcpy(reply, next.constData(), size_t(n));
        return n;
    }
};

QByteArray hex(const char *text)
{
    // fromHex skips characters that are not hex digits, so rows use spaces to separate frame
    // fields.
    return QByteArray::fromHex(text);
}

QByteArrayList repeated(int n, const QByteArray &frame)
{
    // Builds expected request lists for polls and retries, which send the same frame each time.
    QByteArrayList frames;
    for (int i = 0; i < n; ++i)
        frames << frame;
    return frames;
}

// Distinct bytes that no reply header would produce by accident.
QByteArray pattern(int size)
{
    QByteArray bytes(size, '\0');
    // Byte i is 0x40 + (i * 37) % 191, so byte 0 is 0x40 and byte 1 is 0x65, and the sequence
    // repeats every 191 bytes.
    for (int i = 0; i < size; ++i)
        bytes[i] = char(0x40 + (i * 37) % 191);
    return bytes;
}

// A caller buffer of exactly the size asked for, on the heap so that AddressSanitizer catches
// a single byte written past it, filled with a marker to show what was left alone.
struct CallerBuffer
{
    // At least one byte is allocated even when size is 0, while contents() and untouched() still
    // cover only size bytes.
    explicit CallerBuffer(int size)
        : bytes(new char[size_t(qMax(size, 1))])
        , size(size)
    {
        std::memset(bytes.get(), 0x5A, size_t(qMax(size, 1)));
    }
    QByteArray contents() const { return QByteArray(bytes.get(), size); }
    // True only when every byte of the buffer still holds the 0x5A fill.
    bool untouched() const { return contents() == QByteArray(size, 0x5A); }

    std::unique_ptr<char[]> bytes;
    int size;
};

int bytesFor(const QString &op, int count)
{
    // Bit operations pack eight to a byte and round up, so 1000 bits take 125 bytes and 780 take
    // 98; word operations take two bytes per item.
    return op.contains(QLatin1String("Bit")) ? (count + 7) / 8 : 2 * count;
}

// Runs one transfer operation by name; the file operations use file 3 and `start` as record.
int run(const AbstractDeviceModule &module, const QString &op, quint16 start, quint16 count,
        char *buffer, ModuleStatus *status)
{
    // A null status pointer is passed through unchanged, which the tests use to check calls
    // without status reporting.
    if (op == QLatin1String("readBit"))
        return module.readBit(start, count, buffer, status);
    if (op == QLatin1String("readRoBit"))
        return module.readRoBit(start, count, buffer, status);
    if (op == QLatin1String("readWord"))
        return module.readWord(start, count, buffer, status);
    if (op == QLatin1String("readRoWord"))
        return module.readRoWord(start, count, buffer, status);
    if (op == QLatin1String("readFile"))
        return module.readFile(3, start, count, buffer, status);
    if (op == QLatin1String("writeBit"))
        return module.writeBit(start, count, buffer, status);
    if (op == QLatin1String("writeWord"))
        return module.writeWord(start, count, buffer, status);
    if (op == QLatin1String("writeFile"))
        return module.writeFile(3, start, count, buffer, status);
    // qFatal ends the run, so a misspelt operation in a data row cannot pass silently.
    qFatal("unknown operation %s", qPrintable(op));
    return -1;
}

} // namespace

class tst_AbstractDeviceModule : public QObject
{
    Q_OBJECT

private slots:
    void splitTransfer_data();
    void splitTransfer();
    void exceptionOnSecondRequest_data();
    void exceptionOnSecondRequest();
    void countZero_data();
    void countZero();
    void readFileFewerRecords_data();
    void readFileFewerRecords();
    void mismatchGivesUp_data();
    void mismatchGivesUp();
    void mismatchThenMatch();
    void malformedReply_data();
    void malformedReply();
    void gateCannotReachChild_data();
    void gateCannotReachChild();
    void noClient();
    void rawTalkPassesThrough();
    void writeFileHoldsTransportLock();
    void singleBits();
    void getBitOnSilentModule();
    void readEventCount_data();
    void readEventCount();
    void wait_data();
    void wait();
    void waitProcessesEventsOnApplicationThreadOnly();
    void boundedWait_data();
    void boundedWait();
    void boundedWaitProcessesEventsDuringThePause();
    void restartAndBootloader_data();
    void restartAndBootloader();
    void transmit_data();
    void transmit();
    void readObject_data();
    void readObject();
    void readObjectFollowsAtMost64Continuations();
    void readTrunk_data();
    void readTrunk();
    void perRequestLimits_data();
    void perRequestLimits();
    void globalStatus_data();
    void globalStatus();
    void copyAndAccessors();

    // The same operations against the simulated module tree, over a pty and over TCP.
    void simulatedTransfers_data();
    void simulatedTransfers();
    void simulatedFaults_data();
    void simulatedFaults();
    void simulatedWaitAndEvents_data();
    void simulatedWaitAndEvents();
    void simulatedTrunk_data();
    void simulatedTrunk();
    void simulatedObjectsAndTransmit_data();
    void simulatedObjectsAndTransmit();
    void simulatedSilenceAndUnreachableChild_data();
    void simulatedSilenceAndUnreachableChild();
    void simulatedThreadsShareTransport_data();
    void simulatedThreadsShareTransport();
};

void tst_AbstractDeviceModule::splitTransfer_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("count");
    // Reads: request frames and reply heads (the data follows each head). Writes: request
    // heads (the data follows each) and reply frames; an empty reply echoes the request.
    QTest::addColumn<QByteArrayList>("requestHeads");
    // For reads, each reply head is followed by that chunk of data; for writes, an empty entry
    // means the reply echoes the request.
    QTest::addColumn<QByteArrayList>("replyHeads");
    // chunkBytes are the data bytes each request carries, which must add up to bytesFor(op,
    // count).
    QTest::addColumn<QList<int>>("chunkBytes");

    // Each request is 01 03 start count: 50 registers from 0, 50 from 0x32 and 20 from 0x64, with
    // reply byte counts of 0x64 (100) and 0x28 (40).
    QTest::newRow("readWord 120 direct: 50/50/20")
        << "readWord"
        << "1" << 0 << 120
        << QByteArrayList{hex("010300000032"), hex("010300320032"), hex("010300640014")}
        << QByteArrayList{hex("010364"), hex("010364"), hex("010328")} << QList<int>{100, 100, 40};
    // Each gate adds 2B 0C <address> ahead of the function, costing three bytes; 97 bytes are
    // left, which hold 48 registers (96 bytes, 0x60).
    QTest::newRow("readWord 120 through one gate: 48/48/24")
        << "readWord"
        << "1/5" << 0 << 120
        << QByteArrayList{hex("012B0C050300000030"), hex("012B0C050300300030"),
                          hex("012B0C050300600018")}
        << QByteArrayList{hex("012B0C050360"), hex("012B0C050360"), hex("012B0C050330")}
        << QList<int>{96, 96, 48};
    // Two gates leave 94 bytes, which hold 47 registers (0x2F): starts 0x100, 0x12F and 0x15E,
    // with the last 6 registers in the third request.
    QTest::newRow("readRoWord 100 through two gates: 47/47/6")
        << "readRoWord"
        << "1/5/7" << 0x100 << 100
        << QByteArrayList{hex("012B0C052B0C07 04 0100 002F"), hex("012B0C052B0C07 04 012F 002F"),
                          hex("012B0C052B0C07 04 015E 0006")}
        << QByteArrayList{hex("012B0C052B0C07045E"), hex("012B0C052B0C07045E"),
                          hex("012B0C052B0C07040C")}
        << QList<int>{94, 94, 12};
    // 800 bits fill 100 bytes; the second request starts at 0x10 + 800 = 0x330 and asks for the
    // remaining 200 (0xC8).
    QTest::newRow("readBit 1000 direct: 800 + 200 bits in 100 + 25 bytes")
        << "readBit"
        << "1" << 0x10 << 1000 << QByteArrayList{hex("010100100320"), hex("0101033000C8")}
        << QByteArrayList{hex("010164"), hex("010119")} << QList<int>{100, 25};
    // 780 bits need 98 bytes: 776 bits in 97 bytes (0x61), then 4 bits in 1 byte, from start
    // 0x308.
    QTest::newRow("readRoBit 780 through one gate: 776 + 4")
        << "readRoBit"
        << "2/9" << 0 << 780 << QByteArrayList{hex("022B0C090200000308"), hex("022B0C090203080004")}
        << QByteArrayList{hex("022B0C090261"), hex("022B0C090201")} << QList<int>{97, 1};
    // Requests carry reference type 06, file 0003, record start and record count; each reply holds
    // a response length, a sub-response length, type 06, and then the records.
    QTest::newRow("readFile 120 direct: 50/50/20")
        << "readFile"
        << "1" << 0 << 120
        << QByteArrayList{hex("01140706000300000032"), hex("01140706000300320032"),
                          hex("01140706000300640014")}
        << QByteArrayList{hex("0114666506"), hex("0114666506"), hex("01142A2906")}
        << QList<int>{100, 100, 40};
    // Each request carries its byte count (0x64 or 0x28) ahead of the data, and the reply echoes
    // start and count.
    QTest::newRow("writeWord 120 direct: 50/50/20")
        << "writeWord"
        << "1" << 0 << 120
        << QByteArrayList{hex("01100000003264"), hex("01100032003264"), hex("01100064001428")}
        << QByteArrayList{hex("011000000032"), hex("011000320032"), hex("011000640014")}
        << QList<int>{100, 100, 40};
    // 776 bits travel in 97 bytes and the remaining 224 bits in 28 (0x1C), with the second request
    // starting at 0x308.
    QTest::newRow("writeBit 1000 through one gate: 776 + 224")
        << "writeBit"
        << "1/5" << 0 << 1000
        << QByteArrayList{hex("012B0C050F0000030861"), hex("012B0C050F030800E01C")}
        << QByteArrayList{hex("012B0C050F00000308"), hex("012B0C050F030800E0")}
        << QList<int>{97, 28};
    // The request length 0x67 (103) is seven header bytes plus 96 data bytes for 48 records, and
    // 0x1F is 7 + 24 for the last 12; the second request starts at 0x20 + 48 = 0x50.
    QTest::newRow("writeFile 60 through one gate: 48 + 12")
        << "writeFile"
        << "1/5" << 0x20 << 60
        << QByteArrayList{hex("012B0C05156706000300200030"),
                          hex("012B0C05 15 1F 06 0003 0050 000C")}
        << QByteArrayList{QByteArray(), QByteArray()} << QList<int>{96, 24};
}

// Expected requests and scripted replies are built from one data pattern, chunk by chunk, so a
// read must land every chunk at the right offset.
void tst_AbstractDeviceModule::splitTransfer()
{
    QFETCH(QString, op);
    QFETCH(QString, path);
    QFETCH(int, start);
    QFETCH(int, count);
    QFETCH(QByteArrayList, requestHeads);
    QFETCH(QByteArrayList, replyHeads);
    QFETCH(QList<int>, chunkBytes);

    const bool write = op.startsWith(QLatin1String("write"));
    // For a write this is the data handed to the module, and for a read it is the data the replies
    // carry.
    const QByteArray data = pattern(bytesFor(op, count));
    QByteArrayList expectedRequests;
    ScriptedClient client;
    int offset = 0;
    for (int i = 0; i < requestHeads.size(); ++i) {
        const QByteArray chunk = data.mid(offset, chunkBytes.at(i));
        offset += chunk.size();
        const QByteArray request = write ? requestHeads.at(i) + chunk : requestHeads.at(i);
        expectedRequests << request;
        // A read reply is the head followed by this chunk, while a write reply is the given frame
        // or an echo of the request.
        client.replies << (write ? (replyHeads.at(i).isEmpty() ? request : replyHeads.at(i))
                                 : replyHeads.at(i) + chunk);
    }
    // Guards the table itself: the chunk sizes must cover the data exactly.
    QCOMPARE(offset, data.size());

    AbstractDeviceModule module(path, &client);
    // The buffer is exactly as large as the transfer, so AddressSanitizer reports any byte written
    // past it.
    CallerBuffer buffer(data.size());
    if (write)
        std::memcpy(buffer.bytes.get(), data.constData(), size_t(data.size()));
    // The status is preset to Timeout, so a result of NoError proves the module wrote it.
    ModuleStatus status = ModuleStatus::Timeout;
    QCOMPARE(run(module, op, quint16(start), quint16(count), buffer.bytes.get(), &status), count);
    QCOMPARE(status.data(), int(ModuleStatus::NoError));
    QCOMPARE(client.requests, expectedRequests);
    // For reads this shows each chunk landed in place; for writes it shows the caller's data was
    // left unchanged.
    QCOMPARE(buffer.contents(), data);

    // The same transfer without a status to report into.
    client.requests.clear();
    // Read replies reuse the leading data bytes, since only the count and the request frames are
    // checked here; write replies must echo again.
    for (int i = 0; i < requestHeads.size(); ++i)
        client.replies << (write ? (replyHeads.at(i).isEmpty() ? expectedRequests.at(i)
                                                               : replyHeads.at(i))
                                 : replyHeads.at(i) + data.mid(0, chunkBytes.at(i)));
    QCOMPARE(run(module, op, quint16(start), quint16(count), buffer.bytes.get(), nullptr), count);
    // Without a status the transfer still sends the same number of requests.
    QCOMPARE(client.requests.size(), requestHeads.size());
}

void tst_AbstractDeviceModule::exceptionOnSecondRequest_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("firstReply");
    QTest::addColumn<QByteArray>("secondReply");
    QTest::addColumn<int>("done");
    QTest::addColumn<int>("address");
    // done is the number of items the first request moved before the second one failed.
    QTest::addColumn<int>("command");

    // The exception comes from module 1 with 83, the read function with bit 7 set, and code 02.
    QTest::newRow("readWord direct, 01 83 02")
        << "readWord"
        << "1" << hex("010364") + pattern(100) << hex("018302") << 50 << 1 << 0x83;
    // Through a gate, the exception is reported from gate 5's child address 5, not from module 1.
    QTest::newRow("readWord through a gate, 01 2B 0C 05 83 02")
        << "readWord"
        << "1/5" << hex("012B0C050360") + pattern(96) << hex("012B0C058302") << 48 << 5 << 0x83;
    QTest::newRow("writeWord direct, 01 90 02")
        << "writeWord"
        << "1" << hex("011000000032") << hex("019002") << 50 << 1 << 0x90;
    // The first request moves 800 bits, so done is 800.
    QTest::newRow("readBit direct, 01 81 02")
        << "readBit"
        << "1" << hex("010164") + pattern(100) << hex("018102") << 800 << 1 << 0x81;
}

void tst_AbstractDeviceModule::exceptionOnSecondRequest()
{
    QFETCH(QString, op);
    QFETCH(QString, path);
    QFETCH(QByteArray, firstReply);
    QFETCH(QByteArray, secondReply);
    QFETCH(int, done);
    QFETCH(int, address);
    QFETCH(int, command);

    ScriptedClient client;
    client.replies << firstReply << secondReply;
    AbstractDeviceModule module(path, &client);
    // These counts need exactly two requests: 120 registers exceed 50, and 1000 bits exceed 800.
    const int count = op.contains(QLatin1String("Bit")) ? 1000 : 120;
    CallerBuffer buffer(bytesFor(op, count));
    ModuleStatus status;
    QCOMPARE(run(module, op, 0, quint16(count), buffer.bytes.get(), &status), done);
    // Only the two requests go out, because an exception ends the transfer without a retry.
    QCOMPARE(client.requests.size(), 2);
    // A status holding an exception converts to false.
    QVERIFY(!status);
    QVERIFY(status.isException());
    QCOMPARE(int(status.exceptionAddress()), address);
    QCOMPARE(int(status.exceptionCommand()), command);
    QCOMPARE(int(status.exceptionCode()), 2);
}

void tst_AbstractDeviceModule::countZero_data()
{
    QTest::addColumn<QString>("op");
    for (const char *op : {"readBit", "readRoBit", "readWord", "readRoWord", "readFile", "writeBit",
                           "writeWord", "writeFile"})
        QTest::newRow(op) << QString::fromLatin1(op);
}

void tst_AbstractDeviceModule::countZero()
{
    QFETCH(QString, op);
    ScriptedClient client;
    // The queued exception reply would show up in the status if any request were sent.
    client.replies << hex("018302");
    AbstractDeviceModule module(QStringLiteral("1/5"), &client);
    // This preset value must survive a count of 0 unchanged.
    ModuleStatus status(0x1234);
    char byte = 0x5A;
    // The byte must keep its 0x5A fill: nothing is read or written for a count of 0.
    QCOMPARE(run(module, op, 7, 0, &byte, &status), 0);
    QVERIFY(client.requests.isEmpty());
    QCOMPARE(status.data(), 0x1234);
    QCOMPARE(byte, char(0x5A));
}

void tst_AbstractDeviceModule::readFileFewerRecords_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QByteArrayList>("replies");
    QTest::addColumn<int>("done");
    QTest::addColumn<int>("requests");

    // The reply is 01 14 08 07 06: eight response bytes, a sub-response of 7 (type 06 plus 6
    // bytes), which is 3 records.
    QTest::newRow("5 asked, 3 in 01 14 08 07 06")
        << 5 << QByteArrayList{hex("0114080706") + pattern(6)} << 3 << 1;
    // The second request asks for 50 records and gets 20 (0x2A/0x29); a short reply ends the
    // transfer at 70 with success, so no third request is sent.
    QTest::newRow("120 asked, 50 then 20")
        << 120 << QByteArrayList{hex("0114666506") + pattern(100), hex("01142A2906") + pattern(40)}
        << 70 << 2;
    // The sub-response holds only type 06, so no records arrive, and that still counts as success.
    QTest::newRow("5 asked, none in 01 14 02 01 06")
        << 5 << QByteArrayList{hex("0114020106")} << 0 << 1;
}

void tst_AbstractDeviceModule::readFileFewerRecords()
{
    QFETCH(int, count);
    QFETCH(QByteArrayList, replies);
    QFETCH(int, done);
    QFETCH(int, requests);

    ScriptedClient client;
    client.replies = replies;
    AbstractDeviceModule module(QStringLiteral("1"), &client);
    CallerBuffer buffer(2 * count);
    ModuleStatus status = ModuleStatus::Timeout;
    QCOMPARE(module.readFile(3, 0, quint16(count), buffer.bytes.get(), &status), done);
    QCOMPARE(status.data(), int(ModuleStatus::NoError));
    QCOMPARE(client.requests.size(), requests);
    QByteArray received;
    for (const QByteArray &reply : qAsConst(replies))
        received += reply.mid(5);
    QCOMPARE(buffer.contents().left(2 * done), received);
    // Records the module did not receive leave the buffer's fill untouched.
    QCOMPARE(buffer.contents().mid(2 * done), QByteArray(2 * (count - done), 0x5A));
}

void tst_AbstractDeviceModule::mismatchGivesUp_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<int>("count");
    QTest::addColumn<QByteArray>("goodReply");
    QTest::addColumn<QByteArray>("badReply");
    QTest::addColumn<int>("done");
    // warning is the text the module logs for each mismatched reply.
    QTest::addColumn<QString>("warning");

    // The second request (for the items after the first 50 or 800) is answered wrongly.
    QTest::newRow("readWord 60, second reply 01 03 02: 1 of 10 registers")
        << "readWord" << 60 << hex("010364") + pattern(100) << hex("01030211AA") << 50
        << "(AbstractDeviceModule::readWord) Reply doesn't match request, expect 10 "
           "records, actual: 1";
    // A reply with more registers than asked, 12 of 10, is a mismatch too.
    QTest::newRow("readRoWord 60, second reply 01 04 18: 12 of 10 registers")
        << "readRoWord" << 60 << hex("010464") + pattern(100) << hex("010418") + pattern(24) << 50
        << "(AbstractDeviceModule::readRoWord) Reply doesn't match request, expect 10 "
           "records, actual: 12";
    // 810 bits minus the first 800 leaves 10 bits, so the second request expects 2 bytes.
    QTest::newRow("readBit 810, second reply 01 01 01: 1 of 2 bytes")
        << "readBit" << 810 << hex("010164") + pattern(100) << hex("010101FF") << 800
        << "(AbstractDeviceModule::readBit) Reply doesn't match request, expect 2 bytes, "
           "actual: 1";
    QTest::newRow("readRoBit 810, second reply 01 02 03: 3 of 2 bytes")
        << "readRoBit" << 810 << hex("010264") + pattern(100) << hex("010203FFFFFF") << 800
        << "(AbstractDeviceModule::readRoBit) Reply doesn't match request, expect 2 bytes, "
           "actual: 3";
    // A length of 0x18 with sub-length 0x17 holds 22 record bytes, which is 11 records.
    QTest::newRow("readFile 60, second reply 01 14 18 17 06: 11 of 10 records")
        << "readFile" << 60 << hex("0114666506") + pattern(100) << hex("0114181706") + pattern(22)
        << 50
        << "(AbstractDeviceModule::readFile) Reply doesn't match request, expect 10 "
           "records, actual: 11";
}

void tst_AbstractDeviceModule::mismatchGivesUp()
{
    QFETCH(QString, op);
    QFETCH(int, count);
    QFETCH(QByteArray, goodReply);
    QFETCH(QByteArray, badReply);
    QFETCH(int, done);
    QFETCH(QString, warning);

    ScriptedClient client;
    // After one good reply, five bad ones are queued, one more than the module uses.
    client.replies << goodReply;
    for (int i = 0; i < 5; ++i)
        client.replies << badReply;
    for (int i = 0; i < 4; ++i)
        QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    AbstractDeviceModule module(QStringLiteral("1"), &client);
    CallerBuffer buffer(bytesFor(op, count));
    ModuleStatus status;
    QCOMPARE(run(module, op, 0, quint16(count), buffer.bytes.get(), &status), done);
    QCOMPARE(status.data(), int(ModuleStatus::InvalidReply));
    // The first request, then the second sent once and again three times.
    QCOMPARE(client.requests.size(), 5);
    // Each repeat sends the same frame as the first attempt.
    QCOMPARE(client.requests.at(1), client.requests.at(4));
    // One bad reply is left over, showing there is no fifth attempt.
    QCOMPARE(client.replies.size(), 1);
    const int doneBytes = bytesFor(op, done);
    // Nothing is written past the items of the good first reply.
    QCOMPARE(buffer.contents().mid(doneBytes), QByteArray(buffer.size - doneBytes, 0x5A));
}

void tst_AbstractDeviceModule::mismatchThenMatch()
{
    ScriptedClient client;
    // Three mismatching replies are followed by a matching one, which the last allowed repeat
    // picks up.
    client.replies << hex("01030211AA") << hex("01030211AA") << hex("01030211AA")
                   << hex("010304A1A2A3A4");
    for (int i = 0; i < 3; ++i)
        QTest::ignoreMessage(QtWarningMsg,
                             "(AbstractDeviceModule::readWord) Reply doesn't match request, "
                             "expect 2 records, actual: 1");
    AbstractDeviceModule module(QStringLiteral("1"), &client);
    CallerBuffer buffer(4);
    ModuleStatus status;
    QCOMPARE(module.readWord(0x10, 2, buffer.bytes.get(), &status), 2);
    QCOMPARE(status.data(), int(ModuleStatus::NoError));
    // All four attempts send the same request: 01 03, start 0x0010, count 2.
    QCOMPARE(client.requests, repeated(4, hex("010300100002")));
    QCOMPARE(buffer.contents(), hex("A1A2A3A4"));
}

void tst_AbstractDeviceModule::malformedReply_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<int>("count");
    QTest::addColumn<QByteArray>("reply");
    // requests is the number of times the module sends the request before giving up with
    // InvalidReply.
    QTest::addColumn<int>("requests");

    // Byte counts and lengths that disagree with the reply; every row ends in InvalidReply
    // with nothing copied. A row with 4 requests was sent again three times.
    QTest::newRow("readWord 01 03 10 + 4 bytes: count beyond the reply")
        << "readWord" << 2 << hex("010310AABBCCDD") << 1;
    // A byte count of 2 against 4 data bytes is inconsistent within the frame itself, so it is not
    // retried.
    QTest::newRow("readWord 01 03 02 + 4 bytes: count short of the reply")
        << "readWord" << 2 << hex("010302AABBCCDD") << 1;
    QTest::newRow("readWord 01 03 05 + 5 bytes: half a register")
        << "readWord" << 2 << hex("010305AABBCCDDEE") << 1;
    // Rows with 4 requests hold frames that agree with their own counts but carry a different
    // amount than asked, and these are retried like a mismatch.
    QTest::newRow("readWord 01 03 06 + 6 bytes: more than asked")
        << "readWord" << 2 << hex("010306AABBCCDDEEFF") << 4;
    QTest::newRow("readWord 01 03: no byte count") << "readWord" << 2 << hex("0103") << 1;
    QTest::newRow("readRoWord 01 04 FF + 2 bytes") << "readRoWord" << 1 << hex("0104FFAABB") << 1;
    QTest::newRow("readBit 01 01 FF + 2 bytes: count beyond the reply")
        << "readBit" << 10 << hex("0101FFAABB") << 1;
    QTest::newRow("readBit 01 01 03 + 3 bytes: more than asked")
        << "readBit" << 10 << hex("010103AABBCC") << 4;
    // A byte count of 0 is consistent in itself but short of the 2 bytes that 10 bits need, so the
    // request is retried.
    QTest::newRow("readRoBit 01 02 00") << "readRoBit" << 10 << hex("010200") << 4;
    QTest::newRow("readFile 01 14 06 20 06 + 4 bytes: length beyond the reply")
        << "readFile" << 2 << hex("0114062006AABBCCDD") << 1;
    QTest::newRow("readFile 01 14 06 03 06 + 4 bytes: length short of the reply")
        << "readFile" << 2 << hex("0114060306AABBCCDD") << 1;
    // Only reference type 06 is accepted in a sub-response.
    QTest::newRow("readFile 01 14 06 05 07 + 4 bytes: reference type 7")
        << "readFile" << 2 << hex("0114060507AABBCCDD") << 1;
    QTest::newRow("readFile 01 14 01 00: no reference type")
        << "readFile" << 2 << hex("01140100") << 1;
    QTest::newRow("readFile 01 14 00: no sub-response") << "readFile" << 2 << hex("011400") << 1;
    // The frame is well formed but carries 4 records where 2 were asked, so it is retried.
    QTest::newRow("readFile 01 14 0A 09 06 + 8 bytes: 4 of 2 records")
        << "readFile" << 2 << hex("01140A0906") + pattern(8) << 4;
    // A write reply shorter than the echo of the request is refused.
    QTest::newRow("writeFile 01 15 30: echo cut short") << "writeFile" << 2 << hex("011530") << 1;
}

void tst_AbstractDeviceModule::malformedReply()
{
    QFETCH(QString, op);
    QFETCH(int, count);
    QFETCH(QByteArray, reply);
    QFETCH(int, requests);

    ScriptedClient client;
    for (int i = 0; i < requests; ++i)
        client.replies << reply;
    // Only replies that were sent again say why.
    for (int i = 0; i < requests && requests > 1; ++i)
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("Reply doesn't match request")));
    AbstractDeviceModule module(QStringLiteral("1"), &client);
    CallerBuffer buffer(bytesFor(op, count));
    ModuleStatus status;
    // A malformed reply on the first request means no item is reported as done.
    QCOMPARE(run(module, op, 0, quint16(count), buffer.bytes.get(), &status), 0);
    QCOMPARE(status.data(), int(ModuleStatus::InvalidReply));
    QCOMPARE(client.requests.size(), requests);
    // Write buffers are the caller's input, so only read buffers are checked for untouched bytes.
    if (!op.startsWith(QLatin1String("write")))
        QVERIFY(buffer.untouched());
}

void tst_AbstractDeviceModule::gateCannotReachChild_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("address");
    QTest::addColumn<int>("command");
    // code is the exception code byte, 0x0B in the unreachable-child rows.
    QTest::addColumn<int>("code");

    // Gate 5 answers with AB, its 2B function with bit 7 set, and code 0B.
    QTest::newRow("gate 5 of 1/5/7: 01 2B 0C 05 AB 0B")
        << "1/5/7" << hex("012B0C05AB0B") << 5 << 0xAB << 0x0B;
    // Module 1, the first gate, answers directly without any routing bytes.
    QTest::newRow("first gate 1 of 1/5/7: 01 AB 0B")
        << "1/5/7" << hex("01AB0B") << 1 << 0xAB << 0x0B;
    // Module 7's own exception 83 02 arrives wrapped in both gates' routing.
    QTest::newRow("module 7 of 1/5/7: 01 2B 0C 05 2B 0C 07 83 02")
        << "1/5/7" << hex("012B0C052B0C078302") << 7 << 0x83 << 0x02;
    // A gate reply of 2B 0B without bit 7 set is still read as gate 5's exception, with command
    // 2B.
    QTest::newRow("gate 5 of 1/5/7 without exception bit: 01 2B 0C 05 2B 0B")
        << "1/5/7" << hex("012B0C052B0B") << 5 << 0x2B << 0x0B;
}

void tst_AbstractDeviceModule::gateCannotReachChild()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, reply);
    QFETCH(int, address);
    QFETCH(int, command);
    QFETCH(int, code);

    ScriptedClient client;
    client.replies << reply;
    AbstractDeviceModule module(path, &client);
    CallerBuffer buffer(4);
    ModuleStatus status;
    QCOMPARE(module.readWord(0x10, 2, buffer.bytes.get(), &status), 0);
    // The request routes through both gates, 2B 0C 05 and 2B 0C 07, and then reads 2 registers
    // from 0x10.
    QCOMPARE(client.requests, QByteArrayList{hex("012B0C052B0C07030010 0002")});
    QVERIFY(status.isException());
    QCOMPARE(int(status.exceptionAddress()), address);
    QCOMPARE(int(status.exceptionCommand()), command);
    QCOMPARE(int(status.exceptionCode()), code);
    QVERIFY(buffer.untouched());

    // The single-exchange operations report it the same way.
    client.replies << reply;
    // restart is a single exchange and yields the same status word as the transfer.
    const ModuleStatus restart = module.restart(false);
    QCOMPARE(restart.data(), status.data());
}

void tst_AbstractDeviceModule::noClient()
{
    // A null client gives NotOpen from every call without anything being sent.
    const AbstractDeviceModule module(QStringLiteral("1"), nullptr);
    CallerBuffer buffer(4);
    ModuleStatus status;
    QCOMPARE(module.readWord(0, 2, buffer.bytes.get(), &status), 0);
    QCOMPARE(status.data(), int(ModuleStatus::NotOpen));
    QCOMPARE(module.writeFile(0, 0, 2, buffer.bytes.get(), &status), 0);
    QCOMPARE(status.data(), int(ModuleStatus::NotOpen));
    QCOMPARE(module.wait(nullptr).data(), int(ModuleStatus::NotOpen));
    char reply[8];
    QCOMPARE(module.talk(reply, 8, "\x01\x07", 2), int(ModuleStatus::NotOpen));
}

void tst_AbstractDeviceModule::rawTalkPassesThrough()
{
    ScriptedClient client;
    client.replies << hex("0107A5");
    const AbstractDeviceModule module(QStringLiteral("9/5/7"), &client);
    char reply[16] = {};
    // No path, no routing, no status mapping: the request goes out as given.
    QCOMPARE(module.talk(reply, sizeof reply, "\x01\x07", 2), 3);
    QCOMPARE(client.requests, QByteArrayList{hex("0107")});
    QCOMPARE(QByteArray(reply, 3), hex("0107A5"));
    // A second call finds the queue empty and returns the Timeout value as its byte count.
    QCOMPARE(module.talk(reply, sizeof reply, "\x01\x07", 2), int(ModuleStatus::Timeout));
}

void tst_AbstractDeviceModule::writeFileHoldsTransportLock()
{
    // Only the driver's lock is used here; the scripted client never sends anything through it.
    SocketDriver driver;
    ScriptedClient client;
    client.setDriver(&driver);
    QList<bool> lockedDuringRequest;
    // Whether another thread could take the transport while this request is sent.
    client.onTalk = [&]() {
        // The probe checks whether another thread could take the transport while this request is
        // being sent.
        bool locked = false;
        // The probe runs on its own thread, so a lock held by the test thread shows as taken.
        std::thread probe([&]() {
            // A failed tryLock means the transport is held; the probe unlocks only a lock it took
            // itself.
            locked = !driver.tryLock();
            if (!locked)
                driver.unlock();
        });
        probe.join();
        lockedDuringRequest << locked;
    };
    AbstractDeviceModule module(QStringLiteral("1"), &client);
    const QByteArray data = pattern(240);

    // These are echo replies for three requests of 50, 50 and 20 records; 0x6B (107) is seven
    // header bytes plus 100 data bytes.
    client.replies << hex("01156B0600030000 0032") + data.mid(0, 100)
                   << hex("01156B0600030032 0032") + data.mid(100, 100)
                   << hex("01152F0600030064 0014") + data.mid(200, 40);
    ModuleStatus status;
    QCOMPARE(module.writeFile(3, 0, 120, data.constData(), &status), 120);
    QCOMPARE(status.data(), int(ModuleStatus::NoError));
    QCOMPARE(lockedDuringRequest, QList<bool>({true, true, true}));
    // Once writeFile returns, the lock is free.
    QVERIFY(driver.tryLock());
    driver.unlock();

    // Other transfers leave the lock to each exchange (which the real client takes itself).
    lockedDuringRequest.clear();
    client.replies << hex("011000000032") << hex("011000320032") << hex("011000640014");
    QCOMPARE(module.writeWord(0, 120, data.constData(), &status), 120);
    QCOMPARE(lockedDuringRequest, QList<bool>({false, false, false}));

    // A failing writeFile releases the lock too.
    lockedDuringRequest.clear();
    // With no replies queued, the first request times out, and the lock is still released.
    QCOMPARE(module.writeFile(3, 0, 2, data.constData(), &status), 0);
    QCOMPARE(status.data(), int(ModuleStatus::Timeout));
    QCOMPARE(lockedDuringRequest, QList<bool>({true}));
    QVERIFY(driver.tryLock());
    driver.unlock();
}

void tst_AbstractDeviceModule::singleBits()
{
    ScriptedClient client;
    AbstractDeviceModule module(QStringLiteral("1"), &client);
    ModuleStatus status = ModuleStatus::Timeout;

    // The reply holds byte count 1 with bit 0 set, so getBit returns true.
    client.replies << hex("01010101");
    QVERIFY(module.getBit(0x20, &status));
    QCOMPARE(status.data(), int(ModuleStatus::NoError));
    // In FE bit 0 is clear, so getRoBit returns false.
    client.replies << hex("010201FE");
    QVERIFY(!module.getRoBit(0x21, &status));
    QCOMPARE(status.data(), int(ModuleStatus::NoError));
    client.replies << hex("01020101");
    // A null status pointer is accepted.
    QVERIFY(module.getRoBit(0x22, nullptr));
    QCOMPARE(client.requests,
             QByteArrayList({hex("010100200001"), hex("010200210001"), hex("010200220001")}));

    // One coil through function 15 with a count of 1, not function 5.
    client.requests.clear();
    client.replies << hex("010F00070001") << hex("010F00070001");
    QCOMPARE(module.setBit(7, true).data(), int(ModuleStatus::NoError));
    QCOMPARE(module.setBit(7, false).data(), int(ModuleStatus::NoError));
    // Each request is 0F, start 0007, count 0001, byte count 01, and then the coil value 01 or 00.
    QCOMPARE(client.requests, QByteArrayList({hex("010F0007000101 01"), hex("010F000700010100")}));
    // The exception reply 8F 04 becomes an exception status with code 4.
    client.replies << hex("018F04");
    const ModuleStatus failed = module.setBit(7, true);
    QVERIFY(failed.isException());
    QCOMPARE(int(failed.exceptionCode()), 4);
}

void tst_AbstractDeviceModule::getBitOnSilentModule()
{
    ScriptedClient client;
    AbstractDeviceModule module(QStringLiteral("1/5"), &client);
    ModuleStatus status;
    QVERIFY(!module.getBit(3, &status));
    QCOMPARE(status.data(), int(ModuleStatus::Timeout));
    QVERIFY(status.isCommunicationError());
    // The single read goes through gate 5 as 01 00 03 0001.
    QCOMPARE(client.requests, QByteArrayList{hex("012B0C050100030001")});
}

void tst_AbstractDeviceModule::readEventCount_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("statusWord");
    QTest::addColumn<int>("count");

    // The reply carries a status word of 0x1234 and an event count of 0x5678.
    QTest::newRow("01 0B 12 34 56 78") << hex("010B12345678") << 0 << 0x1234 << 0x5678;
    QTest::newRow("01 0B 12 34 56: short")
        << hex("010B123456") << int(ModuleStatus::InvalidReply) << -1 << -1;
    QTest::newRow("silent") << QByteArray() << int(ModuleStatus::Timeout) << -1 << -1;
    // In these rows an exception status reads as 0x7F followed by the address, function and code
    // bytes of the reply.
    QTest::newRow("01 8B 01") << hex("018B01") << 0x7F018B01 << -1 << -1;
}

void tst_AbstractDeviceModule::readEventCount()
{
    QFETCH(QByteArray, reply);
    QFETCH(int, status);
    QFETCH(int, statusWord);
    QFETCH(int, count);

    ScriptedClient client;
    client.replies << reply;
    AbstractDeviceModule module(QStringLiteral("1"), &client);
    quint16 word = 0xAAAA;
    quint16 events = 0xBBBB;
    QCOMPARE(module.readEventCount(&word, &events).data(), status);
    QCOMPARE(client.requests, QByteArrayList{hex("010B")});
    // On failure both outputs keep their preset values.
    QCOMPARE(int(word), statusWord < 0 ? 0xAAAA : statusWord);
    QCOMPARE(int(events), count < 0 ? 0xBBBB : count);

    client.replies << reply;
    // Null output pointers are accepted and the status is unchanged.
    QCOMPARE(module.readEventCount(nullptr, nullptr).data(), status);
}

void tst_AbstractDeviceModule::wait_data()
{
    QTest::addColumn<QByteArrayList>("replies");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("statusWord");
    QTest::addColumn<int>("requests");

    // FFFF means busy: the module polls again until the word differs, here on the third poll.
    QTest::newRow("FFFF, FFFF, 0000")
        << QByteArrayList{hex("010BFFFF0000"), hex("010BFFFF0000"), hex("010B00000003")} << 0 << 0
        << 3;
    // A non-zero word other than FFFF ends the wait, and that word becomes the status.
    QTest::newRow("0005: device error 5") << QByteArrayList{hex("010B00050000")} << 5 << 5 << 1;
    // Silence after a busy poll gives Timeout, while the word keeps the last FFFF.
    QTest::newRow("FFFF, then silent")
        << QByteArrayList{hex("010BFFFF0000")} << int(ModuleStatus::Timeout) << 0xFFFF << 2;
    QTest::newRow("FFFF, then 01 8B 04")
        << QByteArrayList{hex("010BFFFF0000"), hex("018B04")} << 0x7F018B04 << 0xFFFF << 2;
}

void tst_AbstractDeviceModule::wait()
{
    QFETCH(QByteArrayList, replies);
    QFETCH(int, status);
    QFETCH(int, statusWord);
    QFETCH(int, requests);

    ScriptedClient client;
    client.replies = replies;
    AbstractDeviceModule module(QStringLiteral("1"), &client);
    quint16 word = 0xAAAA;
    const ModuleStatus result = module.wait(&word);
    QCOMPARE(result.data(), status);
    // Statuses from 1 to 0xFFFF must count as device errors; Timeout and exception statuses lie
    // outside that range.
    QCOMPARE(int(word), statusWord);
    QCOMPARE(client.requests, repeated(requests, hex("010B")));
    if (status > 0 && status <= 0xFFFF)
        QVERIFY(result.isDeviceError());

    client.requests.clear();
    client.replies = replies;
    QCOMPARE(module.wait(nullptr).data(), status);
}

void tst_AbstractDeviceModule::waitProcessesEventsOnApplicationThreadOnly()
{
    ScriptedClient client;
    AbstractDeviceModule module(QStringLiteral("1"), &client);
    // Each wait below polls three times: busy, busy, then ready.
    const QByteArrayList busyTwice{hex("010BFFFF0000"), hex("010BFFFF0000"), hex("010B00000000")};
    bool handled = false;
    // A queued call runs only when events are processed on the thread that owns context.
    const auto postEvent = [&handled](QObject *context) {
        handled = false;
        QMetaObject::invokeMethod(
            context, [&handled]() { handled = true; }, Qt::QueuedConnection);
    };
    QObject context;

    // Flag off: the posted call waits for the event loop.
    client.replies = busyTwice;
    postEvent(&context);
    // With the flag off, the wait does not process events, so the posted call is still pending.
    QVERIFY(module.wait(nullptr));
    QVERIFY(!handled);
    QCoreApplication::processEvents();
    QVERIFY(handled);

    // Flag on, application thread: handled between polls.
    module.setProcessEvents(true);
    QVERIFY(module.processEvents());
    client.replies = busyTwice;
    postEvent(&context);
    QVERIFY(module.wait(nullptr));
    QVERIFY(handled);

    // Flag on, another thread: that thread's events are left alone.
    client.replies = busyTwice;
    bool handledInWorker = true;
    ModuleStatus workerStatus = ModuleStatus::Timeout;
    // The worker's context belongs to the worker thread, so its posted call needs that thread's
    // event loop, which wait leaves alone.
    std::unique_ptr<QThread> worker(QThread::create([&]() {
        QObject workerContext;
        postEvent(&workerContext);
        workerStatus = module.wait(nullptr);
        handledInWorker = handled;
    }));
    worker->start();
    QVERIFY(worker->wait(60000));
    QCOMPARE(workerStatus.data(), int(ModuleStatus::NoError));
    QVERIFY(!handledInWorker);
    // Three waits of three polls each make nine requests.
    QCOMPARE(client.requests.size(), 9);
}

void tst_AbstractDeviceModule::boundedWait_data()
{
    QTest::addColumn<QByteArrayList>("replies");
    QTest::addColumn<bool>("staysBusy");
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<int>("intervalMs");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("statusWord");
    // minRequests is the fewest polls expected; rows that stay busy are also checked against an
    // upper bound.
    QTest::addColumn<int>("minRequests");

    const QByteArray busy = hex("010BFFFF0000");
    QTest::newRow("ready within the limit")
        << QByteArrayList{busy, busy, hex("010B00000003")} << false << 10000 << 1 << 0 << 0 << 3;
    QTest::newRow("device error") << QByteArrayList{busy, hex("010B00050000")} << false << 10000
                                  << 1 << 5 << 5 << 2;
    QTest::newRow("silent while waiting")
        << QByteArrayList{busy} << false << 10000 << 1 << int(ModuleStatus::Timeout) << 0xFFFF << 2;
    QTest::newRow("exception while waiting")
        << QByteArrayList{busy, hex("018B04")} << false << 10000 << 1 << 0x7F018B04 << 0xFFFF << 2;
    // With a 300 ms limit and 50 ms pauses there are at most 300 / 50 + 2 = 8 polls, and the
    // result is busy (0xFFFF).
    QTest::newRow("busy past the limit")
        << QByteArrayList{} << true << 300 << 50 << 0xFFFF << 0xFFFF << 2;
    // A limit of 0 still polls once and reports busy.
    QTest::newRow("no time at all: one poll")
        << QByteArrayList{} << true << 0 << 50 << 0xFFFF << 0xFFFF << 1;
}

// The pause is a lower bound on the time between polls, so a wait of T ms with pauses of I ms
// can poll at most T / I + 2 times however loaded the machine: no flooding the line.
void tst_AbstractDeviceModule::boundedWait()
{
    QFETCH(QByteArrayList, replies);
    QFETCH(bool, staysBusy);
    QFETCH(int, timeoutMs);
    QFETCH(int, intervalMs);
    QFETCH(int, status);
    QFETCH(int, statusWord);
    QFETCH(int, minRequests);

    ScriptedClient client;
    // With staysBusy, the onTalk below puts one busy reply in the queue before each reply is
    // taken, so every poll answers FFFF.
    client.replies = replies;
    if (staysBusy)
        client.onTalk = [&client]() { client.replies = {hex("010BFFFF0000")}; };
    AbstractDeviceModule module(QStringLiteral("1"), &client);
    quint16 word = 0xAAAA;
    const ModuleStatus result = module.wait(&word, timeoutMs, intervalMs);
    QCOMPARE(result.data(), status);
    QCOMPARE(int(word), statusWord);
    // isBusy() is true exactly when the result is 0xFFFF.
    QCOMPARE(result.isBusy(), status == 0xFFFF);
    // Rows that stay busy get only an upper bound on polls; the other rows must match minRequests
    // exactly.
    QVERIFY(client.requests.size() >= minRequests);
    if (staysBusy)
        QVERIFY2(client.requests.size() <= timeoutMs / intervalMs + 2,
                 qPrintable(QString::number(client.requests.size())));
    else
        QCOMPARE(client.requests.size(), minRequests);
    QCOMPARE(client.requests, repeated(client.requests.size(), hex("010B")));
}

void tst_AbstractDeviceModule::boundedWaitProcessesEventsDuringThePause()
{
    ScriptedClient client;
    AbstractDeviceModule module(QStringLiteral("1"), &client);
    const QByteArray busy = hex("010BFFFF0000");
    QObject context;
    bool handled = false;
    bool handledBeforeSecondPoll = false;
    // onTalk runs while the second poll is being sent, so handled tells whether the queued call
    // ran in the pause before it.
    client.onTalk = [&]() {
        if (client.requests.size() == 2)
            handledBeforeSecondPoll = handled;
    };
    const auto run = [&](bool processEvents) {
        handled = handledBeforeSecondPoll = false;
        client.requests.clear();
        client.replies = {busy, hex("010B00000000")};
        module.setProcessEvents(processEvents);
        QMetaObject::invokeMethod(
            &context, [&handled]() { handled = true; }, Qt::QueuedConnection);
        // A 20 ms pause separates the two polls.
        return module.wait(nullptr, 10000, 20);
    };

    // With the flag off, the posted call waits until events are processed explicitly.
    QVERIFY(run(false));
    QVERIFY(!handledBeforeSecondPoll);
    QCoreApplication::processEvents();
    QVERIFY(handled);

    QVERIFY(run(true));
    QVERIFY(handledBeforeSecondPoll);
}

void tst_AbstractDeviceModule::restartAndBootloader_data()
{
    QTest::addColumn<int>("which");
    QTest::addColumn<QByteArray>("request");

    // restart(true) sends function 08, sub-function 0001 and data FF 00 through gate 5; the three
    // calls differ only in these two data bytes.
    QTest::newRow("restart(true): 08 00 01 FF 00") << 0 << hex("012B0C05080001FF00");
    QTest::newRow("restart(false): 08 00 01 00 00") << 1 << hex("012B0C050800010000");
    QTest::newRow("enterBootloaderMode: 08 00 01 FF FF") << 2 << hex("012B0C05080001FFFF");
}

void tst_AbstractDeviceModule::restartAndBootloader()
{
    QFETCH(int, which);
    QFETCH(QByteArray, request);

    ScriptedClient client;
    const AbstractDeviceModule module(QStringLiteral("1/5"), &client);
    const auto send = [&]() {
        return which == 2 ? module.enterBootloaderMode() : module.restart(which == 0);
    };
    client.replies << request;
    QCOMPARE(send().data(), int(ModuleStatus::NoError));
    QCOMPARE(client.requests, QByteArrayList{request});
    // A second call with no reply queued gives Timeout.
    QCOMPARE(send().data(), int(ModuleStatus::Timeout));
}

void tst_AbstractDeviceModule::transmit_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("status");

    // The reply is 2B 0D followed by the payload, and the payload bytes are returned.
    QTest::newRow("01 2B 0C 05 2B 0D C3 D4") << hex("012B0C052B0DC3D4") << hex("C3D4") << 0;
    QTest::newRow("01 2B 0C 05 2B 0D 00: one byte") << hex("012B0C052B0D00") << hex("00") << 0;
    // A reply marker other than 0D gives no payload, while the status is still 0.
    QTest::newRow("01 2B 0C 05 2B 0E C3 D4: wrong marker")
        << hex("012B0C052B0EC3D4") << QByteArray() << 0;
    // With 2B 0D alone, the result is a null array with success.
    QTest::newRow("01 2B 0C 05 2B 0D: no payload") << hex("012B0C052B0D") << QByteArray() << 0;
    // Gate 5 raised the exception, so the status carries address 05.
    QTest::newRow("01 2B 0C 05 AB 01: exception")
        << hex("012B0C05AB01") << QByteArray() << 0x7F05AB01;
    QTest::newRow("silent") << QByteArray() << QByteArray() << int(ModuleStatus::Timeout);
}

void tst_AbstractDeviceModule::transmit()
{
    QFETCH(QByteArray, reply);
    QFETCH(QByteArray, payload);
    QFETCH(int, status);

    ScriptedClient client;
    client.replies << reply;
    const AbstractDeviceModule module(QStringLiteral("1/5"), &client);
    ModuleStatus result = ModuleStatus::Timeout;
    const QByteArray received = module.transmit("\xA1\xB2", 2, &result);
    QCOMPARE(received, payload);
    // QByteArray treats null and empty as equal, so this line is what tells them apart.
    QCOMPARE(received.isNull(), payload.isNull());
    QCOMPARE(result.data(), status);
    QCOMPARE(client.requests, QByteArrayList{hex("012B0C052B0DA1B2")});

    client.replies << reply;
    // With a null payload and no status, the request is only 2B 0D.
    QCOMPARE(module.transmit(nullptr, 0, nullptr), payload);
    QCOMPARE(client.requests.last(), hex("012B0C052B0D"));
}

void tst_AbstractDeviceModule::readObject_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("id");
    QTest::addColumn<QByteArrayList>("replies");
    QTest::addColumn<QByteArrayList>("requests");
    QTest::addColumn<int>("status");
    // value is what the caller's array holds afterwards; "unchanged" means it was not written.
    QTest::addColumn<QByteArray>("value");

    // Reply: 2B 0E 01 conformity more-follows next-id count, then id length value per object.
    QTest::newRow("objects 0, 1, 2: value of 1")
        << "1" << 1 << QByteArrayList{hex("012B0E01010000 03 0003616263 01027879 02017A")}
        << QByteArrayList{hex("012B0E0101")} << 0 << QByteArray("xy");
    // The first reply says more follows (FF) from 01 and lists only object 0; the continuation
    // asks from 01 and gets object 1, "b".
    QTest::newRow("object 0 only, more follows from 1: value of 1")
        << "1" << 1
        << QByteArrayList{hex("012B0E0101FF0101 00026161"), hex("012B0E01010000 01 010162")}
        << QByteArrayList{hex("012B0E0101"), hex("012B0E0101")} << 0 << QByteArray("b");
    // A device that skips the object asked for must not have the next one taken for it.
    QTest::newRow("object 0 only, more follows from 2: object 1 absent")
        << "1" << 1
        << QByteArrayList{hex("012B0E0101FF0201 00026161"), hex("012B0E01010000 01 020162")}
        << QByteArrayList{hex("012B0E0101"), hex("012B0E0102")} << 0 << QByteArray("unchanged");
    // Object 4 is not in the reply and nothing follows, so the result is success with the value
    // untouched.
    QTest::newRow("no match, nothing follows: value unchanged")
        << "1" << 4 << QByteArrayList{hex("012B0E01010000 02 000161 010162")}
        << QByteArrayList{hex("012B0E0104")} << 0 << QByteArray("unchanged");
    // Object 0x81 is read through gate 5, and the value is the three bytes 01 02 03.
    QTest::newRow("through a gate")
        << "1/5" << 0x81 << QByteArrayList{hex("012B0C052B0E01810000 01 81 03 010203")}
        << QByteArrayList{hex("012B0C052B0E0181")} << 0 << hex("010203");
    // A length of 09 exceeds the two bytes left in the reply, so the result is InvalidReply.
    QTest::newRow("length 09 past the reply")
        << "1" << 1 << QByteArrayList{hex("012B0E01010000 01 01096162")}
        << QByteArrayList{hex("012B0E0101")} << int(ModuleStatus::InvalidReply)
        << QByteArray("unchanged");
    QTest::newRow("3 objects announced, 1 present")
        << "1" << 1 << QByteArrayList{hex("012B0E01010000 03 000161")}
        << QByteArrayList{hex("012B0E0101")} << int(ModuleStatus::InvalidReply)
        << QByteArray("unchanged");
    // The reply ends after the object id, before its length byte.
    QTest::newRow("object header cut after its id")
        << "1" << 1 << QByteArrayList{hex("012B0E01010000 01 00")}
        << QByteArrayList{hex("012B0E0101")} << int(ModuleStatus::InvalidReply)
        << QByteArray("unchanged");
    // Only the request's five bytes come back, with no conformity, follow or count fields.
    QTest::newRow("reply shorter than its header")
        << "1" << 1 << QByteArrayList{hex("012B0E0101")} << QByteArrayList{hex("012B0E0101")}
        << int(ModuleStatus::InvalidReply) << QByteArray("unchanged");
    // An exception from module 1 leaves the value untouched.
    QTest::newRow("exception 01 AB 02")
        << "1" << 1 << QByteArrayList{hex("01AB02")} << QByteArrayList{hex("012B0E0101")}
        << 0x7F01AB02 << QByteArray("unchanged");
}

void tst_AbstractDeviceModule::readObject()
{
    QFETCH(QString, path);
    QFETCH(int, id);
    QFETCH(QByteArrayList, replies);
    QFETCH(QByteArrayList, requests);
    QFETCH(int, status);
    QFETCH(QByteArray, value);

    ScriptedClient client;
    client.replies = replies;
    const AbstractDeviceModule module(path, &client);
    QByteArray received("unchanged");
    QCOMPARE(module.readObject(id, received).data(), status);
    QCOMPARE(received, value);
    QCOMPARE(client.requests, requests);
}

void tst_AbstractDeviceModule::readObjectFollowsAtMost64Continuations()
{
    ScriptedClient client;
    // Always object 8, always "more follows from 9".
    for (int i = 0; i < 70; ++i)
        client.replies << hex("012B0E0101FF0901 080161");
    // Each of these replies lists object 8 and says that more follows from 9, so the module never
    // finds object 1; 70 are queued, more than are used.
    const AbstractDeviceModule module(QStringLiteral("1"), &client);
    QByteArray value("unchanged");
    QCOMPARE(module.readObject(1, value).data(), int(ModuleStatus::InvalidReply));
    QCOMPARE(value, QByteArray("unchanged"));
    // The first request plus 64 continuations make 65.
    QCOMPARE(client.requests.size(), 65);
    QCOMPARE(client.requests.first(), hex("012B0E0101"));
    // Continuations ask from 09, the id named in the reply.
    QCOMPARE(client.requests.last(), hex("012B0E0109"));

    // The 65th request may still find it.
    client.requests.clear();
    client.replies.clear();
    for (int i = 0; i < 64; ++i)
        client.replies << hex("012B0E0101FF0901 080161");
    // The 65th reply carries object 01, "z", and it is accepted.
    client.replies << hex("012B0E0101FF0901 01017A");
    QCOMPARE(module.readObject(1, value).data(), int(ModuleStatus::NoError));
    QCOMPARE(value, QByteArray("z"));
    QCOMPARE(client.requests.size(), 65);
}

void tst_AbstractDeviceModule::readTrunk_data()
{
    QTest::addColumn<QByteArrayList>("replies");
    QTest::addColumn<QByteArrayList>("requests");
    QTest::addColumn<int>("status");
    // The block is a 2-byte length L followed by L bytes whose last two are the check; record 0 of
    // file 4 holds L, and then ceil(L / 2) records are read from record 1, so L = 10 gives a
    // second request for 5.
    QTest::addColumn<QByteArray>("block");

    // Check values from an independent CRC-16/CCITT-FALSE implementation.
    QTest::newRow("L = 10, check 78 0D")
        << QByteArrayList{hex("0114040306000A"), hex("01140C0B06 0102030405060708 780D")}
        << QByteArrayList{hex("01140706000400000001"), hex("01140706000400010005")} << 0
        << hex("000A0102030405060708780D");
    // A wrong check gives the block 0000 with success status.
    QTest::newRow("L = 10, check 78 0E")
        << QByteArrayList{hex("0114040306000A"), hex("01140C0B06 0102030405060708 780E")}
        << QByteArrayList{hex("01140706000400000001"), hex("01140706000400010005")} << 0
        << hex("0000");
    // A length of 8191 is refused after the first request, with 0000 and success.
    QTest::newRow("L = 8191: too long")
        << QByteArrayList{hex("01140403061FFF")} << QByteArrayList{hex("01140706000400000001")} << 0
        << hex("0000");
    // 8190 is accepted and needs 4095 records, but a request carries at most 50 (0x32); the
    // silence that follows gives Timeout and no block.
    QTest::newRow("L = 8190: fits")
        << QByteArrayList{hex("01140403061FFE")}
        << QByteArrayList{hex("01140706000400000001"), hex("01140706000400010032")}
        << int(ModuleStatus::Timeout) << QByteArray();
    // L = 7 needs 4 records (8 bytes); the padding byte 00 is dropped, so the block is 2 + 7
    // bytes.
    QTest::newRow("L = 7, check 1A 0F in records 3 and 4")
        << QByteArrayList{hex("01140403060007"), hex("01140A0906 1122334455 1A0F 00")}
        << QByteArrayList{hex("01140706000400000001"), hex("01140706000400010004")} << 0
        << hex("000711223344551A0F");
    QTest::newRow("L = 7, second check byte wrong")
        << QByteArrayList{hex("01140403060007"), hex("01140A0906 1122334455 1A0E 00")}
        << QByteArrayList{hex("01140706000400000001"), hex("01140706000400010004")} << 0
        << hex("0000");
    // A file shorter than its block, or without any record: no block, and not success either.
    QTest::newRow("L = 10, file ends after 3 records")
        << QByteArrayList{hex("0114040306000A"), hex("0114080706 010203040506")}
        << QByteArrayList{hex("01140706000400000001"), hex("01140706000400010005")}
        << int(ModuleStatus::InvalidReply) << QByteArray();
    // An empty file gives no length record and no block, with InvalidReply.
    QTest::newRow("empty file") << QByteArrayList{hex("0114020106")}
                                << QByteArrayList{hex("01140706000400000001")}
                                << int(ModuleStatus::InvalidReply) << QByteArray();
    QTest::newRow("silent") << QByteArrayList{} << QByteArrayList{hex("01140706000400000001")}
                            << int(ModuleStatus::Timeout) << QByteArray();
}

void tst_AbstractDeviceModule::readTrunk()
{
    QFETCH(QByteArrayList, replies);
    QFETCH(QByteArrayList, requests);
    QFETCH(int, status);
    QFETCH(QByteArray, block);

    ScriptedClient client;
    client.replies = replies;
    const AbstractDeviceModule module(QStringLiteral("1"), &client);
    ModuleStatus result = ModuleStatus::Timeout;
    // Every row reads file 4.
    QCOMPARE(module.readTrunk(4, &result), block);
    QCOMPARE(result.data(), status);
    QCOMPARE(client.requests, requests);
}

void tst_AbstractDeviceModule::perRequestLimits_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("bits");
    QTest::addColumn<int>("records");
    // Three bytes of request and reply per gate; floors keep deep paths transferring.
    QTest::newRow("1") << "1" << 800 << 50;
    // Without gates, 100 data bytes fit: 800 bits or 50 records; one gate leaves 97 bytes, giving
    // 776 bits and 48 records.
    QTest::newRow("1/5") << "1/5" << 776 << 48;
    // Two gates leave 94 bytes, giving 752 bits and 47 records.
    QTest::newRow("1/5/7") << "1/5/7" << 752 << 47;
    // Empty path segments are ignored, so this path counts as 1/5.
    QTest::newRow("/1//5/") << "/1//5/" << 776 << 48;
    // 32 gates use 96 bytes of routing and leave 4, giving 32 bits and 2 records.
    QTest::newRow("32 gates") << QStringLiteral("1/").repeated(32) + QStringLiteral("1") << 32 << 2;
    // 40 gates need 120 bytes, more than the 100 available, so the floors of 8 bits and 1 record
    // apply.
    QTest::newRow("40 gates") << QStringLiteral("1/").repeated(40) + QStringLiteral("1") << 8 << 1;
}

void tst_AbstractDeviceModule::perRequestLimits()
{
    QFETCH(QString, path);
    QFETCH(int, bits);
    QFETCH(int, records);
    const AbstractDeviceModule module(path, nullptr);
    QCOMPARE(module.bitsPerRequest(), bits);
    QCOMPARE(module.recordsPerRequest(), records);
}

void tst_AbstractDeviceModule::globalStatus_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("expected");

    // The first address is dropped and the next ones fill hex digits at shifts 12, 8, 4 and 0: 5
    // gives 0x5000 and 7 gives 0x0700, and with code 0x21 the result is 0x5721.
    QTest::newRow("1/5/7") << "1/5/7" << 0x21 << 0x5721;
    QTest::newRow("1") << "1" << 0x21 << 0x21;
    QTest::newRow("/1//5/") << "/1//5/" << 0x3 << 0x5003;
    // Addresses 2, 3, 4 and 5 fill all four digits, giving 0x2345, and code 0x10000 adds the
    // leading 1.
    QTest::newRow("1/2/3/4/5") << "1/2/3/4/5" << 0x10000 << 0x12345;
    // Only four addresses after the first are used.
    QTest::newRow("1/2/3/4/5/6: sixth ignored") << "1/2/3/4/5/6" << 0 << 0x2345;
    // 300 is shifted in whole: 0x12C << 12 = 0x12C000.
    QTest::newRow("1/300: not cut to 8 bits") << "1/300" << 0 << 0x12C000;
    // A segment that is not a number contributes 0, so 7 lands in the second digit: 0x701.
    QTest::newRow("1/x/7") << "1/x/7" << 0x1 << 0x701;
    // An empty path leaves the code as it is.
    QTest::newRow("empty") << "" << 0x21 << 0x21;
}

void tst_AbstractDeviceModule::globalStatus()
{
    QFETCH(QString, path);
    QFETCH(int, code);
    QFETCH(int, expected);
    QCOMPARE(AbstractDeviceModule(path, nullptr).globalStatus(code), expected);
}

void tst_AbstractDeviceModule::copyAndAccessors()
{
    ScriptedClient client;
    AbstractDeviceModule module(QStringLiteral("1/5"), &client);
    // Event processing during waits is off by default.
    QVERIFY(!module.processEvents());
    module.setProcessEvents(true);
    module.setPath(QStringLiteral("2/6"));
    const AbstractDeviceModule copy(module);
    QCOMPARE(copy.path(), QStringLiteral("2/6"));
    QVERIFY(copy.processEvents());
    client.replies << hex("022B0C06080001FF00");
    // The copy keeps the client and routes through gate 6 of module 2.
    QVERIFY(copy.restart(true));
    QCOMPARE(client.requests, QByteArrayList{hex("022B0C06080001FF00")});
}

#ifdef VYCORE_HAVE_SIMULATOR

namespace {

// Three levels of modules, each with room for the largest transfers of the tests:
// 1 on the line, 5 behind it, 7 behind 5.
QByteArray simulatedTree()
{
    // Every module has the same tables: 2000 bits, 300 registers, file 3 of 300 records, file 4 of
    // one record, and objects 0 to 2.
    const QByteArray tables =
        R"("coils": {"size": 2000}, "discreteInputs": {"size": 2000},
               "holdingRegisters": {"size": 300}, "inputRegisters": {"size": 300},
               "files": [{"number": 3, "records": 300}, {"number": 4, "records": 1}],
               "objects": [{"id": 0, "text": "vendor"}, {"id": 1, "text": "product"},
                           {"id": 2, "text": "1.0"}],
               "status": 0)";
    return R"({"frameSize": 128, "modules": [{"address": 1, )" + tables
        + R"(, "children": [{"address": 5, )" + tables + R"(, "children": [{"address": 7, )"
        + tables + R"(}]}]}]})";
}

QVector<quint16> words(int count, int seed)
{
    // The value is seed * 0x1000 + i * 0x0101 + 0x0A, so seed 1 gives 0x100A, 0x110B and so on.
    QVector<quint16> values;
    for (int i = 0; i < count; ++i)
        values << quint16(seed * 0x1000 + i * 0x0101 + 0x0A);
    return values;
}

QVector<bool> bits(int count, int seed)
{
    QVector<bool> values;
    // (i * 7 + seed) % 5 < 2 makes two of every five bits true.
    for (int i = 0; i < count; ++i)
        values << (((i * 7 + seed) % 5) < 2);
    return values;
}

QVector<quint16> fromWire(const QByteArray &bytes)
{
    QVector<quint16> values;
    // Pairs are read big-endian, the order the module returns, and a trailing odd byte is dropped.
    for (int i = 0; i + 1 < bytes.size(); i += 2)
        values << quint16(quint8(bytes.at(i)) << 8 | quint8(bytes.at(i + 1)));
    return values;
}

} // namespace

// The macro declares sim in the test's scope, which is why the code that uses it sits inside the
// #ifdef, and QSKIP ends the test when no line can start.
#define START_LINE(line) \
    SimulatedLine sim; \
    if (!sim.start(simulatedTree(), line)) \
        QSKIP(qPrintable(QStringLiteral("simulated line unavailable: ") + sim.error));

#else

#define START_LINE(line) QSKIP("built without the simulator");

#endif

// Every simulated test runs once over a pty and once over TCP.
static void addLines()
{
    QTest::addColumn<QString>("line");
    QTest::newRow("pty") << QStringLiteral("pty");
    QTest::newRow("tcp") << QStringLiteral("tcp");
}

void tst_AbstractDeviceModule::simulatedTransfers_data()
{
    addLines();
}

void tst_AbstractDeviceModule::simulatedTransfers()
{
    QFETCH(QString, line);
    START_LINE(line);
#ifdef VYCORE_HAVE_SIMULATOR
    // The seed advances for each table of each module, so data read from the wrong module or table
    // would not compare equal.
    int seed = 1;
    for (const QString &path :
         {QStringLiteral("1"), QStringLiteral("1/5"), QStringLiteral("1/5/7")}) {
        QVERIFY(sim.simulator.setHoldingRegisters(path, 0, words(300, seed++)));
        QVERIFY(sim.simulator.setInputRegisters(path, 0, words(300, seed++)));
        QVERIFY(sim.simulator.setFileRecords(path, 3, 0, words(300, seed++)));
        QVERIFY(sim.simulator.setCoils(path, 0, bits(2000, seed++)));
        QVERIFY(sim.simulator.setDiscreteInputs(path, 0, bits(2000, seed++)));
    }
    using Log = QList<QVector<int>>;
    ModuleStatus status;
    // 250 bytes hold the largest transfer here, 240 bytes of registers.
    QByteArray buffer(250, '\0');

    // Reads: the requests the module saw and the data it holds.
    AbstractDeviceModule direct(QStringLiteral("1"), &sim.client);
    AbstractDeviceModule oneGate(QStringLiteral("1/5"), &sim.client);
    AbstractDeviceModule twoGates(QStringLiteral("1/5/7"), &sim.client);

    sim.simulator.clearRequestLog();
    QCOMPARE(direct.readWord(0, 120, buffer.data(), &status), 120);
    QVERIFY(status);
    // Log entries are function, start and count: function 3 in requests of 50, 50 and 20.
    QCOMPARE(sim.log(), (Log{{3, 0, 50}, {3, 50, 50}, {3, 100, 20}}));
    QCOMPARE(buffer.left(240),
             wireWords(sim.simulator.holdingRegisters(QStringLiteral("1"), 0, 120)));

    sim.simulator.clearRequestLog();
    QCOMPARE(oneGate.readWord(0, 120, buffer.data(), &status), 120);
    QVERIFY(status);
    QCOMPARE(sim.log(), (Log{{3, 0, 48}, {3, 48, 48}, {3, 96, 24}}));
    QCOMPARE(buffer.left(240),
             wireWords(sim.simulator.holdingRegisters(QStringLiteral("1/5"), 0, 120)));

    sim.simulator.clearRequestLog();
    QCOMPARE(twoGates.readRoWord(10, 100, buffer.data(), &status), 100);
    QVERIFY(status);
    // The read starts at 10, so the chunks start at 10, 57 and 104, with 6 registers in the last.
    QCOMPARE(sim.log(), (Log{{4, 10, 47}, {4, 57, 47}, {4, 104, 6}}));
    QCOMPARE(buffer.left(200),
             wireWords(sim.simulator.inputRegisters(QStringLiteral("1/5/7"), 10, 100)));

    sim.simulator.clearRequestLog();
    QCOMPARE(direct.readBit(16, 1000, buffer.data(), &status), 1000);
    QVERIFY(status);
    // The second request starts at 16 + 800 = 816.
    QCOMPARE(sim.log(), (Log{{1, 16, 800}, {1, 816, 200}}));
    QCOMPARE(buffer.left(125), packedBits(sim.simulator.coils(QStringLiteral("1"), 16, 1000)));

    sim.simulator.clearRequestLog();
    QCOMPARE(oneGate.readRoBit(0, 1000, buffer.data(), &status), 1000);
    QVERIFY(status);
    QCOMPARE(sim.log(), (Log{{2, 0, 776}, {2, 776, 224}}));
    QCOMPARE(buffer.left(125),
             packedBits(sim.simulator.discreteInputs(QStringLiteral("1/5"), 0, 1000)));

    sim.simulator.clearRequestLog();
    QCOMPARE(direct.readFile(3, 0, 120, buffer.data(), &status), 120);
    QVERIFY(status);
    // Function 20 reads file records in the same 50, 50, 20 split as registers.
    QCOMPARE(sim.log(), (Log{{20, 0, 50}, {20, 50, 50}, {20, 100, 20}}));
    QCOMPARE(buffer.left(240),
             wireWords(sim.simulator.fileRecords(QStringLiteral("1"), 3, 0, 120)));

    // Writes: the module's tables afterwards.
    const QVector<quint16> newWords = words(120, 9);
    const QVector<bool> newBits = bits(1000, 9);

    sim.simulator.clearRequestLog();
    QCOMPARE(oneGate.writeWord(0, 120, wireWords(newWords).constData(), &status), 120);
    QVERIFY(status);
    QCOMPARE(sim.log(), (Log{{16, 0, 48}, {16, 48, 48}, {16, 96, 24}}));
    QCOMPARE(sim.simulator.holdingRegisters(QStringLiteral("1/5"), 0, 120), newWords);

    sim.simulator.clearRequestLog();
    QCOMPARE(twoGates.writeBit(0, 1000, packedBits(newBits).constData(), &status), 1000);
    QVERIFY(status);
    // Through two gates, a coil write carries 752 bits and then the remaining 248.
    QCOMPARE(sim.log(), (Log{{15, 0, 752}, {15, 752, 248}}));
    QCOMPARE(sim.simulator.coils(QStringLiteral("1/5/7"), 0, 1000), newBits);

    sim.simulator.clearRequestLog();
    QCOMPARE(direct.writeFile(3, 100, 120, wireWords(newWords).constData(), &status), 120);
    QVERIFY(status);
    // Function 21 writes records from 100 onwards, in requests of 50, 50 and 20.
    QCOMPARE(sim.log(), (Log{{21, 100, 50}, {21, 150, 50}, {21, 200, 20}}));
    QCOMPARE(sim.simulator.fileRecords(QStringLiteral("1"), 3, 100, 120), newWords);

    // Single coils through function 15.
    sim.simulator.clearRequestLog();
    QCOMPARE(twoGates.setBit(3, true).data(), int(ModuleStatus::NoError));
    QVERIFY(twoGates.getBit(3, &status));
    QVERIFY(status);
    QCOMPARE(twoGates.setBit(3, false).data(), int(ModuleStatus::NoError));
    QVERIFY(!twoGates.getBit(3, &status));
    QCOMPARE(twoGates.getRoBit(5, &status),
             sim.simulator.discreteInputs(QStringLiteral("1/5/7"), 5, 1).value(0));
    // setBit always uses function 15 with a count of 1, getBit uses function 1, and getRoBit uses
    // function 2.
    QCOMPARE(sim.log(), (Log{{15, 3, 1}, {1, 3, 1}, {15, 3, 1}, {1, 3, 1}, {2, 5, 1}}));

    // A count of 0 sends nothing and leaves the status alone.
    sim.simulator.clearRequestLog();
    // The preset value must survive both calls with a count of 0.
    status = ModuleStatus(0x1234);
    QCOMPARE(twoGates.readWord(0, 0, buffer.data(), &status), 0);
    QCOMPARE(twoGates.writeFile(3, 0, 0, buffer.constData(), &status), 0);
    QCOMPARE(status.data(), 0x1234);
    QVERIFY(sim.simulator.requestLog().isEmpty());
#endif
}

void tst_AbstractDeviceModule::simulatedFaults_data()
{
    addLines();
}

void tst_AbstractDeviceModule::simulatedFaults()
{
    QFETCH(QString, line);
    START_LINE(line);
#ifdef VYCORE_HAVE_SIMULATOR
    using Fault = Simulator::Fault;
    ModuleStatus status;
    QByteArray buffer(240, '\0');

    // An exception on the second request, from the module on the line and behind a gate.
    AbstractDeviceModule direct(QStringLiteral("1"), &sim.client);
    // Fault() leaves the first request alone, so only the second one fails and done is 50.
    QVERIFY(sim.simulator.queueFaults(QStringLiteral("1"), {Fault(), Fault::exception(2)}));
    QCOMPARE(direct.readWord(0, 120, buffer.data(), &status), 50);
    QVERIFY(status.isException());
    QCOMPARE(int(status.exceptionAddress()), 1);
    QCOMPARE(int(status.exceptionCommand()), 0x83);
    QCOMPARE(int(status.exceptionCode()), 2);

    AbstractDeviceModule oneGate(QStringLiteral("1/5"), &sim.client);
    QVERIFY(sim.simulator.queueFaults(QStringLiteral("1/5"), {Fault(), Fault::exception(2)}));
    // Through the gate the first request moves 48 registers, and the exception carries address 5.
    QCOMPARE(oneGate.readWord(0, 120, buffer.data(), &status), 48);
    QVERIFY(status.isException());
    QCOMPARE(int(status.exceptionAddress()), 5);
    QCOMPARE(int(status.exceptionCode()), 2);

    // Fewer records than asked: what came, with success.
    sim.simulator.clearRequestLog();
    QVERIFY(sim.simulator.setFileRecords(QStringLiteral("1/5"), 3, 0, words(5, 4)));
    // The fault applies to one request: 3 of the 5 records come back, with success and no further
    // request.
    QVERIFY(sim.simulator.queueFaults(QStringLiteral("1/5"), {Fault::fewerRecords(3)}));
    QCOMPARE(oneGate.readFile(3, 0, 5, buffer.data(), &status), 3);
    QCOMPARE(status.data(), int(ModuleStatus::NoError));
    QCOMPARE(fromWire(buffer.left(6)), words(3, 4));
    QCOMPARE(sim.simulator.requestLog().size(), 1);

    // A file that ends within the request.
    QVERIFY(sim.simulator.setFile(QStringLiteral("1/5"), 4, words(10, 6)));
    // File 4 has 10 records, so a read of 5 from record 8 gets records 8 and 9.
    QCOMPARE(oneGate.readFile(4, 8, 5, buffer.data(), &status), 2);
    QCOMPARE(status.data(), int(ModuleStatus::NoError));
    QCOMPARE(fromWire(buffer.left(4)), words(10, 6).mid(8));

    // A damaged frame check and a truncated reply are repeated by the client.
    QVERIFY(sim.simulator.queueFaults(QStringLiteral("1"),
                                      {Fault(Simulator::FaultKind::BadCheck), Fault::truncate(4)}));
    // Both faulty replies are repeated by the client, and the third attempt succeeds.
    QCOMPARE(direct.readWord(0, 2, buffer.data(), &status), 2);
    QCOMPARE(status.data(), int(ModuleStatus::NoError));
#endif
}

void tst_AbstractDeviceModule::simulatedWaitAndEvents_data()
{
    addLines();
}

void tst_AbstractDeviceModule::simulatedWaitAndEvents()
{
    QFETCH(QString, line);
    START_LINE(line);
#ifdef VYCORE_HAVE_SIMULATOR
    const QString path = QStringLiteral("1/5/7");
    AbstractDeviceModule module(path, &sim.client);

    // In the log that follows, the wait polls three times, with function 11 and no start or count
    // (-1).
    QVERIFY(sim.simulator.setStatusScript(path, {{0xFFFF, 2}, {0x0000, 0}}));
    sim.simulator.clearRequestLog();
    quint16 word = 0xAAAA;
    QCOMPARE(module.wait(&word).data(), int(ModuleStatus::NoError));
    QCOMPARE(int(word), 0);
    QCOMPARE(sim.log(), (QList<QVector<int>>{{11, -1, -1}, {11, -1, -1}, {11, -1, -1}}));

    QVERIFY(sim.simulator.setStatusScript(path, {{0x0005, 0}}));
    // Status word 5 ends the wait as a device error.
    const ModuleStatus failed = module.wait(nullptr);
    QVERIFY(failed.isDeviceError());
    QCOMPARE(failed.data(), 5);

    QVERIFY(sim.simulator.setEventCount(path, 0x1234));
    quint16 count = 0;
    QCOMPARE(module.readEventCount(&word, &count).data(), int(ModuleStatus::NoError));
    // After that error the status word still reads 5 alongside the event count.
    QCOMPARE(int(word), 5);
    QCOMPARE(int(count), 0x1234);

    QCOMPARE(module.restart(false).data(), int(ModuleStatus::NoError));
    QCOMPARE(module.enterBootloaderMode().data(), int(ModuleStatus::NoError));
    QVERIFY(sim.simulator.isInBootloader(path));
#endif
}

void tst_AbstractDeviceModule::simulatedTrunk_data()
{
    addLines();
}

void tst_AbstractDeviceModule::simulatedTrunk()
{
    QFETCH(QString, line);
    START_LINE(line);
#ifdef VYCORE_HAVE_SIMULATOR
    using Log = QList<QVector<int>>;
    const QString path = QStringLiteral("1/5");
    AbstractDeviceModule module(path, &sim.client);
    ModuleStatus status;

    // Check values from an independent CRC-16/CCITT-FALSE implementation.
    QVERIFY(sim.simulator.setFile(path, 4, fromWire(hex("000A0102030405060708780D"))));
    // The length is read from record 0, then 5 records for L = 10.
    sim.simulator.clearRequestLog();
    QCOMPARE(module.readTrunk(4, &status), hex("000A0102030405060708780D"));
    QVERIFY(status);
    QCOMPARE(sim.log(), (Log{{20, 0, 1}, {20, 1, 5}}));

    QVERIFY(sim.simulator.setFile(path, 4, fromWire(hex("000711223344551A0F00"))));
    sim.simulator.clearRequestLog();
    QCOMPARE(module.readTrunk(4, &status), hex("000711223344551A0F"));
    // L = 7 needs 4 records, and the padding byte is dropped from the block.
    QCOMPARE(sim.log(), (Log{{20, 0, 1}, {20, 1, 4}}));

    QVERIFY(sim.simulator.setFile(path, 4, fromWire(hex("1FFF"))));
    sim.simulator.clearRequestLog();
    // 0x1FFF is too long: only the length is read, and the result is 0000 with success.
    QCOMPARE(module.readTrunk(4, &status), hex("0000"));
    QVERIFY(status);
    QCOMPARE(sim.log(), (Log{{20, 0, 1}}));

    // The simulator's own default tree carries a trunk with a valid check on the main board.
    QVERIFY(sim.simulator.loadDefault());
    const QByteArray block =
        AbstractDeviceModule(QStringLiteral("1"), &sim.client).readTrunk(1, &status);
    QVERIFY(status);
    QVERIFY(block.size() > 4);
    // The block is the 2-byte length plus L bytes.
    QCOMPARE(block.size(), fromWire(block.left(2)).value(0) + 2);
    QVERIFY(block.contains("serial="));
#endif
}

void tst_AbstractDeviceModule::simulatedObjectsAndTransmit_data()
{
    addLines();
}

void tst_AbstractDeviceModule::simulatedObjectsAndTransmit()
{
    QFETCH(QString, line);
    START_LINE(line);
#ifdef VYCORE_HAVE_SIMULATOR
    AbstractDeviceModule module(QStringLiteral("1/5"), &sim.client);
    QByteArray value;
    QCOMPARE(module.readObject(1, value).data(), int(ModuleStatus::NoError));
    QCOMPARE(value, QByteArray("product"));

    // Two objects too large for one reply: the first reply lists 0x10 and says that 0x11
    // follows, and the continuation request asks from 0x11. Object 0x0F is in neither, so
    // the value stays as it was.
    QVERIFY(sim.simulator.setObject(QStringLiteral("1/5"), 0x10, QByteArray(60, 'a')));
    // Each object is 60 bytes, so both do not fit in one reply.
    QVERIFY(sim.simulator.setObject(QStringLiteral("1/5"), 0x11, QByteArray(60, 'b')));
    sim.simulator.clearRequestLog();
    value = "unchanged";
    QCOMPARE(module.readObject(0x0F, value).data(), int(ModuleStatus::NoError));
    QCOMPARE(value, QByteArray("unchanged"));
    const auto requests = sim.simulator.requestLog();
    QCOMPARE(requests.size(), 2);
    QCOMPARE(requests.at(0).frame.mid(4, 4), hex("2B0E010F"));
    QCOMPARE(requests.at(1).frame.mid(4, 4), hex("2B0E0111"));

    ModuleStatus status = ModuleStatus::Timeout;
    // Without an encapsulation configured, the payload comes back as it was sent.
    QCOMPARE(module.transmit("\x11\x22\x33", 3, &status), hex("112233"));
    QVERIFY(status);
    // With reply marker 0E instead of 0D, the result is an empty payload with NoError, as in the
    // scripted wrong-marker row.
    QVERIFY(sim.simulator.setEncapsulation(QStringLiteral("1/5"), hex("C3D4"), 0x0E));
    status = ModuleStatus::Timeout;
    QCOMPARE(module.transmit("\x11\x22\x33", 3, &status), QByteArray());
    QCOMPARE(status.data(), int(ModuleStatus::NoError));
#endif
}

void tst_AbstractDeviceModule::simulatedSilenceAndUnreachableChild_data()
{
    addLines();
}

void tst_AbstractDeviceModule::simulatedSilenceAndUnreachableChild()
{
    QFETCH(QString, line);
    START_LINE(line);
#ifdef VYCORE_HAVE_SIMULATOR
    ModuleStatus status;
    QByteArray buffer(4, '\0');

    AbstractDeviceModule child(QStringLiteral("1/5/7"), &sim.client);
    // With module 7 offline, gate 5 answers with AB 0B.
    QVERIFY(sim.simulator.setOnline(QStringLiteral("1/5/7"), false));
    QCOMPARE(child.readWord(0, 2, buffer.data(), &status), 0);
    QVERIFY(status.isException());
    QCOMPARE(int(status.exceptionAddress()), 5);
    QCOMPARE(int(status.exceptionCommand()), 0xAB);
    QCOMPARE(int(status.exceptionCode()), 0x0B);

    // Silence is the expected outcome here, so a short read timeout cannot mislead.
    sim.driver->setReadTimeouts(100);
    // With module 1 offline, the line is silent, which the client reports as Timeout.
    QVERIFY(sim.simulator.setOnline(QStringLiteral("1"), false));
    AbstractDeviceModule silent(QStringLiteral("1"), &sim.client);
    QVERIFY(!silent.getBit(3, &status));
    QCOMPARE(status.data(), int(ModuleStatus::Timeout));
#endif
}

void tst_AbstractDeviceModule::simulatedThreadsShareTransport_data()
{
    addLines();
}

void tst_AbstractDeviceModule::simulatedThreadsShareTransport()
{
    QFETCH(QString, line);
    START_LINE(line);
#ifdef VYCORE_HAVE_SIMULATOR
    // Each reader reads its own module's data and would see another's if replies were mixed
    // up; the writer writes file records in three requests per call.
    const QStringList readers{QStringLiteral("1"), QStringLiteral("1/5"), QStringLiteral("1/5/7")};
    // Reader r gets seed r + 1 here, matching the expected bytes each thread builds.
    int seed = 1;
    for (const QString &path : readers)
        QVERIFY(sim.simulator.setHoldingRegisters(path, 0, words(120, seed++)));
    sim.simulator.clearRequestLog();

    constexpr int rounds = 15;
    QAtomicInt failures;
    QStringList messages;
    QMutex messagesLock;
    // Threads record failures instead of checking them; the test checks them once every thread has
    // been joined.
    const auto fail = [&](const QString &text) {
        failures.ref();
        QMutexLocker locker(&messagesLock);
        messages << text;
    };
    std::vector<std::unique_ptr<QThread>> threads;
    for (int r = 0; r < readers.size(); ++r) {
        const QString path = readers.at(r);
        const QByteArray expected = wireWords(words(120, r + 1));
        threads.emplace_back(QThread::create([&sim, &fail, path, expected]() {
            const AbstractDeviceModule module(path, &sim.client);
            QByteArray buffer(240, '\0');
            for (int i = 0; i < rounds; ++i) {
                ModuleStatus status;
                // Zeroing the buffer each round keeps data from an earlier round from passing as a
                // fresh read.
                buffer.fill('\0');
                const int n = module.readWord(0, 120, buffer.data(), &status);
                if (n != 120 || !status || buffer != expected)
                    fail(QStringLiteral("%1: %2 registers, status %3")
                             .arg(path)
                             .arg(n)
                             .arg(status.data(), 0, 16));
            }
        }));
    }
    const QString writerPath = QStringLiteral("1/5/7");
    threads.emplace_back(QThread::create([&sim, &fail, writerPath]() {
        const AbstractDeviceModule module(writerPath, &sim.client);
        for (int i = 0; i < rounds; ++i) {
            ModuleStatus status;
            // Each round writes different data; the last one uses seed 10 + 14 = 24.
            const QByteArray data = wireWords(words(120, 10 + i));
            const int n = module.writeFile(3, 0, 120, data.constData(), &status);
            if (n != 120 || !status)
                fail(QStringLiteral("writeFile: %1 records, status %2")
                         .arg(n)
                         .arg(status.data(), 0, 16));
        }
    }));
    for (auto &thread : threads)
        thread->start();
    for (auto &thread : threads)
        QVERIFY(thread->wait(300000));
    QVERIFY2(failures.loadRelaxed() == 0, qPrintable(messages.join(QLatin1String("; "))));
    // All writes come from one thread, so the file holds the last round's data.
    QCOMPARE(sim.simulator.fileRecords(writerPath, 3, 0, 120), words(120, 10 + rounds - 1));

    // In the module's log the three requests of each writeFile call stand together.
    const auto log = sim.simulator.requestLog();
    // Each read of 120 registers takes three requests on every path (50/50/20, 48/48/24,
    // 47/47/26), and each writeFile takes three of 47 or fewer, giving 3 × 15 × 3 + 15 × 3 = 180
    // entries.
    QCOMPARE(log.size(), readers.size() * rounds * 3 + rounds * 3);
    int calls = 0;
    for (int i = 0; i < log.size(); ++i) {
        if (log.at(i).function != 21)
            continue;
        QVERIFY2(i + 2 < log.size(), "writeFile cut short");
        QCOMPARE(log.at(i).start, 0);
        QCOMPARE(log.at(i + 1).function, 21);
        // Through two gates a request carries 47 records, so the second and third requests start
        // at 47 and 94.
        QCOMPARE(log.at(i + 1).start, 47);
        QCOMPARE(log.at(i + 2).function, 21);
        QCOMPARE(log.at(i + 2).start, 94);
        ++calls;
        // The two entries just checked are skipped.
        i += 2;
    }
    QCOMPARE(calls, rounds);
#endif
}

QTEST_GUILESS_MAIN(tst_AbstractDeviceModule)
#include "tst_abstractdevicemodule.moc"
