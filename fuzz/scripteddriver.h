#ifndef SCRIPTEDDRIVER_H
#define SCRIPTEDDRIVER_H

#include "devicedriver.h"

#include <QByteArray>
#include <QIODevice>
#include <QList>

class FuzzInput;

// An in-memory line whose far end is a script: every frame written to it is answered with the
// next reply of the script, delivered in pieces. Nothing ever waits: a wait for more input
// delivers the next piece at once, or reports silence when the reply has no more.
//
// Script, per frame written: a control byte, then its pieces.
//   bits 0-2  number of pieces (0: the module stays silent)
//   bit 4     the reply's frame check is appended to its last piece, so that the fuzzer
//             reaches what lies behind the check without having to find it
//   bit 5     pieces of the previous reply still in flight arrive after this write (late reply)
//   bit 6     reopening after a failed write fails
//   bit 7     the write fails
// Each piece is a length byte followed by that many bytes. An exhausted script is silence.
class ScriptedDevice : public QIODevice
{
    Q_OBJECT

public:
    explicit ScriptedDevice(FuzzInput *script, QObject *parent = nullptr);

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override;
    bool waitForReadyRead(int msecs) override;
    bool waitForBytesWritten(int msecs) override;

    void discardInput();
    bool reopenFails() const { return m_reopenFails; }

    // Every frame written, in order.
    QList<QByteArray> frames() const { return m_frames; }

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 size) override;

private:
    FuzzInput *m_script;
    QList<QByteArray> m_frames;
    QList<QByteArray> m_pieces; // not yet arrived
    QByteArray m_arrived; // arrived, not yet read
    bool m_writeFails = false;
    bool m_reopenFails = false;
};

class ScriptedDriver : public DeviceDriver
{
    Q_OBJECT

public:
    explicit ScriptedDriver(FuzzInput *script, QObject *parent = nullptr);

    bool open() override;
    bool isOpen() const override;
    void close() override;
    QStringList avaliablePorts() const override { return {}; }
    QString portName() const override { return QStringLiteral("scripted"); }
    void setPortName(const QString &) override { }
    void clear() override;
    QIODevice *device() const override { return m_device; }

    ScriptedDevice *scriptedDevice() const { return m_device; }

private:
    ScriptedDevice *m_device;
};

#endif // SCRIPTEDDRIVER_H
