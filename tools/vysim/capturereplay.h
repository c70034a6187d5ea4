#ifndef VYSIM_CAPTUREREPLAY_H
#define VYSIM_CAPTUREREPLAY_H

#include "simulator.h"

#include <QByteArray>
#include <QHash>
#include <QQueue>
#include <QString>
#include <QStringList>

// A session a client recorded with vyctl --capture, turned into answers: for each distinct
// request frame (frame check included), the bytes that came back for it, in the order they
// came. The file is JSON lines: a header
//
//     {"capture":"vyctl","version":1,"device":"sim","started":"2024-03-05T10:00:00.000Z"}
//
// then a line for each frame written and one for each attempt's end:
//
//     {"t":0,"dir":"out","hex":"010300100002c643"}
//     {"t":3,"dir":"in","status":"ok","code":0,"hex":"0103041234abcd2886"}
//
// An "in" line answers the "out" line before it, and its bytes (empty: the module stayed
// silent) are the reply. An "in" line after a write error or a line that was not open
// answers nothing, as the request never reached the module; an "in" line with no "out" since
// the last one (bytes thrown away while the client waited for a quiet line) is skipped too.
// A header line further on starts another session, so captures joined end to end (cat) replay
// as one. A plain value: copy it freely.
class CaptureReplay
{
public:
    // Reads a capture, checking every recorded request against `check` (a request whose frame
    // check does not match could never be told apart on the line). A file that is not a
    // capture or has a malformed line fails with errorString() naming the line, and leaves this
    // object as it was.
    bool load(const QString &fileName, Simulator::Check check = Simulator::Check::System);
    bool parse(const QByteArray &data, Simulator::Check check = Simulator::Check::System);
    QString errorString() const { return m_error; }
    // What a successful read passed over, one line each: a last line cut short by the end of
    // the session.
    QStringList warnings() const { return m_warnings; }

    // The next reply recorded for `request` in *reply (cleared otherwise).
    Simulator::ReplayOutcome take(const QByteArray &request, QByteArray *reply);

    int requestCount() const { return m_replies.size(); } // distinct request frames recorded
    int repliesLeft() const { return m_left; } // recorded replies not taken yet

private:
    QHash<QByteArray, QQueue<QByteArray>> m_replies;
    int m_left = 0;
    QString m_error;
    QStringList m_warnings;
};

#endif // VYSIM_CAPTUREREPLAY_H
