#ifndef SCRIPTEDPEER_H
#define SCRIPTEDPEER_H

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QWaitCondition>

#include <atomic>
#include <functional>
#include <thread>

// Plays a device module on the far side of a transport, on a thread of its own, so that a
// blocking talk() on the test's thread has someone to talk to. For every request that arrives
// it takes the next answer of its script; once the script is used up it stays silent.
//
// Two kinds of line: the master side of a pty pair (the descriptor stays the caller's), or a
// TCP listener on 127.0.0.1 that serves one connection after another.
//
// Instead of a script the peer can take a responder, called on the peer's thread for every
// request, which computes the answer (a device model with faults of its own); requests are then
// cut out of the stream by a frame-length function, so that requests of different lengths, or
// several queued behind a slow answer, each arrive whole and alone.
class ScriptedPeer
{
public:
    struct Answer
    {
        QByteArray bytes; // empty: stay silent for this request
        int delayMs = 0; // before the first byte
        int pieceSize = 0; // 0: all bytes in one write; else pieces of this size ...
        int pieceDelayMs = 0; // ... with this pause between them
        // Close the TCP connection abruptly (reset) instead of answering.
        bool resetConnection = false;
        // TCP: close the connection in order (end of stream) once the bytes are out.
        bool closeAfter = false;

        static Answer silence() { return Answer(); }
        static Answer reply(const QByteArray &bytes, int delayMs = 0)
        {
            Answer a;
            a.bytes = bytes;
            a.delayMs = delayMs;
            return a;
        }
        static Answer pieces(const QByteArray &bytes, int size, int pauseMs)
        {
            Answer a;
            a.bytes = bytes;
            a.pieceSize = size;
            a.pieceDelayMs = pauseMs;
            return a;
        }
        static Answer replyAndClose(const QByteArray &bytes)
        {
            Answer a;
            a.bytes = bytes;
            a.closeAfter = true;
            return a;
        }
        static Answer reset()
        {
            Answer a;
            a.resetConnection = true;
            return a;
        }
    };

    // requestSize: the length of each request frame, so that a request is recognised whole
    // however it is split on the way; 0 takes whatever arrives until a short quiet spell.
    ScriptedPeer(int masterFd, int requestSize, const QList<Answer> &script);
    ScriptedPeer(int requestSize, const QList<Answer> &script); // TCP on 127.0.0.1

    // The answer to one request, given whole with its frame check.
    using Responder = std::function<Answer(const QByteArray &request)>;
    // The length of the frame that starts the bytes given: 0 while too few bytes are in to
    // tell, -1 when it cannot be told (the frame then ends at a short quiet spell).
    using FrameLength = std::function<int(const QByteArray &bytes)>;
    ScriptedPeer(const FrameLength &frameLength, const Responder &responder); // TCP on 127.0.0.1
    ~ScriptedPeer();

    // The frame check of the system's frames (CRC-16, polynomial 0x1021, initial 0xFFFF, no
    // reflection), computed bit by bit here rather than by the library under test.
    static quint16 frameCheck(const QByteArray &bytes);
    // bytes followed by their frame check, high byte first.
    static QByteArray withCheck(const QByteArray &bytes);

    bool isListening() const { return m_listenFd >= 0; }
    quint16 port() const { return m_port; }
    // "127.0.0.1:<port>"
    QString address() const;

    QList<QByteArray> requests() const;
    // Blocks until count requests have arrived, at most timeoutMs.
    bool waitForRequests(int count, int timeoutMs = 10000) const;
    int connections() const { return m_connections.load(); }

    // Resets the current connection at once (the peer vanishes) and keeps listening or not.
    // Returns once the reset has been sent.
    void dropConnection(bool keepListening);

private:
    void run();
    bool readRequest(int fd, QByteArray *request);
    bool readFrame(int fd, QByteArray *request);
    void openListener();
    bool answer(int fd, const Answer &a);
    int acceptConnection();
    void resetFd(int fd);

    int m_fd = -1; // the line the peer serves on
    bool m_ownsFd = false;
    int m_listenFd = -1;
    quint16 m_port = 0;
    int m_wakeFds[2] = {-1, -1};
    int m_requestSize;
    QList<Answer> m_script;
    FrameLength m_frameLength;
    Responder m_responder;
    QByteArray m_pending; // bytes of the connection past the last request cut out

    mutable QMutex m_mutex;
    mutable QWaitCondition m_changed;
    QList<QByteArray> m_requests;
    int m_dropRequest = 0; // 1: drop and listen on, 2: drop and stop listening
    bool m_dropDone = false;
    std::atomic<int> m_connections{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

#endif // SCRIPTEDPEER_H
