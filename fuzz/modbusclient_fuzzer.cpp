// ModbusClient::talk over a scripted line that answers every frame with fuzzer bytes, with a
// reply buffer of exactly the capacity given. Checks that a success is a frame that passes the
// check, and that every attempt is reported.
//
// Input: a flags byte (bit 0: reply shares the request's memory, bit 1: the builder form,
// bit 2: transport closed, bit 3: no transport), a length byte and that many request bytes
// (address and PDU; in the builder form the gate count of the path and the PDU), a reply
// capacity byte (unused by the builder form), then the line's script (see ScriptedDevice).

#include "fuzzinput.h"
#include "scripteddriver.h"

#include "messagebuilder.h"
#include "modbusclient.h"
#include "modulestatus.h"
#include "vyglobal.h"

#include <QtGlobal>

using Modbus::ModuleStatus;

namespace {

struct Report
{
    int written = 0;
    int read = 0;
    int statusChanges = 0;
    int lastStatus = 0;
    int lastReadStatus = 0;
    QByteArray lastRead;
};

void checkReply(const uchar *reply, int result, const QByteArray &frame)
{
    const quint16 check = quint16(reply[result] << 8 | reply[result + 1]);
    FUZZ_CHECK(crc16(reply, result) == check);
    FUZZ_CHECK(reply[0] == quint8(frame.at(0)));
    FUZZ_CHECK((reply[1] & 0x7F) == quint8(frame.at(1)));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Write failures are logged; thousands of them per second say nothing here.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput input(data, size);
    const quint8 flags = input.byte();
    QByteArray request = input.bytes(input.byte());
    const int capacity = input.byte();

    ScriptedDriver driver(&input);
    if (!(flags & 0x04))
        driver.open();
    ModbusClient client;
    if (!(flags & 0x08))
        client.setDriver(&driver);

    Report report;
    QObject::connect(&client, &ModbusClient::messageWritten,
                     [&](const QByteArray &) { ++report.written; });
    QObject::connect(&client, &ModbusClient::messageRead, [&](int status, const QByteArray &msg) {
        ++report.read;
        report.lastReadStatus = status;
        report.lastRead = msg;
    });
    QObject::connect(&client, &ModbusClient::statusCodeChanged,
                     [&](int code, int, const QString &) {
                         ++report.statusChanges;
                         report.lastStatus = code;
                     });

    int result;
    QByteArray reply;
    if (flags & 0x02) {
        // The request's first byte picks the gates of the path; the rest is the PDU.
        QString path = QStringLiteral("1");
        for (int i = 0; i < (request.isEmpty() ? 0 : quint8(request.at(0)) % 4); ++i)
            path += QStringLiteral("/7");
        MessageBuilder builder(path);
        builder.appendRaw(request.constData() + 1, request.size() - 1);
        request = builder.buffer();
        result = client.talk(builder);
        reply = builder.buffer();
        FUZZ_CHECK(builder.pos() == 0);
        FUZZ_CHECK(reply.size() == qMax(result, 0));
    } else if (flags & 0x01) {
        // One buffer for both, as large as the larger of request and capacity.
        ExactBuffer shared{size_t(qMax(request.size(), capacity))};
        std::memcpy(shared.data(), request.constData(), size_t(request.size()));
        result = client.talk(shared.data(), capacity, shared.data(), request.size());
        if (result >= 2)
            checkReply(shared.bytes(), result, driver.scriptedDevice()->frames().value(0));
        reply = QByteArray(shared.data(), qMax(result, 0));
    } else {
        const ExactBuffer requestCopy(request);
        ExactBuffer replyBuffer{size_t(capacity)};
        result = client.talk(replyBuffer.data(), capacity, requestCopy.data(), requestCopy.size());
        if (result >= 2) {
            FUZZ_CHECK(result + 2 <= capacity);
            checkReply(replyBuffer.bytes(), result, driver.scriptedDevice()->frames().value(0));
        }
    }

    const QList<QByteArray> frames = driver.scriptedDevice()->frames();
    if (result == ModuleStatus::NotOpen) {
        FUZZ_CHECK((flags & 0x0C) != 0);
        FUZZ_CHECK(report.statusChanges == 1 && report.written == 0 && report.read == 0);
        FUZZ_CHECK(frames.isEmpty());
        return 0;
    }
    FUZZ_CHECK(result >= 2 || result == ModuleStatus::InvalidReply
               || result == ModuleStatus::Timeout || result == ModuleStatus::WriteError);
    // Every frame on the line is the request with its check, and every attempt is reported.
    FUZZ_CHECK(!frames.isEmpty());
    const QByteArray frame = frames.first();
    FUZZ_CHECK(frame.left(frame.size() - 2) == request);
    for (const QByteArray &f : frames)
        FUZZ_CHECK(f == frame);
    FUZZ_CHECK(report.written >= 1 && report.written <= 5);
    FUZZ_CHECK(report.read == report.written && report.statusChanges == report.read);
    FUZZ_CHECK(report.lastReadStatus == qMin(result, 0) && report.lastStatus == qMin(result, 0));
    if (result >= 2) {
        FUZZ_CHECK(report.lastRead.size() == result + 2);
        if (flags & 0x02) {
            FUZZ_CHECK(reply == report.lastRead.left(result));
            checkReply(reinterpret_cast<const uchar *>(report.lastRead.constData()), result, frame);
        }
    } else if (result != ModuleStatus::WriteError) {
        FUZZ_CHECK(report.written == 5);
    }
    return 0;
}
