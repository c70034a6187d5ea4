#ifndef VYSIM_SIMULATOR_H
#define VYSIM_SIMULATOR_H

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include <memory>

class CaptureReplay;
class SimulatorPrivate;

// Plays the analyser's module tree on the wire: Modbus RTU frames with the system's frame check,
// routed through gate modules. All I/O runs on a thread of its own, so a client may block its
// thread during an exchange. Every accessor is thread-safe. Module paths are written like the
// library's: "1", "1/5", "1/5/7".
class Simulator : public QObject
{
    Q_OBJECT

public:
    // How the frame check of every frame on the line is computed and placed.
    enum class Check {
        System, // CRC-16 polynomial 0x1021, initial 0xFFFF, no reflection, high byte first
        Modbus, // the standard Modbus RTU CRC (reflected 0xA001), low byte first
    };

    enum class FaultKind {
        None, // no fault: lets a script skip a request
        Silence, // the module does not hear the request; the line stays silent
        BadCheck, // the reply leaves with a damaged frame check
        WrongAddress, // the reply's first byte names another module (frame check valid)
        Exception, // the module answers with exception `code` instead of executing
        Truncate, // only the first `keep` bytes of the reply leave
        Pieces, // the reply leaves in pieces of `pieceSize` bytes, `gapMs` apart
        FewerRecords, // a file-record read returns `records` records (default: half asked)
        // The kinds below keep a valid frame check: only a client that matches each reply with
        // its request can tell.
        Late, // the reply leaves `delayMs` to `maxDelayMs` late; replies after it wait for it
        Duplicate, // the reply leaves twice, the copy `delayMs` to `maxDelayMs` after it
        Sibling, // another module behind the same gate executes the request and answers
        WrongFunction, // the reply carries the function code one lower (02 for 01)
        ShortEcho, // a write acknowledgement (5, 6, 15, 16, 21) cut to address and function
        WrongEcho, // a write acknowledgement echoes another start (or value, count)
    };

    struct Fault
    {
        FaultKind kind = FaultKind::None;
        int code = 4; // Exception: exception code
        int keep = -1; // Truncate: bytes kept; -1 drops the last three
        int pieceSize = 3; // Pieces
        int gapMs = 10; // Pieces
        int records = -1; // FewerRecords; -1 returns half of those asked
        // Late, Duplicate: the delay is drawn from delayMs to maxDelayMs. -1 for both: the
        // kind's default (Late 350 to 700 ms, Duplicate 0 to 50 ms); maxDelayMs -1 alone:
        // exactly delayMs.
        int delayMs = -1;
        int maxDelayMs = -1;
        bool echoValue = false; // WrongEcho: change the value or count, not the address or start

        Fault() = default;
        explicit Fault(FaultKind k)
            : kind(k)
        { }
        static Fault exception(int code);
        static Fault truncate(int keep);
        static Fault pieces(int pieceSize, int gapMs);
        static Fault fewerRecords(int records);
        static Fault late(int delayMs, int maxDelayMs = -1);
        static Fault duplicate(int delayMs, int maxDelayMs = -1);
        static Fault wrongEcho(bool value);
    };

    struct LoggedRequest
    {
        QString path; // the module that answered (a gate when it could not reach its child)
        int function = 0; // function code of the request at that module
        int start = -1; // first coil, register or record; -1 when the function has none
        int count = -1; // coils, registers or records asked; -1 when the function has none
        int file = -1; // file number of a file-record request
        FaultKind fault = FaultKind::None;
        QByteArray frame; // the request frame as received, frame check included
    };

    // How a request fared in a replay (setReplay).
    enum class ReplayOutcome {
        Reply, // the next reply recorded for it went back; none when the module had been silent
        Exhausted, // recorded, but every reply recorded for it had gone back already
        Unknown, // never recorded
    };

    struct Counters
    {
        int frames = 0; // frames with a valid frame check
        int badFrames = 0; // frames dropped for their frame check (or incomplete)
        int replies = 0; // replies sent
        int exceptions = 0; // exception replies sent (gates included)
        int silent = 0; // valid frames that got no reply
        int faults = 0; // faults injected
        int replayed = 0; // replay: requests answered from the recording, silences included
        int unrecorded = 0; // replay: requests with no recorded reply left (left silent)
    };

    struct StatusStep
    {
        quint16 value = 0;
        int polls = 0; // how many event-counter polls report `value`; 0 or less: from now on
    };

    explicit Simulator(QObject *parent = nullptr);
    ~Simulator() override;

    // Configuration. A failed load keeps the previous tree and sets errorString().
    bool loadDefault();
    bool loadFile(const QString &fileName);
    bool loadJson(const QByteArray &json);
    QString errorString() const;
    static QByteArray defaultConfiguration();
    QString description() const; // the loaded tree as indented text

    // Lines. Both may be open at once, and several TCP clients may connect.
    quint16 listenTcp(quint16 port = 0); // on 127.0.0.1; 0 on failure
    QString openPty(); // slave path; empty on failure
    void closeLines();

    // Runs one whole request frame (check included) through the tree at once, as if it had come
    // off the line, and returns the bytes that would go back: faults applied, pieces joined,
    // no pacing; empty for silence. For fuzzing and for tests without a line.
    QByteArray respond(const QByteArray &frame);

    void setPacing(int baud); // 0 or less: replies leave at once
    int pacing() const;
    void setCheck(Check check);
    Check check() const;
    void setFrameSize(int bytes); // largest reply a module builds, frame check included
    int frameSize() const;

    QStringList modulePaths() const;
    bool hasModule(const QString &path) const;
    bool setOnline(const QString &path, bool online);

    // Tables. Reads outside a table return an empty vector; writes outside fail.
    QVector<bool> coils(const QString &path, int start, int count) const;
    bool setCoils(const QString &path, int start, const QVector<bool> &values);
    QVector<bool> discreteInputs(const QString &path, int start, int count) const;
    bool setDiscreteInputs(const QString &path, int start, const QVector<bool> &values);
    QVector<quint16> holdingRegisters(const QString &path, int start, int count) const;
    bool setHoldingRegisters(const QString &path, int start, const QVector<quint16> &values);
    QVector<quint16> inputRegisters(const QString &path, int start, int count) const;
    bool setInputRegisters(const QString &path, int start, const QVector<quint16> &values);

    // Files of records. setFile replaces (or creates) a whole file.
    QVector<quint16> fileRecords(const QString &path, int file, int record, int count) const;
    bool setFileRecords(const QString &path, int file, int record, const QVector<quint16> &values);
    bool setFile(const QString &path, int file, const QVector<quint16> &records);
    int fileSize(const QString &path, int file) const; // records; -1 when there is no such file

    // Identification objects (function 43/14).
    QByteArray object(const QString &path, int id) const;
    bool setObject(const QString &path, int id, const QByteArray &value);
    bool removeObject(const QString &path, int id);

    // Event counter and the status word it reports (function 11).
    bool setStatusScript(const QString &path, const QVector<StatusStep> &steps);
    int eventCount(const QString &path) const; // -1 for an unknown path
    bool setEventCount(const QString &path, quint16 count);

    // Encapsulation (function 43/13): a null reply echoes the request's payload.
    bool setEncapsulation(const QString &path, const QByteArray &reply, quint8 mei = 0x0D);

    // Boot loader (function 8 sub 1 data 0xFFFF enters it; codes 65 to 68 work only there).
    bool isInBootloader(const QString &path) const;
    bool setBootloader(const QString &path, bool on);
    QByteArray flashPage(const QString &path, int page) const;

    // Faults. An empty path means the whole line. A script is a queue consumed one entry per
    // request; a module's entry takes precedence over the line's, and both come before rates.
    bool queueFaults(const QString &path, const QVector<Fault> &faults);
    bool setFaultRate(const QString &path, double rate, const QVector<Fault> &choices = {});
    void setSeed(quint32 seed);
    void clearFaults();
    // Whether the seeded generator decides anything: a fault rate above 0 anywhere, or a
    // scripted late or duplicate fault whose delay is a range.
    bool drawsAtRandom() const;

    // Replay. From now on every request frame is answered from the recording instead of the
    // module tree: the next reply recorded for the same bytes, as recorded (frame check and
    // all), or silence. Faults and the tree's contents play no part; the frame check still
    // finds where a request ends on the line, and pacing still times the reply.
    void setReplay(const CaptureReplay &replay);
    bool isReplaying() const;
    CaptureReplay replay() const; // what is left of the recording

    QVector<LoggedRequest> requestLog(const QString &path = QString()) const;
    void clearRequestLog();
    Counters counters() const;
    void resetCounters();

    static QString faultKindName(FaultKind kind);
    static bool faultKindFromName(const QString &name, FaultKind *kind);
    static QStringList faultKindNames(); // every kind but none
    // One line for a log: the kind and its parameters ("late by 512 ms", "exception 4").
    static QString describeFault(const Fault &fault);

Q_SIGNALS:
    // Emitted after each request that reached a module, in the thread this object lives in (its
    // event loop must run for requests from a line; respond() emits at once). `fault` is the
    // one injected, a drawn delay filled in (delayMs equal to maxDelayMs); `request` the frame
    // as received, frame check included.
    void requestHandled(const QString &path, int function, const Simulator::Fault &fault,
                        const QByteArray &request);
    // In a replay, emitted for each request frame as requestHandled() would be; `reply` is the
    // bytes that went back (empty for silence).
    void requestReplayed(const QByteArray &request, Simulator::ReplayOutcome outcome,
                         const QByteArray &reply);

private:
    friend class SimulatorPrivate;
    std::unique_ptr<SimulatorPrivate> d;
};

Q_DECLARE_METATYPE(Simulator::FaultKind)
Q_DECLARE_METATYPE(Simulator::Fault)
Q_DECLARE_METATYPE(Simulator::ReplayOutcome)

#endif // VYSIM_SIMULATOR_H
