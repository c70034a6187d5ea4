#ifndef VYSIM_SIMULATOR_P_H
#define VYSIM_SIMULATOR_P_H

// Private to the simulator; not API.

#include "capturereplay.h"
#include "simulator.h"

#include <QJsonObject>
#include <QMap>
#include <QMutex>
#include <QQueue>
#include <QWaitCondition>

#include <atomic>
#include <deque>
#include <memory>
#include <random>
#include <vector>

namespace vysim {

quint16 systemCrc(const char *data, int length);
quint16 modbusCrc(const char *data, int length);

// Appends the frame check in the line's byte order.
void appendCheck(QByteArray &frame, Simulator::Check check);
bool checkMatches(const char *frame, int length, Simulator::Check check);

// Total length of the request frame that starts at data, frame check included: > 0 when the
// bytes so far tell it, 0 when more bytes are needed to tell, -1 when the function's request has
// no length of its own (its end is found by the frame check or by the line falling silent).
int requestFrameLength(const uchar *data, int size);

struct File
{
    QVector<quint16> records;
    QString comment;
};

struct Module
{
    quint8 address = 0;
    QString path;
    QString name;
    QString comment;
    bool online = true;

    QVector<bool> coils;
    QVector<bool> discreteInputs;
    QVector<quint16> holding;
    QVector<quint16> input;
    QMap<int, File> files;
    QMap<int, QByteArray> objects;
    quint8 conformity = 0x83;

    quint16 eventCount = 0;
    QVector<Simulator::StatusStep> statusScript;
    int statusStep = 0;
    int statusPolls = 0; // polls already reported from the current step

    quint8 exceptionStatus = 0;
    QByteArray serverId;
    bool encapsulationEcho = true;
    QByteArray encapsulationReply;
    quint8 encapsulationMei = 0x0D;

    bool listenOnly = false;
    bool bootloader = false;
    QByteArray bootloaderInfo;
    int pageSize = 256;
    int pageCount = 64;
    QMap<int, QByteArray> flash;
    int currentPage = -1;
    int writePosition = 0;

    // Diagnostics counters (function 8, sub-functions 11 to 18).
    quint16 busMessages = 0;
    quint16 commErrors = 0;
    quint16 exceptionCount = 0;
    quint16 serverMessages = 0;
    quint16 noResponse = 0;

    QQueue<Simulator::Fault> faultScript;
    double faultRate = 0;
    QVector<Simulator::Fault> faultChoices;

    Module *parent = nullptr;
    std::vector<std::unique_ptr<Module>> children;

    Module *child(quint8 address) const;
    quint16 nextStatusWord();
    quint16 currentStatusWord() const;
};

struct Tree
{
    std::vector<std::unique_ptr<Module>> modules; // on the line
    int frameSize = 128;
    Simulator::Check check = Simulator::Check::System;
    int baud = 0;
    QString name;
    QString comment;
    quint32 seed = 1;
    bool seedGiven = false;
    double faultRate = 0;
    QVector<Simulator::Fault> faultChoices;
    QQueue<Simulator::Fault> faultScript;

    Module *find(const QString &path) const;
    Module *lineModule(quint8 address) const;
    void forEach(const std::function<void(Module *)> &f) const;
};

bool parseTree(const QByteArray &json, Tree *tree, QString *error);
bool parseFault(const QJsonValue &value, Simulator::Fault *fault, QString *error);
QString describeTree(const Tree &tree);

// Big-endian fields of a PDU.
inline quint16 be16(const QByteArray &b, int i)
{
    return quint16(uchar(b.at(i)) << 8 | uchar(b.at(i + 1)));
}

inline quint32 be32(const QByteArray &b, int i)
{
    return quint32(be16(b, i)) << 16 | be16(b, i + 2);
}

inline void put16(QByteArray &b, quint16 v)
{
    b.append(char(v >> 8));
    b.append(char(v & 0xFF));
}

inline QByteArray exceptionPdu(int function, int code)
{
    QByteArray r;
    r.append(char(function | 0x80));
    r.append(char(code));
    return r;
}

// One request at the module that executes it.
struct Call
{
    Module *m;
    const QByteArray &pdu; // function code first, frame check removed
    int room; // the largest reply PDU that still fits the frame through the gates
    const Simulator::Fault &fault; // the fault drawn for this request
    int fc;
    int size;

    QByteArray reply() const { return QByteArray(1, char(fc)); }
    QByteArray fail(int code) const { return exceptionPdu(fc, code); }
};

// Where a request keeps the numbers its log entry shows.
enum class LogFields {
    None,
    StartCount, // start and count at 1 and 3
    Single, // one address at 1
    FileRecord, // the first sub-request's file, record and count at 3, 5 and 7
};

// Everything the simulator knows about one function code.
struct Function
{
    quint8 code;
    LogFields log;
    // Request frame length: `length`, plus the byte at `countAt` when that is set; `lengthOf`,
    // when set, works it out from the bytes instead (see requestFrameLength).
    int length;
    int countAt;
    int (*lengthOf)(const uchar *data, int size);
    // The reply PDU, an exception PDU, or empty for no reply.
    QByteArray (*execute)(const Call &call);
};

// The row of a function code the modules know; null for any other.
const Function *function(int code);

// Outcome of one request frame.
struct Exchange
{
    QByteArray reply; // without frame check; empty for silence
    bool silent = true;
    Simulator::Fault fault;
    bool answered = false; // a module took the request (logged)
    Simulator::LoggedRequest log;
    bool exception = false;
};

// Runs one request (address and PDU, frame check removed) through the tree.
class Engine
{
public:
    Engine(Tree *tree, std::mt19937 *random)
        : m_tree(tree)
        , m_random(random)
    { }
    Exchange run(const QByteArray &request);

private:
    bool process(Module *module, const QByteArray &request, int depth, Exchange &ex,
                 QByteArray *reply);
    QByteArray execute(Module *module, const QByteArray &pdu, int depth, Exchange &ex);
    Simulator::Fault pickFault(Module *module);
    Module *sibling(const Module *module) const;
    static void spoilReply(const Simulator::Fault &fault, QByteArray *pdu);

    Tree *m_tree;
    std::mt19937 *m_random;
};

// A piece of a reply, due on the line at a time on the monotonic clock.
struct Chunk
{
    QByteArray bytes;
    qint64 due = 0;
};

// One line: a pty master or an accepted TCP connection. Owned by the loop thread.
struct Connection
{
    int fd = -1;
    bool pty = false;
    int slaveFd = -1; // held open so the master never sees a hang-up
    QString slavePath;
    QByteArray in;
    qint64 firstByteNs = 0;
    qint64 lastByteNs = 0;
    std::deque<Chunk> out;
    qint64 blockedSinceNs = 0;
    qint64 lineFreeNs = 0;
};

} // namespace vysim

QT_FORWARD_DECLARE_CLASS(QThread)

class SimulatorPrivate
{
public:
    explicit SimulatorPrivate(Simulator *q)
        : q(q)
        , random(1)
    { }

    vysim::Module *module(const QString &path) const { return tree.find(path); }

    // The line thread (the loop and everything it calls lives in simloop.cpp).
    void startLoop();
    void stopLoop();
    quint16 listenTcp(quint16 port);
    QString openPty();
    void closeLines();
    void loop();
    void adoptPending();
    void readInput(vysim::Connection &c, qint64 now);
    void extractFrames(vysim::Connection &c, qint64 now, bool idle);
    struct Response
    {
        QVector<QByteArray> pieces; // empty for silence
        int delayMs = 0; // before the first piece
        int gapMs = 0; // between pieces
        bool answered = false;
        QString path;
        int function = 0;
        Simulator::Fault fault; // a drawn delay filled in
        QByteArray request; // the frame as received
        bool replayed = false; // answered from a recording: `outcome` tells how
        Simulator::ReplayOutcome outcome = Simulator::ReplayOutcome::Unknown;
    };
    Response respond(const QByteArray &frame);
    Response replayResponse(const QByteArray &frame);
    // Emits the signals that tell of a response, at once or queued to the Simulator's thread.
    void announce(const Response &r, bool queued);
    void handleFrame(vysim::Connection &c, const QByteArray &frame, qint64 now);
    void flushOutput(vysim::Connection &c, qint64 now);
    void spinUntilDue(qint64 &now);
    void closeConnection(vysim::Connection &c);
    void closeAll(); // every listener and connection the loop owns
    void wake();
    void runInLoop(); // waits until the loop has adopted pending work

    Simulator *q;
    mutable QMutex lock;
    QWaitCondition adopted;
    vysim::Tree tree;
    std::mt19937 random;
    QVector<Simulator::LoggedRequest> log;
    Simulator::Counters counters;
    std::unique_ptr<CaptureReplay> replay; // null unless replaying
    QString error;

    // Handed to the loop under the lock.
    std::vector<int> pendingListeners;
    std::vector<vysim::Connection> pendingPtys;
    bool closeRequested = false;
    quint64 requestGeneration = 0;
    quint64 adoptedGeneration = 0;

    // Owned by the loop thread.
    std::vector<int> listeners;
    std::vector<vysim::Connection> connections;

    int wakeRead = -1;
    int wakeWrite = -1;
    std::atomic<bool> stopping{false};
    QThread *thread = nullptr;
};

#endif // VYSIM_SIMULATOR_P_H
