/*
 * Implements the simulated Modbus functions over a module's coils, registers, file records,
 * identification objects and flash pages, and the table linking each function code to its handler,
 * log layout and request length. Each handler receives a Call carrying the module, the request PDU
 * and its size, the room left for the reply PDU and the fault in force. It checks the request,
 * then returns a reply built on c.reply(), a refusal from c.fail() with an exception code, or an
 * empty array for no reply. function() indexes the table by code once, and requestFrameLength uses
 * the table's length columns to tell how many bytes a complete request frame needs.
 */
#include "simulator_p.h"

#include <array>

namespace vysim {

namespace {

QByteArray pack(const QVector<bool> &table, int start, int count)
{
    // Value i goes to byte i/8, bit i%8, least significant first, and unused high bits stay zero.
    // Example: 10 coils take 2 bytes, the 9th and 10th in bits 0 and 1 of the second. Callers keep
    // start + count within the table.
    QByteArray bytes((count + 7) / 8, '\0');
    for (int i = 0; i < count; ++i) {
        if (table.at(start + i))
            bytes[i / 8] = char(uchar(bytes.at(i / 8)) | (1 << (i % 8)));
    }
    return bytes;
}

QByteArray pack(const QVector<quint16> &table, int start, int count)
{
    QByteArray bytes;
    for (int i = 0; i < count; ++i)
        put16(bytes, table.at(start + i));
    return bytes;
}

int packedSize(const QVector<bool> &, int count)
{
    // The table argument only selects the overload inside writeTable.
    return (count + 7) / 8;
}

int packedSize(const QVector<quint16> &, int count)
{
    return 2 * count;
}

void unpack(const QByteArray &pdu, int at, int count, QVector<bool> &table, int start)
{
    // Inverse of pack; the caller ensures the PDU holds the bytes read.
    for (int i = 0; i < count; ++i)
        table[start + i] = (uchar(pdu.at(at + i / 8)) >> (i % 8)) & 1;
}

void unpack(const QByteArray &pdu, int at, int count, QVector<quint16> &table, int start)
{
    for (int i = 0; i < count; ++i)
        table[start + i] = be16(pdu, at + 2 * i);
}

template<typename T>
QByteArray readTable(const Call &c, const QVector<T> &table, int maxCount)
{
    // The order of checks fixes the code: a bad length or count is 0x03, a range past the table
    // 0x02, and a reply too big for the room 0x03 again.
    if (c.size != 5)
        return c.fail(0x03);
    const int start = be16(c.pdu, 1);
    const int count = be16(c.pdu, 3);
    if (count < 1 || count > maxCount)
        return c.fail(0x03);
    if (start + count > table.size())
        return c.fail(0x02);
    const QByteArray bytes = pack(table, start, count);
    // The 2 covers the function code and the byte count. Example: 20 coils pack into 3 bytes,
    // needing 5 bytes of room.
    if (2 + bytes.size() > c.room)
        return c.fail(0x03);
    QByteArray out = c.reply();
    out.append(char(bytes.size()));
    out.append(bytes);
    return out;
}

template<typename T>
QByteArray writeTable(const Call &c, QVector<T> &table, int maxCount)
{
    if (c.size < 6)
        return c.fail(0x03);
    const int start = be16(c.pdu, 1);
    const int count = be16(c.pdu, 3);
    const int bytes = uchar(c.pdu.at(5));
    // The byte count must equal what count values pack into, and the PDU must end right after
    // them: 10 coils need a byte count of 2 and an 8-byte PDU.
    if (count < 1 || count > maxCount || bytes != packedSize(table, count) || c.size != 6 + bytes)
        return c.fail(0x03);
    if (start + count > table.size())
        return c.fail(0x02);
    // Nothing is written until every check has passed; the reply echoes function, start and count.
    unpack(c.pdu, 6, count, table, start);
    return c.pdu.left(5);
}

QByteArray readBits(const Call &c)
{
    // Code 0x01 reads coils, any other code routed here discrete inputs.
    return readTable(c, c.fc == 0x01 ? c.m->coils : c.m->discreteInputs, 2000);
}

QByteArray readRegisters(const Call &c)
{
    return readTable(c, c.fc == 0x03 ? c.m->holding : c.m->input, 125);
}

QByteArray writeCoil(const Call &c)
{
    if (c.size != 5)
        return c.fail(0x03);
    const int address = be16(c.pdu, 1);
    const quint16 value = be16(c.pdu, 3);
    // Only the two standard coil values are accepted; the whole request is echoed.
    if (value != 0xFF00 && value != 0x0000)
        return c.fail(0x03);
    if (address >= c.m->coils.size())
        return c.fail(0x02);
    c.m->coils[address] = value == 0xFF00;
    return c.pdu;
}

// A write of one holding register: the request, `size` bytes, is echoed.
template<typename Change>
QByteArray changeRegister(const Call &c, int size, Change change)
{
    // change maps the register's current value to the new one; nothing is written unless length
    // and address pass.
    if (c.size != size)
        return c.fail(0x03);
    const int address = be16(c.pdu, 1);
    QVector<quint16> &holding = c.m->holding;
    if (address >= holding.size())
        return c.fail(0x02);
    holding[address] = change(holding.at(address));
    return c.pdu;
}

QByteArray writeRegister(const Call &c)
{
    // The new value comes straight from the request, ignoring the old one.
    return changeRegister(c, 5, [&c](quint16) { return be16(c.pdu, 3); });
}

QByteArray readExceptionStatus(const Call &c)
{
    if (c.size != 1)
        return c.fail(0x03);
    QByteArray out = c.reply();
    out.append(char(c.m->exceptionStatus));
    return out;
}

void clearDiagnostics(Module *m)
{
    // eventCount is not cleared here; only a restart with data 0xFF00 clears it.
    m->busMessages = m->commErrors = m->exceptionCount = 0;
    m->serverMessages = m->noResponse = 0;
}

// Restart (also out of the boot loader), or entry into the boot loader with data 0xFFFF.
QByteArray restart(const Call &c, quint16 data)
{
    Module *m = c.m;
    // Entering the boot loader leaves no current page and rewinds the write position, ready for
    // erasePage.
    if (data == 0xFFFF) {
        m->bootloader = true;
        m->currentPage = -1;
        m->writePosition = 0;
    } else if (data == 0x0000 || data == 0xFF00) {
        m->bootloader = false;
        clearDiagnostics(m);
        // Both restart forms leave the boot loader, but only 0xFF00 also clears the event log
        // count.
        if (data == 0xFF00)
            m->eventCount = 0;
    } else {
        return c.fail(0x03);
    }
    return c.pdu;
}

QByteArray diagnostics(const Call &c)
{
    if (c.size < 3)
        return c.fail(0x03);
    const int sub = be16(c.pdu, 1);
    // Sub-function 0 echoes the whole request, of any length, as long as it fits the room.
    if (sub == 0)
        return c.size > c.room ? c.fail(0x03) : c.pdu;
    if (c.size != 5)
        return c.fail(0x03);
    const quint16 data = be16(c.pdu, 3);
    if (sub == 1)
        return restart(c, data);
    // Unknown sub-functions are refused as illegal functions before the data field is looked at.
    const bool known = sub == 2 || sub == 4 || sub == 10 || sub == 20 || (sub >= 11 && sub <= 18);
    if (!known)
        return c.fail(0x01);
    if (data != 0)
        return c.fail(0x03);
    QByteArray out = c.reply();
    switch (sub) {
    case 2:
        // The reply carries the sub-function and a register value of 0.
        put16(out, 2);
        put16(out, 0);
        return out;
    case 4:
        // The empty result makes process count a no-response; afterwards process drops every
        // request except a restart.
        c.m->listenOnly = true;
        return QByteArray();
    case 10:
        clearDiagnostics(c.m);
        return c.pdu;
    case 20:
        return c.pdu;
    default: {
        const Module *m = c.m;
        // Indexed by sub - 11: 11 gives bus messages, 12 communication errors, 13 exceptions, 14
        // server messages, 15 no-responses, and 16 to 18 always 0.
        const quint16 counters[] = {m->busMessages,
                                    m->commErrors,
                                    m->exceptionCount,
                                    m->serverMessages,
                                    m->noResponse,
                                    0,
                                    0,
                                    0};
        put16(out, quint16(sub));
        put16(out, counters[sub - 11]);
        return out;
    }
    }
}

QByteArray eventCounter(const Call &c)
{
    if (c.size != 1)
        return c.fail(0x03);
    QByteArray out = c.reply();
    // This poll advances the status script, whereas eventLog only reads the current word.
    put16(out, c.m->nextStatusWord());
    put16(out, c.m->eventCount);
    return out;
}

QByteArray eventLog(const Call &c)
{
    if (c.size != 1)
        return c.fail(0x03);
    QByteArray out = c.reply();
    // Byte count 6 covers the three words that follow; no event bytes are sent.
    out.append(char(6));
    put16(out, c.m->currentStatusWord());
    put16(out, c.m->eventCount);
    put16(out, c.m->serverMessages);
    return out;
}

QByteArray writeCoils(const Call &c)
{
    // Caps are 0x7B0 (1968) coils here and 0x7B (123) registers below.
    return writeTable(c, c.m->coils, 0x7B0);
}

QByteArray writeRegisters(const Call &c)
{
    return writeTable(c, c.m->holding, 0x7B);
}

QByteArray reportServerId(const Call &c)
{
    if (c.size != 1)
        return c.fail(0x03);
    QByteArray id = c.m->serverId;
    // Without a configured id the module's address byte stands in, so the reply is never empty.
    if (id.isEmpty())
        id.append(char(c.m->address));
    // 3 covers function code, byte count and the run indicator; the byte count includes the
    // indicator.
    if (3 + id.size() > c.room)
        return c.fail(0x03);
    QByteArray out = c.reply();
    out.append(char(id.size() + 1));
    out.append(id);
    out.append(char(0xFF)); // run indicator: on
    return out;
}

QByteArray readFileRecords(const Call &c)
{
    if (c.size < 2)
        return c.fail(0x03);
    const int bytes = uchar(c.pdu.at(1));
    // Each sub-request is 7 bytes, reference type, file, record and count, so a count of 7 to 245
    // allows 1 to 35 of them.
    if (bytes < 7 || bytes > 0xF5 || bytes % 7 != 0 || c.size != 2 + bytes)
        return c.fail(0x03);
    QByteArray body;
    for (int off = 2; off < c.size; off += 7) {
        if (c.pdu.at(off) != 6)
            return c.fail(0x02);
        const auto file = c.m->files.constFind(be16(c.pdu, off + 1));
        if (file == c.m->files.constEnd())
            return c.fail(0x02);
        const int record = be16(c.pdu, off + 3);
        const int asked = be16(c.pdu, off + 5);
        // A read running past the end of a file returns the records up to the end.
        int k = record >= file->records.size() ? 0 : qMin(asked, file->records.size() - record);
        if (c.fault.kind == Simulator::FaultKind::FewerRecords)
            k = qMin(k, c.fault.records >= 0 ? c.fault.records : asked / 2);
        // Each sub-response's length byte counts the reference type plus 2 bytes per record.
        body.append(char(1 + 2 * k));
        body.append(char(6));
        body.append(pack(file->records, record, k));
    }
    // The whole body must still fit one byte count and the room.
    if (body.size() > 0xF5 || 2 + body.size() > c.room)
        return c.fail(0x03);
    QByteArray out = c.reply();
    out.append(char(body.size()));
    out.append(body);
    return out;
}

QByteArray writeFileRecords(const Call &c)
{
    if (c.size < 2)
        return c.fail(0x03);
    const int bytes = uchar(c.pdu.at(1));
    if (bytes < 7 || c.size != 2 + bytes)
        return c.fail(0x03);
    // Everything is checked before anything is written.
    for (int pass = 0; pass < 2; ++pass) {
        for (int off = 2; off < c.size;) {
            if (off + 7 > c.size)
                return c.fail(0x03);
            const int file = be16(c.pdu, off + 1);
            const int record = be16(c.pdu, off + 3);
            const int count = be16(c.pdu, off + 5);
            // Each sub-request is a 7-byte header followed by count register values.
            if (off + 7 + 2 * count > c.size)
                return c.fail(0x03);
            if (c.pdu.at(off) != 6 || !c.m->files.contains(file)
                || record + count > c.m->files.value(file).records.size())
                return c.fail(0x02);
            if (pass == 1)
                unpack(c.pdu, off + 7, count, c.m->files[file].records, record);
            off += 7 + 2 * count;
        }
        // The reply echoes the whole request, so that echo must fit the room before anything is
        // written.
        if (pass == 0 && c.size > c.room)
            return c.fail(0x03);
    }
    return c.pdu;
}

QByteArray maskWriteRegister(const Call &c)
{
    // Example: value 0x00FF with AND mask 0x0F0F and OR mask 0x1230 gives 0x000F | 0x1030 =
    // 0x103F.
    return changeRegister(c, 7, [&c](quint16 value) {
        const quint16 andMask = be16(c.pdu, 3);
        const quint16 orMask = be16(c.pdu, 5);
        return quint16((value & andMask) | (orMask & ~andMask));
    });
}

QByteArray readWriteRegisters(const Call &c)
{
    if (c.size < 10)
        return c.fail(0x03);
    const int readStart = be16(c.pdu, 1);
    const int readCount = be16(c.pdu, 3);
    const int writeStart = be16(c.pdu, 5);
    const int writeCount = be16(c.pdu, 7);
    const int bytes = uchar(c.pdu.at(9));
    // The write count byte must match writeCount exactly, and the PDU must end right after the
    // values.
    if (readCount < 1 || readCount > 0x7D || writeCount < 1 || writeCount > 0x79
        || bytes != 2 * writeCount || c.size != 10 + bytes)
        return c.fail(0x03);
    QVector<quint16> &holding = c.m->holding;
    if (readStart + readCount > holding.size() || writeStart + writeCount > holding.size())
        return c.fail(0x02);
    if (2 + 2 * readCount > c.room)
        return c.fail(0x03);
    // The write happens before the read, so overlapping ranges read back the new values.
    unpack(c.pdu, 10, writeCount, holding, writeStart);
    QByteArray out = c.reply();
    out.append(char(2 * readCount));
    out.append(pack(holding, readStart, readCount));
    return out;
}

QByteArray readFifo(const Call &c)
{
    if (c.size != 3)
        return c.fail(0x03);
    // The register at the pointer counts the queued values that follow it.
    const QVector<quint16> &holding = c.m->holding;
    const int pointer = be16(c.pdu, 1);
    if (pointer >= holding.size())
        return c.fail(0x02);
    // A count over 31 is refused; the reply is a byte count word, a count word and the values.
    const int count = holding.at(pointer);
    if (count > 31)
        return c.fail(0x03);
    if (pointer + 1 + count > holding.size())
        return c.fail(0x02);
    // 5 covers function code, byte count word and count word.
    if (5 + 2 * count > c.room)
        return c.fail(0x03);
    QByteArray out = c.reply();
    put16(out, quint16(2 + 2 * count));
    put16(out, quint16(count));
    out.append(pack(holding, pointer + 1, count));
    return out;
}

QByteArray encapsulation(const Call &c)
{
    // Neither the request length nor its contents are checked; the reply echoes the data after the
    // MEI type, or returns the configured reply.
    QByteArray out = c.reply();
    out.append(char(c.m->encapsulationMei));
    out.append(c.m->encapsulationEcho ? c.pdu.mid(2) : c.m->encapsulationReply);
    return out.size() > c.room ? c.fail(0x03) : out;
}

QByteArray readDeviceIdentification(const Call &c)
{
    if (c.size != 4)
        return c.fail(0x03);
    // Request layout: function, MEI type 0x0E, read code, object id.
    const int code = uchar(c.pdu.at(2));
    const int id = uchar(c.pdu.at(3));
    if (code < 1 || code > 4)
        return c.fail(0x03);
    const QMap<int, QByteArray> &objects = c.m->objects;
    // Code 4 asks for one object and needs it to exist; codes 1 to 3 only need some object.
    if (objects.isEmpty() || (code == 4 && !objects.contains(id)))
        return c.fail(0x02);
    // One stream for every code 1 to 3: from the object asked for onwards; an id past the
    // last object starts the stream again at the first.
    auto it = objects.lowerBound(id);
    if (it == objects.end())
        it = objects.begin();
    QByteArray out = c.reply();
    out.append(char(0x0E));
    out.append(char(code));
    out.append(char(c.m->conformity));
    const int header = out.size();
    out.append(QByteArray(3, '\0')); // more follows, next object id, number of objects
    int count = 0;
    for (; it != objects.end(); ++it) {
        QByteArray value = it.value();
        // 2 bytes are kept for the object's id and length byte.
        const int left = c.room - out.size() - 2;
        if (value.size() > left) {
            // An object larger than a whole reply is cut rather than never delivered.
            if (count > 0 || left <= 0)
                break;
            value.truncate(left);
        }
        out.append(char(it.key()));
        out.append(char(value.size()));
        out.append(value);
        ++count;
        // Code 4 always stops after one object.
        if (code == 4)
            break;
    }
    if (count == 0)
        return c.fail(0x03);
    // Stopping before the end marks more to follow and names the next object id; otherwise the
    // zeroes inserted above remain.
    if (code != 4 && it != objects.end()) {
        out[header] = char(0xFF);
        out[header + 1] = char(it.key());
    }
    out[header + 2] = char(count);
    return out;
}

QByteArray meiTransport(const Call &c)
{
    if (c.size < 2)
        return c.fail(0x03);
    switch (uchar(c.pdu.at(1))) {
    case 0x0D:
        return encapsulation(c);
    case 0x0E:
        return readDeviceIdentification(c);
    default:
        return c.fail(0x01);
    }
}

QByteArray bootloaderInfo(const Call &c)
{
    if (c.size != 1)
        return c.fail(0x03);
    // The reply is a length byte followed by the stored info.
    if (2 + c.m->bootloaderInfo.size() > c.room)
        return c.fail(0x03);
    QByteArray out = c.reply();
    out.append(char(c.m->bootloaderInfo.size()));
    out.append(c.m->bootloaderInfo);
    return out;
}

QByteArray erasePage(const Call &c)
{
    if (c.size != 7)
        return c.fail(0x03);
    const quint32 page = be32(c.pdu, 1);
    // Two fixed bytes follow the 32-bit page number, and the request must be exactly 7 bytes.
    if (uchar(c.pdu.at(5)) != 0xA5 || uchar(c.pdu.at(6)) != 0xF1)
        return c.fail(0x03);
    Module *m = c.m;
    if (page >= quint32(m->pageCount))
        return c.fail(0x02);
    // The page is filled with 0xFF, made current, and writing restarts at its first byte.
    m->flash[int(page)] = QByteArray(m->pageSize, char(0xFF));
    m->currentPage = int(page);
    m->writePosition = 0;
    return c.pdu.left(5);
}

QByteArray pageCheck(const Call &c)
{
    if (c.size != 1)
        return c.fail(0x03);
    const Module *m = c.m;
    // With no current page (-1), page 0 is checked; a page never written checks as pageSize bytes
    // of 0xFF.
    const int page = qMax(m->currentPage, 0);
    const QByteArray bytes = m->flash.value(page, QByteArray(m->pageSize, char(0xFF)));
    QByteArray out = c.reply();
    put16(out, systemCrc(bytes.constData(), bytes.size()));
    return out;
}

QByteArray writeFlash(const Call &c)
{
    if (c.size != 7)
        return c.fail(0x03);
    Module *m = c.m;
    const quint32 page = be32(c.pdu, 1);
    if (page >= quint32(m->pageCount))
        return c.fail(0x02);
    // Moving to another page rewinds to its start without erasing it.
    if (int(page) != m->currentPage) {
        m->currentPage = int(page);
        m->writePosition = 0;
    }
    // Each request writes one 16-bit word at the write position; a full page refuses further
    // words.
    if (m->writePosition + 2 > m->pageSize)
        return c.fail(0x03);
    QByteArray &bytes = m->flash[int(page)];
    // A page not yet stored starts out erased.
    if (bytes.size() != m->pageSize)
        bytes = QByteArray(m->pageSize, char(0xFF));
    // Flash only clears bits: a word written over an unerased one keeps the zeros of both.
    const quint16 value = be16(c.pdu, 5);
    // Example: writing 0xF0FF over a stored 0x0FFF leaves 0x00FF.
    bytes[m->writePosition] = char(uchar(bytes.at(m->writePosition)) & (value >> 8));
    bytes[m->writePosition + 1] = char(uchar(bytes.at(m->writePosition + 1)) & value);
    m->writePosition += 2;
    return c.pdu.left(5);
}

// Sub-function 0 echoes data of any length.
int diagnosticsLength(const uchar *b, int n)
{
    // 0 means more bytes are needed; otherwise the frame is 8 bytes: address, function,
    // sub-function, data and check.
    if (n < 4)
        return 0;
    return (b[2] == 0 && b[3] == 0) ? -1 : 8;
}

int meiLength(const uchar *b, int n)
{
    // Read device identification is 7 bytes: address, function, MEI type, code, id and check. Any
    // other MEI type but routing has no length known from its header.
    if (n < 3)
        return 0;
    if (b[2] == 0x0E)
        return 7;
    if (b[2] != 0x0C)
        return -1;
    // Routed: the inner request starts with the child's address at offset 3.
    const int inner = requestFrameLength(b + 3, n - 3);
    // Adds the outer address, function and MEI type; 0 and -1 from the inner frame pass through
    // unchanged.
    return inner > 0 ? inner + 3 : inner;
}

using L = LogFields;

// Columns: code, log layout, frame length, offset of a byte count, length function, handler.
// Lengths count whole frames, address and check included; a nonzero offset adds the byte found
// there, so 0x10 is 9 bytes plus its byte count.
const Function functions[] = {
    {0x01, L::StartCount, 8, 0, nullptr, readBits},
    {0x02, L::StartCount, 8, 0, nullptr, readBits},
    {0x03, L::StartCount, 8, 0, nullptr, readRegisters},
    {0x04, L::StartCount, 8, 0, nullptr, readRegisters},
    {0x05, L::Single, 8, 0, nullptr, writeCoil},
    {0x06, L::Single, 8, 0, nullptr, writeRegister},
    {0x07, L::None, 4, 0, nullptr, readExceptionStatus},
    {0x08, L::None, 0, 0, diagnosticsLength, diagnostics},
    {0x0B, L::None, 4, 0, nullptr, eventCounter},
    {0x0C, L::None, 4, 0, nullptr, eventLog},
    {0x0F, L::StartCount, 9, 6, nullptr, writeCoils},
    {0x10, L::StartCount, 9, 6, nullptr, writeRegisters},
    {0x11, L::None, 4, 0, nullptr, reportServerId},
    {0x14, L::FileRecord, 5, 2, nullptr, readFileRecords},
    {0x15, L::FileRecord, 5, 2, nullptr, writeFileRecords},
    {0x16, L::Single, 10, 0, nullptr, maskWriteRegister},
    {0x17, L::StartCount, 13, 10, nullptr, readWriteRegisters},
    {0x18, L::None, 6, 0, nullptr, readFifo},
    {0x2B, L::None, 0, 0, meiLength, meiTransport},
    {0x41, L::None, 4, 0, nullptr, bootloaderInfo},
    {0x42, L::None, 10, 0, nullptr, erasePage},
    {0x43, L::None, 4, 0, nullptr, pageCheck},
    {0x44, L::None, 10, 0, nullptr, writeFlash},
};

} // namespace

const Function *function(int code)
{
    // Built on the first call; codes missing from the table stay null.
    static const auto index = [] {
        std::array<const Function *, 256> byCode{};
        for (const Function &f : functions)
            byCode[f.code] = &f;
        return byCode;
    }();
    return code >= 0 && code < 256 ? index[size_t(code)] : nullptr;
}

// b starts at the frame's address byte. The result is 0 when more bytes are needed, -1 when the
// length cannot be known from the frame, otherwise the full frame length.
int requestFrameLength(const uchar *b, int n)
{
    if (n < 2)
        return 0;
    const Function *f = function(b[1]);
    if (!f)
        return -1;
    if (f->lengthOf)
        return f->lengthOf(b, n);
    if (f->countAt == 0)
        return f->length;
    // The byte count must already have arrived before the total can be known.
    return n <= f->countAt ? 0 : f->length + b[f->countAt];
}

} // namespace vysim
