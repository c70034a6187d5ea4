#ifndef VYCTL_CAPTURE_H
#define VYCTL_CAPTURE_H

#include <QElapsedTimer>
#include <QFile>
#include <QString>

class ModbusClient;

// --capture: every frame of a session as JSON lines, for vysim --replay. The first line names
// the capture, its version, the device as given and the start (UTC); then one line per frame
// written ("dir":"out") and one per attempt's end ("dir":"in", with the status, its code and
// the bytes received), each with the milliseconds since the start:
//
//     {"capture":"vyctl","version":1,"device":"sim","started":"2024-03-05T10:00:00.000Z"}
//     {"t":0,"dir":"out","hex":"010300100002c643"}
//     {"t":3,"dir":"in","status":"ok","code":0,"hex":"0103041234abcd..."}
//
// Each line goes to the file as soon as it is complete, so a session cut short keeps every
// line written until then.
class Capture
{
public:
    // Creates (or empties) the file and writes the first line; false with the reason in
    // errorString().
    bool open(const QString &fileName, const QString &device);
    // Writes a line for each frame and attempt of the client from now on.
    void attach(ModbusClient *client);

    // Whether every line so far reached the file; if not, errorString() tells why and
    // lines() how many did.
    bool ok() const { return m_error.isEmpty(); }
    int lines() const { return m_lines; }
    QString errorString() const { return m_error; }
    QString fileName() const { return m_file.fileName(); }

private:
    void writeLine(const QByteArray &json);
    void frameWritten(const QByteArray &frame);
    void attemptEnded(int status, const QByteArray &received);

    // A plain file rather than a QSaveFile: a capture is worth most when the session ends
    // badly, and a QSaveFile would keep nothing of a session cut short.
    QFile m_file;
    QElapsedTimer m_clock;
    int m_lines = 0;
    QString m_error;
};

#endif // VYCTL_CAPTURE_H
