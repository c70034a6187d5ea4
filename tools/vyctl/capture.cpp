#include "capture.h"

#include <modbusclient.h>
#include <modulestatus.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

using Modbus::ModuleStatus;

namespace {

// The outcome words of the capture format; anything else the client might report is told by
// its code alone.
QString statusWord(int status)
{
    switch (status) {
    case ModuleStatus::NoError:
        return QStringLiteral("ok");
    case ModuleStatus::Timeout:
        return QStringLiteral("timeout");
    case ModuleStatus::InvalidReply:
        return QStringLiteral("invalid reply");
    case ModuleStatus::WriteError:
        return QStringLiteral("write error");
    case ModuleStatus::NotOpen:
        return QStringLiteral("not open");
    default:
        return QStringLiteral("status %1").arg(status);
    }
}

// A string as JSON writes it, quotes and escapes included.
QByteArray jsonString(const QString &text)
{
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

} // namespace

// The lines are put together by hand so that their members stay in the order of the format
// (QJsonObject would sort them), which keeps a capture readable line by line.

bool Capture::open(const QString &fileName, const QString &device)
{
    m_file.setFileName(fileName);
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        m_error = m_file.errorString();
        return false;
    }
    m_clock.start();
    const QString started = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    writeLine("{\"capture\":\"vyctl\",\"version\":1,\"device\":" + jsonString(device)
              + ",\"started\":" + jsonString(started) + '}');
    return ok();
}

void Capture::attach(ModbusClient *client)
{
    QObject::connect(client, &ModbusClient::messageWritten,
                     [this](const QByteArray &frame) { frameWritten(frame); });
    QObject::connect(
        client, &ModbusClient::messageRead,
        [this](int status, const QByteArray &received) { attemptEnded(status, received); });
    // A line that is not open ends the exchange before any frame, without messageRead.
    QObject::connect(client, &ModbusClient::statusCodeChanged,
                     [this](int code, int, const QString &) {
                         if (code == ModuleStatus::NotOpen)
                             attemptEnded(code, QByteArray());
                     });
}

void Capture::writeLine(const QByteArray &json)
{
    if (!ok())
        return; // lines after a lost one would tell a session that did not happen
    // One write of the whole line, flushed at once: the file holds whole lines only, up to
    // the last one written.
    const QByteArray line = json + '\n';
    if (m_file.write(line) != line.size() || !m_file.flush()) {
        m_error = m_file.errorString();
        return;
    }
    ++m_lines;
}

void Capture::frameWritten(const QByteArray &frame)
{
    writeLine("{\"t\":" + QByteArray::number(m_clock.elapsed()) + ",\"dir\":\"out\",\"hex\":\""
              + frame.toHex() + "\"}");
}

void Capture::attemptEnded(int status, const QByteArray &received)
{
    writeLine("{\"t\":" + QByteArray::number(m_clock.elapsed()) + ",\"dir\":\"in\",\"status\":"
              + jsonString(statusWord(status)) + ",\"code\":" + QByteArray::number(status)
              + ",\"hex\":\"" + received.toHex() + "\"}");
}
