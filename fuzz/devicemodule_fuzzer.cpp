// Every operation of Modbus::AbstractDeviceModule against a scripted line that answers each
// request with fuzzer bytes. Caller buffers are heap blocks of exactly the size the count
// asks for, so an operation that writes or reads past them is caught.
//
// Input: an operation byte, a path byte (bits 0-2: gates, up to 4), three 16-bit parameters
// (start or file or object id, count or record, count of file records), then the line's
// script (see ScriptedDevice).

#include "fuzzinput.h"
#include "scripteddriver.h"

#include "abstractdevicemodule.h"
#include "modbusclient.h"
#include "vyglobal.h"

#include <memory>

using Modbus::AbstractDeviceModule;
using Modbus::ModuleStatus;

namespace {

enum Operation {
    ReadBit,
    ReadRoBit,
    WriteBit,
    ReadWord,
    ReadRoWord,
    WriteWord,
    ReadFile,
    WriteFile,
    ReadObject,
    ReadTrunk,
    ReadEventCount,
    Wait,
    Transmit,
    GetBit,
    SetBit,
    Restart,
    OperationCount
};

QString pathWithGates(int gates)
{
    QString path = QStringLiteral("1");
    for (int i = 0; i < gates; ++i)
        path += QLatin1Char('/') + QString::number(3 + i);
    return path;
}

// What any operation may report: success, a communication code or an exception.
bool isDefinedStatus(ModuleStatus status)
{
    const int value = status.data();
    return value == ModuleStatus::NoError || value == ModuleStatus::InvalidReply
        || value == ModuleStatus::Timeout || value == ModuleStatus::WriteError
        || status.isException();
}

// Caller data for the writes: a pattern in a block of exactly the size sent.
ExactBuffer *pattern(int size)
{
    auto *buffer = new ExactBuffer{size_t(size)};
    for (int i = 0; i < size; ++i)
        buffer->data()[i] = char(i * 7 + 1);
    return buffer;
}

void checkTransfer(int done, int count, ModuleStatus status)
{
    FUZZ_CHECK(done >= 0 && done <= count);
    FUZZ_CHECK(isDefinedStatus(status));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Replies that do not fit their request are logged; here that is most of them.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput input(data, size);
    const int operation = input.byte() % OperationCount;
    const int gates = (input.byte() & 0x07) % 5;
    const quint16 first = input.word();
    const quint16 second = input.word();
    const quint16 third = input.word();

    ScriptedDriver driver(&input);
    driver.open();
    ModbusClient client;
    client.setDriver(&driver);
    const AbstractDeviceModule module(pathWithGates(gates), &client);

    ModuleStatus status(0x1234); // every operation that sends must overwrite it
    switch (operation) {
    case ReadBit:
    case ReadRoBit: {
        ExactBuffer bits{size_t((second + 7) / 8)};
        const int done = operation == ReadBit
            ? module.readBit(first, second, bits.data(), &status)
            : module.readRoBit(first, second, bits.data(), &status);
        if (second > 0)
            checkTransfer(done, second, status);
        else
            FUZZ_CHECK(done == 0 && status.data() == 0x1234); // nothing sent, status untouched
        if (status && second > 0)
            FUZZ_CHECK(done == second);
        break;
    }
    case WriteBit: {
        const std::unique_ptr<ExactBuffer> bits(pattern((second + 7) / 8));
        const int done = module.writeBit(first, second, bits->data(), &status);
        if (second > 0)
            checkTransfer(done, second, status);
        break;
    }
    case ReadWord:
    case ReadRoWord: {
        ExactBuffer words{size_t(2 * second)};
        const int done = operation == ReadWord
            ? module.readWord(first, second, words.data(), &status)
            : module.readRoWord(first, second, words.data(), &status);
        if (second > 0)
            checkTransfer(done, second, status);
        if (status && second > 0)
            FUZZ_CHECK(done == second);
        break;
    }
    case WriteWord: {
        const std::unique_ptr<ExactBuffer> words(pattern(2 * second));
        const int done = module.writeWord(first, second, words->data(), &status);
        if (second > 0)
            checkTransfer(done, second, status);
        break;
    }
    case ReadFile: {
        ExactBuffer words{size_t(2 * third)};
        const int done = module.readFile(first, second, third, words.data(), &status);
        if (third > 0)
            checkTransfer(done, third, status);
        break;
    }
    case WriteFile: {
        const std::unique_ptr<ExactBuffer> words(pattern(2 * third));
        const int done = module.writeFile(first, second, third, words->data(), &status);
        if (third > 0)
            checkTransfer(done, third, status);
        break;
    }
    case ReadObject: {
        QByteArray value("unchanged");
        status = module.readObject(first, value);
        FUZZ_CHECK(isDefinedStatus(status));
        if (!status)
            FUZZ_CHECK(value == "unchanged");
        break;
    }
    case ReadTrunk: {
        const QByteArray block = module.readTrunk(first, &status);
        FUZZ_CHECK(isDefinedStatus(status));
        if (block.size() > 2) {
            // Only a block that passes its own check is delivered.
            const auto *bytes = reinterpret_cast<const uchar *>(block.constData());
            const int length = bytes[0] << 8 | bytes[1];
            FUZZ_CHECK(block.size() == length + 2);
            FUZZ_CHECK(crc16(bytes, length) == (bytes[length] << 8 | bytes[length + 1]));
        } else {
            FUZZ_CHECK(block.isEmpty() || block == QByteArray(2, '\0'));
        }
        break;
    }
    case ReadEventCount: {
        quint16 word = 0;
        quint16 count = 0;
        status = module.readEventCount(&word, &count);
        FUZZ_CHECK(isDefinedStatus(status));
        break;
    }
    case Wait: {
        quint16 word = 0;
        status = module.wait(&word);
        FUZZ_CHECK(isDefinedStatus(status) || status.isDeviceError());
        if (status.isDeviceError())
            FUZZ_CHECK(status.data() == word && word != 0xFFFF);
        break;
    }
    case Transmit: {
        const std::unique_ptr<ExactBuffer> payload(pattern(second % 200));
        const QByteArray reply = module.transmit(payload->data(), payload->size(), &status);
        FUZZ_CHECK(isDefinedStatus(status));
        if (!status)
            FUZZ_CHECK(reply.isEmpty());
        break;
    }
    case GetBit:
        module.getBit(first, &status);
        FUZZ_CHECK(isDefinedStatus(status));
        break;
    case SetBit:
        status = module.setBit(first, second & 1);
        FUZZ_CHECK(isDefinedStatus(status));
        break;
    case Restart:
        status = (second & 1) ? module.enterBootloaderMode() : module.restart(second & 2);
        FUZZ_CHECK(isDefinedStatus(status));
        break;
    }
    return 0;
}
