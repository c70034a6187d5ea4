/*
 * Tests replaying a recorded client session. CaptureReplay parses the JSON-lines capture format
 * and reports errors by line, Simulator answers requests from that recording through respond() and
 * the requestReplayed signal, and the vysim tool does the same over TCP or a pseudo-terminal. One
 * eight-step client script from sessionSteps() drives both the in-process simulator and the vysim
 * process, so their outcomes, counters and logs are checked against the same recording. The last
 * test records real vyctl runs against its built-in simulator, joins the captures, and checks that
 * vyctl gets identical results from vysim replaying them.
 */
#include <QtTest>

#include "capturereplay.h"
#include "rawline.h"
#include "simulator.h"
#include "vyctlprocess.h"

#include <csignal>

// Requests and replies are frames written by hand from the wire format, their frame checks
// appended by Python's binascii.crc_hqx(data, 0xFFFF) (CRC-16 0x1021, initial 0xFFFF, high byte
// first). A replay sends back whatever was recorded, so some replies are deliberately not valid
// frames.

namespace {

// Requests the client script sends; each but writeRegister matches an "out" line of the session
// below.
const QByteArray readHolding = QByteArray::fromHex("010300100002c643");
const QByteArray readInput = QByteArray::fromHex("010400000002e2f4");
const QByteArray writeCoil = QByteArray::fromHex("01050003ff003248");
const QByteArray readCoils = QByteArray::fromHex("01010000000970c8");
const QByteArray writeRegister = QByteArray::fromHex("010600011234a2c3"); // never recorded

// Replies the replay must hand back, matching the "in" lines; holdingFirst and holdingSecond are
// the two answers to readHolding in recorded order.
const QByteArray holdingFirst = QByteArray::fromHex("0103041234abcd2886");
const QByteArray holdingSecond = QByteArray::fromHex("01030400010002ffff"); // check left wrong
const QByteArray inputReply = QByteArray::fromHex("01040400010002d17a");
// The recorded answer to the coil write is the request's own bytes.
const QByteArray coilEcho = QByteArray::fromHex("01050003ff003248");
const QByteArray coilsReply = QByteArray::fromHex("0101020d01c5f4");

// A session as a client records it: bytes thrown away before the first request, a request
// read twice with two different answers, a request that timed out once and was answered on
// its retry, a write that failed once, and a last request.
const char session[] =
    R"({"capture":"vyctl","version":1,"device":"sim","started":"2024-03-05T10:00:00.000Z"}
{"t":0,"dir":"in","status":"invalid reply","code":-2147483648,"hex":"ff00"}
{"t":1,"dir":"out","hex":"010300100002c643"}
{"t":2,"dir":"in","status":"ok","code":0,"hex":"0103041234abcd2886"}
{"t":3,"dir":"out","hex":"010300100002c643"}
{"t":4,"dir":"in","status":"invalid reply","code":-2147483648,"hex":"01030400010002ffff"}
{"t":5,"dir":"out","hex":"010400000002e2f4"}
{"t":305,"dir":"in","status":"timeout","code":-2147483647,"hex":""}
{"t":306,"dir":"out","hex":"010400000002E2F4"}
{"t":307,"dir":"in","status":"ok","code":0,"hex":"01040400010002d17a"}
{"t":310,"dir":"out","hex":"01050003ff003248"}
{"t":311,"dir":"in","status":"write error","code":-2147483646,"hex":""}
{"t":312,"dir":"out","hex":"01050003ff003248"}
{"t":313,"dir":"in","status":"ok","code":0,"hex":"01050003ff003248"}

{"t":320,"dir":"out","hex":"01010000000970c8"}
{"t":321,"dir":"in","status":"ok","code":0,"hex":"0101020d01c5f4"}
)";

// One step of a client against the replay of `session`: a request and what must come back.
struct Step
{
    QByteArray request;
    QByteArray reply; // empty: silence
    // The outcome the requestReplayed signal must report for this request.
    Simulator::ReplayOutcome outcome;
};

// Traced through session: the t=0 reply before any request is dropped, the uppercase retry of
// readInput is the same request, so its timeout (silence) and its reply are its two answers, and
// the write error leaves no answer, so writeCoil gets the echo at once. That gives four requests
// and six replies. The sixth step asks readHolding a third time after both answers are used
// (Exhausted); writeRegister never appears (Unknown); both get silence.
QVector<Step> sessionSteps()
{
    using Outcome = Simulator::ReplayOutcome;
    return {
        {readHolding, holdingFirst, Outcome::Reply},
        {readHolding, holdingSecond, Outcome::Reply},
        {readInput, QByteArray(), Outcome::Reply},
        {readInput, inputReply, Outcome::Reply},
        {writeCoil, coilEcho, Outcome::Reply},
        {readHolding, QByteArray(), Outcome::Exhausted},
        {writeRegister, QByteArray(), Outcome::Unknown},
        {readCoils, coilsReply, Outcome::Reply},
    };
}

QString vysimProgram()
{
    // The vysim binary beside the test executable, with the suffix the build defines.
    return QCoreApplication::applicationDirPath() + QStringLiteral("/vysim" VY_TOOL_SUFFIX);
}

bool writeFile(const QString &fileName, const QByteArray &bytes)
{
    QFile file(fileName);
    // False on a failed open or a short write, so a caller's QVERIFY fails.
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// vysim started with `arguments`; the line it prints first (its pty or 127.0.0.1:PORT) in
// *address. Stopped with SIGTERM when the guard goes.
class VysimProcess : public QProcess
{
public:
    // Stops the process even when a failed QVERIFY returns from a test early.
    ~VysimProcess() override { stop(); }

    bool start(const QStringList &arguments, QByteArray *address)
    {
        QProcess::start(vysimProgram(), arguments);
        if (!waitForStarted(30000))
            return false;
        // Up to 100 waits of 300 ms for a whole first line; gives up early only when a wait times
        // out and the process is no longer running.
        for (int i = 0; i < 100 && !canReadLine(); ++i) {
            if (!waitForReadyRead(300) && state() != QProcess::Running)
                return false;
        }
        *address = readLine().trimmed();
        return !address->isEmpty();
    }

    // Ends it as Ctrl-C would and returns what it wrote on standard error.
    QByteArray stop(int signal = SIGTERM)
    {
        // Never started or already exited: nothing to signal and an empty result.
        if (state() == QProcess::NotRunning)
            return QByteArray();
        ::kill(pid_t(processId()), signal);
        // A process that ignores the signal for 30 s is killed, and the second wait lets the kill
        // take effect before standard error is read.
        if (!waitForFinished(30000))
            kill();
        waitForFinished(10000);
        return readAllStandardError();
    }
};

} // namespace

class tst_Replay : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void malformedCaptures_data();
    void malformedCaptures();
    void joinedAndCutShortCaptures();
    void answersFromTheRecording();
    void overTheLine_data();
    void overTheLine();
    void refusedBeforeServing_data();
    void refusedBeforeServing();
    void roundTripWithVyctl();

private:
    // Holds the capture files written for vysim and vyctl; removed with the test object.
    QTemporaryDir m_dir;
};

void tst_Replay::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

void tst_Replay::malformedCaptures_data()
{
    // Each row pairs a capture with a fragment its error must contain; some rows check only a
    // prefix where the rest of the text is not fixed, such as the JSON parser's own message.
    QTest::addColumn<QByteArray>("capture");
    QTest::addColumn<QString>("error");

    const QByteArray header =
        R"({"capture":"vyctl","version":1,"device":"sim","started":"2024-03-05T10:00:00.000Z"})"
        "\n";
    QTest::newRow("empty file") << QByteArray() << "line 1: not a capture";
    QTest::newRow("a configuration")
        << QByteArray("{\"modules\": []}\n") << "line 1: not a capture (no \"capture\" member)";
    QTest::newRow("text") << QByteArray("hello\n") << "line 1: not a capture";
    QTest::newRow("version 2") << QByteArray(R"({"capture":"vyctl","version":2})"
                                             "\n")
                               << "line 1: capture version 2 is not supported";
    QTest::newRow("no version") << QByteArray("{\"capture\":\"vyctl\"}\n")
                                << "line 1: the capture has no version";
    QTest::newRow("broken JSON") << header
            + R"({"t":1,"dir":"out","hex":"010300100002c643"})"
              "\n{\"t\":2,\"dir\":\n"
              R"({"t":3,"dir":"in","status":"ok","code":0,"hex":""})"
              "\n"
                                 << "line 3: ";
    QTest::newRow("array") << header + "[1, 2]\n"
                           << "line 2: not a JSON object";
    QTest::newRow("no time") << header
            + R"({"dir":"out","hex":"010300100002c643"})"
              "\n"
                             << "line 2: \"t\" is not a count of milliseconds";
    QTest::newRow("negative time") << header
            + R"({"t":-1,"dir":"out","hex":"010300100002c643"})"
              "\n"
                                   << "line 2: \"t\" is not a count";
    QTest::newRow("odd hex") << header
            + R"({"t":1,"dir":"out","hex":"010300100002c64"})"
              "\n"
                             << "line 2: \"hex\" is not an even run of hex digits";
    QTest::newRow("spaced hex") << header
            + R"({"t":1,"dir":"out","hex":"01 03 00 10 00 02"})"
              "\n"
                                << "line 2: \"hex\" is not an even run";
    QTest::newRow("unknown direction") << header
            + R"({"t":1,"dir":"up","hex":"010300100002c643"})"
              "\n"
                                       << "line 2: \"dir\" is neither";
    QTest::newRow("empty request") << header
            + R"({"t":1,"dir":"out","hex":""})"
              "\n"
                                   << "line 2: a request without bytes";
    QTest::newRow("request with a bad check")
        << header
            + R"({"t":1,"dir":"out","hex":"010300100002c644"})"
              "\n"
        << "line 2: request 010300100002c644 does not end in a valid system frame check";
    // 01 03 0010 0002 with the standard Modbus CRC 0xCEC5, low byte first.
    QTest::newRow("request with the other check") << header
            + R"({"t":1,"dir":"out","hex":"010300100002c5ce"})"
              "\n"
                                                  << "(it has a modbus one: --check modbus)";
    QTest::newRow("no status") << header
            + R"({"t":1,"dir":"out","hex":"010300100002c643"})"
              "\n"
              R"({"t":2,"dir":"in","code":0,"hex":""})"
              "\n"
                               << "line 3: \"status\" is missing";
    QTest::newRow("fractional code") << header
            + R"({"t":1,"dir":"out","hex":"010300100002c643"})"
              "\n"
              R"({"t":2,"dir":"in","status":"ok","code":0.5,"hex":""})"
              "\n"
                                     << "line 3: \"code\" is not a whole number";
    // A header in the middle of a file is checked like the first one.
    QTest::newRow("joined capture of another version")
        << header
            + R"({"t":1,"dir":"out","hex":"010300100002c643"})"
              "\n"
              R"({"capture":"vyctl","version":3})"
              "\n"
        << "line 3: capture version 3 is not supported";
}

void tst_Replay::malformedCaptures()
{
    QFETCH(QByteArray, capture);
    QFETCH(QString, error);
    CaptureReplay replay;
    // Loads a good session first; 4 and 6 below are its request and reply counts, left unchanged
    // by the failed parse.
    QVERIFY(replay.parse(session));
    QVERIFY(!replay.parse(capture));
    QVERIFY2(replay.errorString().contains(error), qPrintable(replay.errorString()));
    // The failed read left the recording it had.
    QCOMPARE(replay.requestCount(), 4);
    QCOMPARE(replay.repliesLeft(), 6);
}

void tst_Replay::joinedAndCutShortCaptures()
{
    // Two captures joined end to end: the header between them ends the request that was open,
    // so the reply after it belongs to nothing. The last line of a session cut short by a crash
    // is skipped with a warning.
    const QByteArray joined =
        R"({"capture":"vyctl","version":1,"device":"sim","started":"2024-03-05T10:00:00.000Z"}
{"t":1,"dir":"out","hex":"010300100002c643"}
{"capture":"vyctl","version":1,"device":"sim","started":"2024-03-05T10:01:00.000Z"}
{"t":2,"dir":"in","status":"ok","code":0,"hex":"0103041234abcd2886"}
{"t":3,"dir":"out","hex":"01010000000970c8"}
{"t":4,"dir":"in","status":"ok","code":0,"hex":"0101020d01c5f4"}
{"t":5,"dir":"out","hex":"010400000002e2f4"}
{"t":6,"dir":"in","status":"ok","co)";
    CaptureReplay replay;
    QVERIFY2(replay.parse(joined), qPrintable(replay.errorString()));
    QCOMPARE(replay.warnings(), QStringList{QStringLiteral("line 8 is cut short and was skipped")});
    QCOMPARE(replay.requestCount(), 3);
    QCOMPARE(replay.repliesLeft(), 1);
    // Starts non-empty to show that take() clears it when it has nothing to give.
    QByteArray reply("stale");
    // readHolding was recorded but has no reply left, so it is Exhausted rather than Unknown.
    QCOMPARE(replay.take(readHolding, &reply), Simulator::ReplayOutcome::Exhausted);
    QVERIFY(reply.isEmpty());
    QCOMPARE(replay.take(readInput, &reply), Simulator::ReplayOutcome::Exhausted);
    QCOMPARE(replay.take(readCoils, &reply), Simulator::ReplayOutcome::Reply);
    QCOMPARE(reply.toHex(), coilsReply.toHex());
    QCOMPARE(replay.repliesLeft(), 0);

    // A cut line anywhere but at the end is damage, not an interrupted session.
    const QByteArray damaged = joined.left(joined.lastIndexOf('\n')) + "\n{\"t\":7,\"di\n"
        + R"({"t":8,"dir":"out","hex":"01010000000970c8"})";
    QVERIFY(!replay.parse(damaged));
    QVERIFY2(replay.errorString().startsWith(QLatin1String("line 8: ")),
             qPrintable(replay.errorString()));
}

void tst_Replay::answersFromTheRecording()
{
    CaptureReplay capture;
    QVERIFY2(capture.parse(session), qPrintable(capture.errorString()));
    QCOMPARE(capture.requestCount(), 4);
    QCOMPARE(capture.repliesLeft(), 6);

    Simulator sim;
    QVERIFY(sim.loadDefault());
    // The tree and its faults play no part in a replay.
    sim.setFaultRate(QString(), 1.0, {Simulator::Fault(Simulator::FaultKind::BadCheck)});
    QVERIFY(!sim.isReplaying());
    sim.setReplay(capture);
    QVERIFY(sim.isReplaying());
    // requestReplayed must fire once per replayed request, requestHandled (the module-tree path)
    // never.
    QSignalSpy replayed(&sim, &Simulator::requestReplayed);
    QVERIFY(replayed.isValid());
    QSignalSpy handled(&sim, &Simulator::requestHandled);
    QVERIFY(handled.isValid());

    const QVector<Step> steps = sessionSteps();
    for (int i = 0; i < steps.size(); ++i) {
        const Step &step = steps.at(i);
        // A silent step's empty reply compares as empty hex.
        QCOMPARE(sim.respond(step.request).toHex(), step.reply.toHex());
        QCOMPARE(replayed.count(), i + 1);
        QCOMPARE(replayed.at(i).at(0).toByteArray().toHex(), step.request.toHex());
        QCOMPARE(replayed.at(i).at(1).value<Simulator::ReplayOutcome>(), step.outcome);
        QCOMPARE(replayed.at(i).at(2).toByteArray().toHex(), step.reply.toHex());
    }
    QCOMPARE(handled.count(), 0);
    // A frame whose check is wrong never reaches the recording.
    QVERIFY(sim.respond(QByteArray::fromHex("010300100002c644")).isEmpty());
    QCOMPARE(replayed.count(), steps.size());

    // Eight good frames and one bad one; six answered from the recording (the Reply steps) and two
    // without (Exhausted and Unknown); five non-empty replies and three silences, namely the
    // recorded timeout and the two unrecorded requests.
    const Simulator::Counters counters = sim.counters();
    QCOMPARE(counters.frames, 8);
    QCOMPARE(counters.badFrames, 1);
    QCOMPARE(counters.replayed, 6);
    QCOMPARE(counters.unrecorded, 2);
    QCOMPARE(counters.replies, 5);
    QCOMPARE(counters.silent, 3);
    QCOMPARE(counters.faults, 0);
    QCOMPARE(sim.replay().repliesLeft(), 0);
}

void tst_Replay::overTheLine_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("log");

    // One message for each unrecorded request, in step order: the exhausted readHolding, then the
    // unknown writeRegister.
    const QByteArray unrecorded = "vysim: no recorded reply left for request 010300100002c643\n"
                                  "vysim: no reply recorded for request 010600011234a2c3\n";
    // Six answered are the Reply steps, one silence is the recorded timeout, and none are left
    // over because every recorded reply was taken.
    const QByteArray summary = "vysim: replay: 6 requests answered (1 of them with silence, as "
                               "recorded), 2 without a recorded reply; 0 recorded replies not "
                               "asked for\n";
    // With port 0 the test learns the real port from the printed address.
    QTest::newRow("tcp") << QStringList{QStringLiteral("--tcp"), QStringLiteral("0")}
                         << unrecorded + summary;
    QTest::newRow("pty") << QStringList{QStringLiteral("--pty")} << unrecorded + summary;
    // Verbose adds one line per replayed request, in step order, with the unrecorded messages
    // falling between the coil write and the coil read.
    QTest::newRow("tcp, verbose") << QStringList{QStringLiteral("--tcp"), QStringLiteral("0"),
                                                 QStringLiteral("--verbose")}
                                  << "request 010300100002c643: reply 0103041234abcd2886\n"
                                     "request 010300100002c643: reply 01030400010002ffff\n"
                                     "request 010400000002e2f4: silent, as recorded\n"
                                     "request 010400000002e2f4: reply 01040400010002d17a\n"
                                     "request 01050003ff003248: reply 01050003ff003248\n"
            + unrecorded + "request 01010000000970c8: reply 0101020d01c5f4\n" + summary;
}

void tst_Replay::overTheLine()
{
    QFETCH(QStringList, options);
    QFETCH(QByteArray, log);
    // Every row writes the same file again before starting vysim.
    const QString file = m_dir.filePath(QStringLiteral("session.jsonl"));
    QVERIFY(writeFile(file, session));
    VysimProcess vysim;
    QByteArray address;
    const bool tcp = options.contains(QStringLiteral("--tcp"));
    QVERIFY2(vysim.start(QStringList{QStringLiteral("--replay"), file} + options, &address),
             vysim.readAllStandardError().constData());
    RawLine line;
    if (tcp) {
        QVERIFY2(address.startsWith("127.0.0.1:"), address.constData());
        QVERIFY(line.connectTcp(quint16(address.mid(10).toUInt())));
    } else if (!line.openPty(QString::fromLocal8Bit(address))) {
        QSKIP("no pseudo-terminal here");
    }

    // Each silence is proven by the next reply arriving alone, so no step waits for nothing.
    const QVector<Step> steps = sessionSteps();
    for (int i = 0; i < steps.size(); ++i) {
        const Step &step = steps.at(i);
        // Step 3 is the readInput retry that is answered with inputReply; it is sent as 3 bytes
        // and then the rest.
        if (i == 3) {
            // A request that arrives in two pieces is still the request recorded.
            QVERIFY(line.write(step.request.left(3)));
            QVERIFY(line.write(step.request.mid(3)));
        } else {
            QVERIFY(line.write(step.request));
        }
        // Silent steps read nothing; the next step's reply shows that nothing came before it.
        if (!step.reply.isEmpty())
            QCOMPARE(line.read(step.reply.size()).toHex(), step.reply.toHex());
    }

    // Standard error must be exactly the expected log, and SIGINT must end vysim normally with
    // code 0.
    QCOMPARE(vysim.stop(SIGINT), log);
    QCOMPARE(vysim.exitStatus(), QProcess::NormalExit);
    QCOMPARE(vysim.exitCode(), 0);
}

void tst_Replay::refusedBeforeServing_data()
{
    QTest::addColumn<QByteArray>("capture");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("error");

    QTest::newRow("not a capture")
        << QByteArray("{\"modules\": []}\n") << QStringList() << "line 1: not a capture";
    QTest::newRow("malformed line")
        << QByteArray(session).replace("\"dir\":\"in\",\"status\":\"timeout\"", "\"dir\":\"in\"")
        << QStringList() << "line 8: \"status\" is missing";
    QTest::newRow("the other check")
        << QByteArray(session) << QStringList{QStringLiteral("--check"), QStringLiteral("modbus")}
        << "line 3: request 010300100002c643 does not end in a valid modbus frame check (it has a "
           "system one: --check system)";
    // x.json is never written; the expected error is about combining the options.
    QTest::newRow("with a configuration")
        << QByteArray(session) << QStringList{QStringLiteral("--config"), QStringLiteral("x.json")}
        << "--replay answers from the recording, not from a module tree: --config cannot be used "
           "with it";
    QTest::newRow("with faults") << QByteArray(session)
                                 << QStringList{QStringLiteral("--fault-rate"),
                                                QStringLiteral("0.5"), QStringLiteral("--seed"),
                                                QStringLiteral("3")}
                                 << "--fault-rate, --seed cannot be used with it";
}

void tst_Replay::refusedBeforeServing()
{
    QFETCH(QByteArray, capture);
    QFETCH(QStringList, options);
    QFETCH(QString, error);
    const QString file = m_dir.filePath(QStringLiteral("refused.jsonl"));
    QVERIFY(writeFile(file, capture));
    QProcess vysim;
    // "--tcp 0" is always given, so a start that got as far as serving would print an address; the
    // empty standard output below shows none.
    vysim.start(
        vysimProgram(),
        QStringList{QStringLiteral("--replay"), file, QStringLiteral("--tcp"), QStringLiteral("0")}
            + options);
    // vysim must exit on its own, within 30 s, with code 1.
    QVERIFY(vysim.waitForFinished(30000));
    QCOMPARE(vysim.exitStatus(), QProcess::NormalExit);
    QCOMPARE(vysim.exitCode(), 1);
    // Nothing was served: no address was printed.
    QCOMPARE(vysim.readAllStandardOutput(), QByteArray());
    const QString text = QString::fromLocal8Bit(vysim.readAllStandardError());
    QVERIFY2(text.contains(error), qPrintable(text));
}

void tst_Replay::roundTripWithVyctl()
{
    // A session against vyctl's built-in simulator, one capture a command, joined; then the
    // same commands against vysim replaying it: vyctl cannot tell the two apart.
    const QVector<QStringList> commands = {
        {QStringLiteral("--path"), QStringLiteral("1"), QStringLiteral("read-holding"),
         QStringLiteral("0"), QStringLiteral("4")},
        {QStringLiteral("--path"), QStringLiteral("1/5/7"), QStringLiteral("write-holding"),
         QStringLiteral("16"), QStringLiteral("4660"), QStringLiteral("43981")},
        {QStringLiteral("--path"), QStringLiteral("1/5/7"), QStringLiteral("read-holding"),
         QStringLiteral("16"), QStringLiteral("2")},
        {QStringLiteral("--path"), QStringLiteral("1"), QStringLiteral("objects")},
        // The same poll three times: busy, busy, ready.
        {QStringLiteral("--path"), QStringLiteral("1/3"), QStringLiteral("wait")},
        // An exception from the gate of an offline module.
        {QStringLiteral("--path"), QStringLiteral("1/5/9"), QStringLiteral("read-holding"),
         QStringLiteral("0"), QStringLiteral("1")},
        // Nobody at address 2: every attempt times out, and replays as silence.
        {QStringLiteral("--path"), QStringLiteral("2"), QStringLiteral("--timeouts"),
         QStringLiteral("100,100,20"), QStringLiteral("read-holding"), QStringLiteral("0"),
         QStringLiteral("1")},
        {QStringLiteral("--path"), QStringLiteral("1"), QStringLiteral("read-file"),
         QStringLiteral("2"), QStringLiteral("0"), QStringLiteral("3")},
        {QStringLiteral("--json"), QStringLiteral("--path"), QStringLiteral("1/6"),
         QStringLiteral("events")},
    };
    // One run per command, in the order of commands, so indexes match across recording and replay.
    QVector<VyctlRun> recorded;
    QByteArray joined;
    for (int i = 0; i < commands.size(); ++i) {
        // One capture file per command, appended in order into joined; the headers inside it are
        // accepted as joinedAndCutShortCaptures shows.
        const QString capture = m_dir.filePath(QStringLiteral("capture-%1.jsonl").arg(i));
        recorded << runVyctl(QStringList{QStringLiteral("--device"), QStringLiteral("sim"),
                                         QStringLiteral("--capture"), capture}
                             + commands.at(i));
        // Each recording run must report a non-negative exit code; commands 5 and 6 are expected
        // to end non-zero.
        QVERIFY2(recorded.last().exitCode >= 0, recorded.last().err.constData());
        QFile file(capture);
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(capture));
        joined += file.readAll();
    }
    // What the replay is to reproduce: a repeated request answered differently each time, an
    // exception and a timeout.
    QVERIFY2(recorded.at(4).out.contains("after 3 polls"), recorded.at(4).out.constData());
    QVERIFY(recorded.at(5).exitCode != 0);
    QVERIFY(recorded.at(6).exitCode != 0);

    const QString file = m_dir.filePath(QStringLiteral("joined.jsonl"));
    QVERIFY(writeFile(file, joined));
    VysimProcess vysim;
    QByteArray address;
    QVERIFY2(vysim.start(
                 {QStringLiteral("--replay"), file, QStringLiteral("--tcp"), QStringLiteral("0")},
                 &address),
             vysim.readAllStandardError().constData());
    // vyctl reaches the replay through the address vysim printed.
    const QString device = QStringLiteral("tcp://") + QString::fromLatin1(address);
    for (int i = 0; i < commands.size(); ++i) {
        const VyctlRun replayed =
            runVyctl(QStringList{QStringLiteral("--device"), device} + commands.at(i));
        const QByteArray what = commands.at(i).join(QLatin1Char(' ')).toUtf8();
        // Exit code and standard error must match the recording byte for byte.
        QVERIFY2(replayed.exitCode == recorded.at(i).exitCode, what.constData());
        QVERIFY2(replayed.err == recorded.at(i).err, (what + ": " + replayed.err).constData());
        // For --json the output is compared as an object without "device"; every other output must
        // match exactly.
        if (commands.at(i).contains(QStringLiteral("--json"))) {
            // The one difference: the device it was told to use.
            QJsonObject original = recorded.at(i).json();
            QJsonObject replay = replayed.json();
            QVERIFY(original.contains(QStringLiteral("device")));
            original.remove(QStringLiteral("device"));
            replay.remove(QStringLiteral("device"));
            QCOMPARE(replay, original);
        } else {
            QVERIFY2(replayed.out == recorded.at(i).out, (what + ":\n" + replayed.out).constData());
        }
    }
    // The log must be the summary alone, with no unrecorded request and no recorded reply left:
    // the replay used exactly what was recorded.
    const QByteArray log = vysim.stop(SIGINT);
    QVERIFY2(log.startsWith("vysim: replay: ")
                 && log.endsWith(" 0 without a recorded reply; 0 recorded replies not asked for\n")
                 && log.count('\n') == 1,
             log.constData());
}

// A QCoreApplication is enough here; applicationDirPath() in vysimProgram() needs the application
// object.
QTEST_GUILESS_MAIN(tst_Replay)
#include "tst_replay.moc"
