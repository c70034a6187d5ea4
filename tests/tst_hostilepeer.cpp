#include <QtTest>

#include "abstractdevicemodule.h"
#include "callerbuffers.h"
#include "devicedriver.h"
#include "modbusclient.h"
#include "scriptedpeer.h"

#include <memory>

using Modbus::AbstractDeviceModule;
using Modbus::ModuleStatus;
using Answer = ScriptedPeer::Answer;

// Module operations over a real socket driver and client against a peer that plays the modules
// behind the line and answers wrongly in one way per row. Whatever the peer does, an operation
// either fails, counting only the items really transferred, or transfers exactly the device's
// data: never success with wrong data.

namespace {

// Small timeouts keep the rows short. A late answer comes after a routed request's doubled read
// timeout, in the middle of a later attempt of a direct or a routed request. Where timing is the
// fault, the peer takes a moment for each answer, as a device does: the answers to retries that
// queued up behind a late one, and the requests after a repeated reply, are then answered only
// after the stale reply is in.
constexpr int readTimeout = 100;
constexpr int intervalTimeout = 30;
constexpr int lateDelay = 250;
constexpr int answerDelay = 10;
constexpr int duplicateGap = 5;
constexpr int piecePause = 5;
constexpr int pieceSize = 4;

enum Op {
    ReadWord,
    ReadRoWord,
    ReadBit,
    ReadRoBit,
    WriteWord,
    WriteBit,
    SetBit,
    ReadFile,
    WriteFile,
    ReadTrunk,
    ReadObject,
    ReadEventCount,
    Transmit,
};

const char *const opNames[] = {"readWord",   "readRoWord",     "readBit",  "readRoBit", "writeWord",
                               "writeBit",   "setBit",         "readFile", "writeFile", "readTrunk",
                               "readObject", "readEventCount", "transmit"};

enum Fault {
    Sound,
    SiblingModule, // the innermost address is the next module's: 01 2B 0C 05 2B 0C 08 ...
    OtherGate, // a gate level's address differs: 01 2B 0C 06 2B 0C 07 ...
    OtherFunction, // the module answers another function: 02 for 03, 15 for 14 ...
    ExtraLevel, // the module behind the addressed one answers: one routing level more
    ForeignGateException, // a gate not on the path reports it cannot reach: 01 2B 0C 06 AB 0B
    OtherLineAddress, // another module on the line answers: 02 ...
    ByteCountMismatch, // the reply carries one register, record or byte of bits more
    Late, // the first attempt of each request is answered after the client gave it up
    Duplicate, // every reply goes out twice, a few milliseconds apart
    BareAck, // a write acknowledged by address and function alone (15 00 for a file write)
    AckOtherRange, // the write landed one item further on, and the echo says so
    AckWrongCount, // the write took one item less, and the echo says so
    AckExtraBytes, // a sound echo with two bytes more inside a valid frame
    GarbageSameWrite, // three stray bytes right behind every reply, in the same write
    GarbageAfter, // the same bytes a moment after every reply
    Pieces, // every reply in pieces of four bytes with pauses shorter than the interval timeout
};

// Faults of the reply's content hit the first attempt of each request only, so that a client
// that rejects them gets a sound answer when it asks again; those of timing and framing hit
// every reply.
bool everyAttempt(Fault fault)
{
    return fault == Duplicate || fault == GarbageSameWrite || fault == GarbageAfter
        || fault == Pieces;
}

const QByteArray garbage = QByteArray::fromHex("a55ac3");

quint16 wordAt(const QByteArray &bytes, int offset)
{
    return quint16(quint8(bytes.at(offset)) << 8 | quint8(bytes.at(offset + 1)));
}

void putWord(QByteArray &bytes, quint16 value)
{
    bytes.append(char(value >> 8)).append(char(value & 0xFF));
}

QByteArray word(quint16 value)
{
    QByteArray bytes;
    putWord(bytes, value);
    return bytes;
}

QString pathText(const QVector<int> &path)
{
    QStringList parts;
    for (int address : path)
        parts << QString::number(address);
    return parts.join(QLatin1Char('/'));
}

// The modules behind the line. What each holds is a function of its path and the item's
// address until something is written there; no two modules and no two addresses of one table
// hold the same register, so data of any other module or place shows.
class Device
{
public:
    static constexpr int trunkFile = 9;

    quint16 holding(const QString &module, int i) const
    {
        return m_holding.value(module).value(i, quint16(i * 0x9E37 + seed(module) * 0x3D + 0x11));
    }
    quint16 input(const QString &module, int i) const
    {
        return quint16(i * 0x7F4B + seed(module) * 0x1F1 + 0x2222);
    }
    bool coil(const QString &module, int i) const
    {
        const quint32 mixed = quint32(i) * 0x9E3779B1u + quint32(seed(module)) * 0x85EBCA6Bu;
        return m_coils.value(module).value(i, (mixed >> 13) & 1);
    }
    bool discrete(const QString &module, int i) const
    {
        const quint32 mixed = quint32(i) * 0xC2B2AE35u + quint32(seed(module)) * 0x27D4EB2Fu;
        return (mixed >> 11) & 1;
    }
    quint16 record(const QString &module, int file, int r) const
    {
        const int key = file << 16 | r;
        if (m_records.value(module).contains(key))
            return m_records.value(module).value(key);
        if (file == trunkFile) {
            const QByteArray block = trunk(module);
            return 2 * r + 1 < block.size() ? wordAt(block, 2 * r) : 0;
        }
        return quint16(file * 0x1357 + r * 0x9E37 + seed(module) * 0x3D + 0x0101);
    }
    // A block with its length in front and its check behind, as readTrunk reads it.
    QByteArray trunk(const QString &module) const
    {
        QByteArray block = word(38);
        for (int i = 0; i < 36; ++i)
            block.append(char(seed(module) * 7 + i * 13));
        return ScriptedPeer::withCheck(block);
    }
    QByteArray object(const QString &module, int id) const
    {
        return QStringLiteral("module %1 object %2").arg(module).arg(id).toLatin1();
    }
    quint16 eventCount(const QString &module) const
    {
        return quint16(0x1000 + (seed(module) & 0xFFF));
    }
    // The payload a module sends back for an encapsulated one.
    QByteArray transmitted(const QString &module, const QByteArray &payload) const
    {
        QByteArray reply(1, char(seed(module)));
        for (int i = payload.size() - 1; i >= 0; --i)
            reply.append(payload.at(i));
        return reply;
    }

    // The reply PDU of the module to a request PDU; writes change what the module holds.
    QByteArray execute(const QString &module, const QByteArray &pdu)
    {
        const quint8 function = quint8(pdu.at(0));
        const auto exception = [function](quint8 code) {
            return QByteArray(1, char(function | 0x80)) + QByteArray(1, char(code));
        };
        QByteArray reply(1, char(function));
        switch (function) {
        case 0x01:
        case 0x02:
        case 0x03:
        case 0x04: {
            if (pdu.size() != 5)
                return exception(3);
            const int start = wordAt(pdu, 1);
            const int count = wordAt(pdu, 3);
            if (function <= 0x02) {
                QVector<bool> bits;
                for (int i = 0; i < count; ++i)
                    bits << (function == 0x01 ? coil(module, start + i)
                                              : discrete(module, start + i));
                const QByteArray packed = packedBits(bits);
                return reply + char(packed.size()) + packed;
            }
            reply.append(char(2 * count));
            for (int i = 0; i < count; ++i)
                putWord(reply,
                        function == 0x03 ? holding(module, start + i) : input(module, start + i));
            return reply;
        }
        case 0x0F:
        case 0x10: {
            if (pdu.size() < 6 || pdu.size() != 6 + quint8(pdu.at(5)))
                return exception(3);
            const int start = wordAt(pdu, 1);
            const int count = wordAt(pdu, 3);
            for (int i = 0; i < count; ++i) {
                if (function == 0x0F)
                    m_coils[module][start + i] = (quint8(pdu.at(6 + i / 8)) >> (i % 8)) & 1;
                else
                    m_holding[module][start + i] = wordAt(pdu, 6 + 2 * i);
            }
            return pdu.left(5);
        }
        case 0x14: {
            if (pdu.size() != 9 || quint8(pdu.at(2)) != 6)
                return exception(3);
            const int file = wordAt(pdu, 3);
            const int first = wordAt(pdu, 5);
            const int count = wordAt(pdu, 7);
            QByteArray records;
            for (int i = 0; i < count; ++i)
                putWord(records, record(module, file, first + i));
            return reply + char(records.size() + 2) + char(records.size() + 1) + char(6) + records;
        }
        case 0x15: {
            if (pdu.size() < 9 || quint8(pdu.at(2)) != 6)
                return exception(3);
            const int file = wordAt(pdu, 3);
            const int first = wordAt(pdu, 5);
            const int count = wordAt(pdu, 7);
            if (pdu.size() != 9 + 2 * count)
                return exception(3);
            for (int i = 0; i < count; ++i)
                m_records[module][file << 16 | (first + i)] = wordAt(pdu, 9 + 2 * i);
            return pdu;
        }
        case 0x0B:
            return reply + word(0) + word(eventCount(module));
        case 0x2B:
            if (pdu.size() == 4 && quint8(pdu.at(1)) == 0x0E) {
                // Basic stream from the object asked for, all of it in one reply.
                reply.append(QByteArray::fromHex("0e0101"));
                reply.append(char(0)).append(char(0)); // nothing follows
                const int from = quint8(pdu.at(3));
                reply.append(char(qMax(0, 3 - from)));
                for (int id = from; id < 3; ++id) {
                    const QByteArray value = object(module, id);
                    reply.append(char(id)).append(char(value.size())).append(value);
                }
                return reply;
            }
            if (pdu.size() >= 2 && quint8(pdu.at(1)) == 0x0D)
                return reply + char(0x0D) + transmitted(module, pdu.mid(2));
            return exception(1);
        default:
            return exception(1);
        }
    }

private:
    static int seed(const QString &module)
    {
        quint32 h = 2166136261u; // FNV-1a over the path text
        for (const char c : module.toLatin1())
            h = (h ^ quint8(c)) * 16777619u;
        return int(h & 0x7FFF);
    }

    QHash<QString, QHash<int, quint16>> m_holding;
    QHash<QString, QHash<int, bool>> m_coils;
    QHash<QString, QHash<int, quint16>> m_records;
};

// The length of the request that starts the bytes given. The encapsulated payloads of this test
// start with their own length, so that requests of every kind can be cut out of the stream.
int requestLength(const QByteArray &bytes)
{
    const auto at = [&bytes](int i) { return quint8(bytes.at(i)); };
    int p = 1;
    for (;;) {
        if (bytes.size() < p + 2)
            return 0;
        if (at(p) != 0x2B || at(p + 1) != 0x0C)
            break;
        p += 3;
    }
    const auto counted = [&](int countAt, int fixed) {
        return bytes.size() > countAt ? fixed + at(countAt) + 2 : 0;
    };
    switch (at(p)) {
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
        return p + 5 + 2;
    case 0x0B:
        return p + 1 + 2;
    case 0x0F:
    case 0x10:
        return counted(p + 5, p + 6);
    case 0x14:
    case 0x15:
        return counted(p + 1, p + 2);
    case 0x2B:
        if (at(p + 1) == 0x0E)
            return p + 4 + 2;
        return counted(p + 2, p + 2);
    default:
        return -1;
    }
}

// Answers each request as the modules would, then spoils the answer the way its fault says.
class HostileLine
{
public:
    HostileLine(Fault fault, Device *device)
        : m_fault(fault)
        , m_device(device)
    { }

    Answer answer(const QByteArray &frame)
    {
        if (frame.size() < 4
            || ScriptedPeer::frameCheck(frame.left(frame.size() - 2))
                != wordAt(frame, frame.size() - 2))
            return Answer::silence();
        const bool first = frame != m_last;
        m_last = frame;
        const Fault fault = first || everyAttempt(m_fault) ? m_fault : Sound;

        QVector<int> path{quint8(frame.at(0))};
        int p = 1;
        while (p + 2 < frame.size() - 2 && quint8(frame.at(p)) == 0x2B
               && quint8(frame.at(p + 1)) == 0x0C) {
            path << quint8(frame.at(p + 2));
            p += 3;
        }
        QByteArray pdu = frame.mid(p, frame.size() - 2 - p);

        QVector<int> answering = path;
        QByteArray reply;
        switch (fault) {
        case SiblingModule:
            answering.last() += 1;
            break;
        case OtherGate:
            answering[1] += 1;
            break;
        case OtherLineAddress:
            answering[0] += 1;
            break;
        case ExtraLevel:
            answering << 9;
            break;
        case ForeignGateException:
            answering = {path.at(0), path.at(1) + 1};
            reply = QByteArray::fromHex("ab0b");
            break;
        case OtherFunction:
            reply = otherFunction(pathText(answering), pdu);
            break;
        case ByteCountMismatch:
            if (quint8(pdu.at(0)) == 0x14)
                pdu[8] = char(pdu.at(8) + 1);
            else
                pdu[4] = char(pdu.at(4) + (quint8(pdu.at(0)) <= 0x02 ? 8 : 1));
            break;
        case BareAck:
            reply = pdu.left(1);
            if (quint8(pdu.at(0)) == 0x15)
                reply.append(char(0));
            break;
        case AckOtherRange: {
            const int at = quint8(pdu.at(0)) == 0x15 ? 5 : 1;
            pdu.replace(at, 2, word(quint16(wordAt(pdu, at) + 1)));
            break;
        }
        case AckWrongCount:
            pdu = fewerItems(pdu);
            break;
        case AckExtraBytes:
            reply = (quint8(pdu.at(0)) == 0x15 ? pdu : pdu.left(5)) + QByteArray(2, '\0');
            break;
        default:
            break;
        }
        // A spoilt acknowledgement comes from a module that has not written: only a sound one
        // proves the write.
        if (reply.isEmpty())
            reply = m_device->execute(pathText(answering), pdu);

        QByteArray bytes(1, char(answering.at(0)));
        for (int i = 1; i < answering.size(); ++i)
            bytes.append(char(0x2B)).append(char(0x0C)).append(char(answering.at(i)));
        bytes = ScriptedPeer::withCheck(bytes + reply);

        switch (fault) {
        case Late:
            return Answer::reply(bytes, lateDelay);
        case Sound:
            return Answer::reply(bytes, m_fault == Late ? answerDelay : 0);
        case Duplicate: {
            Answer twice = Answer::pieces(bytes + bytes, bytes.size(), duplicateGap);
            twice.delayMs = answerDelay;
            return twice;
        }
        case GarbageSameWrite:
            return Answer::reply(bytes + garbage);
        case GarbageAfter:
            return Answer::pieces(bytes + garbage, bytes.size(), duplicateGap);
        case Pieces:
            return Answer::pieces(bytes, pieceSize, piecePause);
        default:
            return Answer::reply(bytes);
        }
    }

private:
    // Another function's reply, the length the request expects, with data that were not asked
    // for; writes are not carried out.
    QByteArray otherFunction(const QString &module, const QByteArray &pdu)
    {
        const quint8 function = quint8(pdu.at(0));
        QByteArray other = pdu;
        switch (function) {
        case 0x01:
        case 0x02:
            other[0] = char(function ^ 0x03);
            return m_device->execute(module, other);
        case 0x03:
        case 0x04:
            // As many bytes of bits as the registers asked for would take.
            other[0] = char(function == 0x03 ? 0x02 : 0x01);
            other.replace(3, 2, word(quint16(wordAt(pdu, 3) * 16)));
            return m_device->execute(module, other);
        case 0x0F:
        case 0x10:
            return char(function ^ 0x1F) + pdu.mid(1, 4);
        case 0x14: {
            other.replace(3, 2, word(quint16(wordAt(pdu, 3) + 1)));
            QByteArray reply = m_device->execute(module, other);
            reply[0] = char(0x15);
            return reply;
        }
        case 0x15:
            other[0] = char(0x14);
            return other;
        case 0x0B: {
            QByteArray reply = m_device->execute(module, pdu);
            reply[0] = char(0x0C);
            reply.replace(3, 2, word(wordAt(reply, 3) ^ 0x5555));
            return reply;
        }
        default:
            return m_device->execute(module, pdu);
        }
    }

    // The same write for one item less.
    static QByteArray fewerItems(const QByteArray &pdu)
    {
        const quint8 function = quint8(pdu.at(0));
        if (function == 0x15) {
            const int count = wordAt(pdu, 7) - 1;
            QByteArray fewer = pdu.left(9 + 2 * count);
            fewer[1] = char(7 + 2 * count);
            fewer.replace(7, 2, word(quint16(count)));
            return fewer;
        }
        const int count = wordAt(pdu, 3) - 1;
        const int bytes = function == 0x0F ? (count + 7) / 8 : 2 * count;
        QByteArray fewer = pdu.left(6 + bytes);
        fewer.replace(3, 2, word(quint16(count)));
        fewer[5] = char(bytes);
        if (function == 0x0F && count % 8 != 0)
            fewer[6 + bytes - 1] = char(quint8(fewer.at(6 + bytes - 1)) & ((1 << (count % 8)) - 1));
        return fewer;
    }

    Fault m_fault;
    Device *m_device;
    QByteArray m_last;
};

// Where an operation reads or writes: start or record, count, file.
struct Span
{
    int start;
    int count;
    int file;
};

Span spanOf(Op op, bool split)
{
    switch (op) {
    case ReadWord:
        return split ? Span{0, 150, 0} : Span{16, 6, 0};
    case ReadRoWord:
        return split ? Span{0, 130, 0} : Span{40, 5, 0};
    case ReadBit:
        return split ? Span{0, 1000, 0} : Span{3, 21, 0};
    case ReadRoBit:
        return split ? Span{0, 900, 0} : Span{7, 13, 0};
    case WriteWord:
        return split ? Span{0x100, 120, 0} : Span{0x30, 5, 0};
    case WriteBit:
        return split ? Span{0, 1000, 0} : Span{5, 19, 0};
    case SetBit:
        return Span{17, 1, 0};
    case ReadFile:
        return split ? Span{0, 120, 3} : Span{2, 5, 3};
    case WriteFile:
        return split ? Span{0, 100, 4} : Span{1, 6, 4};
    case ReadTrunk:
        return Span{0, 0, Device::trunkFile};
    default:
        return Span{0, 1, 0};
    }
}

bool isBitOp(Op op)
{
    return op == ReadBit || op == ReadRoBit || op == WriteBit || op == SetBit;
}

QVector<bool> bitsOf(const char *bytes, int count)
{
    QVector<bool> bits;
    for (int i = 0; i < count; ++i)
        bits << bool((quint8(bytes[i / 8]) >> (i % 8)) & 1);
    return bits;
}

// What the items of a table hold, in the caller's form.
QByteArray itemsOf(Op op, const Device &device, const QString &module, const Span &span, int count)
{
    QVector<bool> bits;
    QVector<quint16> words;
    for (int i = 0; i < count; ++i) {
        const int at = span.start + i;
        switch (op) {
        case ReadBit:
        case WriteBit:
        case SetBit:
            bits << device.coil(module, at);
            break;
        case ReadRoBit:
            bits << device.discrete(module, at);
            break;
        case ReadWord:
        case WriteWord:
            words << device.holding(module, at);
            break;
        case ReadRoWord:
            words << device.input(module, at);
            break;
        default:
            words << device.record(module, span.file, at);
            break;
        }
    }
    return isBitOp(op) ? packedBits(bits) : wireWords(words);
}

const QByteArray transmitPayload = QByteArray::fromHex("06c0ffee4242");

// What one call gave the caller, compared with the device once the peer has stopped.
struct Outcome
{
    ModuleStatus status = ModuleStatus::NoError;
    int asked = 0; // items the call was to transfer
    int count = 0; // items the call says it transferred
    QByteArray got; // the caller's side of those items
    bool guardKept = true; // nothing written past the caller's buffer
};

constexpr int guardSize = 16;
constexpr char guardByte = char(0x5A);

Outcome perform(Op op, const AbstractDeviceModule &module, const Device &before, const Span &span)
{
    Outcome out;
    out.asked = span.count;
    const QString path = module.path();
    const int bytes = isBitOp(op) ? (span.count + 7) / 8 : 2 * span.count;
    QByteArray buffer(bytes + guardSize, guardByte);
    // Writes send values that differ from what the device holds at every place, so a write
    // that did not happen shows.
    QByteArray values = itemsOf(op, before, path, span, span.count);
    for (char &c : values)
        c = char(~c);
    if (isBitOp(op) && span.count % 8 != 0)
        values[values.size() - 1] =
            char(values.at(values.size() - 1) & ((1 << (span.count % 8)) - 1));

    switch (op) {
    case ReadWord:
        out.count = module.readWord(span.start, span.count, buffer.data(), &out.status);
        break;
    case ReadRoWord:
        out.count = module.readRoWord(span.start, span.count, buffer.data(), &out.status);
        break;
    case ReadBit:
        out.count = module.readBit(span.start, span.count, buffer.data(), &out.status);
        break;
    case ReadRoBit:
        out.count = module.readRoBit(span.start, span.count, buffer.data(), &out.status);
        break;
    case ReadFile:
        out.count = module.readFile(span.file, span.start, span.count, buffer.data(), &out.status);
        break;
    case WriteWord:
        out.count = module.writeWord(span.start, span.count, values.constData(), &out.status);
        break;
    case WriteBit:
        out.count = module.writeBit(span.start, span.count, values.constData(), &out.status);
        break;
    case SetBit:
        out.status = module.setBit(span.start, values.at(0) & 1);
        out.count = out.status ? 1 : 0;
        break;
    case WriteFile:
        out.count =
            module.writeFile(span.file, span.start, span.count, values.constData(), &out.status);
        break;
    case ReadTrunk:
        out.got = module.readTrunk(span.file, &out.status);
        out.asked = before.trunk(path).size();
        out.count = out.got.size();
        return out;
    case ReadObject:
        out.status = module.readObject(1, out.got);
        out.count = out.status ? 1 : 0;
        return out;
    case ReadEventCount: {
        quint16 statusWord = 0xEEEE;
        quint16 events = 0xEEEE;
        out.status = module.readEventCount(&statusWord, &events);
        out.got = word(statusWord) + word(events);
        out.count = out.status ? 1 : 0;
        return out;
    }
    case Transmit:
        out.got = module.transmit(transmitPayload.constData(), transmitPayload.size(), &out.status);
        out.count = out.status ? 1 : 0;
        return out;
    }
    out.guardKept = buffer.mid(bytes) == QByteArray(guardSize, guardByte);
    const bool isWrite = op == WriteWord || op == WriteBit || op == SetBit || op == WriteFile;
    const QByteArray &callerSide = isWrite ? values : buffer;
    out.got = isBitOp(op)
        ? packedBits(bitsOf(callerSide.constData(), qBound(0, out.count, span.count)))
        : callerSide.left(2 * qBound(0, out.count, span.count));
    return out;
}

// The device's side of what the call claims: the items it should have read, or what the
// device now holds where the call wrote.
QByteArray deviceSide(Op op, const Device &device, const QString &path, const Span &span, int count)
{
    switch (op) {
    case ReadTrunk:
        return device.trunk(path);
    case ReadObject:
        return device.object(path, 1);
    case ReadEventCount:
        return word(0) + word(device.eventCount(path));
    case Transmit:
        return device.transmitted(path, transmitPayload);
    default:
        return itemsOf(op, device, path, span, count);
    }
}

} // namespace

Q_DECLARE_METATYPE(Op)
Q_DECLARE_METATYPE(Fault)

class tst_HostilePeer : public QObject
{
    Q_OBJECT

private slots:
    void operation_data();
    void operation();
};

void tst_HostilePeer::operation_data()
{
    QTest::addColumn<Op>("op");
    QTest::addColumn<QString>("path");
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<bool>("split");
    QTest::addColumn<bool>("mustSucceed");

    const QString direct = QStringLiteral("1");
    const QString oneGate = QStringLiteral("1/5");
    const QString routed = QStringLiteral("1/5/7");
    const QList<Op> all{ReadWord,   ReadRoWord,     ReadBit,  ReadRoBit, WriteWord,
                        WriteBit,   SetBit,         ReadFile, WriteFile, ReadTrunk,
                        ReadObject, ReadEventCount, Transmit};
    const QList<Op> reads{ReadWord, ReadRoWord, ReadBit, ReadRoBit, ReadFile};
    const QList<Op> writes{WriteWord, WriteBit, SetBit, WriteFile};
    const QList<Op> splittable{ReadWord, ReadBit, ReadFile, WriteWord, WriteBit, WriteFile};

    struct Group
    {
        Fault fault;
        const char *name;
        QList<Op> ops;
        QStringList paths;
        bool split;
    };
    const QList<Group> groups{
        {Sound, "sound", all, {direct, routed}, false},
        {Sound, "sound", splittable, {direct, routed}, true},
        {SiblingModule, "innermost 08 for 07", all, {routed}, false},
        {OtherGate, "gate 06 for 05", all, {routed}, false},
        {OtherFunction,
         "other function",
         reads + writes + QList<Op>{ReadEventCount},
         {routed},
         false},
        {OtherFunction, "other function", {ReadWord, ReadFile, WriteWord}, {direct}, false},
        {ExtraLevel,
         "one routing level more",
         {ReadWord, ReadFile, WriteWord, ReadObject, Transmit},
         {oneGate},
         false},
        {ExtraLevel, "one routing level more", {ReadWord}, {routed}, false},
        {ForeignGateException,
         "exception of gate 06",
         {ReadWord, WriteWord, ReadFile, ReadObject, ReadEventCount},
         {routed},
         false},
        {OtherLineAddress,
         "line address 02",
         {ReadWord, ReadBit, WriteWord, ReadFile, ReadObject, Transmit},
         {direct},
         false},
        {OtherLineAddress, "line address 02", {ReadWord, WriteWord}, {routed}, false},
        {ByteCountMismatch, "one item more", reads, {direct}, false},
        {ByteCountMismatch, "one item more", {ReadWord, ReadFile}, {routed}, false},
        {Late, "late first attempt", {ReadWord}, {direct, routed}, true},
        {Late, "late first attempt", {ReadBit, ReadFile, WriteWord}, {direct}, true},
        {Late, "late first attempt", {ReadTrunk}, {direct}, false},
        // A repeated read reply that arrives after the next request of a split transfer went
        // out has that reply's shape and nothing that ties it to its request: the line cannot
        // tell it without holding every reply back, so split reads are left to the soak's
        // count. A repeated acknowledgement fails its echo; a repeat that arrives before the
        // next request is thrown away with the settling of the line.
        {Duplicate, "every reply twice", {WriteWord, WriteFile}, {direct, routed}, true},
        {Duplicate, "every reply twice", {ReadWord, ReadFile}, {direct, routed}, false},
        {Duplicate, "every reply twice", {ReadTrunk, ReadObject, Transmit}, {direct}, false},
        {BareAck, "bare acknowledgement", writes, {direct, routed}, false},
        {AckOtherRange, "echo of another start", writes, {direct, routed}, false},
        {AckWrongCount, "echo of one item less", writes, {direct, routed}, false},
        {AckExtraBytes, "echo with two bytes more", writes, {direct, routed}, false},
        {GarbageSameWrite,
         "stray bytes in the same write",
         {WriteWord, ReadObject},
         {direct},
         false},
        {GarbageSameWrite, "stray bytes in the same write", {ReadWord}, {direct}, true},
        {GarbageAfter, "stray bytes a moment later", {WriteWord, ReadEventCount}, {direct}, false},
        {GarbageAfter, "stray bytes a moment later", {ReadWord}, {direct, routed}, true},
        {Pieces, "in pieces", all, {direct}, false},
        {Pieces, "in pieces", {ReadWord, WriteFile}, {routed}, true},
    };
    for (const Group &group : groups) {
        for (const QString &path : group.paths) {
            for (Op op : group.ops) {
                const QByteArray name = QByteArray(group.name) + ": " + opNames[op]
                    + (group.split ? " split" : "") + " on " + path.toLatin1();
                const bool mustSucceed = group.fault == Sound || group.fault == Pieces;
                QTest::newRow(name.constData())
                    << op << path << group.fault << group.split << mustSucceed;
            }
        }
    }
}

void tst_HostilePeer::operation()
{
    QFETCH(Op, op);
    QFETCH(QString, path);
    QFETCH(Fault, fault);
    QFETCH(bool, split);
    QFETCH(bool, mustSucceed);

    Device device;
    const Device before;
    const Span span = spanOf(op, split);
    Outcome out;
    {
        HostileLine line(fault, &device);
        ScriptedPeer peer(requestLength,
                          [&line](const QByteArray &request) { return line.answer(request); });
        QVERIFY(peer.isListening());
        std::unique_ptr<DeviceDriver> driver(
            DeviceDriver::create(QUrl(QStringLiteral("socks://127.0.0.1"))));
        driver->setPortName(peer.address());
        driver->setReadTimeouts(readTimeout);
        driver->setReadIntervalTimeouts(intervalTimeout);
        QVERIFY2(driver->open(), qPrintable(driver->errorString()));
        ModbusClient client;
        client.setDriver(driver.get());
        const AbstractDeviceModule module(path, &client);
        out = perform(op, module, before, span);
        driver->close();
    } // the peer has stopped: what the device holds no longer changes

    const QString detail = QStringLiteral("status %1, %2 of %3 items, caller %4")
                               .arg(out.status.data(), 8, 16, QLatin1Char('0'))
                               .arg(out.count)
                               .arg(out.asked)
                               .arg(QString::fromLatin1(out.got.toHex(' ')));
    QVERIFY2(out.guardKept, qPrintable(detail));
    QVERIFY2(out.count >= 0 && out.count <= out.asked, qPrintable(detail));
    const QByteArray held = deviceSide(op, device, path, span, qBound(0, out.count, span.count));
    if (out.status) {
        // Success: all of it, and exactly the device's.
        QVERIFY2(out.count == out.asked, qPrintable(detail));
        QVERIFY2(out.got == held,
                 qPrintable(detail + QStringLiteral(", device ")
                            + QString::fromLatin1(held.toHex(' '))));
    } else {
        QVERIFY2(!mustSucceed, qPrintable(detail));
        // Failure: what it counts as done was done exactly; a failed call of a single result
        // hands nothing out.
        if (out.count > 0 && out.count <= span.count && op != ReadTrunk)
            QVERIFY2(out.got == held,
                     qPrintable(detail + QStringLiteral(", device ")
                                + QString::fromLatin1(held.toHex(' '))));
        if (op == ReadTrunk || op == Transmit)
            QVERIFY2(out.got.isEmpty(), qPrintable(detail));
    }
}

QTEST_GUILESS_MAIN(tst_HostilePeer)
#include "tst_hostilepeer.moc"
