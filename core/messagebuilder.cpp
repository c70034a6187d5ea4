/*
 * Builds a request in a pooled, big-endian QBuffer and then reads the reply that
 * ModbusClient::talk() writes back into the same array. Each constructor takes a device from
 * BufferPool and writes the header: a bare address, or a path's first address followed by one
 * routing level per further component. The request methods then append at the stream position.
 * After talk(), the buffer holds the reply without its check, positioned at 0. seek(),
 * checkDataSize(), isExceptionResponse() and discardRoute() work on that reply. The destructor
 * detaches the device before returning it to the pool.
 */
#include "messagebuilder.h"

#include "bufferpool_p.h"
#include "modulepath_p.h"

#include <QVarLengthArray>

#include <cstring>

namespace {

constexpr int reservedSize = BufferPool::reservedSize;
// Each routing level is these two bytes followed by the next address; writeHeader(), route() and
// discardRoute() all use this same pair.
constexpr quint8 routingCode = 0x2B;
constexpr quint8 routingType = 0x0C;

// A function code and two 16-bit fields, high byte first, in one write: the reads that split
// transfers send many of, where the stream's per-field calls cost more than the bytes.
void appendRequest(QDataStream &stream, quint8 code, quint16 first, quint16 second)
{
    // For first = 0x0010 and second = 0x0002 with code 3, the bytes are 03 00 10 00 02.
    const char bytes[5] = {char(code), char(first >> 8), char(first & 0xFF), char(second >> 8),
                           char(second & 0xFF)};
    stream.writeRawData(bytes, sizeof bytes);
}

} // namespace

MessageBuilder::MessageBuilder(int address)
    : m_device(BufferPool::take())
    , m_buffer(m_device->buffer())
    , m_address(quint8(address))
{
    // The device must be attached before writeHeader() writes through the stream.
    setDevice(m_device);
    setByteOrder(QDataStream::BigEndian);
    // talk() passes the buffer's capacity to the device as the reply capacity, so this reserve is
    // the room a reply gets.
    m_buffer.reserve(reservedSize);
    writeHeader();
}

MessageBuilder::MessageBuilder(const QString &path)
    : m_device(BufferPool::take())
    , m_buffer(m_device->buffer())
    , m_path(path)
{
    setDevice(m_device);
    setByteOrder(QDataStream::BigEndian);
    m_buffer.reserve(reservedSize);
    writeHeader();
}

MessageBuilder::~MessageBuilder()
{
    // Detaching first keeps the stream from pointing at a device the pool may hand to another
    // builder.
    setDevice(nullptr);
    BufferPool::giveBack(m_device);
}

void MessageBuilder::writeHeader()
{
    if (m_path.isEmpty()) {
        *this << m_address;
        return;
    }
    // For "1/5/7" the components are 1, 5 and 7: the header is 01 2B 0C 05 2B 0C 07, there are 2
    // gates, and m_address ends as 7.
    const Modbus::ModulePath::Components addresses = Modbus::ModulePath::components(m_path);
    // A path with no components gives address 0 and no gates, so the header is the single byte 00.
    m_address = addresses.isEmpty() ? 0 : quint8(addresses.first());
    m_gateCount = qMax(0, int(addresses.size()) - 1);
    // The whole header in one write: the stream's per-field calls cost more than the bytes.
    QVarLengthArray<char, 32> header;
    header.append(char(m_address));
    for (int i = 1; i < addresses.size(); ++i) {
        header.append(char(routingCode));
        header.append(char(routingType));
        header.append(char(quint8(addresses.at(i))));
        // m_address follows the loop, so it ends as the last component, the module itself.
        m_address = quint8(addresses.at(i));
    }
    writeRawData(header.constData(), header.size());
}

void MessageBuilder::reset()
{
    // Clearing releases the array's memory, so the reserve is repeated to give the next reply the
    // same room.
    m_buffer.clear();
    m_buffer.reserve(reservedSize);
    resetStatus();
    // Without this seek the stream position would still point past the now-empty array.
    m_device->seek(0);
    writeHeader();
}

MessageBuilder &MessageBuilder::readRwBit(quint16 start, quint16 count)
{
    appendRequest(*this, 0x01, start, count);
    return *this;
}

MessageBuilder &MessageBuilder::readRoBit(quint16 start, quint16 count)
{
    appendRequest(*this, 0x02, start, count);
    return *this;
}

MessageBuilder &MessageBuilder::readWord(quint16 start, quint16 count)
{
    appendRequest(*this, 0x03, start, count);
    return *this;
}

MessageBuilder &MessageBuilder::readRoWord(quint16 start, quint16 count)
{
    appendRequest(*this, 0x04, start, count);
    return *this;
}

MessageBuilder &MessageBuilder::writeBit(quint16 address, bool on)
{
    *this << quint8(0x05) << address << quint16(on ? 0xFF00 : 0x0000);
    return *this;
}

MessageBuilder &MessageBuilder::writeWord(quint16 address, quint16 value)
{
    *this << quint8(0x06) << address << value;
    return *this;
}

MessageBuilder &MessageBuilder::readExceptionStatus()
{
    *this << quint8(0x07);
    return *this;
}

MessageBuilder &MessageBuilder::diagnose(quint16 sub)
{
    *this << quint8(0x08) << sub;
    return *this;
}

MessageBuilder &MessageBuilder::diagnose(quint16 sub, quint16 data)
{
    *this << quint8(0x08) << sub << data;
    return *this;
}

MessageBuilder &MessageBuilder::testCommunication(const char *data, int length)
{
    *this << quint8(0x08) << quint16(0x0000);
    if (data) {
        if (length == -1)
            length = int(std::strlen(data));
        appendRaw(data, length);
    }
    return *this;
}

MessageBuilder &MessageBuilder::restart(bool clearLog)
{
    return diagnose(0x0001, clearLog ? 0xFF00 : 0x0000);
}

MessageBuilder &MessageBuilder::enterBootloaderMode()
{
    return diagnose(0x0001, 0xFFFF);
}

MessageBuilder &MessageBuilder::readEventCount()
{
    *this << quint8(0x0B);
    return *this;
}

MessageBuilder &MessageBuilder::readEventLog()
{
    *this << quint8(0x0C);
    return *this;
}

MessageBuilder &MessageBuilder::beginWriteBit(quint16 start, quint16 count)
{
    *this << quint8(0x0F) << start << count << quint8((count + 7) / 8);
    return *this;
}

MessageBuilder &MessageBuilder::writeBit(quint16 start, quint16 count, const void *bits)
{
    beginWriteBit(start, count);
    return appendRaw(bits, (count + 7) / 8);
}

MessageBuilder &MessageBuilder::writeBit(quint16 start, quint16 count, quint64 bits)
{
    // The value holds only 64 bits, so a larger count is cut to 64 rather than reading beyond it.
    count = qMin<quint16>(count, 64);
    beginWriteBit(start, count);
    // Lowest byte first: bits 0x0305 with count 10 go out as 05 03.
    for (int i = 0; i < (count + 7) / 8; ++i)
        *this << quint8(bits >> (8 * i));
    return *this;
}

MessageBuilder &MessageBuilder::beginWriteWord(quint16 start, quint16 count)
{
    *this << quint8(0x10) << start << count << quint8(2 * count);
    return *this;
}

MessageBuilder &MessageBuilder::writeWord(quint16 start, quint16 count, const void *words)
{
    beginWriteWord(start, count);
    const auto *values = static_cast<const quint16 *>(words);
    for (int i = 0; i < count; ++i) {
        quint16 value;
        std::memcpy(&value, values + i, sizeof value); // caller's buffer may be unaligned
        *this << value;
    }
    return *this;
}

MessageBuilder &MessageBuilder::readDevId()
{
    *this << quint8(0x11);
    return *this;
}

MessageBuilder &MessageBuilder::beginReadFile(int n)
{
    *this << quint8(0x14) << quint8(7 * n);
    return *this;
}

MessageBuilder &MessageBuilder::appendReadFile(quint16 file, quint16 record, quint16 count)
{
    *this << quint8(0x06) << file << record << count;
    return *this;
}

MessageBuilder &MessageBuilder::beginWriteFile(quint16 file, quint16 record, quint16 count)
{
    *this << quint8(0x15) << quint8(2 * count + 7) << quint8(0x06) << file << record << count;
    return *this;
}

MessageBuilder &MessageBuilder::encapsulate()
{
    *this << routingCode << quint8(0x0D);
    return *this;
}

MessageBuilder &MessageBuilder::route(quint8 address)
{
    *this << routingCode << routingType << address;
    return *this;
}

MessageBuilder &MessageBuilder::readObject(quint8 id)
{
    *this << routingCode << quint8(0x0E) << quint8(0x01) << id;
    return *this;
}

MessageBuilder &MessageBuilder::loadBootloaderInfo()
{
    *this << quint8(0x41);
    return *this;
}

MessageBuilder &MessageBuilder::eraseFlashPage(quint32 page)
{
    *this << quint8(0x42) << page << quint8(0xA5) << quint8(0xF1);
    return *this;
}

MessageBuilder &MessageBuilder::readPageCRC()
{
    *this << quint8(0x43);
    return *this;
}

MessageBuilder &MessageBuilder::writeFlashPage(quint32 page, quint16 value)
{
    *this << quint8(0x44) << page << value;
    return *this;
}

MessageBuilder &MessageBuilder::appendRaw(const void *data, int length)
{
    if (data && length > 0)
        writeRawData(static_cast<const char *>(data), length);
    return *this;
}

bool MessageBuilder::seek(int pos)
{
    // Clearing the status first keeps an earlier ReadPastEnd from failing the reads that follow a
    // successful seek.
    resetStatus();
    // QBuffer pads with zeros when asked to seek past the end; a reply must never grow.
    if (pos < 0 || pos > m_buffer.size())
        return false;
    return m_device->seek(pos);
}

bool MessageBuilder::seekToData()
{
    // Bytes 0 and 1 of a reply are the address and the function code.
    return seek(2);
}

int MessageBuilder::pos() const
{
    return int(m_device->pos());
}

int MessageBuilder::size() const
{
    return int(m_device->size());
}

int MessageBuilder::left() const
{
    return size() - pos();
}

bool MessageBuilder::checkDataSize()
{
    // What `*this >> quint8` does, read from the array itself: every register and bit reply
    // passes here, and the stream's one-byte read costs several times the rest of the check.
    const int at = pos();
    if (at >= m_buffer.size()) {
        setStatus(QDataStream::ReadPastEnd);
        return false;
    }
    // With the byte count 4 followed by exactly 4 bytes, left() is 4 after the one-byte advance,
    // and the check passes.
    const int count = quint8(m_buffer.at(at));
    m_device->seek(at + 1);
    return status() == QDataStream::Ok && count == left();
}

bool MessageBuilder::isExceptionResponse() const
{
    return m_buffer.size() >= 3 && (quint8(m_buffer.at(1)) & 0x80);
}

int MessageBuilder::discardRoute()
{
    const int n = m_buffer.size();
    if (n < 3)
        return 0;
    int levels = 0;
    // Levels are counted in steps of 3 while bytes 1-2, 4-5 and so on read 2B 0C. For the reply 01
    // 2B 0C 05 2B 0C 07 03 … there are 2 levels, and 07 03 … remains.
    for (int i = 2; i < n && quint8(m_buffer.at(i - 1)) == routingCode
         && quint8(m_buffer.at(i)) == routingType;
         i += 3)
        ++levels;
    if (levels > 0) {
        m_buffer.remove(0, 3 * levels);
        resetStatus();
        // The array shrank beneath the device, so the position goes back to the start of what
        // remains.
        m_device->seek(0);
    }
    return levels;
}

int MessageBuilder::gateCount() const
{
    return m_gateCount;
}

quint8 MessageBuilder::address() const
{
    return m_address;
}

QString MessageBuilder::path() const
{
    return m_path;
}

QByteArray &MessageBuilder::buffer()
{
    return m_buffer;
}

const QByteArray &MessageBuilder::buffer() const
{
    return m_buffer;
}
