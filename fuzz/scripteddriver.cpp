/*
 * ScriptedDevice plays a serial line from the fuzzer's script: every frame written is recorded and
 * then reads one control byte that decides whether the write fails, whether the next open fails,
 * and which reply pieces follow. The first piece arrives at once and each waitForReadyRead
 * delivers another. ScriptedDriver exposes this device as a DeviceDriver.
 */
#include "scripteddriver.h"

#include "fuzzinput.h"

#include "vyglobal.h"

#include <cstring>

ScriptedDevice::ScriptedDevice(FuzzInput *script, QObject *parent)
    : QIODevice(parent)
    , m_script(script)
{ }

qint64 ScriptedDevice::bytesAvailable() const
{
    return m_arrived.size() + QIODevice::bytesAvailable();
}

bool ScriptedDevice::waitForReadyRead(int)
{
    // No pieces left looks to the caller like a timeout.
    if (m_pieces.isEmpty())
        return false;
    m_arrived += m_pieces.takeFirst();
    return true;
}

bool ScriptedDevice::waitForBytesWritten(int)
{
    return !m_writeFails;
}

void ScriptedDevice::discardInput()
{
    m_arrived.clear();
}

qint64 ScriptedDevice::readData(char *data, qint64 maxSize)
{
    const int n = int(qMin<qint64>(maxSize, m_arrived.size()));
    std::memcpy(data, m_arrived.constData(), size_t(n));
    m_arrived.remove(0, n);
    return n;
}

qint64 ScriptedDevice::writeData(const char *data, qint64 size)
{
    m_frames.append(QByteArray(data, int(size)));
    // Bit 7 fails the write, bit 6 the next open, bit 5 keeps undelivered pieces, bit 4 appends a
    // check, and bits 0-2 count the pieces.
    const quint8 control = m_script->byte();
    m_writeFails = control & 0x80;
    m_reopenFails = control & 0x40;
    if (!(control & 0x20))
        m_pieces.clear();
    if (!m_writeFails) {
        QList<QByteArray> reply;
        for (int i = 0; i < (control & 0x07); ++i)
            reply.append(m_script->bytes(m_script->byte()));
        if ((control & 0x10) && !reply.isEmpty()) {
            // The check covers all pieces joined, high byte first, and goes after the last piece.
            const QByteArray whole = reply.join();
            const quint16 check = crc16(whole.constData(), whole.size());
            reply.last().append(char(check >> 8)).append(char(check & 0xFF));
        }
        m_pieces += reply;
        // The first piece is on the line as soon as the frame has left.
        if (!m_pieces.isEmpty())
            m_arrived += m_pieces.takeFirst();
    }
    // A failing write still reports every byte; only waitForBytesWritten reveals it.
    return size;
}

ScriptedDriver::ScriptedDriver(FuzzInput *script, QObject *parent)
    : DeviceDriver(parent)
    , m_device(new ScriptedDevice(script, this))
{ }

bool ScriptedDriver::open()
{
    if (m_device->reopenFails())
        return false;
    return m_device->open(QIODevice::ReadWrite | QIODevice::Unbuffered);
}

bool ScriptedDriver::isOpen() const
{
    return m_device->isOpen();
}

void ScriptedDriver::close()
{
    m_device->close();
}

void ScriptedDriver::clear()
{
    m_device->discardInput();
}
