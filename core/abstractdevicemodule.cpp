#include "abstractdevicemodule.h"

#include "devicedriver.h"
#include "messagebuilder.h"
#include "modbusclient.h"
#include "modulepath_p.h"
#include "vyglobal.h"
#include "vylogging_p.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QMutexLocker>
#include <QScopeGuard>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include <cstring>

namespace {

using Modbus::AbstractDeviceModule;
using Modbus::ModuleStatus;

// A reply whose data do not fit the request is asked for again, but a module that keeps
// answering wrongly must not hold the caller for ever: after three resends of the same request
// the transfer ends with InvalidReply and the count so far.
constexpr int maxResends = 3;

// A device that keeps announcing more identification objects without ever listing the one
// asked for is followed through at most this many further requests, then given InvalidReply.
constexpr int maxContinuations = 64;

constexpr int trunkCapacity = 8192;
constexpr quint8 fileReferenceType = 6;

// What judging one reply of a split transfer can give besides a number of items.
constexpr int resendRequest = -1;
constexpr int endTransfer = -2;

int gateCount(const QString &path)
{
    return Modbus::ModulePath::gateCount(path);
}

// Per-request limits by gate count: every gate adds three bytes to request and reply. The
// floors keep absurdly deep paths from yielding a limit of zero (a transfer that never ends);
// bit requests stay a multiple of 8 so consecutive requests fill whole bytes.
int bitLimit(int gates)
{
    return qMax(8, 800 - 24 * gates);
}

int recordLimit(int gates)
{
    return qMax(1, 50 - (3 * gates + 1) / 2);
}

int byteCount(bool bits, int items)
{
    return bits ? (items + 7) / 8 : 2 * items;
}

quint16 wordAt(const QByteArray &bytes, int offset)
{
    return quint16(quint8(bytes.at(offset)) << 8 | quint8(bytes.at(offset + 1)));
}

ModuleStatus &statusRef(ModuleStatus *status, ModuleStatus &local)
{
    return status ? *status : local;
}

// The loop every split transfer runs: requests of at most `limit` items until `count` items
// are done. build(builder, first, n) appends the request for items first .. first + n - 1;
// judge(builder, first, n, status) reads the reply of a successful exchange and returns the
// items it delivered, or resendRequest / endTransfer with the status set. A reply delivering
// fewer items than asked (a file that has ended) ends the transfer with success.
template<typename Build, typename Judge>
int splitTransfer(const AbstractDeviceModule &module, int count, int limit, ModuleStatus &status,
                  Build build, Judge judge)
{
    int done = 0;
    int resends = 0;
    while (done < count) {
        const int n = qMin(count - done, limit);
        MessageBuilder builder(module.path());
        build(builder, done, n);
        status = module.talk(builder);
        if (!status)
            return done;
        const int items = judge(builder, done, n, status);
        if (items == resendRequest) {
            if (resends++ < maxResends)
                continue;
            return done;
        }
        if (items == endTransfer)
            return done;
        resends = 0;
        done += items;
        if (items < n)
            break;
    }
    return done;
}

// The reply data of a bit or register read, positioned after its byte count; false when the
// byte count does not equal the bytes that follow it.
bool seekToCountedData(MessageBuilder &builder, ModuleStatus &status)
{
    if (builder.seekToData() && builder.checkDataSize())
        return true;
    status = ModuleStatus::InvalidReply;
    return false;
}

struct ReadTable
{
    MessageBuilder &(MessageBuilder::*request)(quint16 start, quint16 count);
    bool bits;
    const char *mismatchWarning;
};

const ReadTable readCoils = {
    &MessageBuilder::readRwBit, true,
    "(AbstractDeviceModule::readBit) Reply doesn't match request, expect %d bytes, actual: %d"};
const ReadTable readInputs = {
    &MessageBuilder::readRoBit, true,
    "(AbstractDeviceModule::readRoBit) Reply doesn't match request, expect %d bytes, actual: %d"};
const ReadTable readHoldingRegisters = {
    &MessageBuilder::readWord, false,
    "(AbstractDeviceModule::readWord) Reply doesn't match request, expect %d records, actual: %d"};
const ReadTable readInputRegisters = {
    &MessageBuilder::readRoWord, false,
    "(AbstractDeviceModule::readRoWord) Reply doesn't match request, expect %d records, "
    "actual: %d"};

struct WriteTable
{
    MessageBuilder &(MessageBuilder::*begin)(quint16 start, quint16 count);
    bool bits;
};

const WriteTable writeCoils = {&MessageBuilder::beginWriteBit, true};
const WriteTable writeHoldingRegisters = {&MessageBuilder::beginWriteWord, false};

int readItems(const AbstractDeviceModule &module, const ReadTable &table, quint16 start,
              quint16 count, void *data, ModuleStatus *status)
{
    if (count == 0)
        return 0;
    ModuleStatus local;
    ModuleStatus &result = statusRef(status, local);
    auto *out = static_cast<char *>(data);
    const int gates = gateCount(module.path());
    const int limit = table.bits ? bitLimit(gates) : recordLimit(gates);
    return splitTransfer(
        module, count, limit, result,
        [&](MessageBuilder &builder, int first, int n) {
            (builder.*table.request)(quint16(start + first), quint16(n));
        },
        [&](MessageBuilder &builder, int first, int n, ModuleStatus &st) {
            if (!seekToCountedData(builder, st))
                return endTransfer;
            const int expected = byteCount(table.bits, n);
            const int actual = builder.left();
            // Half a register is no register reply at all, not one of the wrong size.
            if (!table.bits && actual % 2 != 0) {
                st = ModuleStatus::InvalidReply;
                return endTransfer;
            }
            // Only an exact fit is copied: the caller's buffer holds what was asked for.
            if (actual != expected) {
                st = ModuleStatus::InvalidReply;
                if (table.bits)
                    qCWarning(lcModbus, table.mismatchWarning, expected, actual);
                else
                    qCWarning(lcModbus, table.mismatchWarning, n, actual / 2);
                return resendRequest;
            }
            std::memcpy(out + byteCount(table.bits, first),
                        builder.buffer().constData() + builder.pos(), size_t(actual));
            return n;
        });
}

int writeItems(const AbstractDeviceModule &module, const WriteTable &table, quint16 start,
               quint16 count, const void *data, ModuleStatus *status)
{
    if (count == 0)
        return 0;
    ModuleStatus local;
    ModuleStatus &result = statusRef(status, local);
    const auto *in = static_cast<const char *>(data);
    const int gates = gateCount(module.path());
    const int limit = table.bits ? bitLimit(gates) : recordLimit(gates);
    return splitTransfer(
        module, count, limit, result,
        [&](MessageBuilder &builder, int first, int n) {
            (builder.*table.begin)(quint16(start + first), quint16(n));
            builder.appendRaw(in + byteCount(table.bits, first), byteCount(table.bits, n));
        },
        [](MessageBuilder &, int, int n, ModuleStatus &) { return n; });
}

} // namespace

namespace Modbus {

AbstractDeviceModule::AbstractDeviceModule(const QString &path, ModbusClient *client)
    : m_path(path)
    , m_client(client)
{ }

AbstractDeviceModule::~AbstractDeviceModule() = default;

QString AbstractDeviceModule::path() const
{
    return m_path;
}

void AbstractDeviceModule::setPath(const QString &path)
{
    m_path = path;
}

bool AbstractDeviceModule::processEvents() const
{
    return m_processEvents;
}

void AbstractDeviceModule::setProcessEvents(bool on)
{
    m_processEvents = on;
}

ModuleStatus AbstractDeviceModule::talk(MessageBuilder &builder) const
{
    // A module made without a client has no transport: the same outcome as an unset driver.
    ModuleStatus status =
        ModuleStatus::fromTalkResult(m_client ? m_client->talk(builder) : ModuleStatus::NotOpen);
    if (status) {
        // Fewer routing levels than gates: a gate on the path answered for a module it could
        // not reach, and the stripped reply starts with that gate's address.
        const int levels = builder.discardRoute();
        if (levels != builder.gateCount() || builder.isExceptionResponse())
            status.setException(builder.buffer());
    }
    return status;
}

int AbstractDeviceModule::talk(char *reply, int replyCapacity, const char *request,
                               int requestLength) const
{
    if (!m_client)
        return ModuleStatus::NotOpen;
    return m_client->talk(reply, replyCapacity, request, requestLength);
}

QByteArray AbstractDeviceModule::transmit(const char *data, int length, ModuleStatus *status) const
{
    ModuleStatus local;
    ModuleStatus &result = statusRef(status, local);
    MessageBuilder builder(m_path);
    builder.encapsulate().appendRaw(data, length);
    result = talk(builder);
    const QByteArray &reply = builder.buffer();
    if (!result || reply.size() < 4 || quint8(reply.at(1)) != 0x2B || quint8(reply.at(2)) != 0x0D)
        return QByteArray();
    return reply.mid(3);
}

ModuleStatus AbstractDeviceModule::restart(bool clearLog) const
{
    MessageBuilder builder(m_path);
    builder.restart(clearLog);
    return talk(builder);
}

ModuleStatus AbstractDeviceModule::enterBootloaderMode() const
{
    MessageBuilder builder(m_path);
    builder.enterBootloaderMode();
    return talk(builder);
}

ModuleStatus AbstractDeviceModule::readObject(int id, QByteArray &value) const
{
    // A continuation asks from the next object id the device names, but keeps looking for
    // the object asked for: taking whatever object comes next would hand out another
    // object's value under the id the caller asked for.
    const quint8 wanted = quint8(id);
    quint8 from = wanted;
    for (int request = 0; request <= maxContinuations; ++request) {
        MessageBuilder builder(m_path);
        builder.readObject(from);
        const ModuleStatus status = talk(builder);
        if (!status)
            return status;

        // Object type, identification code, conformity level, more follows, next object id,
        // number of objects; then per object its id, its length and its bytes. Every length is
        // checked against the reply: nothing is read past its end.
        const QByteArray &reply = builder.buffer();
        int at = 2;
        if (!builder.seekToData() || reply.size() < at + 6)
            return ModuleStatus::InvalidReply;
        at += 3;
        const quint8 moreFollows = quint8(reply.at(at++));
        const quint8 nextId = quint8(reply.at(at++));
        const int objects = quint8(reply.at(at++));
        for (int i = 0; i < objects; ++i) {
            if (reply.size() < at + 2)
                return ModuleStatus::InvalidReply;
            const quint8 objectId = quint8(reply.at(at++));
            const int length = quint8(reply.at(at++));
            if (reply.size() < at + length)
                return ModuleStatus::InvalidReply;
            if (objectId == wanted) {
                value = reply.mid(at, length);
                return ModuleStatus::NoError;
            }
            at += length;
        }
        if (moreFollows == 0)
            return ModuleStatus::NoError;
        from = nextId;
    }
    return ModuleStatus::InvalidReply;
}

ModuleStatus AbstractDeviceModule::readEventCount(quint16 *statusWord, quint16 *count) const
{
    MessageBuilder builder(m_path);
    builder.readEventCount();
    const ModuleStatus status = talk(builder);
    if (!status)
        return status;
    const QByteArray &reply = builder.buffer();
    if (reply.size() < 6)
        return ModuleStatus::InvalidReply;
    if (statusWord)
        *statusWord = wordAt(reply, 2);
    if (count)
        *count = wordAt(reply, 4);
    return ModuleStatus::NoError;
}

namespace {

// One poll of a wait: true when it ends the wait (the module answered with another word than
// busy, or did not answer properly), with the wait's status in *result.
bool pollEndsWait(const AbstractDeviceModule &module, quint16 *statusWord, ModuleStatus *result)
{
    const ModuleStatus status = module.readEventCount(statusWord, nullptr);
    if (!status)
        *result = status;
    else if (*statusWord != 0xFFFF)
        *result = ModuleStatus(int(*statusWord));
    else
        return false;
    return true;
}

bool onApplicationThread()
{
    const QCoreApplication *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

} // namespace

ModuleStatus AbstractDeviceModule::wait(quint16 *statusWord) const
{
    quint16 local = 0;
    ModuleStatus result;
    const bool handleEvents = m_processEvents && onApplicationThread();
    while (!pollEndsWait(*this, statusWord ? statusWord : &local, &result)) {
        if (handleEvents)
            QCoreApplication::processEvents();
    }
    return result;
}

ModuleStatus AbstractDeviceModule::wait(quint16 *statusWord, int timeoutMs, int intervalMs) const
{
    quint16 local = 0;
    ModuleStatus result;
    const QDeadlineTimer deadline(timeoutMs < 0 ? qint64(-1) : qint64(timeoutMs));
    const bool handleEvents = m_processEvents && onApplicationThread();
    while (!pollEndsWait(*this, statusWord ? statusWord : &local, &result)) {
        if (deadline.hasExpired())
            return ModuleStatus(0xFFFF);
        qint64 pause = qMax(intervalMs, 0);
        if (!deadline.isForever())
            pause = qMin(pause, deadline.remainingTime());
        if (handleEvents) {
            // A nested loop rather than processEvents(): it sleeps until an event or the end
            // of the pause instead of spinning through it.
            QEventLoop loop;
            QTimer::singleShot(int(pause), &loop, &QEventLoop::quit);
            loop.exec();
        } else if (pause > 0) {
            QThread::msleep(static_cast<unsigned long>(pause));
        }
    }
    return result;
}

int AbstractDeviceModule::readRoBit(quint16 start, quint16 count, void *bits,
                                    ModuleStatus *status) const
{
    return readItems(*this, readInputs, start, count, bits, status);
}

int AbstractDeviceModule::readBit(quint16 start, quint16 count, void *bits,
                                  ModuleStatus *status) const
{
    return readItems(*this, readCoils, start, count, bits, status);
}

int AbstractDeviceModule::writeBit(quint16 start, quint16 count, const void *bits,
                                   ModuleStatus *status) const
{
    return writeItems(*this, writeCoils, start, count, bits, status);
}

int AbstractDeviceModule::readRoWord(quint16 start, quint16 count, void *words,
                                     ModuleStatus *status) const
{
    return readItems(*this, readInputRegisters, start, count, words, status);
}

int AbstractDeviceModule::readWord(quint16 start, quint16 count, void *words,
                                   ModuleStatus *status) const
{
    return readItems(*this, readHoldingRegisters, start, count, words, status);
}

int AbstractDeviceModule::writeWord(quint16 start, quint16 count, const void *words,
                                    ModuleStatus *status) const
{
    return writeItems(*this, writeHoldingRegisters, start, count, words, status);
}

int AbstractDeviceModule::readFile(quint16 file, quint16 record, quint16 count, void *words,
                                   ModuleStatus *status) const
{
    if (count == 0)
        return 0;
    ModuleStatus local;
    ModuleStatus &result = statusRef(status, local);
    auto *out = static_cast<char *>(words);
    return splitTransfer(
        *this, count, recordLimit(gateCount(m_path)), result,
        [&](MessageBuilder &builder, int first, int n) {
            builder.beginReadFile(1).appendReadFile(file, quint16(record + first), quint16(n));
        },
        [&](MessageBuilder &builder, int first, int n, ModuleStatus &st) {
            if (!seekToCountedData(builder, st))
                return endTransfer;
            // Sub-response: its length L (the bytes after it), reference type, records.
            quint8 length = 0;
            quint8 type = 0;
            builder >> length;
            if (builder.status() != QDataStream::Ok || length != builder.left()) {
                st = ModuleStatus::InvalidReply;
                return endTransfer;
            }
            builder >> type;
            if (builder.status() != QDataStream::Ok || type != fileReferenceType) {
                st = ModuleStatus::InvalidReply;
                return endTransfer;
            }
            const int records = (length - 1) / 2;
            if (records > n) {
                st = ModuleStatus::InvalidReply;
                qCWarning(lcModbus,
                          "(AbstractDeviceModule::readFile) Reply doesn't match request, "
                          "expect %d records, actual: %d",
                          n, records);
                return resendRequest;
            }
            std::memcpy(out + 2 * first, builder.buffer().constData() + builder.pos(),
                        size_t(2 * records));
            return records;
        });
}

int AbstractDeviceModule::writeFile(quint16 file, quint16 record, quint16 count, const void *words,
                                    ModuleStatus *status) const
{
    if (count == 0)
        return 0;
    ModuleStatus local;
    ModuleStatus &result = statusRef(status, local);
    const auto *in = static_cast<const char *>(words);
    // The transport is held across every request of the call, and kept from being replaced
    // meanwhile: each talk() locks it again in this thread, so the file is written through
    // one line without another thread's exchange in between.
    DeviceDriver *const driver = m_client ? m_client->pinDriver() : nullptr;
    const auto unpin = qScopeGuard([this]() {
        if (m_client)
            m_client->unpinDriver();
    });
    QMutexLocker locker(driver);
    return splitTransfer(
        *this, count, recordLimit(gateCount(m_path)), result,
        [&](MessageBuilder &builder, int first, int n) {
            builder.beginWriteFile(file, quint16(record + first), quint16(n))
                .appendRaw(in + 2 * first, 2 * n);
        },
        [](MessageBuilder &builder, int, int n, ModuleStatus &st) {
            return seekToCountedData(builder, st) ? n : endTransfer;
        });
}

bool AbstractDeviceModule::getRoBit(quint16 address, ModuleStatus *status) const
{
    quint8 byte = 0;
    return readRoBit(address, 1, &byte, status) == 1 && (byte & 1);
}

bool AbstractDeviceModule::getBit(quint16 address, ModuleStatus *status) const
{
    quint8 byte = 0;
    return readBit(address, 1, &byte, status) == 1 && (byte & 1);
}

ModuleStatus AbstractDeviceModule::setBit(quint16 address, bool on) const
{
    ModuleStatus status = ModuleStatus::NoError;
    const quint8 byte = on ? 1 : 0;
    writeBit(address, 1, &byte, &status);
    return status;
}

QByteArray AbstractDeviceModule::readTrunk(quint16 file, ModuleStatus *status) const
{
    ModuleStatus local;
    ModuleStatus &result = statusRef(status, local);
    QByteArray block(trunkCapacity, '\0');
    char *data = block.data();
    if (readFile(file, 0, 1, data, &result) != 1) {
        if (result) // an empty file holds no block either
            result = ModuleStatus::InvalidReply;
        return QByteArray();
    }
    const int length = wordAt(block, 0);
    if (length + 2 > trunkCapacity)
        return QByteArray(2, '\0');
    // Record r holds bytes 2r and 2r + 1, so the check value at offset L ends in record
    // (L + 1) div 2. For an odd L that is one record more than L div 2: read it too, so the
    // whole check value is verified rather than half of it.
    const int records = (length + 1) / 2;
    if (readFile(file, 1, quint16(records), data + 2, &result) != records) {
        // A file that ends before the block its length names does not hold that block: no
        // block, and not success either.
        if (result)
            result = ModuleStatus::InvalidReply;
        return QByteArray();
    }
    if (crc16(data, length) != wordAt(block, length))
        return QByteArray(2, '\0');
    block.truncate(length + 2);
    return block;
}

int AbstractDeviceModule::bitsPerRequest() const
{
    return bitLimit(gateCount(m_path));
}

int AbstractDeviceModule::recordsPerRequest() const
{
    return recordLimit(gateCount(m_path));
}

int AbstractDeviceModule::globalStatus(int code) const
{
    // Components after the fifth have no place left in the code and are ignored.
    static constexpr int shifts[] = {12, 8, 4, 0};
    const ModulePath::Components components = ModulePath::components(m_path);
    quint32 result = quint32(code);
    for (int i = 1; i < components.size() && i <= 4; ++i)
        result |= quint32(components.at(i)) << shifts[i - 1];
    return int(result);
}

} // namespace Modbus
