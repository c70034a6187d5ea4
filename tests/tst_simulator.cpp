/*
 * Exercises the Simulator end to end, the way a client on the wire would see it. Before every
 * test, init loads the JSON tree below into a fresh Simulator and opens a RawLine to it, once for
 * each global data row (tcp, then pty). Cleanup tears both down after the test. The tests write
 * hand-made frames, compare the replies byte for byte in hex, and then read back the model,
 * counters, request log and requestHandled signal. Faults are queued or given a rate per module
 * path: an empty path is the whole line, and "1/5/7" is module 7 behind gate 5 behind module 1.
 * The last tests run the separate vysim program and judge it by exit code, stdout and stderr.
 */
#include <QtTest>

#include "rawline.h"
#include "simulator.h"
#include "vyglobal.h"

// Every expected frame below was written by hand from the wire format, its frame check appended
// by Python's binascii.crc_hqx(data, 0xFFFF) (CRC-16 0x1021, initial 0xFFFF, high byte first).

namespace {

// The shared model: module 1 on the line, child 5 behind it, and module 7 and an offline module 9
// behind 5. Most expected replies are traced from these values. For example, coils 0..8 hold the
// bits 1,0,1,1,0,0,0,0,1, which pack lowest address first into 0x0D and 0x01. Holding registers 16
// and 17 hold 0x1234 and 0xABCD in a table of 200, so valid addresses run 0..199. The status
// script gives 0xFFFF for two polls and then 0, which the event counter test relies on.
const char tree[] = R"({
  "frameSize": 128,
  "modules": [
    {
      "address": 1,
      "coils": {"size": 16, "values": [{"address": 0, "values": [1, 0, 1, 1, 0, 0, 0, 0, 1]}]},
      "discreteInputs": {"size": 8, "values": [{"address": 0, "values": [0, 1, 1]}]},
      "holdingRegisters": {"size": 200, "values": [{"address": 16, "values": ["0x1234", "0xABCD"]}]},
      "inputRegisters": {"size": 8, "values": [{"address": 0, "values": [1, 2]}]},
      "files": [
        {"number": 1, "records": 10, "values": [{"record": 0, "values": ["0x11", "0x22", "0x33"]}]},
        {"number": 2, "trunk": {"hex": "0102030405060708"}, "comment": "L = 10"}
      ],
      "objects": [{"id": 0, "text": "Velmora"}, {"id": 1, "text": "VC"}, {"id": 2, "text": "1.0"}],
      "status": [{"value": "0xFFFF", "polls": 2}, {"value": 0}],
      "eventCount": 5,
      "exceptionStatus": "0x42",
      "serverId": {"hex": "2A"},
      "bootloader": {"info": {"hex": "0102"}, "pageSize": 4, "pages": 2},
      "children": [
        {
          "address": 5,
          "holdingRegisters": {"values": [{"address": 0, "values": [7, 8]}]},
          "children": [
            {"address": 7, "holdingRegisters": {"size": 200, "values": [{"address": 16, "values": [1, 2]}]},
             "objects": [{"id": 0, "text": "Velmora"}]},
            {"address": 9, "online": false}
          ]
        }
      ]
    }
  ]
})";

// Reads two holding registers from 16 of module 1, answered with 0x1234 and 0xABCD from the tree.
// Besides being a plain check, it serves as a marker: after any silent or faulty request, its
// reply must be the next bytes on the line, so no stray reply can hide in front of it.
const QByteArray probe = QByteArray::fromHex("010300100002c643");
const QByteArray probeReply = QByteArray::fromHex("0103041234abcd2886");

// Appends the check in the order the simulator expects unless it is switched to Check::Modbus.
// This lets random PDUs in the noise test reach the request handlers instead of being dropped as
// bad frames.
QByteArray withCheck(const QByteArray &request)
{
    // The library's table-driven CRC frames requests that the bitwise one in the simulator checks.
    const quint16 crc = crc16(request.constData(), request.size());
    // High byte first, then low byte; swapping them makes the frame fail the check, as the silence
    // rows show.
    return request + char(crc >> 8) + char(crc & 0xFF);
}

} // namespace

// Each slot runs once per global transport row and once per data row. The members are rebuilt by
// init each time, so no test sees another test's writes, faults, log or counters.
class tst_Simulator : public QObject
{
    Q_OBJECT

private slots:
    // Supplies the global rows, so every test below runs over both transports.
    void initTestCase_data();
    void init();
    void cleanup();

    void functionCodes_data();
    void functionCodes();
    void tableWritesReachTheModel();
    void requestInPieces();
    void silence_data();
    void silence();
    void listenOnly();
    void eventCounterAndStatusScript();
    void bootloader();
    void objectContinuation();
    void oversizedObjectIsCut();
    void faults_data();
    void faults();
    void faultScriptsAdvancePerRequest();
    void faultRateIsSeeded();
    void delayedReplies_data();
    void delayedReplies();
    void drawnDelays();
    void siblingAnswers();
    void faultsFromConfiguration();
    void replyInPieces();
    void requestLogShowsSplits();
    void requestHandledSignal();
    void standardModbusCheck();
    void pacing_data();
    void pacing();
    void reconnect();
    void twoClients();
    void floodDoesNotStarveOthers();
    void defaultTree();
    void badConfiguration_data();
    void badConfiguration();
    void accessors();
    void drawsAtRandom_data();
    void drawsAtRandom();
    void noiseDoesNotStopIt();
    void respondWithoutALine();
    void commandLineErrors_data();
    void commandLineErrors();
    void commandLineAccepted_data();
    void commandLineAccepted();
    void verboseNamesFaults();

private:
    // Asserts that a request goes unanswered and that the line still works afterwards.
    void expectSilence(const QByteArray &request, bool badFrame);
    // Sends 40 probes and records, one character per request, whether a fault was applied to it.
    void collectFaultKinds(QString *kinds);

    // Owned here: created in init, deleted in cleanup, and null between tests.
    Simulator *m_sim = nullptr;
    RawLine *m_line = nullptr;
    // Kept so that tests needing two far ends, or running the program once, can skip the pty row.
    QString m_transport;
};

void tst_Simulator::initTestCase_data()
{
    QTest::addColumn<QString>("transport");
    QTest::newRow("tcp") << QStringLiteral("tcp");
    QTest::newRow("pty") << QStringLiteral("pty");
}

// A tree that fails to load fails the test before it starts and shows errorString. A pty that
// cannot be opened skips the row, because some hosts have none, while a TCP failure is a real
// error.
void tst_Simulator::init()
{
    QFETCH_GLOBAL(QString, transport);
    m_transport = transport;
    m_sim = new Simulator;
    QVERIFY2(m_sim->loadJson(tree), qPrintable(m_sim->errorString()));
    m_line = new RawLine;
    if (!m_line->open(*m_sim, transport)) {
        if (transport == QLatin1String("pty"))
            QSKIP("no pseudo-terminal here");
        QFAIL(qPrintable(m_sim->errorString()));
    }
}

// The line is deleted while the simulator it was opened on still exists. Both pointers are nulled
// so the next init starts from nothing.
void tst_Simulator::cleanup()
{
    delete m_line;
    m_line = nullptr;
    delete m_sim;
    m_sim = nullptr;
}

// One row per request, each with its exact reply, check included. Exception replies set the high
// bit of the function and carry a code. "03 past the table" asks for start 0x00C7 = 199 and count
// 2, which reaches address 200 of a 200-register table, so the reply is 01 83 02. "03 reply over
// the frame size" asks for 0x64 = 100 registers: 200 data bytes plus 5 of framing exceed the
// 128-byte frame, so the reply is code 03.
void tst_Simulator::functionCodes_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("reply");

    QTest::newRow("01 read coils")
        << QByteArray::fromHex("01010000000970c8") << QByteArray::fromHex("0101020d01c5f4");
    QTest::newRow("02 read discrete inputs")
        << QByteArray::fromHex("0102000000033f50") << QByteArray::fromHex("01020106cfe3");
    QTest::newRow("03 read holding registers")
        << QByteArray::fromHex("010300100002c643") << QByteArray::fromHex("0103041234abcd2886");
    QTest::newRow("04 read input registers")
        << QByteArray::fromHex("010400000002e2f4") << QByteArray::fromHex("01040400010002d17a");
    QTest::newRow("05 write coil")
        << QByteArray::fromHex("01050003ff003248") << QByteArray::fromHex("01050003ff003248");
    QTest::newRow("06 write register")
        << QByteArray::fromHex("010600011234a2c3") << QByteArray::fromHex("010600011234a2c3");
    QTest::newRow("07 read exception status")
        << QByteArray::fromHex("01075ed9") << QByteArray::fromHex("0107420abd");
    QTest::newRow("08 00 return query data")
        << QByteArray::fromHex("01080000abcd0179a9") << QByteArray::fromHex("01080000abcd0179a9");
    // Sub-function 0001 echoes the data 0000, FF00 and FFFF, while 1234 is refused with code 03.
    // An unknown sub-function gets code 01.
    QTest::newRow("08 01 restart")
        << QByteArray::fromHex("0108000100007ead") << QByteArray::fromHex("0108000100007ead");
    QTest::newRow("08 01 restart, clear log")
        << QByteArray::fromHex("01080001ff007d52") << QByteArray::fromHex("01080001ff007d52");
    QTest::newRow("08 01 enter boot loader")
        << QByteArray::fromHex("01080001ffff63a2") << QByteArray::fromHex("01080001ffff63a2");
    QTest::newRow("08 01 bad data")
        << QByteArray::fromHex("0108000112346d6b") << QByteArray::fromHex("01880359fe");
    QTest::newRow("08 02 diagnostic register")
        << QByteArray::fromHex("01080002000027fd") << QByteArray::fromHex("01080002000027fd");
    QTest::newRow("08 63 unknown sub-function")
        << QByteArray::fromHex("0108006300008ba6") << QByteArray::fromHex("01880179bc");
    // 0B answers with the status word, 0xFFFF from the first entry of the script, and the event
    // count 5 from the tree. 0C sends a byte count of 6 and then the same two words followed by
    // 0000.
    QTest::newRow("0B event counter")
        << QByteArray::fromHex("010b9f55") << QByteArray::fromHex("010bffff0005732a");
    QTest::newRow("0C event log") << QByteArray::fromHex("010cefb2")
                                  << QByteArray::fromHex("010c06ffff00050000a623");
    // Ten coils from 0 need two data bytes, FF and 03. The reply echoes only the start and the
    // count.
    QTest::newRow("0F write coils")
        << QByteArray::fromHex("010f0000000a02ff031fc4") << QByteArray::fromHex("010f0000000a8f03");
    QTest::newRow("10 write registers") << QByteArray::fromHex("01100000000204000100028de4")
                                        << QByteArray::fromHex("0110000000026fa8");
    // A byte count of 2, the configured server id 0x2A, and FF.
    QTest::newRow("11 report server id")
        << QByteArray::fromHex("01112c2e") << QByteArray::fromHex("0111022aff4ff3");
    // File reads use reference type 6 with a file, a record and a length. Record 0, length 3, of
    // file 1 returns 0x11, 0x22 and 0x33 from the tree, behind a sub-length byte 07 and the type.
    QTest::newRow("14 read file") << QByteArray::fromHex("01140706000100000003bd62")
                                  << QByteArray::fromHex("01140807060011002200333aba");
    // File 1 has 10 records. A read of 5 from record 8 returns the two that are left, as zeros
    // since they were never set, and a read from record 10 returns none. Reads are cut at the end
    // of the file, while the write of two records from 9, further down, is refused with code 02.
    QTest::newRow("14 read past the end") << QByteArray::fromHex("011407060001000800057405")
                                          << QByteArray::fromHex("011406050600000000ee29");
    QTest::newRow("14 read from the end")
        << QByteArray::fromHex("011407060001000a00026a82") << QByteArray::fromHex("0114020106579c");
    // Two sub-requests of one record each are answered in order, record 1 (0x22) and then record 2
    // (0x33), each with its own length byte and type.
    QTest::newRow("14 two sub-requests")
        << QByteArray::fromHex("01140e0600010001000106000100020001d049")
        << QByteArray::fromHex("01140803060022030600331631");
    QTest::newRow("15 write file") << QByteArray::fromHex("01150906000100020001beefde28")
                                   << QByteArray::fromHex("01150906000100020001beefde28");
    QTest::newRow("16 mask write register") << QByteArray::fromHex("01160010f0f0050537a6")
                                            << QByteArray::fromHex("01160010f0f0050537a6");
    // The write goes to register 0 and the read to 16, so the reply carries 1234 ABCD whatever the
    // order of the two.
    QTest::newRow("17 read/write registers")
        << QByteArray::fromHex("011700100002000000010200994300")
        << QByteArray::fromHex("0117041234abcd34a3");
    // FIFO pointer 0x0020: a byte count of 2 and a FIFO count of 0.
    QTest::newRow("18 read FIFO queue")
        << QByteArray::fromHex("011800203cd4") << QByteArray::fromHex("01180002000023a7");
    QTest::newRow("2B 0D encapsulation")
        << QByteArray::fromHex("012b0d55aa35b7") << QByteArray::fromHex("012b0d55aa35b7");
    // Read code 01 from id 0 replies with conformity 83, more-follows 00, next id 00 and then
    // three objects, each as id, length and text. Asking from id 9, past the last object, starts
    // again at id 0. Code 04 returns only the one object asked for.
    QTest::newRow("2B 0E objects from 0")
        << QByteArray::fromHex("012b0e0100ba3c")
        << QByteArray::fromHex("012b0e0183000003000756656c6d6f7261010256430203312e30406d");
    QTest::newRow("2B 0E objects from 1")
        << QByteArray::fromHex("012b0e0101aa1d")
        << QByteArray::fromHex("012b0e0183000002010256430203312e30f3a5");
    QTest::newRow("2B 0E past the last object")
        << QByteArray::fromHex("012b0e01092b15")
        << QByteArray::fromHex("012b0e0183000003000756656c6d6f7261010256430203312e30406d");
    QTest::newRow("2B 0E individual object") << QByteArray::fromHex("012b0e040155e8")
                                             << QByteArray::fromHex("012b0e0483000001010256430956");
    // A missing individual object gives code 02, an unknown read code gives 03 and an unknown MEI
    // type gives 01, all under function 0xAB.
    QTest::newRow("2B 0E missing individual object")
        << QByteArray::fromHex("012b0e0409d4e0") << QByteArray::fromHex("01ab021a6a");
    QTest::newRow("2B 0E bad code")
        << QByteArray::fromHex("012b0e050076f8") << QByteArray::fromHex("01ab030a4b");
    QTest::newRow("2B 0F unknown MEI type")
        << QByteArray::fromHex("012b0fd05f") << QByteArray::fromHex("01ab012a09");
    // 41 and 44 are served only in the boot loader; outside it they get code 01, like any unknown
    // function.
    QTest::newRow("41 outside the boot loader")
        << QByteArray::fromHex("014176db") << QByteArray::fromHex("01c101cee8");
    QTest::newRow("44 outside the boot loader")
        << QByteArray::fromHex("01440000000012347901") << QByteArray::fromHex("01c401311d");
    QTest::newRow("63 unknown function")
        << QByteArray::fromHex("016372fb") << QByteArray::fromHex("01e301ae6c");
    QTest::newRow("03 past the table")
        << QByteArray::fromHex("010300c700022647") << QByteArray::fromHex("0183029525");
    QTest::newRow("03 count 0") << QByteArray::fromHex("010300000000a562")
                                << QByteArray::fromHex("0183038504");
    QTest::newRow("03 count 126") << QByteArray::fromHex("01030000007e3a3b")
                                  << QByteArray::fromHex("0183038504");
    QTest::newRow("03 reply over the frame size")
        << QByteArray::fromHex("0103000000648940") << QByteArray::fromHex("0183038504");
    // Coils 15 and 16 of a 16-coil table: coil 16 is past the end, so the reply is code 02.
    QTest::newRow("01 past the table")
        << QByteArray::fromHex("0101000f0002ed92") << QByteArray::fromHex("018102f347");
    // 05 refuses 1234 as a coil value with code 03.
    QTest::newRow("05 bad value") << QByteArray::fromHex("0105000012347b21")
                                  << QByteArray::fromHex("0185032fa2");
    QTest::newRow("06 past the table")
        << QByteArray::fromHex("010600c800011942") << QByteArray::fromHex("0186026ad0");
    // Ten coils need two data bytes, so a byte count of 1 gets code 03.
    QTest::newRow("0F byte count mismatch")
        << QByteArray::fromHex("010f0000000a01ff1604") << QByteArray::fromHex("018f03c069");
    QTest::newRow("10 count 0") << QByteArray::fromHex("01100000000000532b")
                                << QByteArray::fromHex("019003d324");
    // File 9 is not configured and reference type 5 is not 6; both get code 02. A sub-request byte
    // count of 6, not a multiple of 7, gets 03.
    QTest::newRow("14 unknown file")
        << QByteArray::fromHex("011407060009000000019f0d") << QByteArray::fromHex("0194020fc1");
    QTest::newRow("14 reference type 5")
        << QByteArray::fromHex("0114070500010000000145a2") << QByteArray::fromHex("0194020fc1");
    QTest::newRow("14 byte count not 7n")
        << QByteArray::fromHex("0114060600010000009bf8") << QByteArray::fromHex("0194031fe0");
    QTest::newRow("15 past the end of the file")
        << QByteArray::fromHex("01150b06000100090002aaaabbbbc319")
        << QByteArray::fromHex("0195023cf0");
    // Each function checks its own length. A 03 request one byte short, a 06 one byte long and a
    // 0B with two extra bytes each carry a valid check, so they are answered with code 03 rather
    // than dropped.
    QTest::newRow("03 request too short")
        << QByteArray::fromHex("01030000002081") << QByteArray::fromHex("0183038504");
    QTest::newRow("06 request too long")
        << QByteArray::fromHex("01060001000200d498") << QByteArray::fromHex("0186037af1");
    QTest::newRow("0B request too long")
        << QByteArray::fromHex("010b002756") << QByteArray::fromHex("018b030cad");
    // A gate request is 2B 0C, a child address and the inner PDU, and the reply repeats the
    // prefix. Through gate 5, registers 0..1 give 7 and 8. Through 5 and then 7, registers 16..17
    // of module 7 give 1 and 2.
    QTest::newRow("through one gate") << QByteArray::fromHex("012b0c050300000002816c")
                                      << QByteArray::fromHex("012b0c050304000700080655");
    QTest::newRow("through two gates") << QByteArray::fromHex("012b0c052b0c070300100002dd2e")
                                       << QByteArray::fromHex("012b0c052b0c07030400010002d761");
    QTest::newRow("write through two gates") << QByteArray::fromHex("012b0c052b0c0706000000ff83a8")
                                             << QByteArray::fromHex("012b0c052b0c0706000000ff83a8");
    // An exception from module 7 keeps both gate prefixes, with 0x83 and code 02 inside them.
    QTest::newRow("exception through two gates")
        << QByteArray::fromHex("012b0c052b0c070300c700023d2a")
        << QByteArray::fromHex("012b0c052b0c0783020f9c");
    QTest::newRow("objects through two gates")
        << QByteArray::fromHex("012b0c052b0c072b0e01007bee")
        << QByteArray::fromHex("012b0c052b0c072b0e0183000001000756656c6d6f72617c4e");
    // Child 9 is offline and child 10 is not configured. In both cases gate 5 answers itself, with
    // 0xAB and code 0B after its own prefix. Module 1 answers the same way for its unknown child
    // 6.
    QTest::newRow("offline child") << QByteArray::fromHex("012b0c052b0c0903000000012e8d")
                                   << QByteArray::fromHex("012b0c05ab0b7bd6");
    QTest::newRow("unknown child") << QByteArray::fromHex("012b0c052b0c0a0300000001e06d")
                                   << QByteArray::fromHex("012b0c05ab0b7bd6");
    QTest::newRow("unknown child of the line module")
        << QByteArray::fromHex("012b0c0603000000017fef") << QByteArray::fromHex("01ab0b8b43");
    // A prefix with no inner PDU is a malformed request to module 1, so the reply is code 03.
    QTest::newRow("gate prefix without a request")
        << QByteArray::fromHex("012b0c05918b") << QByteArray::fromHex("01ab030a4b");
}

void tst_Simulator::functionCodes()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, reply);
    // exchange reads as many bytes as the expected reply has. Comparing in hex makes any mismatch
    // readable in the log.
    QCOMPARE(m_line->exchange(request, reply.size()).toHex(), reply.toHex());
}

// Writes made through the wire are checked by the accessors, not only by their echoes.
void tst_Simulator::tableWritesReachTheModel()
{
    // 05 write coil 4 on, 0F write coils 6..15 from FF 03, 06 register 1 = 0x1234,
    // 10 registers 2..3 = 0001 0002, 15 record 2 of file 1 = BEEF, 16 mask on register 16.
    const char *const frames[][2] = {
        {"01050004ff00b7d8", "01050004ff00b7d8"},
        {"010f0006000a02ff039225", "010f0006000a3da3"},
        {"010600011234a2c3", "010600011234a2c3"},
        {"01100002000204000100020242", "01100002000201c8"},
        {"01150906000100020001beefde28", "01150906000100020001beefde28"},
        {"01160010f0f0050537a6", "01160010f0f0050537a6"},
    };
    for (const auto &frame : frames) {
        const QByteArray expected = QByteArray::fromHex(frame[1]);
        QCOMPARE(m_line->exchange(QByteArray::fromHex(frame[0]), expected.size()).toHex(),
                 expected.toHex());
    }
    // Coils 0..3 come from the tree, coil 4 from the 05 write, and coil 5 stays off.
    QCOMPARE(m_sim->coils(QStringLiteral("1"), 0, 6),
             (QVector<bool>{true, false, true, true, true, false}));
    // FF covers coils 6..13, and the low two bits of 03 cover coils 14 and 15.
    QCOMPARE(m_sim->coils(QStringLiteral("1"), 6, 10), QVector<bool>(10, true));
    // A count of zero at the end of the 16-coil table gives an empty vector.
    QCOMPARE(m_sim->coils(QStringLiteral("1"), 16, 0), QVector<bool>());
    QCOMPARE(m_sim->holdingRegisters(QStringLiteral("1"), 1, 3),
             (QVector<quint16>{0x1234, 0x0001, 0x0002}));
    // Record 3 was never set and reads as 0 in the 10-record file.
    QCOMPARE(m_sim->fileRecords(QStringLiteral("1"), 1, 0, 4),
             (QVector<quint16>{0x11, 0x22, 0xBEEF, 0}));
    // (0x1234 & 0xF0F0) | (0x0505 & ~0xF0F0) = 0x1030 | 0x0505
    QCOMPARE(m_sim->holdingRegisters(QStringLiteral("1"), 16, 1), QVector<quint16>{0x1535});
}

void tst_Simulator::requestInPieces()
{
    // A request may reach the simulator in several reads.
    QVERIFY(m_line->write(probe.left(3)));
    // The second write completes the frame; only then may the reply come.
    QVERIFY(m_line->write(probe.mid(3)));
    QCOMPARE(m_line->read(probeReply.size()).toHex(), probeReply.toHex());
}

// The matching counter must rise: badFrames for a frame that fails its check, silent for one that
// is deliberately left unanswered. The replies counter must stay the same. The simulator handles a
// write only after write returns, so the counters are polled with QTRY.
void tst_Simulator::expectSilence(const QByteArray &request, bool badFrame)
{
    const Simulator::Counters before = m_sim->counters();
    QVERIFY(m_line->write(request));
    if (badFrame)
        QTRY_COMPARE(m_sim->counters().badFrames, before.badFrames + 1);
    else
        QTRY_COMPARE(m_sim->counters().silent, before.silent + 1);
    QCOMPARE(m_sim->counters().replies, before.replies);
    // Had the silent request been answered, its reply would come before the probe's.
    QCOMPARE(m_line->exchange(probe, probeReply.size()).toHex(), probeReply.toHex());
}

void tst_Simulator::silence_data()
{
    // badFrame selects which counter must rise. offline names a module that is taken off the line
    // before the request is sent.
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<bool>("badFrame");
    QTest::addColumn<QString>("offline");

    QTest::newRow("bad frame check")
        << QByteArray::fromHex("010300100002c644") << true << QString();
    // The same request with its check bytes swapped fails the check.
    QTest::newRow("frame check low byte first")
        << QByteArray::fromHex("01030010000243c6") << true << QString();
    QTest::newRow("too short for a frame") << QByteArray::fromHex("0103") << true << QString();
    // No module 3 is on the line. The frame is valid, so it is counted as silent, not as bad.
    QTest::newRow("nobody at address 3")
        << QByteArray::fromHex("0303001000024d03") << false << QString();
    QTest::newRow("line module offline")
        << QByteArray::fromHex("010300000001b543") << false << QStringLiteral("1");
}

void tst_Simulator::silence()
{
    QFETCH(QByteArray, request);
    QFETCH(bool, badFrame);
    QFETCH(QString, offline);
    // The offline case is checked inline rather than through expectSilence, because the probe to
    // module 1 is only answered once the module is back online.
    if (!offline.isEmpty()) {
        QVERIFY(m_sim->setOnline(offline, false));
        const Simulator::Counters before = m_sim->counters();
        QVERIFY(m_line->write(request));
        QTRY_COMPARE(m_sim->counters().silent, before.silent + 1);
        QVERIFY(m_sim->setOnline(offline, true));
        QCOMPARE(m_line->exchange(probe, probeReply.size()).toHex(), probeReply.toHex());
        return;
    }
    expectSilence(request, badFrame);
}

void tst_Simulator::listenOnly()
{
    // 08 0004: listen only. Even a read then goes unanswered, and so does the restart
    // (08 0001 0000) that ends it.
    const char *const silent[] = {"010800040000955d", "010300100002c643", "0108000100007ead"};
    // Each request must raise the silent counter by one in turn. i + 1 holds because init starts
    // every test with fresh counters.
    for (int i = 0; i < 3; ++i) {
        QVERIFY(m_line->write(QByteArray::fromHex(silent[i])));
        QTRY_COMPARE(m_sim->counters().silent, i + 1);
    }
    // The probe is answered, so the unanswered restart did end listen-only mode. Replies at 1
    // shows that none of the three silent requests slipped through.
    QCOMPARE(m_line->exchange(probe, probeReply.size()).toHex(), probeReply.toHex());
    QCOMPARE(m_sim->counters().replies, 1);
}

void tst_Simulator::eventCounterAndStatusScript()
{
    // The first two polls see 0xFFFF and the next two see 0, from the tree's status script. The
    // event count stays at 5 while only polls are sent.
    const QByteArray poll = QByteArray::fromHex("010b9f55");
    QCOMPARE(m_line->exchange(poll, 8).toHex(), QByteArray("010bffff0005732a"));
    QCOMPARE(m_line->exchange(poll, 8).toHex(), QByteArray("010bffff0005732a"));
    QCOMPARE(m_line->exchange(poll, 8).toHex(), QByteArray("010b00000005f7ea"));
    QCOMPARE(m_line->exchange(poll, 8).toHex(), QByteArray("010b00000005f7ea"));
    // A completed read counts; an exception and the poll itself do not.
    QCOMPARE(m_line->exchange(probe, 9).toHex(), probeReply.toHex());
    QCOMPARE(m_line->exchange(QByteArray::fromHex("010300c700022647"), 5).toHex(),
             QByteArray("0183029525"));
    // The probe raised the count to 6; the exception and the polls did not.
    QCOMPARE(m_line->exchange(poll, 8).toHex(), QByteArray("010b00000006c789"));
    QCOMPARE(m_sim->eventCount(QStringLiteral("1")), 6);

    // A new script: 0xFFFF for one poll, then 0x0005 with a poll count of 0. The event count is
    // reset to 5, so the two replies differ only in the status word.
    QVERIFY(m_sim->setStatusScript(QStringLiteral("1"), {{0xFFFF, 1}, {0x0005, 0}}));
    QVERIFY(m_sim->setEventCount(QStringLiteral("1"), 5));
    QCOMPARE(m_line->exchange(poll, 8).toHex(), QByteArray("010bffff0005732a"));
    // 01 0B 0005 0005
    QCOMPARE(m_line->exchange(poll, 8).toHex(), QByteArray("010b000500051c1a"));
}

void tst_Simulator::bootloader()
{
    // The steps run in order and depend on one another. The tree gives two pages of 4 bytes, so
    // page 5 is out of range (code 02). Page 1 is erased to FF FF FF FF before 1234 is written
    // into it, which leaves 12 34 FF FF for the 43 check and for flashPage below. Requests must
    // carry the marker bytes A5F1; A5F0 is refused with code 03. While in the boot loader,
    // ordinary reads and gate routing get code 01.
    const char *const frames[][2] = {
        {"014176db", "01c101cee8"}, // not in the boot loader yet
        {"01080001ffff63a2", "01080001ffff63a2"}, // 08 0001 FFFF: enter it
        {"014176db", "0141020102de66"}, // 41: information
        {"014200000001a5f1e167", "0142000000010e7a"}, // 42: erase page 1
        {"01440000000112344e31", "014400000001c3ff"}, // 44: write 1234 into page 1
        {"01435699", "014376652875"}, // 43: crc16 of 12 34 FF FF
        {"014200000005a5f13da7", "01c202abd8"}, // page 5 of 2
        {"014200000001a5f0f146", "01c203bbf9"}, // wrong marker bytes
        {"010300100002c643", "018301a546"}, // only boot-loader codes are served
        {"012b0c050300000002816c", "01ab012a09"}, // and no routing
        {"0108000100007ead", "0108000100007ead"}, // restart: back to the application
        {"014176db", "01c101cee8"},
        {"010300100002c643", "0103041234abcd2886"},
    };
    for (const auto &frame : frames) {
        const QByteArray expected = QByteArray::fromHex(frame[1]);
        QCOMPARE(m_line->exchange(QByteArray::fromHex(frame[0]), expected.size()).toHex(),
                 expected.toHex());
        // Checks the mode right after the request that enters the boot loader, before any later
        // step.
        if (qstrcmp(frame[0], "01080001ffff63a2") == 0)
            QVERIFY(m_sim->isInBootloader(QStringLiteral("1")));
    }
    // The restart left the boot loader, but the flash written in it stays.
    QVERIFY(!m_sim->isInBootloader(QStringLiteral("1")));
    QCOMPARE(m_sim->flashPage(QStringLiteral("1"), 1).toHex(), QByteArray("1234ffff"));
}

void tst_Simulator::objectContinuation()
{
    // With 32-byte frames one 10-byte object fills a reply: 1 + 7 + 12 + 2 = 22, a second
    // would make 34.
    m_sim->setFrameSize(32);
    QVERIFY(m_sim->setObject(QStringLiteral("1"), 0, "0123456789"));
    QVERIFY(m_sim->setObject(QStringLiteral("1"), 1, "ABCDEFGHIP"));
    QVERIFY(m_sim->setObject(QStringLiteral("1"), 2, "abcdefghip"));
    // While objects remain, each reply carries more-follows FF and the next id (01, then 02). The
    // client asks again from that id, and the last reply ends with 00 00. Each object has the
    // length byte 0A for its 10 characters.
    const char *const frames[][2] = {
        {"012b0e0100ba3c", "012b0e0183ff0101000a3031323334353637383912ea"},
        {"012b0e0101aa1d", "012b0e0183ff0201010a4142434445464748495035ea"},
        {"012b0e01029a7e", "012b0e0183000001020a61626364656667686970113f"},
    };
    for (const auto &frame : frames) {
        const QByteArray expected = QByteArray::fromHex(frame[1]);
        QCOMPARE(m_line->exchange(QByteArray::fromHex(frame[0]), expected.size()).toHex(),
                 expected.toHex());
    }
}

void tst_Simulator::oversizedObjectIsCut()
{
    // 25 bytes cannot fit a 32-byte frame; the module sends the first 20 rather than nothing.
    m_sim->setFrameSize(32);
    QVERIFY(m_sim->setObject(QStringLiteral("1"), 5, QByteArray(25, 'Z')));
    // The reply fills the frame exactly: 1 + 7 + 2 for the id and length + 20 + 2 = 32. The length
    // byte 0x14 says 20.
    const QByteArray expected =
        QByteArray::fromHex("012b0e048300000105145a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5aed5b");
    QCOMPARE(m_line->exchange(QByteArray::fromHex("012b0e0405156c"), expected.size()).toHex(),
             expected.toHex());
}

void tst_Simulator::faults_data()
{
    // Each row queues one fault on path and then sends request. Paths are "" for the line, "1" and
    // "1/5/7". The probe never addresses "1/5", so a fault queued there is never applied or
    // counted.
    QTest::addColumn<QString>("path");
    QTest::addColumn<Simulator::Fault>("fault");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("reply"); // empty: silence

    using K = Simulator::FaultKind;
    const QByteArray fileRead = QByteArray::fromHex("01140706000100000003bd62");
    const QByteArray deepRead = QByteArray::fromHex("012b0c052b0c070300100002dd2e");

    QTest::newRow("silence") << "1" << Simulator::Fault(K::Silence) << probe << QByteArray();
    QTest::newRow("silence behind two gates")
        << "1/5/7" << Simulator::Fault(K::Silence) << deepRead << QByteArray();
    QTest::newRow("bad check") << "1" << Simulator::Fault(K::BadCheck) << probe
                               << QByteArray::fromHex("0103041234abcd8ddc");
    QTest::newRow("wrong address") << "1" << Simulator::Fault(K::WrongAddress) << probe
                                   << QByteArray::fromHex("0203041234abcdf004");
    QTest::newRow("exception 2") << "1" << Simulator::Fault::exception(2) << probe
                                 << QByteArray::fromHex("0183029525");
    QTest::newRow("exception 4 behind two gates")
        << "1/5/7" << Simulator::Fault::exception(4) << deepRead
        << QByteArray::fromHex("012b0c052b0c0783046f5a");
    // truncate(4) keeps the first 4 bytes. With no length given, the 9-byte reply here is cut to
    // 6.
    QTest::newRow("truncate to 4")
        << "1" << Simulator::Fault::truncate(4) << probe << QByteArray::fromHex("01030412");
    QTest::newRow("truncate by default")
        << "1" << Simulator::Fault(K::Truncate) << probe << QByteArray::fromHex("0103041234ab");
    // Fewer records acts on file reads: one of three records, and by default half of three, which
    // is also one. The 03 read comes back unchanged, yet faults() still expects the fault to be
    // counted.
    QTest::newRow("one record of three") << "1" << Simulator::Fault::fewerRecords(1) << fileRead
                                         << QByteArray::fromHex("01140403060011f7e0");
    QTest::newRow("half the records by default")
        << "1" << Simulator::Fault(K::FewerRecords) << fileRead
        << QByteArray::fromHex("01140403060011f7e0");
    QTest::newRow("fewer records on a register read")
        << "1" << Simulator::Fault(K::FewerRecords) << probe << probeReply;
    QTest::newRow("whole line") << "" << Simulator::Fault::exception(2) << probe
                                << QByteArray::fromHex("0183029525");
    QTest::newRow("another module") << "1/5" << Simulator::Fault(K::Silence) << probe << probeReply;
    QTest::newRow("none") << "1" << Simulator::Fault(K::None) << probe << probeReply;

    // The kinds below keep the frame check valid.
    const QByteArray deepReply = QByteArray::fromHex("012b0c052b0c07030400010002d761");
    // Module 9, next to 7, is offline, so the reply comes as if from address 8 but with module 7's
    // registers 1 and 2. Module 1, alone on the line, answers as address 02.
    QTest::newRow("sibling, none online: the next address")
        << "1/5/7" << Simulator::Fault(K::Sibling) << deepRead
        << QByteArray::fromHex("012b0c052b0c080304000100025d88");
    QTest::newRow("sibling on the line, alone") << "1" << Simulator::Fault(K::Sibling) << probe
                                                << QByteArray::fromHex("0203041234abcdf004");
    // Wrong function puts 02 in place of 03, and 02 in place of 01. Behind gates only the inner
    // code changes, and an exception 0x83 becomes 0x82.
    QTest::newRow("wrong function 02 for 03") << "1" << Simulator::Fault(K::WrongFunction) << probe
                                              << QByteArray::fromHex("0102041234abcd6d26");
    QTest::newRow("wrong function 02 for 01")
        << "1" << Simulator::Fault(K::WrongFunction) << QByteArray::fromHex("01010000000970c8")
        << QByteArray::fromHex("0102020d015e28");
    QTest::newRow("wrong function behind two gates")
        << "1/5/7" << Simulator::Fault(K::WrongFunction) << deepRead
        << QByteArray::fromHex("012b0c052b0c0702040001000292c1");
    QTest::newRow("wrong function of an exception")
        << "1/5/7" << Simulator::Fault(K::WrongFunction)
        << QByteArray::fromHex("012b0c052b0c070300c700023d2a")
        << QByteArray::fromHex("012b0c052b0c0782023cad");

    const QByteArray writeCoil = QByteArray::fromHex("01050003ff003248");
    const QByteArray writeRegister = QByteArray::fromHex("010600011234a2c3");
    const QByteArray writeCoils = QByteArray::fromHex("010f0000000a02ff031fc4");
    const QByteArray writeRegisters = QByteArray::fromHex("01100000000204000100028de4");
    const QByteArray writeFile = QByteArray::fromHex("01150906000100020001beefde28");
    // Short echo sends only the address and function with a check. On a read it changes nothing.
    QTest::newRow("short echo 05")
        << "1" << Simulator::Fault(K::ShortEcho) << writeCoil << QByteArray::fromHex("01057e9b");
    QTest::newRow("short echo 06") << "1" << Simulator::Fault(K::ShortEcho) << writeRegister
                                   << QByteArray::fromHex("01064ef8");
    QTest::newRow("short echo 0F")
        << "1" << Simulator::Fault(K::ShortEcho) << writeCoils << QByteArray::fromHex("010fdfd1");
    QTest::newRow("short echo 10") << "1" << Simulator::Fault(K::ShortEcho) << writeRegisters
                                   << QByteArray::fromHex("01103c0f");
    QTest::newRow("short echo 15")
        << "1" << Simulator::Fault(K::ShortEcho) << writeFile << QByteArray::fromHex("01156caa");
    QTest::newRow("short echo behind two gates")
        << "1/5/7" << Simulator::Fault(K::ShortEcho)
        << QByteArray::fromHex("012b0c052b0c0706000000ff83a8")
        << QByteArray::fromHex("012b0c052b0c0706dee1");
    QTest::newRow("short echo on a read")
        << "1" << Simulator::Fault(K::ShortEcho) << probe << probeReply;
    // wrongEcho(false) adds one to the address or start field: 3 to 4, 1 to 2, 0 to 1, record 2 to
    // 3. wrongEcho(true) alters the value or count: FF00 to 0000, 1234 to 1235, 10 coils to 9, 2
    // registers to 1, BEEF to BEF0.
    QTest::newRow("wrong echo 05 address") << "1" << Simulator::Fault::wrongEcho(false) << writeCoil
                                           << QByteArray::fromHex("01050004ff00b7d8");
    QTest::newRow("wrong echo 05 value") << "1" << Simulator::Fault::wrongEcho(true) << writeCoil
                                         << QByteArray::fromHex("01050003000031b7");
    QTest::newRow("wrong echo 06 address")
        << "1" << Simulator::Fault::wrongEcho(false) << writeRegister
        << QByteArray::fromHex("010600021234fb93");
    QTest::newRow("wrong echo 06 value")
        << "1" << Simulator::Fault::wrongEcho(true) << writeRegister
        << QByteArray::fromHex("010600011235b2e2");
    QTest::newRow("wrong echo 0F start") << "1" << Simulator::Fault::wrongEcho(false) << writeCoils
                                         << QByteArray::fromHex("010f0001000ab833");
    QTest::newRow("wrong echo 0F count") << "1" << Simulator::Fault::wrongEcho(true) << writeCoils
                                         << QByteArray::fromHex("010f00000009bf60");
    QTest::newRow("wrong echo 10 start")
        << "1" << Simulator::Fault::wrongEcho(false) << writeRegisters
        << QByteArray::fromHex("0110000100025898");
    QTest::newRow("wrong echo 10 count")
        << "1" << Simulator::Fault::wrongEcho(true) << writeRegisters
        << QByteArray::fromHex("0110000000015fcb");
    QTest::newRow("wrong echo 15 record") << "1" << Simulator::Fault::wrongEcho(false) << writeFile
                                          << QByteArray::fromHex("01150906000100030001beef7479");
    QTest::newRow("wrong echo 15 value") << "1" << Simulator::Fault::wrongEcho(true) << writeFile
                                         << QByteArray::fromHex("01150906000100020001bef03df6");
    QTest::newRow("wrong echo on a read")
        << "1" << Simulator::Fault::wrongEcho(false) << probe << probeReply;
    // A zero delay gives the normal bytes once, and an immediate duplicate gives them twice.
    QTest::newRow("late, by 0 ms") << "1" << Simulator::Fault::late(0) << probe << probeReply;
    QTest::newRow("duplicate, at once")
        << "1/5/7" << Simulator::Fault::duplicate(0) << deepRead << deepReply + deepReply;
}

void tst_Simulator::faults()
{
    QFETCH(QString, path);
    QFETCH(Simulator::Fault, fault);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, reply);

    // The queued fault is consumed by the next request that reaches path.
    QVERIFY(m_sim->queueFaults(path, {fault}));
    if (reply.isEmpty()) {
        expectSilence(request, false);
    } else {
        QCOMPARE(m_line->exchange(request, reply.size()).toHex(), reply.toHex());
        // The fault was for one request only.
        QCOMPARE(m_line->exchange(probe, probeReply.size()).toHex(), probeReply.toHex());
    }
    // The counter counts applied faults only: none for kind None, and none on "1/5", because the
    // probe to module 1 never reaches that module.
    const bool injected = fault.kind != Simulator::FaultKind::None && path != QLatin1String("1/5");
    QCOMPARE(m_sim->counters().faults, injected ? 1 : 0);
}

void tst_Simulator::faultScriptsAdvancePerRequest()
{
    using K = Simulator::FaultKind;
    using F = Simulator::Fault;
    // The line's script counts every request; a module's only its own, and wins over the line's.
    QVERIFY(m_sim->queueFaults(QString(), {F(K::None), F::exception(6), F::exception(6)}));
    QVERIFY(m_sim->queueFaults(QStringLiteral("1"), {F(K::None), F(K::None), F::exception(2)}));
    // Request 1: both scripts give None. Request 2: the module's None lets the line's exception 6
    // through. Request 3: the module's exception 2 replaces the line's 6. Request 4: both scripts
    // are used up.
    QCOMPARE(m_line->exchange(probe, 9).toHex(), probeReply.toHex());
    // 01 83 06
    QCOMPARE(m_line->exchange(probe, 5).toHex(), QByteArray("018306d5a1"));
    QCOMPARE(m_line->exchange(probe, 5).toHex(), QByteArray("0183029525"));
    QCOMPARE(m_line->exchange(probe, 9).toHex(), probeReply.toHex());
    const QVector<Simulator::LoggedRequest> log = m_sim->requestLog(QStringLiteral("1"));
    // Four entries; the second is logged with Exception and the fourth with None.
    QCOMPARE(log.size(), 4);
    QCOMPARE(log.at(1).fault, K::Exception);
    QCOMPARE(log.at(3).fault, K::None);
}

void tst_Simulator::collectFaultKinds(QString *kinds)
{
    // Only exceptions and silence are expected among the faults. Each reply is read off, 9 bytes
    // when normal or 5 for an exception, so the next probe's bytes are not mixed in, and silence
    // is seen on the silent counter. The log is indexed from 0, so it must be empty when this
    // starts. The long timeouts allow for a loaded machine.
    kinds->clear();
    for (int i = 0; i < 40; ++i) {
        const Simulator::Counters before = m_sim->counters();
        QVERIFY(m_line->write(probe));
        QTRY_VERIFY_WITH_TIMEOUT(m_sim->counters().frames > before.frames, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(m_sim->requestLog().size() > i, 10000);
        const Simulator::FaultKind kind = m_sim->requestLog().at(i).fault;
        kinds->append(kind == Simulator::FaultKind::None ? QLatin1Char('.') : QLatin1Char('x'));
        if (kind == Simulator::FaultKind::Silence)
            QTRY_COMPARE(m_sim->counters().silent, before.silent + 1);
        else
            QCOMPARE(m_line->read(kind == Simulator::FaultKind::None ? 9 : 5).size(),
                     kind == Simulator::FaultKind::None ? 9 : 5);
    }
}

void tst_Simulator::faultRateIsSeeded()
{
    // Module 1 faults half its requests, each time choosing exception 4 or silence.
    const QVector<Simulator::Fault> choices{Simulator::Fault::exception(4),
                                            Simulator::Fault(Simulator::FaultKind::Silence)};
    m_sim->setSeed(42);
    QVERIFY(m_sim->setFaultRate(QStringLiteral("1"), 0.5, choices));
    QString first;
    collectFaultKinds(&first);
    // A failed check inside the helper returns only from the helper, so the test stops here.
    if (QTest::currentTestFailed())
        return;
    // With 40 draws at rate 0.5, the pattern must hold both faulted and clean requests.
    QVERIFY(first.contains(QLatin1Char('x')));
    QVERIFY(first.contains(QLatin1Char('.')));
    for (const Simulator::LoggedRequest &r : m_sim->requestLog()) {
        QVERIFY(r.fault == Simulator::FaultKind::None || r.fault == Simulator::FaultKind::Exception
                || r.fault == Simulator::FaultKind::Silence);
    }
    // The log is cleared because the helper reads entries from index 0. Reseeding restarts the
    // same draws, so the second pattern must equal the first.
    m_sim->clearRequestLog();
    m_sim->setSeed(42);
    QString second;
    collectFaultKinds(&second);
    QCOMPARE(second, first);
}

void tst_Simulator::delayedReplies_data()
{
    // All requests are written at once. replies is everything expected and minimumMs is the
    // earliest the whole set may be in. early is the longest prefix allowed before minimumMs:
    // nothing for a late reply, the first copy for a duplicate. The reply to a following request
    // comes only after the delayed one, so the order is kept.
    QTest::addColumn<QString>("path");
    QTest::addColumn<Simulator::Fault>("fault");
    QTest::addColumn<QList<QByteArray>>("requests"); // written at once
    QTest::addColumn<QByteArray>("replies");
    QTest::addColumn<int>("minimumMs");
    QTest::addColumn<QByteArray>("early"); // the most that may come before minimumMs

    const QByteArray inputRead = QByteArray::fromHex("010400000002e2f4");
    const QByteArray inputReply = QByteArray::fromHex("01040400010002d17a");
    const QByteArray deepRead = QByteArray::fromHex("012b0c052b0c070300100002dd2e");
    const QByteArray deepReply = QByteArray::fromHex("012b0c052b0c07030400010002d761");
    using F = Simulator::Fault;
    QTest::newRow("late by 400 ms")
        << "1" << F::late(400) << QList<QByteArray>{probe} << probeReply << 400 << QByteArray();
    QTest::newRow("late behind two gates") << "1/5/7" << F::late(300) << QList<QByteArray>{deepRead}
                                           << deepReply << 300 << QByteArray();
    // The module is busy until its late reply has left: the next one follows it.
    QTest::newRow("late holds back the next reply")
        << "1" << F::late(300) << QList<QByteArray>{probe, inputRead} << probeReply + inputReply
        << 300 << QByteArray();
    QTest::newRow("duplicate 200 ms apart") << "1" << F::duplicate(200) << QList<QByteArray>{probe}
                                            << probeReply + probeReply << 200 << probeReply;
    QTest::newRow("duplicate holds back the next reply")
        << "1" << F::duplicate(150) << QList<QByteArray>{probe, inputRead}
        << probeReply + probeReply + inputReply << 150 << probeReply;
}

void tst_Simulator::delayedReplies()
{
    QFETCH(QString, path);
    QFETCH(Simulator::Fault, fault);
    QFETCH(QList<QByteArray>, requests);
    QFETCH(QByteArray, replies);
    QFETCH(int, minimumMs);
    QFETCH(QByteArray, early);

    QVERIFY(m_sim->queueFaults(path, {fault}));
    QElapsedTimer timer;
    timer.start();
    for (const QByteArray &request : qAsConst(requests))
        QVERIFY(m_line->write(request));
    // Lower bounds only: the simulator never sends early; a loaded machine may add to it.
    const QByteArray first = m_line->read(replies.size(), minimumMs - 50, 0);
    QVERIFY2(early.startsWith(first) || timer.elapsed() >= minimumMs, first.toHex().constData());
    // The rest is collected with a long timeout, and the whole must match in order.
    QCOMPARE((first + m_line->read(replies.size() - first.size(), 5000, 100)).toHex(),
             replies.toHex());
    QVERIFY2(timer.elapsed() >= minimumMs, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(m_sim->counters().faults, 1);
}

void tst_Simulator::drawnDelays()
{
    // Each delay is drawn from the range, and the signal tells the one drawn.
    QSignalSpy spy(m_sim, &Simulator::requestHandled);
    QVERIFY(spy.isValid());
    // Rate 1.0 with a single choice: every probe to module 1 gets a late fault, with a delay drawn
    // from 120..180.
    QVERIFY(m_sim->setFaultRate(QStringLiteral("1"), 1.0, {Simulator::Fault::late(120, 180)}));
    for (int i = 0; i < 4; ++i) {
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(m_line->exchange(probe, probeReply.size()).toHex(), probeReply.toHex());
        QTRY_COMPARE(spy.count(), i + 1);
        // Argument 2 of requestHandled is the fault as applied, with its range collapsed to the
        // delay drawn.
        const auto fault = spy.at(i).at(2).value<Simulator::Fault>();
        QCOMPARE(fault.kind, Simulator::FaultKind::Late);
        QCOMPARE(fault.maxDelayMs, fault.delayMs);
        QVERIFY2(fault.delayMs >= 120 && fault.delayMs <= 180,
                 qPrintable(QString::number(fault.delayMs)));
        QVERIFY(timer.elapsed() >= fault.delayMs);
        QCOMPARE(Simulator::describeFault(fault),
                 QStringLiteral("late by %1 ms").arg(fault.delayMs));
    }
}

void tst_Simulator::siblingAnswers()
{
    // Gate 1 misroutes to the other module behind it, which executes the request as its own.
    QVERIFY(m_sim->loadJson(R"({"modules": [{"address": 1, "children": [
        {"address": 3, "holdingRegisters": {"values": [{"address": 0, "values": [17, 18]}]}},
        {"address": 4, "holdingRegisters": {"values": [{"address": 0, "values": [33, 34]}]}}]}]})"));
    using F = Simulator::Fault;
    const F sibling(Simulator::FaultKind::Sibling);
    // Module 1/3 faults on its first and third requests, and module 1/4 on its first. Request 1 to
    // 3 is answered by 4 under its own address, with 33 and 34 (0x21, 0x22). Request 2 is 3's
    // None. Request 3, the write of 0xAA to register 1, executes on 4. Request 4 is to 4, and its
    // sibling wraps around to 3, the only other child.
    QVERIFY(m_sim->queueFaults(QStringLiteral("1/3"), {sibling, F(), sibling}));
    QVERIFY(m_sim->queueFaults(QStringLiteral("1/4"), {sibling}));
    const char *const frames[][2] = {
        // 3 asked, 4 answers with its registers
        {"012b0c0303000000020c8d", "012b0c040304002100220f7a"},
        {"012b0c0303000000020c8d", "012b0c03030400110012e5c8"},
        // the write lands at 4, and 4 acknowledges it
        {"012b0c0306000100aa2c08", "012b0c0406000100aae449"},
        // 4 asked, 3 answers: around the end
        {"012b0c040300000002c4cc", "012b0c03030400110012e5c8"},
    };
    for (const auto &frame : frames) {
        const QByteArray expected = QByteArray::fromHex(frame[1]);
        QCOMPARE(m_line->exchange(QByteArray::fromHex(frame[0]), expected.size()).toHex(),
                 expected.toHex());
    }
    // Module 3 is untouched; register 1 of module 4 now holds 0xAA.
    QCOMPARE(m_sim->holdingRegisters(QStringLiteral("1/3"), 0, 2), (QVector<quint16>{17, 18}));
    QCOMPARE(m_sim->holdingRegisters(QStringLiteral("1/4"), 0, 2), (QVector<quint16>{33, 0xAA}));
    // Logged as the request of the module asked for, with its fault.
    const QVector<Simulator::LoggedRequest> log = m_sim->requestLog(QStringLiteral("1/3"));
    QCOMPARE(log.size(), 3);
    QCOMPARE(log.at(2).fault, Simulator::FaultKind::Sibling);
    QCOMPARE(log.at(2).function, 6);
}

void tst_Simulator::faultsFromConfiguration()
{
    // The line's script in JSON: late by 100 ms, sibling (module 1 is alone on the line: the
    // next address), a wrong echo of the value, a short echo, a duplicate 30 ms apart.
    QByteArray json = tree;
    // The replace needs the exact text "frameSize": 128, followed by a comma in the tree. If it is
    // missing, json stays as before and no script is loaded.
    json.replace("\"frameSize\": 128,", R"("frameSize": 128, "faults": {"script": [
        {"kind": "late", "delayMs": 100}, "sibling", {"kind": "wrongEcho", "field": "value"},
        "shortEcho", {"kind": "duplicate", "delayMs": 30, "maxDelayMs": 30}]},)");
    QVERIFY2(m_sim->loadJson(json), qPrintable(m_sim->errorString()));
    // Traced against the script: late by 100 ms gives the plain bytes; sibling answers as address
    // 02; the wrong echo turns 1234 into 1235; the short echo is 01 05; the duplicate gives two
    // copies; the sixth request finds the script spent.
    const char *const frames[][2] = {
        {"010300100002c643", "0103041234abcd2886"},
        {"010300100002c643", "0203041234abcdf004"},
        {"010600011234a2c3", "010600011235b2e2"},
        {"01050003ff003248", "01057e9b"},
        {"010300100002c643", "0103041234abcd28860103041234abcd2886"},
        {"010300100002c643", "0103041234abcd2886"},
    };
    for (const auto &frame : frames) {
        const QByteArray expected = QByteArray::fromHex(frame[1]);
        QCOMPARE(m_line->exchange(QByteArray::fromHex(frame[0]), expected.size()).toHex(),
                 expected.toHex());
    }
    using K = Simulator::FaultKind;
    const QVector<K> kinds{K::Late, K::Sibling, K::WrongEcho, K::ShortEcho, K::Duplicate, K::None};
    const QVector<Simulator::LoggedRequest> log = m_sim->requestLog();
    QCOMPARE(log.size(), kinds.size());
    for (int i = 0; i < kinds.size(); ++i)
        QCOMPARE(log.at(i).fault, kinds.at(i));
}

void tst_Simulator::replyInPieces()
{
    // Three pieces of 3 bytes, 150 ms apart: the whole reply cannot be in before 300 ms.
    QVERIFY(m_sim->queueFaults(QStringLiteral("1"), {Simulator::Fault::pieces(3, 150)}));
    QElapsedTimer timer;
    timer.start();
    QVERIFY(m_line->write(probe));
    // The 10 s timeout leaves room for the two 150 ms gaps between the 3-byte pieces.
    QCOMPARE(m_line->read(probeReply.size(), 10000).toHex(), probeReply.toHex());
    QVERIFY2(timer.elapsed() >= 300, qPrintable(QString::number(timer.elapsed())));
}

void tst_Simulator::requestLogShowsSplits()
{
    // 50, 50 and 20 registers of module 1/5/7 through two gates.
    const char *const requests[] = {"012b0c052b0c070300000032a81e", "012b0c052b0c07030032003203db",
                                    "012b0c052b0c070300640014ab11"};
    // Each reply has 9 bytes before the data: the address, two gate prefixes of 3 bytes, the
    // function and the byte count. 50 registers are 100 bytes and 20 are 40. Module 7's table of
    // 200 holds all 120 registers.
    const int sizes[] = {9 + 100 + 2, 9 + 100 + 2, 9 + 40 + 2};
    for (int i = 0; i < 3; ++i)
        QCOMPARE(m_line->exchange(QByteArray::fromHex(requests[i]), sizes[i]).size(), sizes[i]);
    // Each request is logged under the module that executed it, with start and count parsed from
    // the inner PDU and with the frame as it came in, prefixes and check included. The gates log
    // nothing.
    const QVector<Simulator::LoggedRequest> log = m_sim->requestLog(QStringLiteral("1/5/7"));
    QCOMPARE(log.size(), 3);
    const int expected[][2] = {{0, 50}, {50, 50}, {100, 20}};
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(log.at(i).function, 3);
        QCOMPARE(log.at(i).start, expected[i][0]);
        QCOMPARE(log.at(i).count, expected[i][1]);
        QCOMPARE(log.at(i).frame.toHex(), QByteArray(requests[i]));
    }
    QVERIFY(m_sim->requestLog(QStringLiteral("1")).isEmpty());
    QVERIFY(m_sim->requestLog(QStringLiteral("1/5")).isEmpty());

    QCOMPARE(m_line->exchange(QByteArray::fromHex("01140706000100000003bd62"), 13).size(), 13);
    // A file read is logged with its file number, first record and record count.
    const Simulator::LoggedRequest file = m_sim->requestLog(QStringLiteral("1")).constLast();
    QCOMPARE(file.function, 0x14);
    QCOMPARE(file.file, 1);
    QCOMPARE(file.start, 0);
    QCOMPARE(file.count, 3);
    // Four frames in, four replies out: the three gate reads and the file read.
    QCOMPARE(m_sim->counters().frames, 4);
    QCOMPARE(m_sim->counters().replies, 4);
}

void tst_Simulator::requestHandledSignal()
{
    QSignalSpy spy(m_sim, &Simulator::requestHandled);
    QVERIFY(spy.isValid());
    QVERIFY(m_line->write(QByteArray::fromHex("012b0c052b0c0903000000012e8d")));
    QTRY_COMPARE(spy.count(), 1);
    // The gate answered for its offline child.
    QCOMPARE(spy.at(0).at(0).toString(), QStringLiteral("1/5"));
    // Argument 1 is the function of the outer PDU, and argument 3 is the raw request frame.
    QCOMPARE(spy.at(0).at(1).toInt(), 0x2B);
    QCOMPARE(spy.at(0).at(3).toByteArray().toHex(), QByteArray("012b0c052b0c0903000000012e8d"));
}

void tst_Simulator::standardModbusCheck()
{
    // The textbook exchange: 11 03 006B 0003 76 87 answered by 11 03 06 AE41 5652 4340 49 AD.
    QVERIFY(m_sim->loadJson(R"({"modules": [{"address": 17, "holdingRegisters":
        {"values": [{"address": 107, "values": ["0xAE41", "0x5652", "0x4340"]}]}}]})"));
    // The frame check switches to the standard Modbus one, so the textbook frame is accepted and
    // answered.
    m_sim->setCheck(Simulator::Check::Modbus);
    QCOMPARE(m_line->exchange(QByteArray::fromHex("1103006b00037687"), 11).toHex(),
             QByteArray("110306ae415652434049ad"));
    // The system's own check is now a bad one.
    const Simulator::Counters before = m_sim->counters();
    QVERIFY(m_line->write(QByteArray::fromHex("1103006b0003e41f")));
    QTRY_COMPARE(m_sim->counters().badFrames, before.badFrames + 1);
}

void tst_Simulator::pacing_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("replySize");
    QTest::addColumn<int>("minimumMs");

    // (request + 3.5 + reply) characters of 10 bits.
    QTest::newRow("9600 baud, 2 registers") << 9600 << probe << 9 << (8 + 9 + 3) * 10 * 1000 / 9600;
    QTest::newRow("9600 baud, 50 registers, 2 gates")
        << 9600 << QByteArray::fromHex("012b0c052b0c070300000032a81e") << 111
        << (14 + 111 + 3) * 10 * 1000 / 9600;
    QTest::newRow("2400 baud, 2 registers") << 2400 << probe << 9 << (8 + 9 + 3) * 10 * 1000 / 2400;
}

void tst_Simulator::pacing()
{
    QFETCH(int, baud);
    QFETCH(QByteArray, request);
    QFETCH(int, replySize);
    QFETCH(int, minimumMs);

    m_sim->setPacing(baud);
    // The rate set is the rate reported.
    QCOMPARE(m_sim->pacing(), baud);
    QElapsedTimer timer;
    timer.start();
    QVERIFY(m_line->write(request));
    // The whole reply is timed from the write, so the pacing of both the request and the reply is
    // included.
    const QByteArray reply = m_line->read(replySize, 10000, 0);
    const qint64 elapsed = timer.elapsed();
    QCOMPARE(reply.size(), replySize);
    // Only a lower bound: the wire's time is never shortened; a loaded machine may add to it.
    QVERIFY2(elapsed >= minimumMs, qPrintable(QStringLiteral("%1 ms").arg(elapsed)));
}

void tst_Simulator::reconnect()
{
    // The same probe is answered on the first connection and after each of two reopens.
    QCOMPARE(m_line->exchange(probe, 9).toHex(), probeReply.toHex());
    QVERIFY(m_line->reopen());
    QCOMPARE(m_line->exchange(probe, 9).toHex(), probeReply.toHex());
    QVERIFY(m_line->reopen());
    QCOMPARE(m_line->exchange(probe, 9).toHex(), probeReply.toHex());
}

void tst_Simulator::twoClients()
{
    if (m_transport != QLatin1String("tcp"))
        QSKIP("a pty has one far end");
    RawLine second;
    QVERIFY(second.open(*m_sim, QStringLiteral("tcp")));
    // The first client's request goes out before the second's, yet the second client reads its
    // reply first. Each connection gets its own reply, whatever order the clients read in.
    QVERIFY(m_line->write(probe));
    QVERIFY(second.write(QByteArray::fromHex("010400000002e2f4")));
    QCOMPARE(second.read(9).toHex(), QByteArray("01040400010002d17a"));
    QCOMPARE(m_line->read(9).toHex(), probeReply.toHex());
}

void tst_Simulator::floodDoesNotStarveOthers()
{
    if (m_transport != QLatin1String("tcp"))
        QSKIP("a pty has one far end");
    // One client sends requests as fast as the socket takes them (and drops the replies), for
    // at most 20 s or 2 GiB; another client's request must be answered while it does.
    RawLine flooder;
    QVERIFY(flooder.open(*m_sim, QStringLiteral("tcp")));
    QByteArray burst;
    // 8-byte probes up to 64 KiB, so each write carries 8192 requests.
    while (burst.size() < 64 * 1024)
        burst += probe;
    QAtomicInt stop;
    QAtomicInt sent; // in MiB
    QAtomicInt ranOut;
    // The thread writes bursts until it is stopped, 20 s pass or 2 GiB have gone out. It publishes
    // the total in MiB (bytes >> 20) through atomics, read with acquire on the main thread.
    std::unique_ptr<QThread> flood(QThread::create([&] {
        QElapsedTimer timer;
        timer.start();
        qint64 bytes = 0;
        while (!stop.loadAcquire()) {
            if (timer.elapsed() > 20000 || bytes >= 2048LL * 1024 * 1024) {
                ranOut.storeRelease(1);
                return;
            }
            bytes += flooder.writeAndDiscard(burst);
            sent.storeRelease(int(bytes >> 20));
        }
    }));
    flood->start();
    // The flood is on once a few MiB have gone out.
    QTRY_VERIFY_WITH_TIMEOUT(sent.loadAcquire() >= 4 || ranOut.loadAcquire(), 10000);
    QVERIFY(m_line->write(probe));
    const QByteArray reply = m_line->read(probeReply.size(), 10000, 0);
    // ranOut is read after the probe's reply, before stop is raised. A flood that hit its limits
    // while the probe waited fails the test rather than letting it pass against an idle simulator.
    const bool floodWasOn = !ranOut.loadAcquire();
    stop.storeRelease(1);
    QVERIFY(flood->wait(30000));
    QCOMPARE(reply.toHex(), probeReply.toHex());
    QVERIFY(floodWasOn);
    // More than 1000 frames handled shows that the flood's requests were being served, not just
    // buffered.
    QVERIFY(m_sim->counters().frames > 1000);
}

void tst_Simulator::defaultTree()
{
    QVERIFY(m_sim->loadDefault());
    const QStringList paths = m_sim->modulePaths();
    // Paths that must exist in the built-in tree.
    for (const char *path : {"1", "1/3", "1/4", "1/5", "1/5/7", "1/5/8", "1/5/9", "1/6"})
        QVERIFY2(paths.contains(QLatin1String(path)), path);
    // Object 0 of every module except 1/5/9 holds the same text.
    for (const QString &path : paths) {
        if (path != QLatin1String("1/5/9"))
            QCOMPARE(m_sim->object(path, 0), QByteArray("Velmora"));
    }
    // The trunk in file 1 of the main board: L, payload, check over bytes 0..L-1.
    const int records = m_sim->fileSize(QStringLiteral("1"), 1);
    QVERIFY(records > 2);
    QByteArray block;
    // Records become bytes high byte first.
    for (quint16 r : m_sim->fileRecords(QStringLiteral("1"), 1, 0, records))
        block.append(char(r >> 8)).append(char(r & 0xFF));
    // The first two bytes give L. The check in bytes L and L + 1, high byte first, is crc16 over
    // bytes 0..L-1, so L counts its own two bytes and the payload is bytes 2..L-1.
    const int length = quint8(block.at(0)) << 8 | quint8(block.at(1));
    QVERIFY(length + 2 <= block.size());
    const quint16 check = quint8(block.at(length)) << 8 | quint8(block.at(length + 1));
    QCOMPARE(crc16(block.constData(), length), check);
    QVERIFY(block.mid(2, length - 2).contains("serial="));

    // The documented gate exception, and an object two gates deep.
    QCOMPARE(m_line->exchange(QByteArray::fromHex("012b0c052b0c0903000000012e8d"), 8).toHex(),
             QByteArray("012b0c05ab0b7bd6"));
    // Object 0 read individually from module 7 through gates 5 and 7.
    const QByteArray object =
        QByteArray::fromHex("012b0c052b0c072b0e0483000001000756656c6d6f7261fa8a");
    QCOMPARE(
        m_line->exchange(QByteArray::fromHex("012b0c052b0c072b0e0400841b"), object.size()).toHex(),
        object.toHex());
    // The description names modules by their paths.
    QVERIFY(m_sim->description().contains(QLatin1String("1/5/7")));
}

void tst_Simulator::badConfiguration_data()
{
    // Each row holds JSON that must be refused and a part of the message it must produce. The
    // messages name the path of the offending value, for example modules[0].children[1].
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("error");

    QTest::newRow("not JSON") << QByteArray("{\n  \"modules\": [\n}") << "not valid JSON at line 3";
    QTest::newRow("array") << QByteArray("[]") << "must be a JSON object";
    QTest::newRow("no modules") << QByteArray("{}") << "modules: expected an array";
    QTest::newRow("misspelt key") << QByteArray(
        R"({"modules": [{"address": 1, "holdingRegister": {}}]})")
                                  << "modules[0]: unknown key \"holdingRegister\"";
    QTest::newRow("address 0") << QByteArray(R"({"modules": [{"address": 0}]})")
                               << "modules[0].address: 0 is outside 1..247";
    QTest::newRow("address twice") << QByteArray(R"({"modules": [{"address": 1}, {"address": 1}]})")
                                   << "address 1 is used twice";
    QTest::newRow("child address twice")
        << QByteArray(
               R"({"modules": [{"address": 1, "children": [{"address": 5}, {"address": 5}]}]})")
        << "modules[0].children[1]: address 5 is used twice behind 1";
    QTest::newRow("register too big") << QByteArray(
        R"({"modules": [{"address": 1, "holdingRegisters": {"values": [{"address": 0, "value": 70000}]}}]})")
                                      << "modules[0].holdingRegisters.values[0].value: 70000 is "
                                         "outside 0..65535";
    QTest::newRow("size too small") << QByteArray(
        R"({"modules": [{"address": 1, "coils": {"size": 2, "values": [{"address": 2, "value": 1}]}}]})")
                                    << "modules[0].coils.size: 2 leaves out values up to 3";
    QTest::newRow("bad hex") << QByteArray(
        R"({"modules": [{"address": 1, "files": [{"number": 1, "trunk": {"hex": "0g"}}]}]})")
                             << "modules[0].files[0].trunk.hex: not an even run of hex digits";
    QTest::newRow("unknown fault")
        << QByteArray(R"({"faults": {"script": ["boom"]}, "modules": []})")
        << "faults.script[0]: unknown fault kind \"boom\"";
    QTest::newRow("rate above 1") << QByteArray(R"({"faults": {"rate": 2}, "modules": []})")
                                  << "faults.rate: expected a number from 0 to 1";
    QTest::newRow("bad check") << QByteArray(R"({"check": "lrc", "modules": []})")
                               << "check: expected \"system\" or \"modbus\"";
    QTest::newRow("not an integer") << QByteArray(R"({"modules": [{"address": "one"}]})")
                                    << "modules[0].address: \"one\" is not an integer";
    QTest::newRow("delay range upside down") << QByteArray(
        R"({"faults": {"kinds": [{"kind": "late", "delayMs": 500, "maxDelayMs": 400}]}, "modules": []})")
                                             << "faults.kinds[0]: maxDelayMs: 400 is below delayMs "
                                                "500";
    QTest::newRow("echo field") << QByteArray(
        R"({"faults": {"script": [{"kind": "wrongEcho", "field": "count"}]}, "modules": []})")
                                << "faults.script[0]: field: expected \"start\" or \"value\"";
}

void tst_Simulator::badConfiguration()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, error);
    QVERIFY(!m_sim->loadJson(json));
    QVERIFY2(m_sim->errorString().contains(error), qPrintable(m_sim->errorString()));
    // The tree in use stays.
    QCOMPARE(m_line->exchange(probe, 9).toHex(), probeReply.toHex());
}

// The accessors take module paths, refuse anything outside a table, and report absent modules or
// files rather than creating them, except for setFile.
void tst_Simulator::accessors()
{
    const QString one = QStringLiteral("1");
    QVERIFY(m_sim->setHoldingRegisters(one, 16, {0xBEEF, 0x0102}));
    // 01 03 04 BEEF 0102
    QCOMPARE(m_line->exchange(probe, 9).toHex(), QByteArray("010304beef0102c2b1"));
    // 199 plus two values would need address 200 in a table of 200, so the call is refused.
    QVERIFY(!m_sim->setHoldingRegisters(one, 199, {1, 2}));
    // Module 1 has only child 5 in the tree, so 1/6 does not exist.
    QVERIFY(!m_sim->setHoldingRegisters(QStringLiteral("1/6"), 0, {1}));
    QVERIFY(m_sim->holdingRegisters(QStringLiteral("2"), 0, 1).isEmpty());
    // Nine input registers from 0 exceed the table of 8, and the call returns an empty vector
    // rather than part of the range.
    QVERIFY(m_sim->inputRegisters(one, 0, 9).isEmpty());
    QCOMPARE(m_sim->discreteInputs(one, 0, 3), (QVector<bool>{false, true, true}));
    QVERIFY(m_sim->setDiscreteInputs(one, 0, {true}));
    QVERIFY(m_sim->setInputRegisters(one, 7, {9}));
    QVERIFY(m_sim->setCoils(one, 15, {true}));
    QCOMPARE(m_sim->coils(one, 15, 1), QVector<bool>{true});

    // -1 marks a missing file. setFile creates file 9 with 2 records.
    QCOMPARE(m_sim->fileSize(one, 9), -1);
    QVERIFY(m_sim->setFile(one, 9, {0x0102, 0x0304}));
    QCOMPARE(m_sim->fileSize(one, 9), 2);
    // Two records from record 1 would need record 2 of a 2-record file, so the write is refused
    // and does not grow the file.
    QVERIFY(!m_sim->setFileRecords(one, 9, 1, {1, 2}));
    // 01 14 07 06 0009 0000 0002 -> 01 14 06 05 06 0102 0304
    QCOMPARE(m_line->exchange(QByteArray::fromHex("01140706000900000002af6e"), 11).toHex(),
             QByteArray("011406050601020304e32a"));

    QVERIFY(m_sim->removeObject(one, 1));
    // Removing the same object a second time fails, and reading it gives a null array.
    QVERIFY(!m_sim->removeObject(one, 1));
    QVERIFY(m_sim->object(one, 1).isNull());

    // Encapsulation: a fixed reply under another marker byte.
    QVERIFY(m_sim->setEncapsulation(one, QByteArray::fromHex("c0de"), 0x0E));
    // 01 2B 0D 55 AA -> 01 2B 0E C0 DE
    QCOMPARE(m_line->exchange(QByteArray::fromHex("012b0d55aa35b7"), 7).toHex(),
             QByteArray("012b0ec0deb5ea"));
    QVERIFY(m_sim->setBootloader(one, true));
    QVERIFY(m_sim->isInBootloader(one));
    // Module 5 has children 7 and 9, not 8.
    QVERIFY(!m_sim->hasModule(QStringLiteral("1/5/8")));
    // Empty segments in a path are skipped, so this names 1/5/7.
    QVERIFY(m_sim->hasModule(QStringLiteral("/1//5/7/")));
    QCOMPARE(m_sim->frameSize(), 128);
    m_sim->setFrameSize(1000);
    // The frame size is capped at 256.
    QCOMPARE(m_sim->frameSize(), 256);
}

void tst_Simulator::drawsAtRandom_data()
{
    // draws is true when something is drawn per request: a rate above 0, a bare scripted late (a
    // default range), or a delay range. A single fixed delay, a scripted silence or a rate of 0
    // draws nothing.
    QTest::addColumn<QByteArray>("configuration");
    QTest::addColumn<bool>("draws");

    QTest::newRow("no faults") << QByteArray(tree) << false;
    QTest::newRow("line rate") << QByteArray(R"({"faults": {"rate": 0.1},
        "modules": [{"address": 1}]})")
                               << true;
    QTest::newRow("line rate 0") << QByteArray(R"({"faults": {"rate": 0, "kinds": ["late"]},
        "modules": [{"address": 1}]})")
                                 << false;
    QTest::newRow("module rate") << QByteArray(R"({"modules": [{"address": 1, "children":
        [{"address": 2, "faults": {"rate": 0.1}}]}]})")
                                 << true;
    QTest::newRow("scripted late, default range") << QByteArray(R"({"modules": [{"address": 1,
        "faults": {"script": ["late"]}}]})") << true;
    QTest::newRow("scripted duplicate, a range") << QByteArray(R"({"faults": {"script":
        [{"kind": "duplicate", "delayMs": 5, "maxDelayMs": 9}]}, "modules": [{"address": 1}]})")
                                                 << true;
    QTest::newRow("scripted late, one delay") << QByteArray(R"({"faults": {"script":
        [{"kind": "late", "delayMs": 400}]}, "modules": [{"address": 1}]})")
                                              << false;
    QTest::newRow("scripted silence") << QByteArray(R"({"faults": {"script": ["silence"]},
        "modules": [{"address": 1}]})")
                                      << false;
}

void tst_Simulator::drawsAtRandom()
{
    QFETCH(QByteArray, configuration);
    QFETCH(bool, draws);
    QVERIFY2(m_sim->loadJson(configuration), qPrintable(m_sim->errorString()));
    QCOMPARE(m_sim->drawsAtRandom(), draws);
    // A rate given later draws whatever the configuration had.
    m_sim->setFaultRate(QString(), 0.5);
    QVERIFY(m_sim->drawsAtRandom());
    // clearFaults also removes the rates that came from the configuration, since every row ends
    // without draws.
    m_sim->clearFaults();
    QVERIFY(!m_sim->drawsAtRandom());
}

void tst_Simulator::noiseDoesNotStopIt()
{
    // Random bytes, and random PDUs with a valid check behind 0 to 2 gates; each must end in a
    // handled frame or a dropped one, and the line must answer properly afterwards.
    QRandomGenerator random(20261212);
    for (int i = 0; i < 150; ++i) {
        QByteArray frame;
        frame.append(char(1));
        // Zero to two gates. The first always goes to 5, which exists, and the second to 6..9, so
        // frames reach module 7, the offline 9 or nobody.
        const int gates = random.bounded(3);
        for (int g = 0; g < gates; ++g)
            frame.append(QByteArray::fromHex("2b0c"))
                .append(char(g == 0 ? 5 : random.bounded(6, 10)));
        // 1..29 PDU bytes. One pick in four is any byte; the rest stay below 0x20.
        const int length = random.bounded(1, 30);
        for (int k = 0; k < length; ++k) {
            // Mostly function codes and small values that reach deep into the request handlers.
            const int pick = random.bounded(4);
            frame.append(char(pick == 0 ? random.bounded(256) : random.bounded(0x20)));
        }
        // Three frames in four get a valid check; the others are left as they are.
        if (random.bounded(4) != 0)
            frame = withCheck(frame);
        const Simulator::Counters before = m_sim->counters();
        QVERIFY(m_line->write(frame));
        // Each frame must be counted, either as handled or as bad, before the next one is sent.
        QTRY_VERIFY_WITH_TIMEOUT(m_sim->counters().frames + m_sim->counters().badFrames
                                     > before.frames + before.badFrames,
                                 10000);
    }
    bool answered = false;
    // Up to 20 tries. Leftover replies to noise frames are drained before each probe, and a probe
    // may still be preceded by a stray reply.
    for (int attempt = 0; attempt < 20 && !answered; ++attempt) {
        m_line->read(1, 100, 100); // what is left of earlier replies
        answered = m_line->exchange(probe, 9) == probeReply;
    }
    QVERIFY(answered);
}

void tst_Simulator::respondWithoutALine()
{
    QSignalSpy spy(m_sim, &Simulator::requestHandled);
    QVERIFY(spy.isValid());
    // respond returns the reply directly. The signal count is already 1 without waiting, so it is
    // emitted before respond returns.
    QCOMPARE(m_sim->respond(probe).toHex(), probeReply.toHex());
    QCOMPARE(spy.count(), 1);
    // Pieces change only how a reply is written on a line; respond still returns it whole.
    QVERIFY(m_sim->queueFaults(QStringLiteral("1"), {Simulator::Fault::pieces(2, 500)}));
    QCOMPARE(m_sim->respond(probe).toHex(), probeReply.toHex());
    QVERIFY(
        m_sim->queueFaults(QStringLiteral("1"), {Simulator::Fault(Simulator::FaultKind::Silence)}));
    QVERIFY(m_sim->respond(probe).isEmpty());
    // A bad check and an empty input both give nothing and count as bad frames.
    QVERIFY(m_sim->respond(QByteArray::fromHex("010300100002c644")).isEmpty());
    QVERIFY(m_sim->respond(QByteArray()).isEmpty());
    const Simulator::Counters counters = m_sim->counters();
    // Three frames (the probes), two bad frames, two replies, and one silent from the queued
    // silence.
    QCOMPARE(counters.frames, 3);
    QCOMPARE(counters.badFrames, 2);
    QCOMPARE(counters.replies, 2);
    QCOMPARE(counters.silent, 1);
}

namespace {

QString vysimProgram()
{
    // The program is looked for beside the test binary. VY_TOOL_SUFFIX is joined to the literal at
    // compile time.
    return QCoreApplication::applicationDirPath() + QStringLiteral("/vysim" VY_TOOL_SUFFIX);
}

} // namespace

void tst_Simulator::commandLineErrors_data()
{
    // Arguments are split on single spaces. error needs only to appear somewhere in stderr. Port 0
    // lets the system choose the port.
    QTest::addColumn<QString>("arguments");
    QTest::addColumn<QString>("error");

    QTest::newRow("kinds without a rate") << "--tcp 0 --fault-kinds silence,badCheck"
                                          << "--fault-kinds needs --fault-rate";
    QTest::newRow("unknown kind without a rate")
        << "--tcp 0 --fault-kinds silence,bogus"
        << "unknown fault kind \"bogus\" (known: silence, badCheck, wrongAddress,";
    QTest::newRow("unknown kind") << "--tcp 0 --fault-rate 0.5 --fault-kinds late,boom"
                                  << "unknown fault kind \"boom\"";
    QTest::newRow("empty kind") << "--tcp 0 --fault-rate 0.5 --fault-kinds silence,,late"
                                << "--fault-kinds \"silence,,late\" has an empty name in it";
    QTest::newRow("kinds at a rate of 0") << "--tcp 0 --fault-rate 0 --fault-kinds late"
                                          << "--fault-kinds with --fault-rate 0 injects nothing";
    QTest::newRow("rate above 1") << "--tcp 0 --fault-rate 2"
                                  << "--fault-rate expects a number from 0 to 1";
    QTest::newRow("seed with nothing drawn") << "--tcp 0 --seed 7"
                                             << "--seed changes nothing";
    QTest::newRow("seed at a rate of 0") << "--tcp 0 --fault-rate 0 --seed 7"
                                         << "--seed changes nothing";
    QTest::newRow("argument left over") << "--tcp 0 5020"
                                        << "unexpected argument 5020";
    QTest::newRow("option given twice") << "--tcp 0 --fault-rate 0.1 --fault-rate 0.2"
                                        << "--fault-rate is given more than once";
    QTest::newRow("print-default with a line") << "--print-default --tcp 0"
                                               << "--print-default takes no other option";
    QTest::newRow("no line") << "--fault-rate 0.5"
                             << "give --pty and/or --tcp";
    QTest::newRow("unknown check") << "--tcp 0 --check crc"
                                   << "--check expects system or modbus";
}

void tst_Simulator::commandLineErrors()
{
    if (m_transport != QLatin1String("tcp"))
        QSKIP("the program is run once, in the tcp row");
    if (!QFile::exists(vysimProgram()))
        QSKIP("vysim is not built");
    QFETCH(QString, arguments);
    QFETCH(QString, error);
    QProcess vysim;
    vysim.start(vysimProgram(), arguments.split(QLatin1Char(' ')));
    // The guard kills the process on every way out, including a failed check.
    const auto stop = qScopeGuard([&vysim] {
        vysim.kill();
        vysim.waitForFinished(10000);
    });
    // A refused command line must end within 30 s; one that starts serving does not end on its
    // own.
    QVERIFY2(vysim.waitForFinished(30000), "it serves instead of refusing");
    QCOMPARE(vysim.exitStatus(), QProcess::NormalExit);
    // Refusal means a normal exit with code 1 and nothing on stdout.
    QCOMPARE(vysim.exitCode(), 1);
    QCOMPARE(vysim.readAllStandardOutput(), QByteArray());
    const QString text = QString::fromLocal8Bit(vysim.readAllStandardError());
    QVERIFY2(text.contains(error), qPrintable(text));
}

void tst_Simulator::commandLineAccepted_data()
{
    QTest::addColumn<QString>("arguments");
    QTest::addColumn<QByteArray>("configuration");

    // An empty configuration means no --config is passed.
    QTest::newRow("rate and seed") << "--tcp 0 --fault-rate 0.5 --seed 7" << QByteArray();
    QTest::newRow("kinds at a rate")
        << "--tcp 0 --fault-rate 0.5 --fault-kinds late,silence" << QByteArray();
    QTest::newRow("rate 0 alone") << "--tcp 0 --fault-rate 0" << QByteArray();
    QTest::newRow("seed for a configured rate")
        << "--tcp 0 --seed 7"
        << QByteArray(R"({"modules": [{"address": 1, "faults": {"rate": 0.2}}]})");
    QTest::newRow("seed for a configured delay range")
        << "--tcp 0 --seed 7"
        << QByteArray(R"({"faults": {"script": [{"kind": "late", "delayMs": 10,
                         "maxDelayMs": 20}]}, "modules": [{"address": 1}]})");
}

void tst_Simulator::commandLineAccepted()
{
    if (m_transport != QLatin1String("tcp"))
        QSKIP("the program is run once, in the tcp row");
    QFETCH(QString, arguments);
    QFETCH(QByteArray, configuration);
    QStringList list = arguments.split(QLatin1Char(' '));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The QFile closes at the end of this block, before the program is started and reads it.
    if (!configuration.isEmpty()) {
        QFile file(dir.filePath(QStringLiteral("tree.json")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(configuration), configuration.size());
        list << QStringLiteral("--config") << file.fileName();
    }
    QProcess vysim;
    vysim.start(vysimProgram(), list);
    // Terminate first, and kill only if the program does not end in 10 s.
    const auto stop = qScopeGuard([&vysim] {
        vysim.terminate();
        if (!vysim.waitForFinished(10000))
            vysim.kill();
    });
    // Up to 100 waits of 300 ms for the first stdout line, stopping early if the process ends.
    for (int i = 0; i < 100 && !vysim.canReadLine() && vysim.state() != QProcess::NotRunning; ++i)
        vysim.waitForReadyRead(300);
    const QByteArray address = vysim.readLine();
    // The first line is the listening address; on failure stderr shows why.
    QVERIFY2(address.startsWith("127.0.0.1:"), vysim.readAllStandardError().constData());
}

void tst_Simulator::verboseNamesFaults()
{
    if (m_transport != QLatin1String("tcp"))
        QSKIP("the program is run once, in the tcp row");
    if (!QFile::exists(vysimProgram()))
        QSKIP("vysim is not built");
    QProcess vysim;
    vysim.start(vysimProgram(),
                {QStringLiteral("--tcp"), QStringLiteral("0"), QStringLiteral("--fault-rate"),
                 QStringLiteral("1"), QStringLiteral("--fault-kinds"),
                 QStringLiteral("wrongFunction"), QStringLiteral("--verbose")});
    QVERIFY(vysim.waitForStarted(30000));
    const auto stop = qScopeGuard([&vysim] {
        vysim.terminate();
        if (!vysim.waitForFinished(10000))
            vysim.kill();
    });
    QVERIFY(vysim.waitForReadyRead(30000));
    const QByteArray address = vysim.readLine().trimmed();
    QVERIFY2(address.startsWith("127.0.0.1:"), address.constData());
    const quint16 port = quint16(address.mid(10).toUInt());

    // Holding register 0 of the main board, answered as function 02.
    RawLine line;
    QVERIFY(line.connectTcp(port));
    // At rate 1 with wrongFunction as the only kind, every request is faulted, so this read of
    // holding register 0 comes back as function 02.
    const QByteArray reply = line.exchange(QByteArray::fromHex("010300000001b543"), 7);
    QCOMPARE(reply.size(), 7);
    QCOMPARE(reply.toHex().left(4), QByteArray("0102"));

    // The verbose log is on stderr. It is read until a full line has arrived or a wait times out.
    vysim.setReadChannel(QProcess::StandardError);
    QByteArray log;
    for (int i = 0; i < 100 && !log.contains('\n'); ++i) {
        if (!vysim.waitForReadyRead(10000))
            break;
        log += vysim.readAllStandardError();
    }
    // The log line gives the request in hex, the module path, the function and the fault kind.
    QVERIFY2(log.contains("request 010300000001b543: 1 function 3, fault: wrongFunction\n"),
             log.constData());
}

// A core application without a GUI supplies the event loop that QTRY, sockets and QProcess need.
// The moc include is needed because the Q_OBJECT class is declared in this file.
QTEST_GUILESS_MAIN(tst_Simulator)
#include "tst_simulator.moc"
