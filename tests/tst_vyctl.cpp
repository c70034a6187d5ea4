/*
 * Runs the vyctl program as a child process against a Simulator built from the JSON tree below. It
 * checks the program's standard output, standard error and exit code, and the requests the
 * simulator logged. init gives each test row a fresh simulator on a local TCP port, and the vyctl
 * member puts --device with that port in front of a row's arguments before runVyctl starts the
 * program and collects a VyctlRun. Tests that need their own environment, resource limits, a
 * signal or standard input start a VyctlProcess themselves. Exit codes checked are 0 success, 1 no
 * reply, bad reply or closed connection, 2 bad input, 3 exception, 4 device error, 5 data problem,
 * 7 interrupted and 8 still busy.
 */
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

// Module 1 answers directly. Module 5 is a gate below it, and modules 7 and 9 sit below 5, with 9
// marked offline, so path 1/5/9 ends in a gate exception. Coils 0..8, discrete inputs 0..2,
// holding registers 16..17, input registers 0..1 and file 1's records 0..2 hold the values the
// table rows expect. File 2 holds an 8-byte trunk payload, and file 3 has 3000 records for the
// large transfers.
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

// Reads byte pairs high byte first, so the bytes 12 34 give 0x1234. An odd last byte is dropped,
// because the loop needs i + 1 to be in range.
QVector<quint16> wordsOf(const QByteArray &bytes)
{
    QVector<quint16> words;
    for (int i = 0; i + 1 < bytes.size(); i += 2)
        words.append(quint16(quint8(bytes.at(i)) << 8 | quint8(bytes.at(i + 1))));
    return words;
}

// The reverse of wordsOf: each word becomes its high byte and then its low byte, so 3000 records
// give 6000 bytes.
QByteArray bytesOf(const QVector<quint16> &words)
{
    QByteArray bytes;
    for (const quint16 w : words) {
        bytes.append(char(w >> 8));
        bytes.append(char(w & 0xFF));
    }
    return bytes;
}

// Collects the count field of each logged request with the given function code, in log order. The
// size tells how many requests were sent, and the values tell how a transfer was split.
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

// Each private slot runs as a test function in declaration order, with init before and cleanup
// after every data row.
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
    void fileEndsEarly_data();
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
    void deviceChoice_data();
    void deviceChoice();
    void serialPort();
    void interruptedTransfer_data();
    void interruptedTransfer();
    void inputRefusedBySize_data();
    void inputRefusedBySize();
    void outputKeptWhenWritingFails_data();
    void outputKeptWhenWritingFails();
    void peerClosesConnection();
    void connectTimeoutInAddress();
    void outputRelativeToCaller_data();
    void outputRelativeToCaller();
    void deviceAddresses_data();
    void deviceAddresses();
    void readFormats_data();
    void readFormats();
    void writeFormats_data();
    void writeFormats();
    void singleWrites_data();
    void singleWrites();
    void pollRounds();
    void pollFailuresCounted();
    void pollInterrupted_data();
    void pollInterrupted();
    void waitGivesUp();
    void waitInterrupted();
    void captureMatchesTrace_data();
    void captureMatchesTrace();
    void captureKeptWhenKilled();

private:
    Run vyctl(const QStringList &arguments, const QString &device = QString(),
              const QString &stderrFile = QString());
    QString device() const { return QStringLiteral("socks://127.0.0.1:%1").arg(m_port); }

    // Held through unique_ptr so that cleanup can destroy it between rows. A row therefore starts
    // with no leftover registers, faults, scripts or log from the row before.
    std::unique_ptr<Simulator> m_sim;
    // Stays 0 until init has a listening port.
    quint16 m_port = 0;
};

void tst_Vyctl::init()
{
    m_sim = std::make_unique<Simulator>();
    // The tree is parsed anew for every row, so writes made in one row are gone in the next.
    QVERIFY2(m_sim->loadJson(tree), qPrintable(m_sim->errorString()));
    m_port = m_sim->listenTcp();
    // listenTcp returns 0 when it gets no port; the row then fails here with the simulator's
    // reason.
    QVERIFY2(m_port, qPrintable(m_sim->errorString()));
}

void tst_Vyctl::cleanup()
{
    // Destroying the simulator closes its port before the next row's init opens another.
    m_sim.reset();
}

// Runs vyctl with --device (the simulator's TCP port unless another is given; "none" for
// no --device at all) in front of the arguments.
Run tst_Vyctl::vyctl(const QStringList &arguments, const QString &device, const QString &stderrFile)
{
    QStringList all;
    // "none" leaves --device out, to test runs that give no device; an empty device means the
    // test's own simulator. This --device goes first, so a row's own --device comes after it on
    // the command line.
    if (device != QLatin1String("none"))
        all << QStringLiteral("--device") << (device.isEmpty() ? this->device() : device);
    all << arguments;
    // The empty second argument keeps the default working directory. stderrFile sends standard
    // error to a file such as a pty's slave, as progressOnlyOnTerminal does.
    return runVyctl(all, QString(), stderrFile);
}

void tst_Vyctl::help()
{
    const Run run = vyctl({QStringLiteral("--help")}, QStringLiteral("none"));
    QCOMPARE(run.exitCode, 0);
    // Each command has to appear at the start of a line, indented by two spaces and followed by a
    // space, not merely somewhere in the text.
    for (const char *command :
         {"read-coils", "write-coils", "read-discrete", "read-holding", "write-holding",
          "read-input", "read-file", "write-file", "read-trunk", "objects", "events", "wait",
          "restart", "bootloader", "transmit", "raw", "frame"})
        QVERIFY2(run.out.contains(QByteArray("\n  ") + command + ' '), command);
    // The exit-code table is part of the help, with code 3 listed as exception.
    QVERIFY(run.out.contains("Exit codes:"));
    QVERIFY(run.out.contains("  3  exception"));
    // The example's arrow as UTF-8, not as its bytes read one by one as Latin-1.
    QVERIFY2(run.out.contains("result parse '> 300 \xe2\x86\x91'"), run.out.constData());
    // These phrases only have to be present; the rest of their wording is not tested.
    QVERIFY(run.out.contains("--device sim"));
    QVERIFY(run.out.contains("not Modbus/TCP"));
    // Help is printed without any exchange with a device.
    QVERIFY(m_sim->requestLog().isEmpty());
}

void tst_Vyctl::registerTable_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("expected");

    // The same header serves the three register rows; file rows label their first column "record"
    // instead of "address".
    const QByteArray header = "address     hex  decimal\n";
    // 0x1234 is 4660 and 0xABCD is 43981, the values the tree puts at holding registers 16 and 17
    // of module 1.
    QTest::newRow("holding 16..17 of 1")
        << QStringList{"--path", "1", "read-holding", "16", "2"}
        << header + "     16  0x1234     4660\n     17  0xABCD    43981\n";
    // The start may be given in hex, and 0x10 is address 16. The values 1 and 2 are those the tree
    // gives module 7, reached through gates 1 and 5.
    QTest::newRow("holding 0x10..0x11 of 1/5/7 through two gates")
        << QStringList{"--path", "1/5/7", "read-holding", "0x10", "2"}
        << header + "     16  0x0001        1\n     17  0x0002        2\n";
    // Input registers 0 and 1: 2401 is 0x0961.
    QTest::newRow("input 0..1 of 1")
        << QStringList{"read-input", "0", "2"}
        << header + "      0  0x0961     2401\n      1  0x0007        7\n";
    // File records 0x11, 0x22 and 0x33 are shown as 17, 34 and 51.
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
    // A good read writes nothing to standard error.
    QCOMPARE(run.err, QByteArray());
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out, expected);
}

void tst_Vyctl::bitTables()
{
    // Nine coils, one per line, following the tree's list 1 0 1 1 0 0 0 0 1.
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
    // The JSON names the table in words, here "discrete inputs".
    QCOMPARE(doc.value("table").toString(), QStringLiteral("discrete inputs"));
    QCOMPARE(doc.value("values").toArray(), QJsonArray({0, 1, 1}));
}

void tst_Vyctl::json()
{
    // The JSON repeats the path, command, start and count next to the values, and has no error
    // member on success.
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
    // Module 9 is offline, so gate 5 answers for it with exception 0x0B to function 0x2B, the
    // routing function. Exit code 3 is the exception's, and count 0 shows nothing was read.
    QCOMPARE(run.exitCode, 3);
    doc = QJsonDocument::fromJson(run.out, &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(doc.value("count").toInt(), 0);
    const QJsonObject failure = doc.value("error").toObject();
    QCOMPARE(failure.value("kind").toString(), QStringLiteral("exception"));
    // The address is the gate's, 5, not the target's, 9.
    QCOMPARE(failure.value("address").toInt(), 5);
    QCOMPARE(failure.value("function").toInt(), 0x2B);
    QCOMPARE(failure.value("exceptionCode").toInt(), 0x0B);
    QCOMPARE(failure.value("exceptionName").toString(),
             QStringLiteral("gateway target failed to respond"));

    // So is bad input.
    run = vyctl({"--json", "read-holding", "0", "0"});
    // COUNT 0 is bad input, so the exit code is 2, but with --json the refusal is still a
    // document, of kind "usage".
    QCOMPARE(run.exitCode, 2);
    doc = QJsonDocument::fromJson(run.out).object();
    QCOMPARE(doc.value("error").toObject().value("kind").toString(), QStringLiteral("usage"));
}

void tst_Vyctl::writeAndReadBack()
{
    // 515 is 0x0203. One command writes both registers, the first given in hex and the second in
    // decimal.
    Run run = vyctl({"--path", "1/5/7", "write-holding", "16", "0x0102", "515"});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out, QByteArray("wrote 2 registers from address 16\n"));
    // Checked once in the simulator directly and once more through vyctl's own read.
    QCOMPARE(m_sim->holdingRegisters("1/5/7", 16, 2), (QVector<quint16>{0x0102, 515}));
    run = vyctl({"--path", "1/5/7", "--json", "read-holding", "16", "2"});
    QCOMPARE(QJsonDocument::fromJson(run.out).object().value("values").toArray(),
             QJsonArray({0x0102, 515}));

    // Ten bits starting at coil 3. They overwrite coils 3..8 from the tree as well as 9..12 beyond
    // it.
    run = vyctl({"write-coils", "3", "0", "1", "0", "1", "1", "1", "1", "1", "1", "0"});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(m_sim->coils("1", 3, 10),
             (QVector<bool>{false, true, false, true, true, true, true, true, true, false}));

    // Records 2 and 3 of file 1 get 0xBEEF and 7. Records 0 and 1 keep the tree's 0x11 and 0x22,
    // and record 4, never set, reads 0.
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

    // A direct request carries at most 50 registers, which is 100 bytes, so 120 registers go as 50
    // + 50 + 20.
    QTest::newRow("120 registers, no gate")
        << QStringList{"read-holding", "0", "120"} << "1" << 3 << QVector<int>{50, 50, 20};
    // Through two gates, each request carries 3 registers fewer, 6 bytes, which matches two 3-byte
    // routing prefixes such as 2B 0C 05. That gives 47 + 47 + 26.
    QTest::newRow("120 registers, two gates")
        << QStringList{"read-holding", "0", "120"} << "1/5/7" << 3 << QVector<int>{47, 47, 26};
    // 1000 coils go as 800 + 200; 800 bits are the same 100 bytes as 50 registers.
    QTest::newRow("1000 coils") << QStringList{"read-coils", "0", "1000"} << "1" << 1
                                << QVector<int>{800, 200};
    // The write row's 120 values are appended as arguments by the test itself.
    QTest::newRow("120 registers written")
        << QStringList{"write-holding", "0"} << "1" << 16 << QVector<int>{50, 50, 20};
}

void tst_Vyctl::transfersSplitAtTheModuleLimit()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, path);
    QFETCH(int, function);
    QFETCH(QVector<int>, counts);

    // 120 distinct values, 0x100, 0x103 and so on, so any register out of place or repeated is
    // caught.
    QVector<quint16> values;
    for (int i = 0; i < 120; ++i)
        values.append(quint16(0x100 + i * 3));
    // Function 16 writes multiple registers, so the values become arguments. Function 3 reads, so
    // the values go into the simulator first. The coils row reads the tree's coils as they are.
    if (function == 16) {
        for (const quint16 v : values)
            arguments << QString::number(v);
    } else if (function == 3) {
        QVERIFY(m_sim->setHoldingRegisters(path, 0, values));
    }
    const Run run = vyctl(QStringList{"--json", "--path", path} + arguments);
    QCOMPARE(run.exitCode, 0);
    // The logged counts must show the exact split, in order.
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
        // Bits 8 and 9 come from the tree: coil 8 is 1, and coil 9, beyond the tree's list, is 0.
        QCOMPARE(bits.at(8).toInt(), 1);
        QCOMPARE(bits.at(9).toInt(), 0);
    }
}

void tst_Vyctl::largeFileThroughFiles()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVector<quint16> records;
    // 3000 records of i * 7919 cut to 16 bits, so neighbouring records differ.
    for (int i = 0; i < 3000; ++i)
        records.append(quint16(i * 7919));
    QFile input(dir.filePath("in.bin"));
    QVERIFY(input.open(QIODevice::WriteOnly));
    // 6000 bytes, high byte first, as bytesOf lays them out.
    input.write(bytesOf(records));
    input.close();

    Run run = vyctl({"write-file", "3", "0", "--input", input.fileName()});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.err, QByteArray()); // no progress bar: standard error is not a terminal
    QCOMPARE(m_sim->fileRecords("1", 3, 0, 3000), records);
    // 3000 records in requests of 50 make 60 writes of function 21.
    QCOMPARE(loggedCounts(m_sim->requestLog(), 21).size(), 60);

    // Cleared so that the read's requests are counted on their own.
    m_sim->clearRequestLog();
    const QString output = dir.filePath("out.bin");
    run = vyctl({"read-file", "3", "0", "3000", "--output", output});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.err, QByteArray());
    // The report gives records and bytes, 3000 and 6000, then the path as it was passed.
    QCOMPARE(run.out, QByteArray("wrote 3000 records (6000 bytes) to ") + output.toUtf8() + "\n");
    QFile file(output);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(wordsOf(file.readAll()), records);
    // 60 read requests of function 20, each for 50 records.
    QCOMPARE(loggedCounts(m_sim->requestLog(), 20), QVector<int>(60, 50));
}

void tst_Vyctl::fileEndsEarly_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("read");
    QTest::addColumn<int>("fileRecords"); // -1: not told
    QTest::addColumn<QByteArray>("message");

    // File 1 has 10 records, file 6 200 and file 7 none.
    QTest::newRow("5 of 10 from record 5")
        << QStringList{"read-file", "1", "5", "10"} << 5 << 10
        << QByteArray("vyctl: file 1 ends after record 9: 5 of 10 records read\n");
    // Starting just past the last record reads nothing, and the message then adds that the
    // asked-for record does not exist.
    QTest::newRow("from the record after the last")
        << QStringList{"read-file", "1", "10", "1"} << 0 << 10
        << QByteArray("vyctl: file 1 ends after record 9: it has no record 10, 0 of 1 record "
                      "read\n");
    QTest::newRow("far past the end of 200 records")
        << QStringList{"read-file", "6", "300", "2"} << 0 << 200
        << QByteArray("vyctl: file 6 ends after record 199: it has no record 300, 0 of 2 "
                      "records read\n");
    // A file that holds no records at all gets its own wording, apart from a file that ends early.
    QTest::newRow("a file without records")
        << QStringList{"read-file", "7", "0", "3"} << 0 << 0
        << QByteArray("vyctl: file 7 holds no records: 0 of 3 records read\n");
}

void tst_Vyctl::fileEndsEarly()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, read);
    QFETCH(int, fileRecords);
    QFETCH(QByteArray, message);
    // Files 6 and 7 are set up for every row. File 1 comes from the tree with its 10 records.
    QVERIFY(m_sim->setFile("1", 6, QVector<quint16>(200, 0x5A5A)));
    QVERIFY(m_sim->setFile("1", 7, QVector<quint16>()));

    // A short read is no success: what was read is shown, the end told, the exit code 5.
    Run run = vyctl(arguments);
    // For example, reading 10 records from record 5 of a 10-record file gets 5, and the message
    // names record 9 as the last.
    QCOMPARE(run.err, message);
    QCOMPARE(run.exitCode, 5);
    // Text output has a header line plus one line per record read, and nothing at all when none
    // was read. So 5 records read give 6 lines.
    QCOMPARE(run.out.count('\n'), read ? 1 + read : 0);

    run = vyctl(QStringList{"--json"} + arguments);
    QCOMPARE(run.exitCode, 5);
    const QJsonObject doc = run.json();
    QCOMPARE(doc.value("count").toInt(), read);
    QCOMPARE(doc.value("values").toArray().size(), read);
    const QJsonObject error = doc.value("error").toObject();
    QCOMPARE(error.value("kind").toString(), QStringLiteral("data"));
    QCOMPARE(error.value("short").toBool(), true);
    // asked is the COUNT argument, the fourth argument in every row.
    QCOMPARE(error.value("asked").toInt(), arguments.at(3).toInt());
    QCOMPARE(error.value("read").toInt(), read);
    // fileRecords tells how many records the file holds; toInt(-1) gives -1 if the member is
    // absent.
    QCOMPARE(error.value("fileRecords").toInt(-1), fileRecords);
}

void tst_Vyctl::progressOnlyOnTerminal()
{
    PtyPair pty;
    // Machines without pseudo-terminals skip the test instead of failing it.
    if (!pty.isValid())
        QSKIP(qPrintable(pty.errorString()));
    const QStringList arguments{"--json", "read-holding", "0", "1000"};
    // Standard error goes to the pty's slave side, so vyctl sees a terminal there, while standard
    // output still goes to a pipe and carries the JSON.
    Run run = vyctl(arguments, QString(), pty.slavePath());
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(QJsonDocument::fromJson(run.out).object().value("count").toInt(), 1000);
    const QByteArray bar = pty.read(1, 5000, 200);
    // The bar redraws its line starting with a carriage return, and ends with the full count and a
    // newline once all 1000 registers are read.
    QVERIFY2(bar.contains("\r["), bar.constData());
    QVERIFY2(bar.contains("] 100% 1000/1000 registers\n"), bar.constData());

    // The same transfer into a pipe: nothing on standard error.
    run = vyctl(arguments);
    // Without a terminal on standard error, the same transfer prints no bar.
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.err, QByteArray());
}

void tst_Vyctl::trunk()
{
    // L = 10: 00 0A, the payload 01 .. 08, then crc_hqx(000a0102030405060708) = 0x780D.
    Run run = vyctl({"read-trunk", "2"});
    QCOMPARE(run.exitCode, 0);
    // The text gives the block length, the check and whether it matched, then a hex dump of the
    // payload with its printable characters. The bytes 01..08 are not printable, so they show as
    // dots.
    QCOMPARE(run.out,
             QByteArray("file 2: block of 10 bytes, CRC-16 check 0x780D valid, payload "
                        "of 8 bytes:\n"
                        "00000000  01 02 03 04 05 06 07 08                           "
                        "|........|\n"));
    run = vyctl({"--json", "read-trunk", "2"});
    const QJsonObject doc = QJsonDocument::fromJson(run.out).object();
    // The length counts the 2-byte length field and the payload, 2 + 8 = 10, but not the check.
    QCOMPARE(doc.value("length").toInt(), 10);
    QCOMPARE(doc.value("check").toString(), QStringLiteral("0x780D"));
    QCOMPARE(doc.value("payload").toString(), QStringLiteral("0102030405060708"));

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // --output receives only the payload, without the length and the check.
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
    // The count 5 is the tree's eventCount, read before any other command could add to it.
    QCOMPARE(run.out, QByteArray("status word 0x0000, event count 5\n"));

    run = vyctl({"objects"});
    QCOMPARE(run.exitCode, 0);
    // Objects 0..2 are shown with their standard names and the texts from the tree's objects list.
    QCOMPARE(run.out,
             QByteArray(" id  name                 value\n"
                        "  0  VendorName           Velmora\n"
                        "  1  ProductCode          VC\n"
                        "  2  MajorMinorRevision   1.0\n"));
    // Asking for object 1 alone returns a single entry, with its text and the hex of its bytes.
    run = vyctl({"--json", "objects", "1"});
    const QJsonArray objects = QJsonDocument::fromJson(run.out).object().value("objects").toArray();
    QCOMPARE(objects.size(), 1);
    QCOMPARE(objects.at(0).toObject().value("text").toString(), QStringLiteral("VC"));
    QCOMPARE(objects.at(0).toObject().value("hex").toString(), QStringLiteral("5643"));
}

void tst_Vyctl::waitForBusyModule()
{
    // Each step is a status word and how many polls it lasts, with 0 meaning for good. Here it is
    // 0xFFFF for 2 polls, then 0, so vyctl has to poll 3 times.
    QVERIFY(m_sim->setStatusScript("1", {{0xFFFF, 2}, {0, 0}}));
    Run run = vyctl({"wait"});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out, QByteArray("module 1 is ready: status word 0x0000 after 3 polls\n"));
    // Three status polls of function 11: two busy answers and the ready one.
    QCOMPARE(loggedCounts(m_sim->requestLog(), 11).size(), 3);
}

void tst_Vyctl::rawFrameAndTransmit()
{
    // The PDU goes along the path; the reply comes back without its routing prefixes.
    Run run = vyctl({"--path", "1/5/7", "raw", "03 0010 0002"});
    QCOMPARE(run.exitCode, 0);
    // The reply is shown from module 7's address on, with the two gates' prefixes stripped.
    QCOMPARE(run.out, QByteArray("07 03 04 00 01 00 02\n"));
    // The request as sent: module 1, then 2B 0C 05 and 2B 0C 07 routing it through 5 to 7, then
    // the PDU 03 0010 0002.
    QCOMPARE(m_sim->requestLog().value(0).frame.left(12),
             QByteArray::fromHex("012b0c052b0c070300100002"));

    // A frame goes out as given, its check appended: crc_hqx(010300100002) = 0xC643.
    run = vyctl({"frame", "01", "03", "00", "10", "00", "02"});
    QCOMPARE(run.exitCode, 0);
    // frame sends to module 1 directly, and the reply carries the tree's holding registers 16 and
    // 17.
    QCOMPARE(run.out, QByteArray("01 03 04 12 34 ab cd\n"));
    // Index 1 here, because the raw request of this test's first run is entry 0; the log keeps
    // requests across runs within a test.
    QCOMPARE(m_sim->requestLog().value(1).frame, QByteArray::fromHex("010300100002c643"));

    // With module 1's encapsulation set to an empty array, the bytes given to transmit come back
    // unchanged.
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
    // The hand-written prefix is split across two arguments here; both rows show the reply
    // carrying the routed module's address first.
    QTest::newRow("path 1/5, routed on to 7 by hand")
        << QStringList{"--path", "1/5", "raw", "2B0C07", "03 0010 0002"} << 0
        << QByteArray("07 03 04 00 01 00 02\n") << QByteArray();
    // Module 5 holds only 8 holding registers, so it raises 0x02, illegal data address, for
    // 0x0100. The message names module 5, not the path's module 1.
    QTest::newRow("exception of the module routed to by hand")
        << QStringList{"--path", "1", "raw", "2B0C05 03 0100 0001"} << 3 << QByteArray()
        << QByteArray("vyctl: module 5 answered with exception 0x02 (illegal data address) to "
                      "function 0x03\n");
    // Module 9 is offline, so gate 5 raises 0x0B for function 0x2B. The message names the gate,
    // the whole path and the module it could not reach.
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
    // err is compared whole, so the success rows also show that nothing went to standard error.
    const Run run = vyctl(arguments);
    QCOMPARE(run.err, err);
    QCOMPARE(run.out, out);
    QCOMPARE(run.exitCode, exitCode);
}

void tst_Vyctl::restartAndBootloader()
{
    // Function 08 with sub-function 0001; with --clear-log the data is FF00.
    Run run = vyctl({"restart", "--clear-log"});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(m_sim->requestLog().value(0).frame.left(6), QByteArray::fromHex("01080001ff00"));
    // A restart leaves the module outside its bootloader.
    QVERIFY(!m_sim->isInBootloader("1"));
    run = vyctl({"bootloader"});
    QCOMPARE(run.exitCode, 0);
    // bootloader sends the same request with FFFF as data, after which the simulator reports
    // module 1 in its bootloader.
    QCOMPARE(m_sim->requestLog().value(1).frame.left(6), QByteArray::fromHex("01080001ffff"));
    QVERIFY(m_sim->isInBootloader("1"));
}

void tst_Vyctl::trace()
{
    // The request 01 03 00 00 00 0A goes on the wire with its check 04 28; the reply of ten
    // zero registers is 01 03 14, twenty zeros and crc_hqx = 0xFC43.
    Run run = vyctl({"--trace", "read-holding", "0", "10"});
    QCOMPARE(run.exitCode, 0);
    // The request is 8 bytes including its check. The reply is 3 header bytes, 20 zero bytes for
    // ten registers and the 2-byte check, followed by the attempt's outcome.
    QCOMPARE(run.err,
             QByteArray("--> 01 03 00 00 00 0a 04 28\n<-- 01 03 14 "
                        + QByteArray(20, '\0').toHex(' ') + " fc 43  [ok]\n"));

    // A silent module: five attempts, each written and each ending without bytes.
    run = vyctl({"--trace", "--timeouts", fastTimeouts, "--path", "2", "read-holding", "0", "1"});
    // Module 2 is not in the tree, so nothing answers, and the exit code is 1.
    QCOMPARE(run.exitCode, 1);
    // Five attempts of the same request, each traced as a timeout.
    QCOMPARE(run.err.count("--> 02 03 00 00 00 01"), 5);
    QCOMPARE(run.err.count("<-- (nothing)  [timeout]\n"), 5);
}

// Setups for failureKinds, carried as int in the data column; captureMatchesTrace uses NoSetup and
// BadChecks as well.
enum Setup { NoSetup, BadChecks, CorruptTrunk, DeviceError, WrongMarker, ClosedPort };

void tst_Vyctl::failureKinds_data()
{
    QTest::addColumn<int>("setup");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("message");

    // Module 2 is not in the tree, so no reply comes at all.
    QTest::newRow("timeout") << int(NoSetup) << QStringList{"--path", "2", "read-holding", "0", "1"}
                             << 1
                             << QByteArray("vyctl: no reply from module 2 within the read timeout");
    // BadChecks queues one bad check for each of the five attempts, so no attempt succeeds.
    QTest::newRow("invalid reply")
        << int(BadChecks) << QStringList{"read-holding", "0", "1"} << 1
        << QByteArray("vyctl: invalid reply from module 1: wrong frame check");
    // The message only has to contain "cannot open".
    QTest::newRow("device not open") << int(ClosedPort) << QStringList{"read-holding", "0", "1"}
                                     << 1 << QByteArray("cannot open");
    // Module 1's holding registers stop at 999, so address 1000 is illegal.
    QTest::newRow("exception 02 from the module")
        << int(NoSetup) << QStringList{"read-holding", "1000", "1"} << 3
        << QByteArray("vyctl: module 1 answered with exception 0x02 (illegal data address) to "
                      "function 0x03\n");
    // Module 7 does not know function 0x63 and raises 0x01.
    QTest::newRow("exception 01 for an unknown function")
        << int(NoSetup) << QStringList{"--path", "1/5/7", "raw", "63"} << 3
        << QByteArray("vyctl: module 7 answered with exception 0x01 (illegal function) to "
                      "function 0x63\n");
    // The same gate failure as in json and rawRouting, here from an ordinary read.
    QTest::newRow("exception 0B from a gate")
        << int(NoSetup) << QStringList{"--path", "1/5/9", "read-holding", "0", "1"} << 3
        << QByteArray("vyctl: gate 5 on path 1/5/9 answered for module 9: exception 0x0B "
                      "(gateway target failed to respond) to function 0x2B\n");
    // Status word 5 is reported as a device error with exit code 4, while 0xFFFF counts as busy
    // elsewhere.
    QTest::newRow("device error") << int(DeviceError) << QStringList{"wait"} << 4
                                  << QByteArray("vyctl: module 1 reports a device error: status "
                                                "word 0x0005 (5)\n");
    // A block whose check fails is a data problem, exit code 5.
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
        // Five faults, one for each of the five attempts seen in trace, so every attempt of the
        // read gets a bad check.
        QVERIFY(m_sim->queueFaults(
            QString(),
            QVector<Simulator::Fault>(5, Simulator::Fault(Simulator::FaultKind::BadCheck))));
        break;
    // Record 0 holds the length 00 0A, so record 2 lies inside the payload. With the check left as
    // it was, the block no longer validates.
    case CorruptTrunk:
        // One payload record changed, the check left as it was.
        QVERIFY(m_sim->setFileRecords("1", 2, 2, {0xFFFF}));
        break;
    case DeviceError:
        // Status 5 held for good, with count 0.
        QVERIFY(m_sim->setStatusScript("1", {{5, 0}}));
        break;
    case WrongMarker:
        QVERIFY(m_sim->setEncapsulation("1", QByteArray("x"), 0x0E));
        break;
    case ClosedPort: {
        // The server only finds a free port number. It is destroyed at the end of this block, so
        // nothing listens there by the time vyctl connects.
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        device = QStringLiteral("socks://127.0.0.1:%1").arg(server.serverPort());
        break; // closed again when the server goes
    }
    default:
        break;
    }
    // --timeouts goes in front of each row's own arguments. device stays empty, meaning the test's
    // simulator, except in the ClosedPort row.
    const Run run = vyctl(QStringList{"--timeouts", fastTimeouts} + arguments, device);
    // Only the row's fragment is required; err is printed when it is missing.
    QVERIFY2(run.err.contains(message), run.err.constData());
    QCOMPARE(run.exitCode, exitCode);
}

void tst_Vyctl::badInputSendsNothing_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("message");

    // Every row has to fail before any frame is sent. Device rows add their own --device after the
    // helper's, and theirs is the one refused.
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
        << QStringList{"--device", "udp://127.0.0.1:5020", "read-holding", "0", "1"}
        << QByteArray("expected sim, tcp://HOST:PORT, HOST:PORT or a serial port path");
    QTest::newRow("tcp without port")
        << QStringList{"--device", "tcp://127.0.0.1", "read-holding", "0", "1"}
        << QByteArray("a TCP address reads tcp://HOST:PORT");
    QTest::newRow("sim: without a file")
        << QStringList{"--device", "sim:", "events"}
        << QByteArray("sim: takes the simulator's configuration file");
    // Serial port rows are refused for their query items, such as an unknown parity.
    QTest::newRow("parity not known")
        << QStringList{"--device", "/dev/ttyS0?baudrate=9600&parity=maybe", "events"}
        << QByteArray("parity \"maybe\" is not one of none, even, odd, space, mark");
    // Only 1 and 2 are stop-bit values.
    QTest::newRow("stop bits 3") << QStringList{"--device", "/dev/ttyS0?stopbits=3", "events"}
                                 << QByteArray("stopbits \"3\" is not one of 1, 2");
    QTest::newRow("unknown query item of a serial port")
        << QStringList{"--device", "/dev/ttyS0?speed=9600", "events"}
        << QByteArray("unknown query item \"speed\" (known: baudrate, parity, databits, "
                      "stopbits, flowcontrol)");
    QTest::newRow("baud rate not a number")
        << QStringList{"--device", "/dev/ttyS0?baudrate=fast", "read-holding", "0", "1"}
        << QByteArray("baudrate: \"fast\" is not a number");
    // A module address must be 1 to 255 with no empty component, so a letter, 0, 256 and "1//5"
    // are all refused.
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
    // "--" ends the options, so "-1" reaches START as an argument and is refused there.
    QTest::newRow("negative start") << QStringList{"read-holding", "--", "-1", "2"}
                                    << QByteArray("START: \"-1\" is not a number");
    // COUNT ranges over 1 to 65535.
    QTest::newRow("count 0") << QStringList{"read-holding", "0", "0"}
                             << QByteArray("COUNT: 0 is out of range (1 to 65535)");
    QTest::newRow("count 65536") << QStringList{"read-coils", "0", "65536"}
                                 << QByteArray("COUNT: 65536 is out of range (1 to 65535)");
    // 65000 + 1000 runs beyond 65535, the last address.
    QTest::newRow("range past 65535") << QStringList{"read-holding", "65000", "1000"}
                                      << QByteArray("START 65000 + COUNT 1000 runs past 65535");
    QTest::newRow("bit 2") << QStringList{"write-coils", "0", "1", "2"}
                           << QByteArray("BIT: 2 is out of range (0 to 1)");
    QTest::newRow("value 65536") << QStringList{"write-holding", "0", "65536"}
                                 << QByteArray("VALUE: 65536 is out of range (0 to 65535)");
    // Hex arguments need whole bytes, so "0" alone is an odd digit.
    QTest::newRow("odd hex") << QStringList{"raw", "03", "0"}
                             << QByteArray("has an odd number of hexadecimal digits");
    QTest::newRow("not hex") << QStringList{"raw", "03zz"} << QByteArray("is not hexadecimal");
    QTest::newRow("object id 256")
        << QStringList{"objects", "256"} << QByteArray("ID: 256 is out of range (0 to 255)");
    // --timeouts needs exactly three values.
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
    // With no command given, vyctl refuses to run.
    QTest::newRow("no command") << QStringList{} << QByteArray("no command given");
    // --output is refused for commands that write to the device.
    QTest::newRow("output with a write") << QStringList{"--output", "x", "write-holding", "0", "1"}
                                         << QByteArray("--output applies to read-file and "
                                                       "read-trunk only");
    QTest::newRow("output into a missing directory")
        << QStringList{"--output", "/nonexistent/dir/x", "read-trunk", "1"}
        << QByteArray("cannot write there");
    // /dev/null exists and is empty, so these rows fail on their arguments, not on the file.
    QTest::newRow("values besides an input file")
        << QStringList{"--input", "/dev/null", "write-file", "1", "0", "7"}
        << QByteArray("write-file takes FILE RECORD alone with --input");
    QTest::newRow("missing input file")
        << QStringList{"--input", "/nonexistent/in.bin", "write-file", "1", "0"}
        << QByteArray("--input /nonexistent/in.bin");
    // The list of formats is the one tst_valueformat checks in names.
    QTest::newRow("unknown format") << QStringList{"--format", "double", "read-holding", "0", "2"}
                                    << QByteArray("--format \"double\": expected one of hex, "
                                                  "dec, int16, uint16, int32, uint32, float, "
                                                  "ascii");
    QTest::newRow("format on coils")
        << QStringList{"--format", "hex", "read-coils", "0", "2"}
        << QByteArray("--format applies to read-holding, write-holding, write-register, "
                      "read-input, read-file and write-file only");
    // Formats that take two registers need an even COUNT; 3 registers cannot hold whole floats.
    QTest::newRow("float of an odd count")
        << QStringList{"--format", "float", "read-holding", "0", "3"}
        << QByteArray("--format float takes registers in pairs: COUNT 3 is odd");
    QTest::newRow("int32 of an odd count of records")
        << QStringList{"--format", "int32", "read-file", "1", "0", "1"}
        << QByteArray("--format int32 takes records in pairs: COUNT 1 is odd");
    QTest::newRow("word order of a 16-bit format")
        << QStringList{"--format", "int16", "--word-order", "little", "read-holding", "0", "2"}
        << QByteArray("--word-order applies to --format int32, uint32 and float only");
    QTest::newRow("word order alone")
        << QStringList{"--word-order", "little", "read-holding", "0", "2"}
        << QByteArray("--word-order applies to --format int32, uint32 and float only");
    QTest::newRow("word order middle")
        << QStringList{"--format", "float", "--word-order", "middle", "read-holding", "0", "2"}
        << QByteArray("--word-order \"middle\": expected big or little");
    QTest::newRow("float out of range")
        << QStringList{"--format", "float", "write-holding", "0", "1e39"}
        << QByteArray("VALUE: 1e39 is out of range for float");
    QTest::newRow("int16 out of range")
        << QStringList{"--format", "int16", "write-holding", "0", "1", "-32769"}
        << QByteArray("VALUE: -32769 is out of range for int16 (-32768 to 32767");
    // write-register writes a single register, while a float needs two.
    QTest::newRow("a float into one register")
        << QStringList{"--format", "float", "write-register", "0", "37.2"}
        << QByteArray("write-register writes one register: \"37.2\" takes 2 in float");
    // --format conflicts with both --input and --output.
    QTest::newRow("format with input file")
        << QStringList{"--format", "hex", "--input", "/dev/null", "write-file", "1", "0"}
        << QByteArray("--format does not go with --input");
    QTest::newRow("format with output file")
        << QStringList{"--format", "hex", "--output", "x", "read-file", "1", "0", "2"}
        << QByteArray("--format does not go with --output");
    // A coil state is on, off, 1 or 0.
    QTest::newRow("coil state maybe") << QStringList{"write-coil", "3", "maybe"}
                                      << QByteArray("STATE: \"maybe\" is not on, "
                                                    "off, 1 or 0");
    QTest::newRow("register value 65536")
        << QStringList{"write-register", "3", "65536"}
        << QByteArray("VALUE: 65536 is out of range (0 to 65535)");
    // --repeat is refused for writes.
    QTest::newRow("repeat of a write")
        << QStringList{"--repeat", "2", "write-holding", "0", "1"}
        << QByteArray("--repeat applies to read-coils, read-discrete, read-holding, read-input, "
                      "read-file, read-trunk, objects and events only");
    QTest::newRow("repeat with output")
        << QStringList{"--repeat", "2", "--output", "x", "read-trunk", "1"}
        << QByteArray("--repeat does not go with --output");
    // -1 is not accepted as a repeat count.
    QTest::newRow("repeat negative") << QStringList{"--repeat", "-1", "events"}
                                     << QByteArray("--repeat: \"-1\" is not a number");
    QTest::newRow("interval without repeat")
        << QStringList{"--interval", "100", "read-holding", "0", "1"}
        << QByteArray("--interval is the pause between the rounds of --repeat");
    // --timeout belongs to wait alone; reads use --timeouts.
    QTest::newRow("timeout of a read") << QStringList{"--timeout", "100", "read-holding", "0", "1"}
                                       << QByteArray("--timeout applies to wait only");
    QTest::newRow("capture into a missing directory")
        << QStringList{"--capture", "/nonexistent/dir/x", "events"}
        << QByteArray("--capture /nonexistent/dir/x: cannot write there");
}

void tst_Vyctl::badInputSendsNothing()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, message);
    // The helper's --device points at the simulator, so any frame sent would show in its log.
    const Run run = vyctl(arguments);
    QVERIFY2(run.err.contains(message), run.err.constData());
    // Each refusal ends with the hint to --help.
    QVERIFY(run.err.contains("Try 'vyctl --help'."));
    QCOMPARE(run.exitCode, 2);
    // Nothing goes to standard output, not even a JSON document.
    QCOMPARE(run.out, QByteArray());
    QVERIFY(m_sim->requestLog().isEmpty());
    // Counting frames and bad frames, as well as logged requests, catches even a frame the
    // simulator could not parse.
    QCOMPARE(m_sim->counters().frames + m_sim->counters().badFrames, 0);
}

namespace {

// vyctl run with VYCTL_DEVICE set to `variable` (unset when null), whatever the test's own
// environment holds.
Run runWithDeviceVariable(const QStringList &arguments, const QString &variable)
{
    // Starts from the test's own environment so the program keeps everything else it inherits,
    // then sets only VYCTL_DEVICE.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("VYCTL_DEVICE"));
    // A null string leaves the variable unset, while an empty string sets it empty; the table
    // treats both as no device.
    if (!variable.isNull())
        environment.insert(QStringLiteral("VYCTL_DEVICE"), variable);
    VyctlProcess process;
    process.setProcessEnvironment(environment);
    // No --device is added here; each row gives one itself or relies on the variable.
    process.start(arguments);
    // Waits up to 60 seconds for the process to end.
    return process.finish(60000);
}

} // namespace

void tst_Vyctl::deviceChoice_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("variable"); // VYCTL_DEVICE; null: unset
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("value"); // input register 0 read, when the exit code is 0
    QTest::addColumn<QByteArray>("err");

    const QStringList read{"--json", "read-input", "0", "1"};
    // The shipped tree's main board reports firmware build 2401 in input register 0; the
    // test's tree has 2401 there too, so the test's own simulator tells which one answered.
    const QByteArray choices = "no device given: --device sim (the built-in simulator), "
                               "--device tcp://HOST:PORT, --device /dev/ttyUSB0 (a serial "
                               "port), or the same in VYCTL_DEVICE";
    // With neither --device nor the variable, the run is refused as bad input with the list of
    // device choices.
    QTest::newRow("no device at all")
        << read << QString() << 2 << 0 << QByteArray("vyctl: " + choices + "\n");
    QTest::newRow("no device, VYCTL_DEVICE empty")
        << read << QString("") << 2 << 0 << QByteArray("vyctl: " + choices + "\n");
    // "sim" runs the built-in simulator; 2401 comes from it while the test's simulator sees
    // nothing.
    QTest::newRow("--device sim") << QStringList{"--device", "sim"} + read << QString() << 0 << 2401
                                  << QByteArray();
    QTest::newRow("VYCTL_DEVICE=sim") << read << "sim" << 0 << 2401 << QByteArray();
    // The variable points at port 1, where no simulator listens. The read still gets 2401 from
    // sim, so --device was used.
    QTest::newRow("--device before VYCTL_DEVICE")
        << QStringList{"--device", "sim"} + read << "socks://127.0.0.1:1" << 0 << 2401
        << QByteArray();
    // A bad address in the variable is a usage error whose message names the variable.
    QTest::newRow("VYCTL_DEVICE not an address")
        << read << "tcp://127.0.0.1" << 2 << 0
        << QByteArray("vyctl: VYCTL_DEVICE: device \"tcp://127.0.0.1\": a TCP address reads "
                      "tcp://HOST:PORT");
    // A sim: path to a missing file gives exit code 1, not 2.
    QTest::newRow("sim with a missing configuration")
        << QStringList{"--device", "sim:/nonexistent/tree.json"} + read << QString() << 1 << 0
        << QByteArray("vyctl: cannot start the built-in simulator with /nonexistent/tree.json");
}

void tst_Vyctl::deviceChoice()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, variable);
    QFETCH(int, exitCode);
    QFETCH(int, value);
    QFETCH(QByteArray, err);

    const Run run = runWithDeviceVariable(arguments, variable);
    // Only the start of err is compared, and rows expecting success give it empty.
    QVERIFY2(run.err.startsWith(err), run.err.constData());
    QCOMPARE(run.exitCode, exitCode);
    if (exitCode == 0) {
        QCOMPARE(run.json().value("values").toArray(), QJsonArray({value}));
        // The JSON names the device it used, "sim" here.
        QCOMPARE(run.json().value("device").toString(), QStringLiteral("sim"));
    } else if (exitCode == 2) {
        QVERIFY(run.err.contains("Try 'vyctl --help'."));
    }
    QVERIFY(m_sim->requestLog().isEmpty()); // the test's own simulator saw none of it
}

void tst_Vyctl::serialPort()
{
    // openPty returns the slave path of a pseudo-terminal the simulator serves. When it is empty
    // no pty could be made, and the test is skipped.
    const QString slave = m_sim->openPty();
    if (slave.isEmpty())
        QSKIP(qPrintable(m_sim->errorString()));
    // Query items after the path set the line. The read goes through the same gates as in
    // registerTable.
    Run run = vyctl({"--path", "1/5/7", "--json", "read-holding", "16", "2"},
                    slave + QStringLiteral("?baudrate=115200"));
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(QJsonDocument::fromJson(run.out).object().value("values").toArray(),
             QJsonArray({1, 2}));

    // Every line setting the port text may carry (a pty takes them all).
    run = vyctl({"--json", "read-holding", "16", "1"},
                slave
                    + QStringLiteral("?baudrate=9600&parity=even&databits=8&stopbits=2&"
                                     "flowcontrol=none"));
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QCOMPARE(run.json().value("values").toArray(), QJsonArray({0x1234}));

    // A path that does not exist cannot be opened: exit code 1, not a usage error.
    run = vyctl({"events"}, QStringLiteral("/nonexistent/tty"));
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains("vyctl: cannot open /nonexistent/tty"), run.err.constData());
}

namespace {

#if defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__, and Clang reports address_sanitizer through __has_feature; any
// other compiler gets false.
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

// Records i * 7919 + 1 cut to 16 bits, so record 0 is 1 and record 1 is 7920.
QVector<quint16> testRecords(int count)
{
    QVector<quint16> records;
    for (int i = 0; i < count; ++i)
        records.append(quint16(i * 7919 + 1));
    return records;
}

// True only when the file opened and every byte was written.
bool writeBytes(const QString &fileName, const QByteArray &bytes)
{
    QFile file(fileName);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Gives an empty array when the file cannot be opened, so a missing file compares as empty.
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

    // Each row names the command, whether --json is on and the signal to send.
    QTest::newRow("write-file, text, SIGINT") << "write-file" << false << int(SIGINT);
    QTest::newRow("write-file, JSON, SIGTERM") << "write-file" << true << int(SIGTERM);
    QTest::newRow("read-file to a file, text, SIGINT") << "read-file" << false << int(SIGINT);
}

void tst_Vyctl::interruptedTransfer()
{
    QFETCH(QString, command);
    QFETCH(bool, json);
    QFETCH(int, signal);
    // write-file sends function 21, and read-file sends function 20.
    const bool write = command == QLatin1String("write-file");
    const int function = write ? 21 : 20;
    const QString signalName =
        signal == SIGINT ? QStringLiteral("SIGINT") : QStringLiteral("SIGTERM");

    // A line of 9600 baud: each request of 50 records takes about a quarter of a second, so
    // the 60 requests of the transfer are far from done when the signal comes.
    m_sim->setPacing(9600);
    // 3000 records, sent as 60 requests of 50.
    const QVector<quint16> records = testRecords(3000);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString input = dir.filePath(QStringLiteral("in.bin"));
    const QString output = dir.filePath(QStringLiteral("out.bin"));
    QVERIFY(writeBytes(input, bytesOf(records)));
    // For a read, the records are put into file 3 first; for a write, they are in in.bin.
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
    // Waits until the first transfer request reaches the simulator, so the signal lands during the
    // transfer rather than before it starts.
    QTRY_VERIFY_WITH_TIMEOUT(!loggedCounts(m_sim->requestLog(), function).isEmpty(), 20000);
    QVERIFY(process.interrupt(signal));
    const Run run = process.finish(60000);

    // The request on the line when the signal came was finished; no further one was sent.
    QSet<int> starts;
    // Start addresses go into a set, so a request sent more than once counts once.
    for (const auto &logged : m_sim->requestLog()) {
        if (logged.function == function)
            starts.insert(logged.start);
    }
    // Each distinct start covers 50 records, so 7 starts mean 350 records done.
    const int done = int(starts.size()) * 50;
    // Some, but not all, of the transfer must have gone through.
    QVERIFY2(done > 0 && done < 3000, qPrintable(QString::number(done)));
    // Exit code 7 marks an interruption.
    QVERIFY2(run.exitCode == 7, run.err.constData());
    // The report names the signal, the records done out of 3000, and whether they were written or
    // read.
    const QByteArray report = QStringLiteral("vyctl: interrupted by %1: %2 of 3000 records %3")
                                  .arg(signalName, QString::number(done),
                                       write ? QStringLiteral("written") : QStringLiteral("read"))
                                  .toUtf8();
    QVERIFY2(run.err.contains(report), run.err.constData());
    if (json) {
        const QJsonObject doc = run.json();
        // For the JSON row, "written" matches the same count.
        QCOMPARE(doc.value("written").toInt(), done);
        const QJsonObject error = doc.value("error").toObject();
        QCOMPARE(error.value("kind").toString(), QStringLiteral("interrupted"));
        QCOMPARE(error.value("signal").toString(), signalName);
    }
    if (write) {
        // The device holds the new records up to what was reported, and nothing after.
        QCOMPARE(m_sim->fileRecords("1", 3, 0, done), records.mid(0, done));
        // File 3 starts with 3000 zero records from the tree, so every record past done must still
        // be 0.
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

    // A character device has no size to check in advance, yet it must still be refused as more
    // than 131070 bytes, which is 65535 records of two bytes.
    QTest::newRow("character device")
        << "/dev/zero" << 0 << 2 << QByteArray("more than 131070 bytes");
    // resize makes a 1 GiB file, 1073741824 bytes, refused for its size.
    QTest::newRow("regular file of 1 GiB")
        << "sparse" << 0 << 2 << QByteArray("1073741824 bytes, more than 131070");
    // 131072 bytes through a pipe, two bytes beyond the limit.
    QTest::newRow("pipe past the limit")
        << "pipe" << 131072 << 2 << QByteArray("more than 131070 bytes");
    // 100 bytes fit, so 50 records are written.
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
        // Pipe rows read standard input through /dev/stdin, which the test feeds after starting
        // the process.
        fileName = QStringLiteral("/dev/stdin");
    }
    // The memory limit set below is what would make a read of the whole input fail instead of
    // passing unnoticed.
    VyctlProcess process;
    // Whatever is read must stay far below this; the sanitizer's shadow memory needs more.
    if (!addressSanitizer)
        process.setMemoryLimit(qint64(1) << 30);
    process.start({"--device", device(), "write-file", "3", "0", "--input", fileName});
    // pipeBytes / 2 records, so 100 bytes give 50. The file rows have 0 and send nothing.
    const QVector<quint16> records = testRecords(pipeBytes / 2);
    if (input == QLatin1String("pipe")) {
        // Waits for the start before writing, then closes the write channel so vyctl sees the end
        // of its input.
        QVERIFY(process.waitForStarted());
        process.write(bytesOf(records));
        process.closeWriteChannel();
    }
    const Run run = process.finish(60000);
    // The expected text may be in either stream: errors go to standard error, the success report
    // to standard output.
    QVERIFY2(run.out.contains(message) || run.err.contains(message), run.err.constData());
    QCOMPARE(run.exitCode, exitCode);
    // A successful row must have written the records; a refused one must not have sent a single
    // request.
    if (exitCode == 0)
        QCOMPARE(m_sim->fileRecords("1", 3, 0, records.size()), records);
    else
        QVERIFY(m_sim->requestLog().isEmpty());
}

void tst_Vyctl::outputKeptWhenWritingFails_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("bytes"); // what the command would write

    // 3000 records are 6000 bytes.
    QTest::newRow("read-file") << QStringList{"read-file", "3", "0", "3000"} << 6000;
    // The trunk's payload is 3000 bytes.
    QTest::newRow("read-trunk") << QStringList{"read-trunk", "4"} << 3000;
}

void tst_Vyctl::outputKeptWhenWritingFails()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, bytes);

    // File 4: a block whose payload is 3000 bytes of text.
    QJsonObject trunk{{"number", 4}, {"trunk", QString(3000, QLatin1Char('z'))}};
    // File 3 has 3000 records, zero unless set.
    QJsonObject records{{"number", 3}, {"records", 3000}};
    QJsonObject module{{"address", 1}, {"files", QJsonArray{records, trunk}}};
    // The simulator is loaded with a tree holding only module 1 and these two files.
    QVERIFY2(m_sim->loadJson(QJsonDocument(QJsonObject{{"modules", QJsonArray{module}}}).toJson()),
             qPrintable(m_sim->errorString()));

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString output = dir.filePath(QStringLiteral("kept.bin"));
    // 8000 bytes of a repeating pattern, more than either command writes, so a partial overwrite
    // or a truncation would show.
    QByteArray before(8000, '\0');
    for (int i = 0; i < before.size(); ++i)
        before[i] = char(i * 31);
    QVERIFY(writeBytes(output, before));

    // A file size limit below what the command writes: the write fails partway.
    VyctlProcess process;
    // 2048 bytes is below both the 6000 and the 3000 the commands write.
    process.setFileSizeLimit(2048);
    process.start(QStringList{"--device", device(), "--output", output} + arguments);
    const Run run = process.finish(60000);
    // The message names the output file.
    QVERIFY2(run.err.contains("could not write " + output.toUtf8()), run.err.constData());
    QCOMPARE(run.exitCode, 5);
    // The old content is still there, byte for byte.
    QCOMPARE(readBytes(output), before);
    // No other file, such as a partly written one, is left in the directory.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"kept.bin"});

    // Without the limit the same command replaces the file whole.
    const Run again = vyctl(QStringList{"--output", output} + arguments);
    QCOMPARE(again.exitCode, 0);
    // The replaced file holds exactly the command's bytes, not the 8000 it had before.
    QCOMPARE(readBytes(output).size(), bytes);
}

void tst_Vyctl::peerClosesConnection()
{
    // The peer takes each request and closes the connection without a reply; the client
    // connects anew for its next attempts.
    ScriptedPeer::Answer close;
    // The connection is closed right after the request is taken, with no reply.
    close.closeAfter = true;
    // Eight such answers, enough for the attempts of one read.
    ScriptedPeer peer(8,
                      QList<ScriptedPeer::Answer>()
                          << close << close << close << close << close << close << close << close);
    QVERIFY(peer.isListening());
    const QString address = QStringLiteral("socks://") + peer.address();
    Run run = vyctl({"--timeouts", fastTimeouts, "read-holding", "0", "1"}, address);
    QCOMPARE(run.exitCode, 1);
    // A closed connection counts as its own failure, not as a timeout.
    QVERIFY2(!run.err.contains("within the read timeout"), run.err.constData());
    QVERIFY2(run.err.contains("vyctl: the connection to module 1 was closed"), run.err.constData());
    // At least the first request reached the peer.
    QVERIFY(peer.requests().size() >= 1);
}

void tst_Vyctl::connectTimeoutInAddress()
{
    // connecttimeout travels as a query item on the socks address, and the read still goes
    // through.
    const Run run =
        vyctl({"read-holding", "16", "1"}, device() + QStringLiteral("?connecttimeout=5000"));
    QVERIFY2(run.exitCode == 0, run.err.constData());
    // Register 16 holds 0x1234, which is 4660.
    QCOMPARE(run.out, QByteArray("address     hex  decimal\n     16  0x1234     4660\n"));
}

void tst_Vyctl::outputRelativeToCaller_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("told"); // the text before the file's absolute path

    // DEVICE is replaced by the simulator's address in outputRelativeToCaller.
    QTest::newRow("device: read-trunk")
        << QStringList{"--device", "DEVICE", "read-trunk", "2", "--output", "out.bin"}
        << QByteArray("file 2: block of 10 bytes, CRC-16 check 0x780D valid, payload of 8 "
                      "bytes written to ");
    // The installation commands change into the installation; the file still lands where the
    // caller is.
    QTest::newRow("installation: curves export")
        << QStringList{"--installation", "inst", "curves", "export", "6", "--output", "out.bin"}
        << QByteArray("wrote 1001 points of curve 6 to ");
}

void tst_Vyctl::outputRelativeToCaller()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, told);
    // Only an argument that is exactly DEVICE is replaced.
    arguments.replaceInStrings(QRegularExpression(QStringLiteral("^DEVICE$")), device());
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The installation row first creates the installation under the temporary directory with "init
    // demo"; the row then names it relatively, as inst.
    if (arguments.contains(QStringLiteral("--installation"))) {
        const Run init =
            runVyctl({"--installation", dir.filePath(QStringLiteral("inst")), "init", "demo"});
        QVERIFY2(init.exitCode == 0, init.err.constData());
    }
    // Where the file must land: out.bin in the caller's directory, as an absolute path.
    const QString expected = QDir(dir.path()).absoluteFilePath(QStringLiteral("out.bin"));
    // The second argument runs vyctl with the temporary directory as its working directory.
    const Run run = runVyctl(arguments, dir.path());
    QVERIFY2(run.exitCode == 0, run.err.constData());
    // The report ends with the absolute path and a newline.
    QCOMPARE(run.out, told + expected.toUtf8() + '\n');
    QVERIFY(QFileInfo(expected).size() > 0);
    // Nothing landed inside the installation.
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("inst/out.bin"))));
}

void tst_Vyctl::deviceAddresses_data()
{
    QTest::addColumn<QString>("address"); // PORT stands for the simulator's port

    QTest::newRow("socks://") << "socks://127.0.0.1:PORT";
    QTest::newRow("tcp://") << "tcp://127.0.0.1:PORT";
    QTest::newRow("tcp:// with a connect timeout") << "tcp://127.0.0.1:PORT?connecttimeout=5000";
    QTest::newRow("HOST:PORT") << "127.0.0.1:PORT";
    QTest::newRow("name:PORT") << "localhost:PORT";
    // TREE is replaced by the path of a file holding the test's tree.
    QTest::newRow("sim:CONFIG.json") << "sim:TREE";
}

void tst_Vyctl::deviceAddresses()
{
    QFETCH(QString, address);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString treeFile = dir.filePath(QStringLiteral("tree.json"));
    // Written for the sim: row, so its embedded simulator gets the same registers.
    QVERIFY(writeBytes(treeFile, tree));
    // PORT becomes the port the test's simulator listens on.
    address.replace(QStringLiteral("PORT"), QString::number(m_port));
    address.replace(QStringLiteral("TREE"), treeFile);

    // Register 16 of the test's tree holds 0x1234, which the shipped tree does not.
    const Run run = vyctl({"--json", "read-holding", "16", "1"}, address);
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QCOMPARE(run.json().value("values").toArray(), QJsonArray({0x1234}));
    // The JSON gives the device exactly as it was passed, after the replacements.
    QCOMPARE(run.json().value("device").toString(), address);
    const bool embedded = address.startsWith(QLatin1String("sim:"));
    // sim: runs its own simulator from the file, so the test's simulator logs nothing; every other
    // address reaches it exactly once.
    QCOMPARE(m_sim->requestLog().size(), embedded ? 0 : 1);
}

void tst_Vyctl::readFormats_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QJsonArray>("decoded");

    // Holding registers 100.. of module 1: 4214 CCCD FFFF 8000 5643 2D31, and file 1's records
    // 0.. 0011 0022 0033.
    QTest::newRow("float") << QStringList{"--format", "float", "read-holding", "100", "2"}
                           << QByteArray("address  float\n    100   37.2\n") << QJsonArray{37.2};
    // CCCD 4214 as one float: struct.unpack('>f', bytes.fromhex('cccd4214')) = -107614368,
    // shown, in JSON too, as the shortest text that reads back as that float.
    QTest::newRow("float, little word order")
        << QStringList{"--format", "float", "--word-order", "little", "read-holding", "100", "2"}
        << QByteArray("address           float\n    100  -1.0761437e+08\n")
        << QJsonArray{-1.0761437e+08};
    // 0xFFFF is -1 and 0x8000 is -32768.
    QTest::newRow("int16") << QStringList{"--format", "int16", "read-holding", "102", "2"}
                           << QByteArray("address   int16\n    102      -1\n    103  -32768\n")
                           << QJsonArray{-1, -32768};
    // 0xFFFF8000 is 4294934528, which goes into the JSON as a double because it is beyond int's
    // range.
    QTest::newRow("uint32") << QStringList{"--format", "uint32", "read-holding", "102", "2"}
                            << QByteArray("address      uint32\n    102  4294934528\n")
                            << QJsonArray{4294934528.0};
    // Little order puts 0x8000 high, making 0x8000FFFF, which is -2147418113 as an int32.
    QTest::newRow("int32, little word order")
        << QStringList{"--format", "int32", "--word-order", "little", "read-holding", "102", "2"}
        << QByteArray("address        int32\n    102  -2147418113\n") << QJsonArray{-2147418113};
    // Registers 104 and 105 shown in hex.
    QTest::newRow("hex") << QStringList{"--format", "hex", "read-holding", "104", "2"}
                         << QByteArray("address     hex\n    104  0x5643\n    105  0x2D31\n")
                         << QJsonArray{"0x5643", "0x2D31"};
    // The same registers read as two characters each.
    QTest::newRow("ascii") << QStringList{"--format", "ascii", "read-holding", "104", "2"}
                           << QByteArray("address  ascii\n    104     VC\n    105     -1\n")
                           << QJsonArray{"VC", "-1"};
    // dec format of file records: 0x11 and 0x22 as 17 and 34.
    QTest::newRow("dec of file records")
        << QStringList{"--format", "dec", "read-file", "1", "0", "2"}
        << QByteArray(" record  dec\n      0   17\n      1   34\n") << QJsonArray{17, 34};
}

void tst_Vyctl::readFormats()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, out);
    QFETCH(QJsonArray, decoded);
    // Put at address 100 of module 1 for every row.
    QVERIFY(m_sim->setHoldingRegisters("1", 100, {0x4214, 0xCCCD, 0xFFFF, 0x8000, 0x5643, 0x2D31}));

    Run run = vyctl(arguments);
    QCOMPARE(run.err, QByteArray());
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out, out);

    run = vyctl(QStringList{"--json"} + arguments);
    QCOMPARE(run.exitCode, 0);
    const QJsonObject doc = run.json();
    QCOMPARE(doc.value("decoded").toArray(), decoded);
    // arguments.at(1) is the format name, since every row starts with --format.
    QCOMPARE(doc.value("format").toString(), arguments.at(1));
    // The registers themselves stay in "values", whatever the format.
    QCOMPARE(doc.value("values").toArray().size(), arguments.constLast().toInt());
}

void tst_Vyctl::writeFormats_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("function");
    QTest::addColumn<QVector<quint16>>("written"); // holding registers from 0, or file 1 records

    // One float takes two registers, high word first.
    QTest::newRow("float 37.2") << QStringList{"--format", "float", "write-holding", "0", "37.2"}
                                << 16 << QVector<quint16>{0x4214, 0xCCCD};
    // Two floats in little order, each pair with its low word first.
    QTest::newRow("float, little word order")
        << QStringList{"--format",      "float", "--word-order", "little",
                       "write-holding", "0",     "37.2",         "-1.5"}
        << 16 << QVector<quint16>{0xCCCD, 0x4214, 0x0000, 0xBFC0};
    // Negative int16 values go in as two's complement, so -2 becomes 0xFFFE.
    QTest::newRow("int16, negative values as they are")
        << QStringList{"--format", "int16", "write-holding", "0", "-2", "-32768", "32767"} << 16
        << QVector<quint16>{0xFFFE, 0x8000, 0x7FFF};
    // 65536 splits into high word 1 and low word 0.
    QTest::newRow("uint32") << QStringList{"--format", "uint32", "write-holding", "0", "65536"}
                            << 16 << QVector<quint16>{0x0001, 0x0000};
    // An odd length is padded with a NUL byte.
    QTest::newRow("ascii, padded") << QStringList{"--format", "ascii", "write-holding", "0", "ABC"}
                                   << 16 << QVector<quint16>{0x4142, 0x4300};
    // write-register sends function 6; one int16 fits one register, and -5 becomes 0xFFFB.
    QTest::newRow("int16 into one register")
        << QStringList{"--format", "int16", "write-register", "0", "-5"} << 6
        << QVector<quint16>{0xFFFB};
    // Function 21 writes file records.
    QTest::newRow("float records")
        << QStringList{"--format", "float", "write-file", "1", "0", "-1.5"} << 21
        << QVector<quint16>{0xBFC0, 0x0000};
}

void tst_Vyctl::writeFormats()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, function);
    QFETCH(QVector<quint16>, written);

    const Run run = vyctl(arguments);
    QVERIFY2(run.exitCode == 0, run.err.constData());
    // Every row goes out as one request of its function.
    QCOMPARE(m_sim->requestLog().size(), 1);
    QCOMPARE(m_sim->requestLog().constFirst().function, function);
    if (function == 21)
        QCOMPARE(m_sim->fileRecords("1", 1, 0, written.size()), written);
    else
        QCOMPARE(m_sim->holdingRegisters("1", 0, written.size()), written);
}

void tst_Vyctl::singleWrites_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("fault"); // Simulator::FaultKind for every attempt
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("trace"); // the first frame written and the reply taken

    // Frame checks from binascii.crc_hqx(frame, 0xFFFF). An acknowledgement of 5 or 6 echoes
    // the request.
    QTest::newRow("write-coil on: function 5")
        << QStringList{"write-coil", "3", "on"} << int(Simulator::FaultKind::None) << 0
        << QByteArray("--> 01 05 00 03 ff 00 32 48\n<-- 01 05 00 03 ff 00 32 48  [ok]\n");
    // Off sends 0000 where on sends FF00; the acknowledgement echoes the request byte for byte.
    QTest::newRow("write-coil 0: function 5")
        << QStringList{"write-coil", "3", "0"} << int(Simulator::FaultKind::None) << 0
        << QByteArray("--> 01 05 00 03 00 00 31 b7\n<-- 01 05 00 03 00 00 31 b7  [ok]\n");
    // Function 6 writes register 0x10 with 0x0102, and the echo is the request itself.
    QTest::newRow("write-register: function 6")
        << QStringList{"write-register", "0x10", "0x0102"} << int(Simulator::FaultKind::None) << 0
        << QByteArray("--> 01 06 00 10 01 02 d6 25\n<-- 01 06 00 10 01 02 d6 25  [ok]\n");
    // The acknowledgement echoes another value, so every attempt fails and the exit code is 1;
    // only the first request line is compared.
    QTest::newRow("write-register, the echo of another value")
        << QStringList{"write-register", "0x10", "0x0102"} << int(Simulator::FaultKind::WrongEcho)
        << 1 << QByteArray("--> 01 06 00 10 01 02 d6 25\n");
    // An echo that is too short is refused the same way.
    QTest::newRow("write-coil, an echo cut short")
        << QStringList{"write-coil", "3", "on"} << int(Simulator::FaultKind::ShortEcho) << 1
        << QByteArray("--> 01 05 00 03 ff 00 32 48\n");
}

void tst_Vyctl::singleWrites()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, fault);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, trace);

    const auto kind = Simulator::FaultKind(fault);
    Simulator::Fault echo(kind);
    echo.echoValue = true;
    // Five faults, one for each attempt, are queued only for the failing rows.
    if (kind != Simulator::FaultKind::None)
        QVERIFY(m_sim->queueFaults(QString(), QVector<Simulator::Fault>(5, echo)));
    // Coil 3 starts opposite to what the row writes: true for a row writing "0", false otherwise,
    // so the write's effect shows.
    QVERIFY(m_sim->setCoils("1", 3, {arguments.constLast() == QLatin1String("0")}));
    const Run run = vyctl(QStringList{"--trace", "--timeouts", fastTimeouts} + arguments);
    // Only the start of the trace is compared: the first request and the reply taken for it.
    QVERIFY2(run.err.startsWith(trace), run.err.constData());
    QCOMPARE(run.exitCode, exitCode);
    // Every request of the run must carry the command's function: 5 for write-coil, 6 for
    // write-register.
    const int function = arguments.constFirst() == QLatin1String("write-coil") ? 5 : 6;
    for (const auto &logged : m_sim->requestLog())
        QCOMPARE(logged.function, function);
    if (exitCode == 0) {
        QCOMPARE(m_sim->requestLog().size(), 1);
        if (function == 5)
            QCOMPARE(m_sim->coils("1", 3, 1),
                     QVector<bool>{arguments.constLast() == QLatin1String("on")});
        else
            QCOMPARE(m_sim->holdingRegisters("1", 0x10, 1), QVector<quint16>{0x0102});
    } else {
        // Every attempt's reply failed the echo check: no acknowledgement was taken.
        QCOMPARE(m_sim->requestLog().size(), 5);
        // Each attempt's reply is traced as invalid.
        QCOMPARE(run.err.count("[invalid reply]"), 5);
        QVERIFY2(run.err.contains("vyctl: invalid reply from module 1"), run.err.constData());
    }
}

namespace {

// The lines of a run's standard output that parse as JSON objects; a line that does not
// fails the test through `ok`.
QVector<QJsonObject> jsonLines(const QByteArray &out, bool *ok)
{
    QVector<QJsonObject> documents;
    *ok = true;
    const QList<QByteArray> lines = out.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        // The empty piece after the final newline is skipped; an empty line anywhere else fails to
        // parse.
        if (i == lines.size() - 1 && lines.at(i).isEmpty())
            break;
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(lines.at(i), &error);
        // The first line that is not a JSON object sets ok to false and ends the scan. documents
        // then holds the lines before it.
        if (error.error != QJsonParseError::NoError || !document.isObject()) {
            *ok = false;
            break;
        }
        documents.append(document.object());
    }
    return documents;
}

} // namespace

void tst_Vyctl::pollRounds()
{
    // The module reports busy for one poll, then 1, then 0: each round reads what changed.
    const QVector<Simulator::StatusStep> script{{0xFFFF, 1}, {0x0001, 1}, {0, 0}};
    QVERIFY(m_sim->setStatusScript("1", script));
    Run run = vyctl({"--repeat", "3", "--interval", "0", "events"});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.err, QByteArray("vyctl: 3 rounds, none failed\n"));
    // Each round line is a UTC time with milliseconds, two blanks, then "round N".
    const QRegularExpression round(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z  round (\\d+)$"));
    const QList<QByteArray> lines = run.out.split('\n');
    // Three rounds of two lines each, then the empty piece after the last newline, makes 7.
    QCOMPARE(lines.size(), 7);
    for (int i = 0; i < 3; ++i) {
        // Round lines are at 0, 2 and 4, each followed by its result line.
        const QRegularExpressionMatch match = round.match(QString::fromUtf8(lines.at(2 * i)));
        QVERIFY2(match.hasMatch(), lines.at(2 * i).constData());
        QCOMPARE(match.captured(1).toInt(), i + 1);
    }
    // One script step shows per round: busy, then 1, then 0.
    QVERIFY2(lines.at(1).startsWith("status word 0xFFFF (busy)"), lines.at(1).constData());
    QVERIFY2(lines.at(3).startsWith("status word 0x0001,"), lines.at(3).constData());
    QVERIFY2(lines.at(5).startsWith("status word 0x0000,"), lines.at(5).constData());
    // One status request per round.
    QCOMPARE(loggedCounts(m_sim->requestLog(), 11).size(), 3);

    // The same as JSON: one document a line, each with its round and time.
    QVERIFY(m_sim->setStatusScript("1", script));
    // The script is set again so the JSON run sees the same three steps.
    run = vyctl({"--json", "--repeat", "3", "--interval", "0", "events"});
    QCOMPARE(run.exitCode, 0);
    bool ok = false;
    const QVector<QJsonObject> rounds = jsonLines(run.out, &ok);
    QVERIFY2(ok, run.out.constData());
    QCOMPARE(rounds.size(), 3);
    const int words[] = {0xFFFF, 0x0001, 0};
    for (int i = 0; i < 3; ++i) {
        const QJsonObject &doc = rounds.at(i);
        QCOMPARE(doc.value("round").toInt(), i + 1);
        QCOMPARE(doc.value("command").toString(), QStringLiteral("events"));
        QCOMPARE(doc.value("statusWord").toInt(), words[i]);
        const QDateTime time =
            QDateTime::fromString(doc.value("time").toString(), Qt::ISODateWithMs);
        QVERIFY2(time.isValid() && time.timeSpec() == Qt::UTC,
                 qPrintable(doc.value("time").toString()));
        QVERIFY(!doc.contains("error"));
    }
}

void tst_Vyctl::pollFailuresCounted()
{
    // Round 1 gets five bad frame checks and fails; rounds 2 and 3 read. The exit code is the
    // last failure's, though the last round went well.
    QVERIFY(m_sim->queueFaults(
        QString(), QVector<Simulator::Fault>(5, Simulator::Fault(Simulator::FaultKind::BadCheck))));
    // The five bad checks use up every attempt of round 1 only.
    Run run = vyctl({"--json", "--timeouts", fastTimeouts, "--repeat", "3", "--interval", "0",
                     "read-holding", "16", "1"});
    QCOMPARE(run.exitCode, 1);
    bool ok = false;
    const QVector<QJsonObject> rounds = jsonLines(run.out, &ok);
    QVERIFY2(ok, run.out.constData());
    QCOMPARE(rounds.size(), 3);
    // In JSON, error.code names the failure as "invalidReply".
    QCOMPARE(rounds.at(0).value("error").toObject().value("code").toString(),
             QStringLiteral("invalidReply"));
    QCOMPARE(rounds.at(1).value("values").toArray(), QJsonArray({0x1234}));
    QCOMPARE(rounds.at(2).value("values").toArray(), QJsonArray({0x1234}));
    QVERIFY2(run.err.contains("vyctl: round 1: invalid reply from module 1"), run.err.constData());
    // The summary counts the rounds, the failures, and the failures of each kind.
    QVERIFY2(run.err.endsWith("vyctl: 3 rounds, 1 failed: 1 invalid reply\n"), run.err.constData());

    // Failures of different kinds, each counted.
    QVERIFY(m_sim->queueFaults(QString(), {Simulator::Fault::exception(4)}));
    // One queued exception makes one of the two rounds fail, and the exit code 3 is that
    // failure's.
    run = vyctl({"--repeat", "2", "--interval", "0", "read-holding", "16", "1"});
    QCOMPARE(run.exitCode, 3);
    QVERIFY2(run.err.endsWith("vyctl: 2 rounds, 1 failed: 1 exception\n"), run.err.constData());
}

void tst_Vyctl::pollInterrupted_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("function");
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("cutShort");

    // --repeat 0 repeats until a signal, with rounds 50 ms apart.
    QTest::newRow("events until SIGINT")
        << QStringList{"--repeat", "0", "--interval", "50", "events"} << 11 << int(SIGINT) << false;
    QTest::newRow("JSON lines until SIGTERM")
        << QStringList{"--json", "--repeat", "0", "--interval", "50", "events"} << 11
        << int(SIGTERM) << false;
    // At 9600 baud a round of 3000 records takes seconds: the signal comes within one.
    QTest::newRow("a long read cut short")
        << QStringList{"--timeouts", "1000,3000,500", "--repeat", "0", "read-file", "3",
                       "0",          "3000"}
        << 20 << int(SIGINT) << true;
}

void tst_Vyctl::pollInterrupted()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, function);
    QFETCH(int, signal);
    QFETCH(bool, cutShort);
    // Only the long read is slowed down.
    if (cutShort)
        m_sim->setPacing(9600);

    VyctlProcess process;
    process.start(QStringList{"--device", device()} + arguments);
    // Waits for at least three requests before the signal, so several rounds have run.
    QTRY_VERIFY_WITH_TIMEOUT(loggedCounts(m_sim->requestLog(), function).size() >= 3, 20000);
    QVERIFY(process.interrupt(signal));
    const Run run = process.finish(60000);

    // Every round was let finish its exchange; none failed, so the exit code is 0.
    QVERIFY2(run.exitCode == 0, run.err.constData());
    const int requests = loggedCounts(m_sim->requestLog(), function).size();
    // A cut-short read is one round however many requests it made; otherwise each round made one
    // request.
    const int rounds = cutShort ? 1 : requests;
    const QString name = signal == SIGINT ? QStringLiteral("SIGINT") : QStringLiteral("SIGTERM");
    // For example, "interrupted by SIGINT after 4 rounds, none failed": "round" takes no s for 1,
    // and " (the last cut short)" is added when cut.
    const QByteArray summary =
        QStringLiteral("vyctl: interrupted by %1 after %2 round%3%4, none failed\n")
            .arg(name, QString::number(rounds), rounds == 1 ? QString() : QStringLiteral("s"),
                 cutShort ? QStringLiteral(" (the last cut short)") : QString())
            .toUtf8();
    QVERIFY2(run.err.endsWith(summary), run.err.constData());
    if (arguments.contains(QStringLiteral("--json"))) {
        bool ok = false;
        // One JSON line per round.
        QCOMPARE(jsonLines(run.out, &ok).size(), rounds);
        QVERIFY2(ok, run.out.constData());
    } else {
        // Each text round has one "  round " line.
        QCOMPARE(int(run.out.count("  round ")), rounds);
    }
    // Each request of the cut read carried 50 records, so 8 requests mean 400 records read.
    if (cutShort)
        QVERIFY2(run.err.contains(QStringLiteral("vyctl: round 1: interrupted by %1: %2 of 3000 "
                                                 "records read")
                                      .arg(name, QString::number(50 * requests))
                                      .toUtf8()),
                 run.err.constData());
}

void tst_Vyctl::waitGivesUp()
{
    // Busy for good: the wait ends at its timeout, polling no more often than its interval.
    QVERIFY(m_sim->setStatusScript("1", {{0xFFFF, 0}}));
    // A 300 ms timeout, polled every 20 ms.
    const Run run = vyctl({"--json", "wait", "--timeout", "300", "--interval", "20"});
    // Exit code 8: still busy when the time ran out.
    QCOMPARE(run.exitCode, 8);
    const int polls = loggedCounts(m_sim->requestLog(), 11).size();
    // At least 2 polls and at most 300 / 20 + 2 = 17.
    QVERIFY2(polls >= 2 && polls <= 300 / 20 + 2, qPrintable(QString::number(polls)));
    const QJsonObject error = run.json().value("error").toObject();
    QCOMPARE(error.value("kind").toString(), QStringLiteral("busy"));
    QCOMPARE(error.value("statusWord").toInt(), 0xFFFF);
    // The JSON's poll count matches the simulator's count.
    QCOMPARE(error.value("polls").toInt(), polls);
    QCOMPARE(run.err,
             QStringLiteral("vyctl: module 1 is still busy (status word 0xFFFF) after 300 ms: "
                            "%1 polls\n")
                 .arg(polls)
                 .toUtf8());
}

void tst_Vyctl::waitInterrupted()
{
    QVERIFY(m_sim->setStatusScript("1", {{0xFFFF, 0}}));
    VyctlProcess process;
    // A timeout of 600000 ms, so only the signal ends the wait.
    process.start({"--device", device(), "wait", "--timeout", "600000", "--interval", "50"});
    // Waits for at least two polls first.
    QTRY_VERIFY_WITH_TIMEOUT(loggedCounts(m_sim->requestLog(), 11).size() >= 2, 20000);
    QVERIFY(process.interrupt(SIGINT));
    const Run run = process.finish(60000);
    // The interruption gives exit code 7.
    QCOMPARE(run.exitCode, 7);
    const int polls = loggedCounts(m_sim->requestLog(), 11).size();
    QCOMPARE(run.err,
             QStringLiteral("vyctl: interrupted by SIGINT: module 1 still busy after %1 "
                            "polls\n")
                 .arg(polls)
                 .toUtf8());
}

namespace {

// A capture file is JSON lines, read with the same parser as standard output.
QVector<QJsonObject> captureLines(const QString &fileName, bool *ok)
{
    return jsonLines(readBytes(fileName), ok);
}

// "--> 01 03 ..." and "<-- ...  [ok]" of --trace as (direction, hex without blanks, outcome).
struct TracedFrame
{
    // "out" or "in".
    QString dir;
    // Lower-case hex without blanks; empty for (nothing).
    QString hex;
    // The text between the brackets, such as ok or timeout; empty when the line has no brackets.
    QString outcome;
};

QVector<TracedFrame> tracedFrames(const QByteArray &err)
{
    QVector<TracedFrame> frames;
    // A direction, then hex pairs each with an optional blank or the word (nothing), then
    // optionally two blanks and the outcome in brackets. Other standard-error lines are skipped.
    const QRegularExpression line(
        QStringLiteral("^(-->|<--) ((?:[0-9a-f]{2} ?)+|\\(nothing\\))(?:  \\[(.+)\\])?$"));
    for (const QByteArray &text : err.split('\n')) {
        const QRegularExpressionMatch match = line.match(QString::fromUtf8(text));
        if (!match.hasMatch())
            continue;
        QString hex = match.captured(2);
        hex.remove(QLatin1Char(' '));
        // A missed reply is traced as (nothing) and becomes empty hex.
        if (hex == QLatin1String("(nothing)"))
            hex.clear();
        frames.append({match.captured(1) == QLatin1String("-->") ? QStringLiteral("out")
                                                                 : QStringLiteral("in"),
                       hex, match.captured(3)});
    }
    return frames;
}

} // namespace

void tst_Vyctl::captureMatchesTrace_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("setup"); // Setup of failureKinds
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("request"); // the first frame, written out by hand
    QTest::addColumn<QStringList>("outcomes"); // of each attempt, in order

    // A single attempt, answered ok.
    QTest::newRow("a read") << QStringList{"read-holding", "16", "2"} << int(NoSetup) << 0
                            << "010300100002c643" << QStringList{"ok"};
    // One bad check makes the first attempt invalid and the second ok, so the exit code is 0.
    QTest::newRow("a write whose first reply fails its check")
        << QStringList{"write-register", "0x10", "0x0102"} << int(BadChecks) << 0
        << "010600100102d625" << QStringList{"invalid reply", "ok"};
    // crc_hqx(020300000001) = 0x7BA3.
    QTest::newRow("a silent module")
        << QStringList{"--path", "2", "read-holding", "0", "1"} << int(NoSetup) << 1
        << "0203000000017ba3" << QStringList{"timeout", "timeout", "timeout", "timeout", "timeout"};
}

void tst_Vyctl::captureMatchesTrace()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, setup);
    QFETCH(int, exitCode);
    QFETCH(QString, request);
    QFETCH(QStringList, outcomes);
    if (setup == BadChecks)
        QVERIFY(m_sim->queueFaults(QString(), {Simulator::Fault(Simulator::FaultKind::BadCheck)}));

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString fileName = dir.filePath(QStringLiteral("session.jsonl"));
    // --trace and --capture are used together so the two records of the same run can be compared.
    const Run run = vyctl(QStringList{"--trace", "--timeouts", fastTimeouts, "--capture", fileName}
                          + arguments);
    QCOMPARE(run.exitCode, exitCode);

    bool ok = false;
    const QVector<QJsonObject> lines = captureLines(fileName, &ok);
    QVERIFY2(ok, readBytes(fileName).constData());
    QVERIFY(!lines.isEmpty());
    const QJsonObject first = lines.constFirst();
    QCOMPARE(first.value("capture").toString(), QStringLiteral("vyctl"));
    QCOMPARE(first.value("version").toInt(), 1);
    // The header names the device exactly as it was given.
    QCOMPARE(first.value("device").toString(), device());
    QVERIFY(QDateTime::fromString(first.value("started").toString(), Qt::ISODateWithMs).isValid());

    // Every frame the trace shows, in its order, with the same bytes and outcome; each attempt
    // one line out and one line in.
    const QVector<TracedFrame> traced = tracedFrames(run.err);
    // One header line plus one line per traced frame.
    QCOMPARE(lines.size(), 1 + traced.size());
    // Two traced frames per attempt.
    QCOMPARE(traced.size(), 2 * outcomes.size());
    qint64 lastTime = 0;
    for (int i = 0; i < traced.size(); ++i) {
        const QJsonObject &line = lines.at(i + 1);
        QCOMPARE(line.value("dir").toString(), traced.at(i).dir);
        QCOMPARE(line.value("dir").toString(),
                 i % 2 == 0 ? QStringLiteral("out") : QStringLiteral("in"));
        QCOMPARE(line.value("hex").toString(), traced.at(i).hex);
        QVERIFY(line.value("t").isDouble());
        // t never goes backwards from one line to the next.
        QVERIFY(qint64(line.value("t").toDouble()) >= lastTime);
        lastTime = qint64(line.value("t").toDouble());
        if (i % 2 == 0) {
            // Every attempt sends the same request, compared with the hand-written frame.
            QCOMPARE(line.value("hex").toString(), request); // every attempt sends the same
            continue;
        }
        const QString outcome = outcomes.at(i / 2);
        QCOMPARE(line.value("status").toString(), outcome);
        QCOMPARE(traced.at(i).outcome, outcome);
        // code is 0 for ok, 0x80000001 for a timeout and 0x80000000 for anything else, compared as
        // ints.
        const int code = outcome == QLatin1String("ok") ? 0
            : outcome == QLatin1String("timeout")       ? int(0x80000001u)
                                                        : int(0x80000000u);
        QCOMPARE(line.value("code").toInt(), code);
    }
}

void tst_Vyctl::captureKeptWhenKilled()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString fileName = dir.filePath(QStringLiteral("cut.jsonl"));
    VyctlProcess process;
    // Polls without end, every 20 ms, writing the capture as it goes.
    process.start({"--device", device(), "--capture", fileName, "--repeat", "0", "--interval", "20",
                   "events"});
    // Waits for at least three polls before the kill.
    QTRY_VERIFY_WITH_TIMEOUT(loggedCounts(m_sim->requestLog(), 11).size() >= 3, 20000);
    // SIGKILL cannot be caught, so only what vyctl had written to the file by then remains.
    QVERIFY(process.interrupt(SIGKILL));
    process.finish(60000);

    // Whatever was written before the kill is there, every line of it whole.
    bool ok = false;
    const QVector<QJsonObject> lines = captureLines(fileName, &ok);
    QVERIFY2(ok, readBytes(fileName).constData());
    // The file ends with a newline, so it holds no half line.
    QVERIFY(readBytes(fileName).endsWith('\n'));
    // The header plus three polls' out and in lines, less a last in line that may not have been
    // written, makes at least 6.
    QVERIFY2(lines.size() >= 1 + 2 * 3 - 1, qPrintable(QString::number(lines.size())));
    // The first line is the capture header, and the next one is the first poll's request.
    QCOMPARE(lines.constFirst().value("capture").toString(), QStringLiteral("vyctl"));
    // crc_hqx(010b) = 0x9F55 (module 1, function 11).
    QCOMPARE(lines.at(1).value("hex").toString(), QStringLiteral("010b9f55"));
}

QTEST_GUILESS_MAIN(tst_Vyctl)
#include "tst_vyctl.moc"
