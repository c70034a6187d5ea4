#include "simulator_p.h"

#include <QtEndian>

namespace vysim {

// Bit by bit on purpose: the library computes its check through a table, and the two sides are
// meant to check each other.
quint16 systemCrc(const char *data, int length)
{
    quint16 crc = 0xFFFF;
    for (int i = 0; i < length; ++i) {
        crc ^= quint16(uchar(data[i])) << 8;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? quint16((crc << 1) ^ 0x1021) : quint16(crc << 1);
    }
    return crc;
}

quint16 modbusCrc(const char *data, int length)
{
    quint16 crc = 0xFFFF;
    for (int i = 0; i < length; ++i) {
        crc ^= uchar(data[i]);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? quint16((crc >> 1) ^ 0xA001) : quint16(crc >> 1);
    }
    return crc;
}

void appendCheck(QByteArray &frame, Simulator::Check check)
{
    if (check == Simulator::Check::System) {
        const quint16 crc = systemCrc(frame.constData(), frame.size());
        frame.append(char(crc >> 8));
        frame.append(char(crc & 0xFF));
    } else {
        const quint16 crc = modbusCrc(frame.constData(), frame.size());
        frame.append(char(crc & 0xFF));
        frame.append(char(crc >> 8));
    }
}

bool checkMatches(const char *frame, int length, Simulator::Check check)
{
    if (length < 4)
        return false;
    const uchar hi = uchar(frame[length - 2]);
    const uchar lo = uchar(frame[length - 1]);
    if (check == Simulator::Check::System)
        return systemCrc(frame, length - 2) == quint16(hi << 8 | lo);
    return modbusCrc(frame, length - 2) == quint16(lo << 8 | hi);
}

int requestFrameLength(const uchar *b, int n)
{
    if (n < 2)
        return 0;
    switch (b[1]) {
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x05:
    case 0x06:
        return 8;
    case 0x07:
    case 0x0B:
    case 0x0C:
    case 0x11:
    case 0x41:
    case 0x43:
        return 4;
    case 0x08:
        if (n < 4)
            return 0;
        // Sub-function 0 echoes data of any length.
        return (b[2] == 0 && b[3] == 0) ? -1 : 8;
    case 0x0F:
    case 0x10:
        return n < 7 ? 0 : 9 + b[6];
    case 0x14:
    case 0x15:
        return n < 3 ? 0 : 5 + b[2];
    case 0x16:
        return 10;
    case 0x17:
        return n < 11 ? 0 : 13 + b[10];
    case 0x18:
        return 6;
    case 0x2B: {
        if (n < 3)
            return 0;
        if (b[2] == 0x0E)
            return 7;
        if (b[2] != 0x0C)
            return -1;
        // Routed: the inner request starts with the child's address at offset 3.
        const int inner = requestFrameLength(b + 3, n - 3);
        return inner > 0 ? inner + 3 : inner;
    }
    case 0x42:
    case 0x44:
        return 10;
    default:
        return -1;
    }
}

Module *Module::child(quint8 address) const
{
    for (const auto &c : children) {
        if (c->address == address)
            return c.get();
    }
    return nullptr;
}

quint16 Module::currentStatusWord() const
{
    if (statusScript.isEmpty())
        return 0;
    return statusScript.at(qMin(statusStep, statusScript.size() - 1)).value;
}

quint16 Module::nextStatusWord()
{
    if (statusScript.isEmpty())
        return 0;
    if (statusStep >= statusScript.size())
        statusStep = statusScript.size() - 1;
    const Simulator::StatusStep &step = statusScript.at(statusStep);
    const quint16 value = step.value;
    // The last step holds, whatever its count.
    if (step.polls > 0 && statusStep + 1 < statusScript.size() && ++statusPolls >= step.polls) {
        ++statusStep;
        statusPolls = 0;
    }
    return value;
}

Module *Tree::lineModule(quint8 address) const
{
    for (const auto &m : modules) {
        if (m->address == address)
            return m.get();
    }
    return nullptr;
}

Module *Tree::find(const QString &path) const
{
    const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return nullptr;
    Module *m = nullptr;
    for (const QString &part : parts) {
        bool ok = false;
        const uint address = part.toUInt(&ok);
        if (!ok || address > 255)
            return nullptr;
        m = m ? m->child(quint8(address)) : lineModule(quint8(address));
        if (!m)
            return nullptr;
    }
    return m;
}

static void visit(Module *m, const std::function<void(Module *)> &f)
{
    f(m);
    for (const auto &c : m->children)
        visit(c.get(), f);
}

void Tree::forEach(const std::function<void(Module *)> &f) const
{
    for (const auto &m : modules)
        visit(m.get(), f);
}

namespace {

quint16 be16(const QByteArray &b, int i)
{
    return quint16(uchar(b.at(i)) << 8 | uchar(b.at(i + 1)));
}

quint32 be32(const QByteArray &b, int i)
{
    return quint32(be16(b, i)) << 16 | be16(b, i + 2);
}

void put16(QByteArray &b, quint16 v)
{
    b.append(char(v >> 8));
    b.append(char(v & 0xFF));
}

QByteArray exceptionPdu(int function, int code)
{
    QByteArray r;
    r.append(char(function | 0x80));
    r.append(char(code));
    return r;
}

QByteArray packBits(const QVector<bool> &table, int start, int count)
{
    QByteArray bytes((count + 7) / 8, '\0');
    for (int i = 0; i < count; ++i) {
        if (table.at(start + i))
            bytes[i / 8] = char(uchar(bytes.at(i / 8)) | (1 << (i % 8)));
    }
    return bytes;
}

void fillLog(Simulator::LoggedRequest &log, const QByteArray &pdu)
{
    const int fc = uchar(pdu.at(0));
    log.function = fc;
    switch (fc) {
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x0F:
    case 0x10:
    case 0x17:
        if (pdu.size() >= 5) {
            log.start = be16(pdu, 1);
            log.count = be16(pdu, 3);
        }
        break;
    case 0x05:
    case 0x06:
    case 0x16:
        if (pdu.size() >= 3) {
            log.start = be16(pdu, 1);
            log.count = 1;
        }
        break;
    case 0x14:
    case 0x15:
        if (pdu.size() >= 9) {
            log.file = be16(pdu, 3);
            log.start = be16(pdu, 5);
            log.count = be16(pdu, 7);
        }
        break;
    default:
        break;
    }
}

} // namespace

Exchange Engine::run(const QByteArray &request)
{
    Exchange ex;
    if (request.size() < 2)
        return ex;
    Module *m = m_tree->lineModule(quint8(request.at(0)));
    if (!m)
        return ex; // nobody on the line has that address
    QByteArray reply;
    if (process(m, request, 0, ex, &reply) && ex.fault.kind != Simulator::FaultKind::Silence) {
        ex.reply = reply;
        ex.silent = false;
    }
    return ex;
}

bool Engine::process(Module *m, const QByteArray &request, int depth, Exchange &ex,
                     QByteArray *reply)
{
    if (!m->online)
        return false;
    ++m->busMessages;
    const QByteArray pdu = request.mid(1);
    if (m->listenOnly) {
        // Only a restart brings a module out of listen-only mode, and even that gets no reply.
        if (pdu.size() == 5 && uchar(pdu.at(0)) == 0x08 && be16(pdu, 1) == 0x0001
            && (be16(pdu, 3) == 0x0000 || be16(pdu, 3) == 0xFF00)) {
            m->listenOnly = false;
            m->busMessages = m->commErrors = m->exceptionCount = 0;
            m->serverMessages = m->noResponse = 0;
        }
        return false;
    }

    bool gateFailure = false;
    if (pdu.size() >= 2 && uchar(pdu.at(0)) == 0x2B && uchar(pdu.at(1)) == 0x0C && !m->bootloader) {
        if (pdu.size() >= 4) {
            Module *c = m->child(quint8(pdu.at(2)));
            QByteArray inner;
            if (c && process(c, pdu.mid(2), depth + 1, ex, &inner)) {
                reply->clear();
                reply->append(char(m->address));
                reply->append(char(0x2B));
                reply->append(char(0x0C));
                reply->append(inner);
                return true;
            }
            if (ex.answered) {
                // A module further in was silenced by a fault: the whole line stays silent.
                if (ex.fault.kind == Simulator::FaultKind::Silence)
                    return false;
                // The child took the request but gives no reply (it went listen-only).
                ++m->exceptionCount;
                ex.exception = true;
                reply->clear();
                reply->append(char(m->address));
                reply->append(exceptionPdu(0x2B, 0x0B));
                return true;
            }
        }
        gateFailure = true;
    }

    ex.answered = true;
    ex.log.path = m->path;
    fillLog(ex.log, pdu);
    const int fc = uchar(pdu.at(0));
    ex.fault = pickFault(m);
    if (ex.fault.kind == Simulator::FaultKind::Silence) {
        ++m->noResponse;
        return false;
    }

    // A misrouting gate: the request reaches a sibling, which executes it and answers as
    // itself. A module without one answers itself, under the next address.
    Module *answering = m;
    quint8 address = m->address;
    if (ex.fault.kind == Simulator::FaultKind::Sibling) {
        Module *s = gateFailure ? nullptr : sibling(m);
        if (s) {
            answering = s;
            ++s->busMessages;
        }
        address = s ? s->address : quint8(m->address % 247 + 1);
    }

    QByteArray out;
    if (ex.fault.kind == Simulator::FaultKind::Exception)
        out = exceptionPdu(fc, ex.fault.code);
    else if (gateFailure)
        // 0x0B: gateway target device failed to respond; a routing prefix without a complete
        // inner request is an illegal data value.
        out = exceptionPdu(fc, pdu.size() >= 4 ? 0x0B : 0x03);
    else
        out = execute(answering, pdu, depth, ex);
    if (out.isEmpty()) {
        ++answering->noResponse;
        return false;
    }
    ++answering->serverMessages;
    if (uchar(out.at(0)) & 0x80) {
        ex.exception = true;
        ++answering->exceptionCount;
    } else if (fc != 0x0B) {
        ++answering->eventCount;
    }
    spoilReply(ex.fault, &out);
    reply->clear();
    reply->append(char(address));
    reply->append(out);
    return true;
}

Module *Engine::sibling(const Module *m) const
{
    const auto &level = m->parent ? m->parent->children : m_tree->modules;
    // The next one up by address that would answer, around the end.
    Module *next = nullptr;
    Module *lowest = nullptr;
    for (const auto &c : level) {
        if (c.get() == m || !c->online || c->listenOnly)
            continue;
        if (c->address > m->address && (!next || c->address < next->address))
            next = c.get();
        if (!lowest || c->address < lowest->address)
            lowest = c.get();
    }
    return next ? next : lowest;
}

void Engine::spoilReply(const Simulator::Fault &fault, QByteArray *pdu)
{
    QByteArray &out = *pdu;
    const uchar code = uchar(out.at(0));
    if (fault.kind == Simulator::FaultKind::WrongFunction) {
        const uchar fc = code & 0x7F;
        out[0] = char((fc == 0x01 ? 0x02 : fc - 1) | (code & 0x80));
        return;
    }
    if (fault.kind != Simulator::FaultKind::ShortEcho
        && fault.kind != Simulator::FaultKind::WrongEcho)
        return;
    // Only acknowledgements that echo their request; an exception acknowledges nothing.
    if (code != 0x05 && code != 0x06 && code != 0x0F && code != 0x10 && code != 0x15)
        return;
    if (fault.kind == Simulator::FaultKind::ShortEcho) {
        out.truncate(1);
        return;
    }
    auto put = [&out](int at, quint16 v) {
        out[at] = char(v >> 8);
        out[at + 1] = char(v & 0xFF);
    };
    if (code == 0x15) {
        // Byte count, reference type and file number come first; then record, count, values.
        const int at = !fault.echoValue ? 5 : out.size() >= 11 ? 9 : 7;
        put(at, quint16(be16(out, at) + 1));
    } else if (!fault.echoValue) {
        put(1, quint16(be16(out, 1) + 1));
    } else if (code == 0x05) {
        put(3, be16(out, 3) == 0xFF00 ? 0x0000 : 0xFF00);
    } else if (code == 0x06) {
        put(3, quint16(be16(out, 3) + 1));
    } else {
        const quint16 count = be16(out, 3);
        put(3, count == 1 ? 2 : quint16(count - 1));
    }
}

Simulator::Fault Engine::pickFault(Module *m)
{
    Simulator::Fault fault;
    bool have = false;
    if (!m->faultScript.isEmpty()) {
        const Simulator::Fault f = m->faultScript.dequeue();
        if (f.kind != Simulator::FaultKind::None) {
            fault = f;
            have = true;
        }
    }
    if (!m_tree->faultScript.isEmpty()) {
        const Simulator::Fault f = m_tree->faultScript.dequeue();
        if (!have && f.kind != Simulator::FaultKind::None) {
            fault = f;
            have = true;
        }
    }
    auto draw = [this](double rate, const QVector<Simulator::Fault> &choices,
                       Simulator::Fault *out) {
        if (rate <= 0)
            return false;
        std::uniform_real_distribution<double> uniform(0.0, 1.0);
        if (uniform(*m_random) >= rate)
            return false;
        if (choices.isEmpty()) {
            std::uniform_int_distribution<int> pick(int(Simulator::FaultKind::Silence),
                                                    int(Simulator::FaultKind::WrongEcho));
            *out = Simulator::Fault(Simulator::FaultKind(pick(*m_random)));
        } else {
            std::uniform_int_distribution<int> pick(0, choices.size() - 1);
            *out = choices.at(pick(*m_random));
        }
        return true;
    };
    if (!have)
        have = draw(m->faultRate, m->faultChoices, &fault);
    if (!have)
        draw(m_tree->faultRate, m_tree->faultChoices, &fault);
    return fault;
}

QByteArray Engine::execute(Module *m, const QByteArray &pdu, int depth, Exchange &ex)
{
    const int fc = uchar(pdu.at(0));
    const int size = pdu.size();
    // Room for the innermost reply's PDU: the frame less address, check and the gates' prefixes.
    const int room = m_tree->frameSize - 2 - 1 - 3 * depth;
    const bool bootCode = fc >= 0x41 && fc <= 0x44;
    if (m->bootloader ? (fc != 0x08 && !bootCode) : bootCode)
        return exceptionPdu(fc, 0x01);

    QByteArray out;
    out.append(char(fc));
    switch (fc) {
    case 0x01:
    case 0x02: {
        if (size != 5)
            return exceptionPdu(fc, 0x03);
        const int start = be16(pdu, 1);
        const int count = be16(pdu, 3);
        if (count < 1 || count > 2000)
            return exceptionPdu(fc, 0x03);
        const QVector<bool> &table = fc == 0x01 ? m->coils : m->discreteInputs;
        if (start + count > table.size())
            return exceptionPdu(fc, 0x02);
        const QByteArray bytes = packBits(table, start, count);
        if (2 + bytes.size() > room)
            return exceptionPdu(fc, 0x03);
        out.append(char(bytes.size()));
        out.append(bytes);
        return out;
    }
    case 0x03:
    case 0x04: {
        if (size != 5)
            return exceptionPdu(fc, 0x03);
        const int start = be16(pdu, 1);
        const int count = be16(pdu, 3);
        if (count < 1 || count > 125)
            return exceptionPdu(fc, 0x03);
        const QVector<quint16> &table = fc == 0x03 ? m->holding : m->input;
        if (start + count > table.size())
            return exceptionPdu(fc, 0x02);
        if (2 + 2 * count > room)
            return exceptionPdu(fc, 0x03);
        out.append(char(2 * count));
        for (int i = 0; i < count; ++i)
            put16(out, table.at(start + i));
        return out;
    }
    case 0x05: {
        if (size != 5)
            return exceptionPdu(fc, 0x03);
        const int address = be16(pdu, 1);
        const quint16 value = be16(pdu, 3);
        if (value != 0xFF00 && value != 0x0000)
            return exceptionPdu(fc, 0x03);
        if (address >= m->coils.size())
            return exceptionPdu(fc, 0x02);
        m->coils[address] = value == 0xFF00;
        return pdu;
    }
    case 0x06: {
        if (size != 5)
            return exceptionPdu(fc, 0x03);
        const int address = be16(pdu, 1);
        if (address >= m->holding.size())
            return exceptionPdu(fc, 0x02);
        m->holding[address] = be16(pdu, 3);
        return pdu;
    }
    case 0x07:
        if (size != 1)
            return exceptionPdu(fc, 0x03);
        out.append(char(m->exceptionStatus));
        return out;
    case 0x08: {
        if (size < 3)
            return exceptionPdu(fc, 0x03);
        const int sub = be16(pdu, 1);
        if (sub == 0)
            return size > room ? exceptionPdu(fc, 0x03) : pdu;
        if (size != 5)
            return exceptionPdu(fc, 0x03);
        const quint16 data = be16(pdu, 3);
        auto clearCounters = [m] {
            m->busMessages = m->commErrors = m->exceptionCount = 0;
            m->serverMessages = m->noResponse = 0;
        };
        switch (sub) {
        case 1:
            if (data == 0xFFFF) {
                m->bootloader = true;
                m->currentPage = -1;
                m->writePosition = 0;
            } else if (data == 0x0000 || data == 0xFF00) {
                // A restart also starts the application from the boot loader.
                m->bootloader = false;
                clearCounters();
                if (data == 0xFF00)
                    m->eventCount = 0;
            } else {
                return exceptionPdu(fc, 0x03);
            }
            return pdu;
        case 2:
            if (data != 0)
                return exceptionPdu(fc, 0x03);
            put16(out, 2);
            put16(out, 0);
            return out;
        case 4:
            if (data != 0)
                return exceptionPdu(fc, 0x03);
            m->listenOnly = true;
            return QByteArray();
        case 10:
        case 20:
            if (data != 0)
                return exceptionPdu(fc, 0x03);
            if (sub == 10)
                clearCounters();
            return pdu;
        case 11:
        case 12:
        case 13:
        case 14:
        case 15:
        case 16:
        case 17:
        case 18: {
            if (data != 0)
                return exceptionPdu(fc, 0x03);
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
        default:
            return exceptionPdu(fc, 0x01);
        }
    }
    case 0x0B:
        if (size != 1)
            return exceptionPdu(fc, 0x03);
        put16(out, m->nextStatusWord());
        put16(out, m->eventCount);
        return out;
    case 0x0C:
        if (size != 1)
            return exceptionPdu(fc, 0x03);
        out.append(char(6));
        put16(out, m->currentStatusWord());
        put16(out, m->eventCount);
        put16(out, m->serverMessages);
        return out;
    case 0x0F: {
        if (size < 6)
            return exceptionPdu(fc, 0x03);
        const int start = be16(pdu, 1);
        const int count = be16(pdu, 3);
        const int bytes = uchar(pdu.at(5));
        if (count < 1 || count > 0x7B0 || bytes != (count + 7) / 8 || size != 6 + bytes)
            return exceptionPdu(fc, 0x03);
        if (start + count > m->coils.size())
            return exceptionPdu(fc, 0x02);
        for (int i = 0; i < count; ++i)
            m->coils[start + i] = (uchar(pdu.at(6 + i / 8)) >> (i % 8)) & 1;
        return pdu.left(5);
    }
    case 0x10: {
        if (size < 6)
            return exceptionPdu(fc, 0x03);
        const int start = be16(pdu, 1);
        const int count = be16(pdu, 3);
        const int bytes = uchar(pdu.at(5));
        if (count < 1 || count > 0x7B || bytes != 2 * count || size != 6 + bytes)
            return exceptionPdu(fc, 0x03);
        if (start + count > m->holding.size())
            return exceptionPdu(fc, 0x02);
        for (int i = 0; i < count; ++i)
            m->holding[start + i] = be16(pdu, 6 + 2 * i);
        return pdu.left(5);
    }
    case 0x11: {
        if (size != 1)
            return exceptionPdu(fc, 0x03);
        QByteArray id = m->serverId;
        if (id.isEmpty())
            id.append(char(m->address));
        if (3 + id.size() > room)
            return exceptionPdu(fc, 0x03);
        out.append(char(id.size() + 1));
        out.append(id);
        out.append(char(0xFF)); // run indicator: on
        return out;
    }
    case 0x14: {
        if (size < 2)
            return exceptionPdu(fc, 0x03);
        const int bytes = uchar(pdu.at(1));
        if (bytes < 7 || bytes > 0xF5 || bytes % 7 != 0 || size != 2 + bytes)
            return exceptionPdu(fc, 0x03);
        QByteArray body;
        for (int off = 2; off < size; off += 7) {
            if (pdu.at(off) != 6)
                return exceptionPdu(fc, 0x02);
            const auto file = m->files.constFind(be16(pdu, off + 1));
            if (file == m->files.constEnd())
                return exceptionPdu(fc, 0x02);
            const int record = be16(pdu, off + 3);
            const int asked = be16(pdu, off + 5);
            // A read running past the end of a file returns the records up to the end.
            int k = record >= file->records.size() ? 0 : qMin(asked, file->records.size() - record);
            if (ex.fault.kind == Simulator::FaultKind::FewerRecords)
                k = qMin(k, ex.fault.records >= 0 ? ex.fault.records : asked / 2);
            body.append(char(1 + 2 * k));
            body.append(char(6));
            for (int i = 0; i < k; ++i)
                put16(body, file->records.at(record + i));
        }
        if (body.size() > 0xF5 || 2 + body.size() > room)
            return exceptionPdu(fc, 0x03);
        out.append(char(body.size()));
        out.append(body);
        return out;
    }
    case 0x15: {
        if (size < 2)
            return exceptionPdu(fc, 0x03);
        const int bytes = uchar(pdu.at(1));
        if (bytes < 7 || size != 2 + bytes)
            return exceptionPdu(fc, 0x03);
        // Everything is checked before anything is written.
        for (int pass = 0; pass < 2; ++pass) {
            for (int off = 2; off < size;) {
                if (off + 7 > size)
                    return exceptionPdu(fc, 0x03);
                const int file = be16(pdu, off + 1);
                const int record = be16(pdu, off + 3);
                const int count = be16(pdu, off + 5);
                if (off + 7 + 2 * count > size)
                    return exceptionPdu(fc, 0x03);
                if (pdu.at(off) != 6 || !m->files.contains(file)
                    || record + count > m->files.value(file).records.size())
                    return exceptionPdu(fc, 0x02);
                if (pass == 1) {
                    QVector<quint16> &records = m->files[file].records;
                    for (int i = 0; i < count; ++i)
                        records[record + i] = be16(pdu, off + 7 + 2 * i);
                }
                off += 7 + 2 * count;
            }
            if (pass == 0 && size > room)
                return exceptionPdu(fc, 0x03);
        }
        return pdu;
    }
    case 0x16: {
        if (size != 7)
            return exceptionPdu(fc, 0x03);
        const int address = be16(pdu, 1);
        if (address >= m->holding.size())
            return exceptionPdu(fc, 0x02);
        const quint16 andMask = be16(pdu, 3);
        const quint16 orMask = be16(pdu, 5);
        m->holding[address] = quint16((m->holding.at(address) & andMask) | (orMask & ~andMask));
        return pdu;
    }
    case 0x17: {
        if (size < 10)
            return exceptionPdu(fc, 0x03);
        const int readStart = be16(pdu, 1);
        const int readCount = be16(pdu, 3);
        const int writeStart = be16(pdu, 5);
        const int writeCount = be16(pdu, 7);
        const int bytes = uchar(pdu.at(9));
        if (readCount < 1 || readCount > 0x7D || writeCount < 1 || writeCount > 0x79
            || bytes != 2 * writeCount || size != 10 + bytes)
            return exceptionPdu(fc, 0x03);
        if (readStart + readCount > m->holding.size()
            || writeStart + writeCount > m->holding.size())
            return exceptionPdu(fc, 0x02);
        if (2 + 2 * readCount > room)
            return exceptionPdu(fc, 0x03);
        for (int i = 0; i < writeCount; ++i)
            m->holding[writeStart + i] = be16(pdu, 10 + 2 * i);
        out.append(char(2 * readCount));
        for (int i = 0; i < readCount; ++i)
            put16(out, m->holding.at(readStart + i));
        return out;
    }
    case 0x18: {
        if (size != 3)
            return exceptionPdu(fc, 0x03);
        // The register at the pointer counts the queued values that follow it.
        const int pointer = be16(pdu, 1);
        if (pointer >= m->holding.size())
            return exceptionPdu(fc, 0x02);
        const int count = m->holding.at(pointer);
        if (count > 31)
            return exceptionPdu(fc, 0x03);
        if (pointer + 1 + count > m->holding.size())
            return exceptionPdu(fc, 0x02);
        if (5 + 2 * count > room)
            return exceptionPdu(fc, 0x03);
        put16(out, quint16(2 + 2 * count));
        put16(out, quint16(count));
        for (int i = 0; i < count; ++i)
            put16(out, m->holding.at(pointer + 1 + i));
        return out;
    }
    case 0x2B: {
        if (size < 2)
            return exceptionPdu(fc, 0x03);
        const int mei = uchar(pdu.at(1));
        if (mei == 0x0D) {
            out.append(char(m->encapsulationMei));
            out.append(m->encapsulationEcho ? pdu.mid(2) : m->encapsulationReply);
            return out.size() > room ? exceptionPdu(fc, 0x03) : out;
        }
        if (mei != 0x0E)
            return exceptionPdu(fc, 0x01);
        if (size != 4)
            return exceptionPdu(fc, 0x03);
        const int code = uchar(pdu.at(2));
        const int id = uchar(pdu.at(3));
        if (code < 1 || code > 4)
            return exceptionPdu(fc, 0x03);
        if (m->objects.isEmpty() || (code == 4 && !m->objects.contains(id)))
            return exceptionPdu(fc, 0x02);
        // One stream for every code 1 to 3: from the object asked for onwards; an id past the
        // last object starts the stream again at the first.
        auto it = m->objects.lowerBound(id);
        if (it == m->objects.end())
            it = m->objects.begin();
        out.append(char(0x0E));
        out.append(char(code));
        out.append(char(m->conformity));
        const int header = out.size();
        out.append(QByteArray(3, '\0')); // more follows, next object id, number of objects
        int objects = 0;
        for (; it != m->objects.end(); ++it) {
            QByteArray value = it.value();
            const int left = room - out.size() - 2;
            if (value.size() > left) {
                // An object larger than a whole reply is cut rather than never delivered.
                if (objects > 0 || left <= 0)
                    break;
                value.truncate(left);
            }
            out.append(char(it.key()));
            out.append(char(value.size()));
            out.append(value);
            ++objects;
            if (code == 4)
                break;
        }
        if (objects == 0)
            return exceptionPdu(fc, 0x03);
        if (code != 4 && it != m->objects.end()) {
            out[header] = char(0xFF);
            out[header + 1] = char(it.key());
        }
        out[header + 2] = char(objects);
        return out;
    }
    case 0x41: {
        if (size != 1)
            return exceptionPdu(fc, 0x03);
        if (2 + m->bootloaderInfo.size() > room)
            return exceptionPdu(fc, 0x03);
        out.append(char(m->bootloaderInfo.size()));
        out.append(m->bootloaderInfo);
        return out;
    }
    case 0x42: {
        if (size != 7)
            return exceptionPdu(fc, 0x03);
        const quint32 page = be32(pdu, 1);
        if (uchar(pdu.at(5)) != 0xA5 || uchar(pdu.at(6)) != 0xF1)
            return exceptionPdu(fc, 0x03);
        if (page >= quint32(m->pageCount))
            return exceptionPdu(fc, 0x02);
        m->flash[int(page)] = QByteArray(m->pageSize, char(0xFF));
        m->currentPage = int(page);
        m->writePosition = 0;
        return pdu.left(5);
    }
    case 0x43: {
        if (size != 1)
            return exceptionPdu(fc, 0x03);
        const int page = qMax(m->currentPage, 0);
        const QByteArray bytes = m->flash.value(page, QByteArray(m->pageSize, char(0xFF)));
        put16(out, systemCrc(bytes.constData(), bytes.size()));
        return out;
    }
    case 0x44: {
        if (size != 7)
            return exceptionPdu(fc, 0x03);
        const quint32 page = be32(pdu, 1);
        if (page >= quint32(m->pageCount))
            return exceptionPdu(fc, 0x02);
        if (int(page) != m->currentPage) {
            m->currentPage = int(page);
            m->writePosition = 0;
        }
        if (m->writePosition + 2 > m->pageSize)
            return exceptionPdu(fc, 0x03);
        QByteArray &bytes = m->flash[int(page)];
        if (bytes.size() != m->pageSize)
            bytes = QByteArray(m->pageSize, char(0xFF));
        // Flash only clears bits: a word written over an unerased one keeps the zeros of both.
        const quint16 value = be16(pdu, 5);
        bytes[m->writePosition] = char(uchar(bytes.at(m->writePosition)) & (value >> 8));
        bytes[m->writePosition + 1] = char(uchar(bytes.at(m->writePosition + 1)) & value);
        m->writePosition += 2;
        return pdu.left(5);
    }
    default:
        return exceptionPdu(fc, 0x01);
    }
}

} // namespace vysim
