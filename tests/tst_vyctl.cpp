#include <QtTest>

#include "ptypair.h"
#include "scriptedpeer.h"
#include "simulator.h"
#include "vyctlprocess.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>

#include <csignal>
#include <memory>

// Drives the vyctl program as a process against the simulator. Frame checks quoted below come
// from Python's binascii.crc_hqx(data, 0xFFFF) (CRC-16 0x1021, initial 0xFFFF, high byte
// first); register values are those of the tree below, their hex and decimal forms worked out
// by hand.

namespace {

const char tree[] = R"({
  "frameSize": 128,
  "modules": [
    {
      "address": 1,
      "coils": {"size": 2000, "values": [{"address": 0, "values": [1, 0, 1, 1, 0, 0, 0, 0, 1]}]},
      "discreteInputs": {"size": 16, "values": [{"address": 0, "values": [0, 1, 1]}]},
      "holdingRegisters": {"size": 1000, "values": [{"address": 16, "values": ["0x1234", "0xABCD"]}]},
      "inputRegisters": {"size": 8, "values": [{"address": 0, "values": [2401, 7]}]},
      "files": [
        {"number": 1, "records": 10, "values": [{"record": 0, "values": ["0x11", "0x22", "0x33"]}]},
        {"number": 2, "trunk": {"hex": "0102030405060708"}},
        {"number": 3, "records": 3000}
      ],
      "objects": [{"id": 0, "text": "Velmora"}, {"id": 1, "text": "VC"}, {"id": 2, "text": "1.0"}],
      "status": 0,
      "eventCount": 5,
      "bootloader": {"info": {"hex": "0102"}, "pageSize": 4, "pages": 2},
      "children": [
        {
          "address": 5,
          "holdingRegisters": {"size": 8},
          "children": [
            {"address": 7, "holdingRegisters": {"size": 200, "values": [{"address": 16, "values": [1, 2]}]}},
            {"address": 9, "online": false}
          ]
        }
      ]
    }
  ]
})";

using Run = VyctlRun;

// Quick timeouts for rows that expect silence; generous enough for a loaded machine otherwise.
const QString fastTimeouts = QStringLiteral("100,150,50");

QVector<quint16> wordsOf(const QByteArray &bytes)
{
    QVector<quint16> words;
    for (int i = 0; i + 1 < bytes.size(); i += 2)
        words.append(quint16(quint8(bytes.at(i)) << 8 | quint8(bytes.at(i + 1))));
    return words;
}

QByteArray bytesOf(const QVector<quint16> &words)
{
    QByteArray bytes;
    for (const quint16 w : words) {
        bytes.append(char(w >> 8));
        bytes.append(char(w & 0xFF));
    }
    return bytes;
}

QVector<int> loggedCounts(const QVector<Simulator::LoggedRequest> &log, int function)
{
    QVector<int> counts;
    for (const auto &request : log) {
        if (request.function == function)
            counts.append(request.count);
    }
    return counts;
}

} // namespace

class tst_Vyctl : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void help();
    void registerTable_data();
    void registerTable();
    void bitTables();
    void json();
    void writeAndReadBack();
    void transfersSplitAtTheModuleLimit_data();
    void transfersSplitAtTheModuleLimit();
    void largeFileThroughFiles();
    void fileEndsEarly();
    void progressOnlyOnTerminal();
    void trunk();
    void objectsAndEvents();
    void waitForBusyModule();
    void rawFrameAndTransmit();
    void rawRouting_data();
    void rawRouting();
    void restartAndBootloader();
    void trace();
    void failureKinds_data();
    void failureKinds();
    void badInputSendsNothing_data();
    void badInputSendsNothing();
    void embeddedDefault();
    void serialPort();
    void interruptedTransfer_data();
    void interruptedTransfer();
    void inputRefusedBySize_data();
    void inputRefusedBySize();
    void outputKeptWhenWritingFails_data();
    void outputKeptWhenWritingFails();
    void peerClosesConnection();
    void connectTimeoutInAddress();

private:
    Run vyctl(const QStringList &arguments, const QString &device = QString(),
              const QString &stderrFile = QString());
    QString device() const { return QStringLiteral("socks://127.0.0.1:%1").arg(m_port); }

    std::unique_ptr<Simulator> m_sim;
    quint16 m_port = 0;
};

void tst_Vyctl::init()
{
    m_sim = std::make_unique<Simulator>();
    QVERIFY2(m_sim->loadJson(tree), qPrintable(m_sim->errorString()));
    m_port = m_sim->listenTcp();
    QVERIFY2(m_port, qPrintable(m_sim->errorString()));
}

void tst_Vyctl::cleanup()
{
    m_sim.reset();
}

// Runs vyctl with --device (the simulator's TCP port unless another is given; "none" for
// no --device at all) in front of the arguments.
Run tst_Vyctl::vyctl(const QStringList &arguments, const QString &device, const QString &stderrFile)
{
    QStringList all;
    if (device != QLatin1String("none"))
        all << QStringLiteral("--device") << (device.isEmpty() ? this->device() : device);
    all << arguments;
    return runVyctl(all, QString(), stderrFile);
}

void tst_Vyctl::help()
{
    const Run run = vyctl({QStringLiteral("--help")}, QStringLiteral("none"));
    QCOMPARE(run.exitCode, 0);
    for (const char *command :
         {"read-coils", "write-coils", "read-discrete", "read-holding", "write-holding",
          "read-input", "read-file", "write-file", "read-trunk", "objects", "events", "wait",
          "restart", "bootloader", "transmit", "raw", "frame"})
        QVERIFY2(run.out.contains(QByteArray("\n  ") + command + ' '), command);
    QVERIFY(run.out.contains("Exit codes:"));
    QVERIFY(run.out.contains("  3  exception"));
    QVERIFY(m_sim->requestLog().isEmpty());
}

void tst_Vyctl::registerTable_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray header = "address     hex  decimal\n";
    QTest::newRow("holding 16..17 of 1")
        << QStringList{"--path", "1", "read-holding", "16", "2"}
        << header + "     16  0x1234     4660\n     17  0xABCD    43981\n";
    QTest::newRow("holding 0x10..0x11 of 1/5/7 through two gates")
        << QStringList{"--path", "1/5/7", "read-holding", "0x10", "2"}
        << header + "     16  0x0001        1\n     17  0x0002        2\n";
    QTest::newRow("input 0..1 of 1")
        << QStringList{"read-input", "0", "2"}
        << header + "      0  0x0961     2401\n      1  0x0007        7\n";
    QTest::newRow("file 1 records 0..2")
        << QStringList{"read-file", "1", "0", "3"}
        << QByteArray(" record     hex  decimal\n      0  0x0011       17\n"
                      "      1  0x0022       34\n      2  0x0033       51\n");
}

void tst_Vyctl::registerTable()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, expected);
    const Run run = vyctl(arguments);
    QCOMPARE(run.err, QByteArray());
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out, expected);
}

void tst_Vyctl::bitTables()
{
    Run run = vyctl({"read-coils", "0", "9"});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out,
             QByteArray("address  value\n"
                        "      0      1\n      1      0\n      2      1\n"
                        "      3      1\n      4      0\n      5      0\n"
                        "      6      0\n      7      0\n      8      1\n"));
    run = vyctl({"--json", "read-discrete", "0", "3"});
    QCOMPARE(run.exitCode, 0);
    const QJsonObject doc = QJsonDocument::fromJson(run.out).object();
    QCOMPARE(doc.value("table").toString(), QStringLiteral("discrete inputs"));
    QCOMPARE(doc.value("values").toArray(), QJsonArray({0, 1, 1}));
}

void tst_Vyctl::json()
{
    Run run = vyctl({"--path", "1/5/7", "--json", "read-holding", "16", "2"});
    QCOMPARE(run.exitCode, 0);
    QJsonParseError error;
    QJsonObject doc = QJsonDocument::fromJson(run.out, &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(doc.value("path").toString(), QStringLiteral("1/5/7"));
    QCOMPARE(doc.value("command").toString(), QStringLiteral("read-holding"));
    QCOMPARE(doc.value("start").toInt(), 16);
    QCOMPARE(doc.value("count").toInt(), 2);
    QCOMPARE(doc.value("values").toArray(), QJsonArray({1, 2}));
    QVERIFY(!doc.contains("error"));

    // A failure is a document too, with the partial result and the error's members.
    run = vyctl({"--path", "1/5/9", "--json", "read-holding", "0", "1"});
    QCOMPARE(run.exitCode, 3);
    doc = QJsonDocument::fromJson(run.out, &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(doc.value("count").toInt(), 0);
    const QJsonObject failure = doc.value("error").toObject();
    QCOMPARE(failure.value("kind").toString(), QStringLiteral("exception"));
    QCOMPARE(failure.value("address").toInt(), 5);
    QCOMPARE(failure.value("function").toInt(), 0x2B);
    QCOMPARE(failure.value("exceptionCode").toInt(), 0x0B);
    QCOMPARE(failure.value("exceptionName").toString(),
             QStringLiteral("gateway target failed to respond"));

    // So is bad input.
    run = vyctl({"--json", "read-holding", "0", "0"});
    QCOMPARE(run.exitCode, 2);
    doc = QJsonDocument::fromJson(run.out).object();
    QCOMPARE(doc.value("error").toObject().value("kind").toString(), QStringLiteral("usage"));
}

void tst_Vyctl::writeAndReadBack()
{
    Run run = vyctl({"--path", "1/5/7", "write-holding", "16", "0x0102", "515"});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out, QByteArray("wrote 2 registers from address 16\n"));
    QCOMPARE(m_sim->holdingRegisters("1/5/7", 16, 2), (QVector<quint16>{0x0102, 515}));
    run = vyctl({"--path", "1/5/7", "--json", "read-holding", "16", "2"});
    QCOMPARE(QJsonDocument::fromJson(run.out).object().value("values").toArray(),
             QJsonArray({0x0102, 515}));

    run = vyctl({"write-coils", "3", "0", "1", "0", "1", "1", "1", "1", "1", "1", "0"});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(m_sim->coils("1", 3, 10),
             (QVector<bool>{false, true, false, true, true, true, true, true, true, false}));

    run = vyctl({"write-file", "1", "2", "0xBEEF", "7"});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out, QByteArray("wrote 2 records to file 1 from record 2\n"));
    QCOMPARE(m_sim->fileRecords("1", 1, 0, 5), (QVector<quint16>{0x11, 0x22, 0xBEEF, 7, 0}));
}

void tst_Vyctl::transfersSplitAtTheModuleLimit_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("function");
    QTest::addColumn<QVector<int>>("counts");

    QTest::newRow("120 registers, no gate")
        << QStringList{"read-holding", "0", "120"} << "1" << 3 << QVector<int>{50, 50, 20};
    QTest::newRow("120 registers, two gates")
        << QStringList{"read-holding", "0", "120"} << "1/5/7" << 3 << QVector<int>{47, 47, 26};
    QTest::newRow("1000 coils") << QStringList{"read-coils", "0", "1000"} << "1" << 1
                                << QVector<int>{800, 200};
    QTest::newRow("120 registers written")
        << QStringList{"write-holding", "0"} << "1" << 16 << QVector<int>{50, 50, 20};
}

void tst_Vyctl::transfersSplitAtTheModuleLimit()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, path);
    QFETCH(int, function);
    QFETCH(QVector<int>, counts);

    QVector<quint16> values;
    for (int i = 0; i < 120; ++i)
        values.append(quint16(0x100 + i * 3));
    if (function == 16) {
        for (const quint16 v : values)
            arguments << QString::number(v);
    } else if (function == 3) {
        QVERIFY(m_sim->setHoldingRegisters(path, 0, values));
    }
    const Run run = vyctl(QStringList{"--json", "--path", path} + arguments);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(loggedCounts(m_sim->requestLog(), function), counts);
    const QJsonObject doc = QJsonDocument::fromJson(run.out).object();
    if (function == 16) {
        QCOMPARE(doc.value("written").toInt(), 120);
        QCOMPARE(m_sim->holdingRegisters(path, 0, 120), values);
    } else if (function == 3) {
        QJsonArray expected;
        for (const quint16 v : values)
            expected.append(int(v));
        QCOMPARE(doc.value("values").toArray(), expected);
    } else {
        const QJsonArray bits = doc.value("values").toArray();
        QCOMPARE(bits.size(), 1000);
        QCOMPARE(bits.at(8).toInt(), 1);
        QCOMPARE(bits.at(9).toInt(), 0);
    }
}

void tst_Vyctl::largeFileThroughFiles()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVector<quint16> records;
    for (int i = 0; i < 3000; ++i)
        records.append(quint16(i * 7919));
    QFile input(dir.filePath("in.bin"));
    QVERIFY(input.open(QIODevice::WriteOnly));
    input.write(bytesOf(records));
    input.close();

    Run run = vyctl({"write-file", "3", "0", "--input", input.fileName()});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.err, QByteArray()); // no progress bar: standard error is not a terminal
    QCOMPARE(m_sim->fileRecords("1", 3, 0, 3000), records);
    QCOMPARE(loggedCounts(m_sim->requestLog(), 21).size(), 60);

    m_sim->clearRequestLog();
    const QString output = dir.filePath("out.bin");
    run = vyctl({"read-file", "3", "0", "3000", "--output", output});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.err, QByteArray());
    QCOMPARE(run.out, QByteArray("wrote 3000 records (6000 bytes) to ") + output.toUtf8() + "\n");
    QFile file(output);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(wordsOf(file.readAll()), records);
    QCOMPARE(loggedCounts(m_sim->requestLog(), 20), QVector<int>(60, 50));
}

void tst_Vyctl::fileEndsEarly()
{
    // File 1 has 10 records: asking for 10 from record 5 gets the 5 that exist, with success.
    const Run run = vyctl({"read-file", "1", "5", "10"});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out.count('\n'), 1 + 5);
    QVERIFY(run.err.contains("file 1 ends after record 9: 5 of 10 records read"));
}

void tst_Vyctl::progressOnlyOnTerminal()
{
    PtyPair pty;
    if (!pty.isValid())
        QSKIP(qPrintable(pty.errorString()));
    const QStringList arguments{"--json", "read-holding", "0", "1000"};
    Run run = vyctl(arguments, QString(), pty.slavePath());
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(QJsonDocument::fromJson(run.out).object().value("count").toInt(), 1000);
    const QByteArray bar = pty.read(1, 5000, 200);
    QVERIFY2(bar.contains("\r["), bar.constData());
    QVERIFY2(bar.contains("] 100% 1000/1000 registers\n"), bar.constData());

    // The same transfer into a pipe: nothing on standard error.
    run = vyctl(arguments);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.err, QByteArray());
}

void tst_Vyctl::trunk()
{
    // L = 10: 00 0A, the payload 01 .. 08, then crc_hqx(000a0102030405060708) = 0x780D.
    Run run = vyctl({"read-trunk", "2"});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out,
             QByteArray("file 2: block of 10 bytes, CRC-16 check 0x780D valid, payload "
                        "of 8 bytes:\n"
                        "00000000  01 02 03 04 05 06 07 08                           "
                        "|........|\n"));
    run = vyctl({"--json", "read-trunk", "2"});
    const QJsonObject doc = QJsonDocument::fromJson(run.out).object();
    QCOMPARE(doc.value("length").toInt(), 10);
    QCOMPARE(doc.value("check").toString(), QStringLiteral("0x780D"));
    QCOMPARE(doc.value("payload").toString(), QStringLiteral("0102030405060708"));

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    run = vyctl({"read-trunk", "2", "--output", dir.filePath("payload.bin")});
    QCOMPARE(run.exitCode, 0);
    QFile file(dir.filePath("payload.bin"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray::fromHex("0102030405060708"));
}

void tst_Vyctl::objectsAndEvents()
{
    // First, as every request the module executes counts as an event.
    Run run = vyctl({"events"});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out, QByteArray("status word 0x0000, event count 5\n"));

    run = vyctl({"objects"});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out,
             QByteArray(" id  name                 value\n"
                        "  0  VendorName           Velmora\n"
                        "  1  ProductCode          VC\n"
                        "  2  MajorMinorRevision   1.0\n"));
    run = vyctl({"--json", "objects", "1"});
    const QJsonArray objects = QJsonDocument::fromJson(run.out).object().value("objects").toArray();
    QCOMPARE(objects.size(), 1);
    QCOMPARE(objects.at(0).toObject().value("text").toString(), QStringLiteral("VC"));
    QCOMPARE(objects.at(0).toObject().value("hex").toString(), QStringLiteral("5643"));
}

void tst_Vyctl::waitForBusyModule()
{
    QVERIFY(m_sim->setStatusScript("1", {{0xFFFF, 2}, {0, 0}}));
    Run run = vyctl({"wait"});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out, QByteArray("module 1 is ready: status word 0x0000 after 3 polls\n"));
    QCOMPARE(loggedCounts(m_sim->requestLog(), 11).size(), 3);
}

void tst_Vyctl::rawFrameAndTransmit()
{
    // The PDU goes along the path; the reply comes back without its routing prefixes.
    Run run = vyctl({"--path", "1/5/7", "raw", "03 0010 0002"});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out, QByteArray("07 03 04 00 01 00 02\n"));
    QCOMPARE(m_sim->requestLog().value(0).frame.left(12),
             QByteArray::fromHex("012b0c052b0c070300100002"));

    // A frame goes out as given, its check appended: crc_hqx(010300100002) = 0xC643.
    run = vyctl({"frame", "01", "03", "00", "10", "00", "02"});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out, QByteArray("01 03 04 12 34 ab cd\n"));
    QCOMPARE(m_sim->requestLog().value(1).frame, QByteArray::fromHex("010300100002c643"));

    QVERIFY(m_sim->setEncapsulation("1", QByteArray()));
    run = vyctl({"transmit", "cafe01"});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out, QByteArray("ca fe 01\n"));
}

void tst_Vyctl::rawRouting_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("err");

    // A PDU may carry routing levels of its own: the reply then has as many, and only the
    // function byte of the innermost level tells an exception.
    QTest::newRow("path 1, routed on to 5 by hand")
        << QStringList{"--path", "1", "raw", "2B0C05 03 0000 0001"} << 0
        << QByteArray("05 03 02 00 00\n") << QByteArray();
    QTest::newRow("path 1/5, routed on to 7 by hand")
        << QStringList{"--path", "1/5", "raw", "2B0C07", "03 0010 0002"} << 0
        << QByteArray("07 03 04 00 01 00 02\n") << QByteArray();
    QTest::newRow("exception of the module routed to by hand")
        << QStringList{"--path", "1", "raw", "2B0C05 03 0100 0001"} << 3 << QByteArray()
        << QByteArray("vyctl: module 5 answered with exception 0x02 (illegal data address) to "
                      "function 0x03\n");
    QTest::newRow("exception of a gate routed through by hand")
        << QStringList{"--path", "1", "raw", "2B0C05 2B0C09 03 0000 0001"} << 3 << QByteArray()
        << QByteArray("vyctl: gate 5 on path 1/5/9 answered for module 9: exception 0x0B "
                      "(gateway target failed to respond) to function 0x2B\n");
}

void tst_Vyctl::rawRouting()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);
    const Run run = vyctl(arguments);
    QCOMPARE(run.err, err);
    QCOMPARE(run.out, out);
    QCOMPARE(run.exitCode, exitCode);
}

void tst_Vyctl::restartAndBootloader()
{
    Run run = vyctl({"restart", "--clear-log"});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(m_sim->requestLog().value(0).frame.left(6), QByteArray::fromHex("01080001ff00"));
    QVERIFY(!m_sim->isInBootloader("1"));
    run = vyctl({"bootloader"});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(m_sim->requestLog().value(1).frame.left(6), QByteArray::fromHex("01080001ffff"));
    QVERIFY(m_sim->isInBootloader("1"));
}

void tst_Vyctl::trace()
{
    // The request 01 03 00 00 00 0A goes on the wire with its check 04 28; the reply of ten
    // zero registers is 01 03 14, twenty zeros and crc_hqx = 0xFC43.
    Run run = vyctl({"--trace", "read-holding", "0", "10"});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.err,
             QByteArray("--> 01 03 00 00 00 0a 04 28\n<-- 01 03 14 "
                        + QByteArray(20, '\0').toHex(' ') + " fc 43  [ok]\n"));

    // A silent module: five attempts, each written and each ending without bytes.
    run = vyctl({"--trace", "--timeouts", fastTimeouts, "--path", "2", "read-holding", "0", "1"});
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.err.count("--> 02 03 00 00 00 01"), 5);
    QCOMPARE(run.err.count("<-- (nothing)  [timeout]\n"), 5);
}

enum Setup { NoSetup, BadChecks, CorruptTrunk, DeviceError, WrongMarker, ClosedPort };

void tst_Vyctl::failureKinds_data()
{
    QTest::addColumn<int>("setup");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("message");

    QTest::newRow("timeout") << int(NoSetup) << QStringList{"--path", "2", "read-holding", "0", "1"}
                             << 1
                             << QByteArray("vyctl: no reply from module 2 within the read timeout");
    QTest::newRow("invalid reply")
        << int(BadChecks) << QStringList{"read-holding", "0", "1"} << 1
        << QByteArray("vyctl: invalid reply from module 1: wrong frame check");
    QTest::newRow("device not open") << int(ClosedPort) << QStringList{"read-holding", "0", "1"}
                                     << 1 << QByteArray("cannot open");
    QTest::newRow("exception 02 from the module")
        << int(NoSetup) << QStringList{"read-holding", "1000", "1"} << 3
        << QByteArray("vyctl: module 1 answered with exception 0x02 (illegal data address) to "
                      "function 0x03\n");
    QTest::newRow("exception 01 for an unknown function")
        << int(NoSetup) << QStringList{"--path", "1/5/7", "raw", "63"} << 3
        << QByteArray("vyctl: module 7 answered with exception 0x01 (illegal function) to "
                      "function 0x63\n");
    QTest::newRow("exception 0B from a gate")
        << int(NoSetup) << QStringList{"--path", "1/5/9", "read-holding", "0", "1"} << 3
        << QByteArray("vyctl: gate 5 on path 1/5/9 answered for module 9: exception 0x0B "
                      "(gateway target failed to respond) to function 0x2B\n");
    QTest::newRow("device error") << int(DeviceError) << QStringList{"wait"} << 4
                                  << QByteArray("vyctl: module 1 reports a device error: status "
                                                "word 0x0005 (5)\n");
    QTest::newRow("trunk check") << int(CorruptTrunk) << QStringList{"read-trunk", "2"} << 5
                                 << QByteArray("vyctl: file 2 holds no valid block");
    QTest::newRow("no encapsulated payload")
        << int(WrongMarker) << QStringList{"transmit", "01"} << 5
        << QByteArray("vyctl: module 1 answered without an encapsulated payload");
}

void tst_Vyctl::failureKinds()
{
    QFETCH(int, setup);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, message);

    QString device;
    switch (setup) {
    case BadChecks:
        QVERIFY(m_sim->queueFaults(
            QString(),
            QVector<Simulator::Fault>(5, Simulator::Fault(Simulator::FaultKind::BadCheck))));
        break;
    case CorruptTrunk:
        // One payload record changed, the check left as it was.
        QVERIFY(m_sim->setFileRecords("1", 2, 2, {0xFFFF}));
        break;
    case DeviceError:
        QVERIFY(m_sim->setStatusScript("1", {{5, 0}}));
        break;
    case WrongMarker:
        QVERIFY(m_sim->setEncapsulation("1", QByteArray("x"), 0x0E));
        break;
    case ClosedPort: {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        device = QStringLiteral("socks://127.0.0.1:%1").arg(server.serverPort());
        break; // closed again when the server goes
    }
    default:
        break;
    }
    const Run run = vyctl(QStringList{"--timeouts", fastTimeouts} + arguments, device);
    QVERIFY2(run.err.contains(message), run.err.constData());
    QCOMPARE(run.exitCode, exitCode);
}

void tst_Vyctl::badInputSendsNothing_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("message");

    QTest::newRow("socks without port")
        << QStringList{"--device", "socks://127.0.0.1", "read-holding", "0", "1"}
        << QByteArray("a TCP address reads socks://HOST:PORT");
    QTest::newRow("connect timeout not a number")
        << QStringList{"--device", "socks://127.0.0.1:5020?connecttimeout=soon", "events"}
        << QByteArray("connecttimeout: \"soon\" is not a number");
    QTest::newRow("unknown query item of a TCP address")
        << QStringList{"--device", "socks://127.0.0.1:5020?baudrate=9600", "events"}
        << QByteArray("unknown query item \"baudrate\"");
    QTest::newRow("unknown scheme")
        << QStringList{"--device", "tcp://127.0.0.1:5020", "read-holding", "0", "1"}
        << QByteArray("expected socks://HOST:PORT or a serial port path");
    QTest::newRow("baud rate not a number")
        << QStringList{"--device", "/dev/ttyS0?baudrate=fast", "read-holding", "0", "1"}
        << QByteArray("baudrate: \"fast\" is not a number");
    QTest::newRow("path with a letter")
        << QStringList{"--path", "1/x/7", "events"} << QByteArray("module path \"1/x/7\"");
    QTest::newRow("path with address 0")
        << QStringList{"--path", "0", "events"} << QByteArray("module path \"0\"");
    QTest::newRow("path with address 256")
        << QStringList{"--path", "1/256", "events"} << QByteArray("module path \"1/256\"");
    QTest::newRow("empty path component")
        << QStringList{"--path", "1//5", "events"} << QByteArray("module path \"1//5\"");
    QTest::newRow("start not a number")
        << QStringList{"read-holding", "ten", "2"} << QByteArray("START: \"ten\" is not a number");
    QTest::newRow("bad hex number") << QStringList{"read-holding", "0xZZ", "2"}
                                    << QByteArray("START: \"0xZZ\" is not a number");
    QTest::newRow("negative start") << QStringList{"read-holding", "--", "-1", "2"}
                                    << QByteArray("START: \"-1\" is not a number");
    QTest::newRow("count 0") << QStringList{"read-holding", "0", "0"}
                             << QByteArray("COUNT: 0 is out of range (1 to 65535)");
    QTest::newRow("count 65536") << QStringList{"read-coils", "0", "65536"}
                                 << QByteArray("COUNT: 65536 is out of range (1 to 65535)");
    QTest::newRow("range past 65535") << QStringList{"read-holding", "65000", "1000"}
                                      << QByteArray("START 65000 + COUNT 1000 runs past 65535");
    QTest::newRow("bit 2") << QStringList{"write-coils", "0", "1", "2"}
                           << QByteArray("BIT: 2 is out of range (0 to 1)");
    QTest::newRow("value 65536") << QStringList{"write-holding", "0", "65536"}
                                 << QByteArray("VALUE: 65536 is out of range (0 to 65535)");
    QTest::newRow("odd hex") << QStringList{"raw", "03", "0"}
                             << QByteArray("has an odd number of hexadecimal digits");
    QTest::newRow("not hex") << QStringList{"raw", "03zz"} << QByteArray("is not hexadecimal");
    QTest::newRow("object id 256")
        << QStringList{"objects", "256"} << QByteArray("ID: 256 is out of range (0 to 255)");
    QTest::newRow("two timeouts") << QStringList{"--timeouts", "100,300", "events"}
                                  << QByteArray("expected three milliseconds W,R,I");
    QTest::newRow("missing count")
        << QStringList{"read-holding", "5"} << QByteArray("read-holding expects START COUNT");
    QTest::newRow("extra argument")
        << QStringList{"events", "1"} << QByteArray("events expects no arguments");
    QTest::newRow("unknown command")
        << QStringList{"frobnicate"} << QByteArray("unknown command \"frobnicate\"");
    QTest::newRow("unknown option")
        << QStringList{"--bogus", "events"} << QByteArray("Unknown option 'bogus'");
    QTest::newRow("no command") << QStringList{} << QByteArray("no command given");
    QTest::newRow("output with a write") << QStringList{"--output", "x", "write-holding", "0", "1"}
                                         << QByteArray("--output applies to read-file and "
                                                       "read-trunk only");
    QTest::newRow("output into a missing directory")
        << QStringList{"--output", "/nonexistent/dir/x", "read-trunk", "1"}
        << QByteArray("cannot write there");
    QTest::newRow("values besides an input file")
        << QStringList{"--input", "/dev/null", "write-file", "1", "0", "7"}
        << QByteArray("write-file takes FILE RECORD alone with --input");
    QTest::newRow("missing input file")
        << QStringList{"--input", "/nonexistent/in.bin", "write-file", "1", "0"}
        << QByteArray("--input /nonexistent/in.bin");
}

void tst_Vyctl::badInputSendsNothing()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, message);
    const Run run = vyctl(arguments);
    QVERIFY2(run.err.contains(message), run.err.constData());
    QVERIFY(run.err.contains("Try 'vyctl --help'."));
    QCOMPARE(run.exitCode, 2);
    QCOMPARE(run.out, QByteArray());
    QVERIFY(m_sim->requestLog().isEmpty());
    QCOMPARE(m_sim->counters().frames + m_sim->counters().badFrames, 0);
}

void tst_Vyctl::embeddedDefault()
{
    // No --device: the built-in simulator with its shipped tree, whose main board reports
    // firmware build 2401 in input register 0.
    const Run run = vyctl({"--json", "read-input", "0", "1"}, QStringLiteral("none"));
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.err.contains("built-in simulator with its embedded default configuration at "
                              "socks://127.0.0.1:"),
             run.err.constData());
    QCOMPARE(QJsonDocument::fromJson(run.out).object().value("values").toArray(),
             QJsonArray({2401}));
    QVERIFY(m_sim->requestLog().isEmpty()); // the test's own simulator saw none of it
}

void tst_Vyctl::serialPort()
{
    const QString slave = m_sim->openPty();
    if (slave.isEmpty())
        QSKIP(qPrintable(m_sim->errorString()));
    Run run = vyctl({"--path", "1/5/7", "--json", "read-holding", "16", "2"},
                    slave + QStringLiteral("?baudrate=115200"));
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(QJsonDocument::fromJson(run.out).object().value("values").toArray(),
             QJsonArray({1, 2}));

    run = vyctl({"events"}, QStringLiteral("/nonexistent/tty"));
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains("vyctl: cannot open /nonexistent/tty"), run.err.constData());
}

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool addressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool addressSanitizer = true;
#else
constexpr bool addressSanitizer = false;
#endif
#else
constexpr bool addressSanitizer = false;
#endif

QVector<quint16> testRecords(int count)
{
    QVector<quint16> records;
    for (int i = 0; i < count; ++i)
        records.append(quint16(i * 7919 + 1));
    return records;
}

bool writeBytes(const QString &fileName, const QByteArray &bytes)
{
    QFile file(fileName);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray readBytes(const QString &fileName)
{
    QFile file(fileName);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

void tst_Vyctl::interruptedTransfer_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("json");
    QTest::addColumn<int>("signal");

    QTest::newRow("write-file, text, SIGINT") << "write-file" << false << int(SIGINT);
    QTest::newRow("write-file, JSON, SIGTERM") << "write-file" << true << int(SIGTERM);
    QTest::newRow("read-file to a file, text, SIGINT") << "read-file" << false << int(SIGINT);
}

void tst_Vyctl::interruptedTransfer()
{
    QFETCH(QString, command);
    QFETCH(bool, json);
    QFETCH(int, signal);
    const bool write = command == QLatin1String("write-file");
    const int function = write ? 21 : 20;
    const QString signalName =
        signal == SIGINT ? QStringLiteral("SIGINT") : QStringLiteral("SIGTERM");

    // A line of 9600 baud: each request of 50 records takes about a quarter of a second, so
    // the 60 requests of the transfer are far from done when the signal comes.
    m_sim->setPacing(9600);
    const QVector<quint16> records = testRecords(3000);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString input = dir.filePath(QStringLiteral("in.bin"));
    const QString output = dir.filePath(QStringLiteral("out.bin"));
    QVERIFY(writeBytes(input, bytesOf(records)));
    if (!write)
        QVERIFY(m_sim->setFileRecords("1", 3, 0, records));

    // Timeouts far above a request's time, so that a loaded machine does not repeat one.
    QStringList arguments{"--device", device(), "--timeouts", "1000,3000,500"};
    if (json)
        arguments << "--json";
    if (write)
        arguments << "write-file"
                  << "3"
                  << "0"
                  << "--input" << input;
    else
        arguments << "read-file"
                  << "3"
                  << "0"
                  << "3000"
                  << "--output" << output;
    VyctlProcess process;
    process.start(arguments);
    QTRY_VERIFY_WITH_TIMEOUT(!loggedCounts(m_sim->requestLog(), function).isEmpty(), 20000);
    QVERIFY(process.interrupt(signal));
    const Run run = process.finish(60000);

    // The request on the line when the signal came was finished; no further one was sent.
    QSet<int> starts;
    for (const auto &logged : m_sim->requestLog()) {
        if (logged.function == function)
            starts.insert(logged.start);
    }
    const int done = int(starts.size()) * 50;
    QVERIFY2(done > 0 && done < 3000, qPrintable(QString::number(done)));
    QVERIFY2(run.exitCode == 7, run.err.constData());
    const QByteArray report = QStringLiteral("vyctl: interrupted by %1: %2 of 3000 records %3")
                                  .arg(signalName, QString::number(done),
                                       write ? QStringLiteral("written") : QStringLiteral("read"))
                                  .toUtf8();
    QVERIFY2(run.err.contains(report), run.err.constData());
    if (json) {
        const QJsonObject doc = run.json();
        QCOMPARE(doc.value("written").toInt(), done);
        const QJsonObject error = doc.value("error").toObject();
        QCOMPARE(error.value("kind").toString(), QStringLiteral("interrupted"));
        QCOMPARE(error.value("signal").toString(), signalName);
    }
    if (write) {
        // The device holds the new records up to what was reported, and nothing after.
        QCOMPARE(m_sim->fileRecords("1", 3, 0, done), records.mid(0, done));
        QCOMPARE(m_sim->fileRecords("1", 3, done, 3000 - done), QVector<quint16>(3000 - done, 0));
    } else {
        // An interrupted read saves nothing.
        QVERIFY(!QFile::exists(output));
    }
}

void tst_Vyctl::inputRefusedBySize_data()
{
    QTest::addColumn<QString>("input"); // "sparse": a file of 1 GiB; "pipe": standard input
    QTest::addColumn<int>("pipeBytes");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("message");

    QTest::newRow("character device")
        << "/dev/zero" << 0 << 2 << QByteArray("more than 131070 bytes");
    QTest::newRow("regular file of 1 GiB")
        << "sparse" << 0 << 2 << QByteArray("1073741824 bytes, more than 131070");
    QTest::newRow("pipe past the limit")
        << "pipe" << 131072 << 2 << QByteArray("more than 131070 bytes");
    QTest::newRow("pipe within the limit")
        << "pipe" << 100 << 0 << QByteArray("wrote 50 records to file 3");
}

void tst_Vyctl::inputRefusedBySize()
{
    QFETCH(QString, input);
    QFETCH(int, pipeBytes);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, message);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString fileName = input;
    if (input == QLatin1String("sparse")) {
        fileName = dir.filePath(QStringLiteral("big.bin"));
        QFile file(fileName);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(qint64(1) << 30)); // a hole: no disk space taken
    } else if (input == QLatin1String("pipe")) {
        fileName = QStringLiteral("/dev/stdin");
    }
    VyctlProcess process;
    // Whatever is read must stay far below this; the sanitizer's shadow memory needs more.
    if (!addressSanitizer)
        process.setMemoryLimit(qint64(1) << 30);
    process.start({"--device", device(), "write-file", "3", "0", "--input", fileName});
    const QVector<quint16> records = testRecords(pipeBytes / 2);
    if (input == QLatin1String("pipe")) {
        QVERIFY(process.waitForStarted());
        process.write(bytesOf(records));
        process.closeWriteChannel();
    }
    const Run run = process.finish(60000);
    QVERIFY2(run.out.contains(message) || run.err.contains(message), run.err.constData());
    QCOMPARE(run.exitCode, exitCode);
    if (exitCode == 0)
        QCOMPARE(m_sim->fileRecords("1", 3, 0, records.size()), records);
    else
        QVERIFY(m_sim->requestLog().isEmpty());
}

void tst_Vyctl::outputKeptWhenWritingFails_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("bytes"); // what the command would write

    QTest::newRow("read-file") << QStringList{"read-file", "3", "0", "3000"} << 6000;
    QTest::newRow("read-trunk") << QStringList{"read-trunk", "4"} << 3000;
}

void tst_Vyctl::outputKeptWhenWritingFails()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, bytes);

    // File 4: a block whose payload is 3000 bytes of text.
    QJsonObject trunk{{"number", 4}, {"trunk", QString(3000, QLatin1Char('z'))}};
    QJsonObject records{{"number", 3}, {"records", 3000}};
    QJsonObject module{{"address", 1}, {"files", QJsonArray{records, trunk}}};
    QVERIFY2(m_sim->loadJson(QJsonDocument(QJsonObject{{"modules", QJsonArray{module}}}).toJson()),
             qPrintable(m_sim->errorString()));

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString output = dir.filePath(QStringLiteral("kept.bin"));
    QByteArray before(8000, '\0');
    for (int i = 0; i < before.size(); ++i)
        before[i] = char(i * 31);
    QVERIFY(writeBytes(output, before));

    // A file size limit below what the command writes: the write fails partway.
    VyctlProcess process;
    process.setFileSizeLimit(2048);
    process.start(QStringList{"--device", device(), "--output", output} + arguments);
    const Run run = process.finish(60000);
    QVERIFY2(run.err.contains("could not write " + output.toUtf8()), run.err.constData());
    QCOMPARE(run.exitCode, 5);
    QCOMPARE(readBytes(output), before);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"kept.bin"});

    // Without the limit the same command replaces the file whole.
    const Run again = vyctl(QStringList{"--output", output} + arguments);
    QCOMPARE(again.exitCode, 0);
    QCOMPARE(readBytes(output).size(), bytes);
}

void tst_Vyctl::peerClosesConnection()
{
    // The peer takes each request and closes the connection without a reply; the client
    // connects anew for its next attempts.
    ScriptedPeer::Answer close;
    close.closeAfter = true;
    ScriptedPeer peer(8,
                      QList<ScriptedPeer::Answer>()
                          << close << close << close << close << close << close << close << close);
    QVERIFY(peer.isListening());
    const QString address = QStringLiteral("socks://") + peer.address();
    Run run = vyctl({"--timeouts", fastTimeouts, "read-holding", "0", "1"}, address);
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(!run.err.contains("within the read timeout"), run.err.constData());
    QVERIFY2(run.err.contains("vyctl: the connection to module 1 was closed"), run.err.constData());
    QVERIFY(peer.requests().size() >= 1);
}

void tst_Vyctl::connectTimeoutInAddress()
{
    const Run run =
        vyctl({"read-holding", "16", "1"}, device() + QStringLiteral("?connecttimeout=5000"));
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QCOMPARE(run.out, QByteArray("address     hex  decimal\n     16  0x1234     4660\n"));
}

QTEST_GUILESS_MAIN(tst_Vyctl)
#include "tst_vyctl.moc"
