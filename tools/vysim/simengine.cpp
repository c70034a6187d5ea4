/*
 * Turns one request frame into a simulated reply from a tree of modules, and computes the two
 * frame checks. Engine::run picks the line module from the frame's first byte and calls process.
 * process handles listen-only state and forwards routed 0x2B/0x0C requests to a child recursively,
 * each hop raising depth. It then draws a fault and answers through execute, an injected exception
 * or a sibling. One Exchange is shared through the whole chain and collects the log, the fault in
 * force and the exception flag, while each module's counters are updated along the way.
 */
#include "simulator_p.h"

namespace vysim {

// Bit by bit on purpose: the library computes its check through a table, and the two sides are
// meant to check each other.
quint16 systemCrc(const char *data, int length)
{
    // Most significant bit first: each byte enters the high half, and a set top bit shifted out
    // folds the polynomial back in; no final inversion is applied.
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
    // Reflected form: bytes enter the low half and bits leave at the bottom, so the same start
    // value gives a check unrelated to systemCrc's.
    quint16 crc = 0xFFFF;
    for (int i = 0; i < length; ++i) {
        crc ^= uchar(data[i]);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? quint16((crc >> 1) ^ 0xA001) : quint16(crc >> 1);
    }
    return crc;
}

// The check covers every byte already in the frame. The system check is stored high byte first;
// any other kind uses modbusCrc stored low byte first, the orders checkMatches reads back.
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
    // Fewer than four bytes cannot hold an address, a function code and two check bytes, so such a
    // frame never matches.
    if (length < 4)
        return false;
    const uchar hi = uchar(frame[length - 2]);
    const uchar lo = uchar(frame[length - 1]);
    // hi and lo are simply the last two bytes in frame order; for the Modbus check the first of
    // them is the low byte, hence the swapped reassembly below.
    if (check == Simulator::Check::System)
        return systemCrc(frame, length - 2) == quint16(hi << 8 | lo);
    return modbusCrc(frame, length - 2) == quint16(lo << 8 | hi);
}

// Searches only direct children, returning the first with that address, or nullptr.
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
    // Reads without advancing: a step index past the end is clamped to the last step, and an empty
    // script gives 0.
    if (statusScript.isEmpty())
        return 0;
    return statusScript.at(qMin(statusStep, statusScript.size() - 1)).value;
}

// Returns the current step's word, then counts the poll. Example: steps {A, polls 2}, {B, polls 0}
// give A, A, B, B and so on, since a step with 0 polls never advances.
quint16 Module::nextStatusWord()
{
    if (statusScript.isEmpty())
        return 0;
    // Keeps at() in bounds when the step index lies past the end.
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

// Only the top level is searched; children are reached through child().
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
    // Segments are resolved left to right: the first picks a line module, each later one a child
    // of the previous. Empty segments are dropped, so "/3//17/" resolves like "3/17".
    const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return nullptr;
    Module *m = nullptr;
    for (const QString &part : parts) {
        bool ok = false;
        const uint address = part.toUInt(&ok);
        // A non-number or a value above 255 cannot be an address, and the whole path fails.
        if (!ok || address > 255)
            return nullptr;
        m = m ? m->child(quint8(address)) : lineModule(quint8(address));
        if (!m)
            return nullptr;
    }
    return m;
}

// Pre-order, depth first: a module is visited before any of its children.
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

// The layout comes from the function table's LogFields; fields whose bytes are missing keep their
// previous values, and an unknown code records only the function. The PDU must hold at least its
// function code.
void fillLog(Simulator::LoggedRequest &log, const QByteArray &pdu)
{
    const int fc = uchar(pdu.at(0));
    log.function = fc;
    const Function *f = function(fc);
    switch (f ? f->log : LogFields::None) {
    case LogFields::StartCount:
        if (pdu.size() >= 5) {
            log.start = be16(pdu, 1);
            log.count = be16(pdu, 3);
        }
        break;
    case LogFields::Single:
        if (pdu.size() >= 3) {
            log.start = be16(pdu, 1);
            log.count = 1;
        }
        break;
    case LogFields::FileRecord:
        // Only the first sub-request is logged: byte 1 is the byte count and byte 2 the reference
        // type, so file, record and count sit at 3, 5 and 7.
        if (pdu.size() >= 9) {
            log.file = be16(pdu, 3);
            log.start = be16(pdu, 5);
            log.count = be16(pdu, 7);
        }
        break;
    case LogFields::None:
        break;
    }
}

} // namespace

Exchange Engine::run(const QByteArray &request)
{
    Exchange ex;
    // A default Exchange stands for no reply. The reply built below holds address and PDU, with no
    // check bytes.
    if (request.size() < 2)
        return ex;
    Module *m = m_tree->lineModule(quint8(request.at(0)));
    if (!m)
        return ex; // nobody on the line has that address
    QByteArray reply;
    // ex.fault holds the fault of the last module to reach pickFault, so a Silence drawn anywhere
    // in a routed chain keeps the whole exchange silent.
    if (process(m, request, 0, ex, &reply) && ex.fault.kind != Simulator::FaultKind::Silence) {
        ex.reply = reply;
        ex.silent = false;
    }
    return ex;
}

// Returns true with *reply set to address plus PDU when this module answers, false for no reply.
// ex is shared with every nested call, and depth counts routing hops.
bool Engine::process(Module *m, const QByteArray &request, int depth, Exchange &ex,
                     QByteArray *reply)
{
    // An offline module neither counts the message nor answers.
    if (!m->online)
        return false;
    // Counted before the listen-only check, so a listening module still counts traffic.
    ++m->busMessages;
    const QByteArray pdu = request.mid(1);
    if (m->listenOnly) {
        // Only a restart brings a module out of listen-only mode, and even that gets no reply.
        if (pdu.size() == 5 && uchar(pdu.at(0)) == 0x08 && be16(pdu, 1) == 0x0001
            && (be16(pdu, 3) == 0x0000 || be16(pdu, 3) == 0xFF00)) {
            // Unlike the restart function, this leaves the boot-loader flag and eventCount
            // untouched.
            m->listenOnly = false;
            m->busMessages = m->commErrors = m->exceptionCount = 0;
            m->serverMessages = m->noResponse = 0;
        }
        return false;
    }

    bool gateFailure = false;
    // A module in the boot loader skips routing; its 0x2B request falls through to execute, which
    // refuses it.
    if (pdu.size() >= 2 && uchar(pdu.at(0)) == 0x2B && uchar(pdu.at(1)) == 0x0C && !m->bootloader) {
        if (pdu.size() >= 4) {
            Module *c = m->child(quint8(pdu.at(2)));
            QByteArray inner;
            // The child sees the PDU from its own address on, as a frame on its line. Each hop
            // adds three prefix bytes, which execute takes off the room.
            if (c && process(c, pdu.mid(2), depth + 1, ex, &inner)) {
                reply->clear();
                reply->append(char(m->address));
                reply->append(char(0x2B));
                reply->append(char(0x0C));
                reply->append(inner);
                return true;
            }
            // ex.answered is set only at the point below, so it separates a child that took the
            // request from one that is absent, offline or already listen-only.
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
        // No child, a child that never reached that point, or a prefix too short to hold an inner
        // request: this module answers with an exception, unless a fault drawn below overrides it.
        gateFailure = true;
    }

    // From here this module owns the exchange: its log and its drawn fault replace anything left
    // by a module further in.
    ex.answered = true;
    ex.log.path = m->path;
    fillLog(ex.log, pdu);
    const int fc = uchar(pdu.at(0));
    // Each module reaching this point consumes one entry of its own fault script and one of the
    // tree's.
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
        // Without a usable sibling the address wraps within 1 to 247: address 5 answers as 6,
        // address 247 as 1. A gate failure never uses a sibling but still takes the shifted
        // address.
        address = s ? s->address : quint8(m->address % 247 + 1);
    }

    QByteArray out;
    // An Exception fault replaces execution, so the request leaves the module's tables untouched.
    if (ex.fault.kind == Simulator::FaultKind::Exception)
        out = exceptionPdu(fc, ex.fault.code);
    else if (gateFailure)
        // 0x0B: gateway target device failed to respond; a routing prefix without a complete
        // inner request is an illegal data value.
        out = exceptionPdu(fc, pdu.size() >= 4 ? 0x0B : 0x03);
    else
        out = execute(answering, pdu, depth, ex);
    // An empty PDU means the function gives no reply by design, as diagnostics sub-function 4
    // does.
    if (out.isEmpty()) {
        ++answering->noResponse;
        return false;
    }
    ++answering->serverMessages;
    // The top bit of the code marks an exception. A successful 0x0B, the event counter read, is
    // not itself counted as an event.
    if (uchar(out.at(0)) & 0x80) {
        ex.exception = true;
        ++answering->exceptionCount;
    } else if (fc != 0x0B) {
        ++answering->eventCount;
    }
    // Applied after the counters, so they reflect the reply the module meant to send.
    spoilReply(ex.fault, &out);
    reply->clear();
    reply->append(char(address));
    reply->append(out);
    return true;
}

Module *Engine::sibling(const Module *m) const
{
    // Peers are the children of the same parent, or the line modules at the top level.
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
    // Example: with peers 2, 5 and 9 all answering, 5 yields 9 and 9 yields 2. nullptr when no
    // peer qualifies.
    return next ? next : lowest;
}

// Corrupts a finished, non-empty reply PDU in place according to the fault; any other fault kind
// leaves it unchanged.
void Engine::spoilReply(const Simulator::Fault &fault, QByteArray *pdu)
{
    QByteArray &out = *pdu;
    const uchar code = uchar(out.at(0));
    if (fault.kind == Simulator::FaultKind::WrongFunction) {
        const uchar fc = code & 0x7F;
        // 0x03 becomes 0x02 and 0x83 becomes 0x82; 0x01 goes up to 0x02 instead of down to 0x00.
        out[0] = char((fc == 0x01 ? 0x02 : fc - 1) | (code & 0x80));
        return;
    }
    if (fault.kind != Simulator::FaultKind::ShortEcho
        && fault.kind != Simulator::FaultKind::WrongEcho)
        return;
    // Only acknowledgements that echo their request; an exception acknowledges nothing.
    if (code != 0x05 && code != 0x06 && code != 0x0F && code != 0x10 && code != 0x15)
        return;
    // Only the function code is left.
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
        // Single and multiple writes echo the start address at 1, so 0x0005 comes back as 0x0006.
        put(1, quint16(be16(out, 1) + 1));
    } else if (code == 0x05) {
        // Coil state flips: 0xFF00 becomes 0x0000, and any other value becomes 0xFF00.
        put(3, be16(out, 3) == 0xFF00 ? 0x0000 : 0xFF00);
    } else if (code == 0x06) {
        put(3, quint16(be16(out, 3) + 1));
    } else {
        const quint16 count = be16(out, 3);
        // Quantity goes one down, 10 becoming 9, except that 1 becomes 2 so it never reaches 0.
        put(3, count == 1 ? 2 : quint16(count - 1));
    }
}

Simulator::Fault Engine::pickFault(Module *m)
{
    // Each call dequeues from both scripts, even when the module's entry already gave a fault, so
    // each script advances once per call. A scripted None contributes nothing.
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
        // A rate of 0 or less never fires; a rate of 1 or more always does, since the uniform
        // value stays below 1.
        if (rate <= 0)
            return false;
        std::uniform_real_distribution<double> uniform(0.0, 1.0);
        if (uniform(*m_random) >= rate)
            return false;
        if (choices.isEmpty()) {
            // With no choices configured, every kind whose enum value lies from Silence through
            // WrongEcho is equally likely.
            std::uniform_int_distribution<int> pick(int(Simulator::FaultKind::Silence),
                                                    int(Simulator::FaultKind::WrongEcho));
            *out = Simulator::Fault(Simulator::FaultKind(pick(*m_random)));
        } else {
            std::uniform_int_distribution<int> pick(0, choices.size() - 1);
            *out = choices.at(pick(*m_random));
        }
        return true;
    };
    // The random draws happen only without a scripted fault, the module's rate first; the tree's
    // draw is not even made once the module's fires.
    if (!have)
        have = draw(m->faultRate, m->faultChoices, &fault);
    if (!have)
        draw(m_tree->faultRate, m_tree->faultChoices, &fault);
    return fault;
}

QByteArray Engine::execute(Module *m, const QByteArray &pdu, int depth, Exchange &ex)
{
    const int fc = uchar(pdu.at(0));
    // Room for the innermost reply's PDU: the frame less address, check and the gates' prefixes.
    const int room = m_tree->frameSize - 2 - 1 - 3 * depth;
    const bool bootCode = fc >= 0x41 && fc <= 0x44;
    const Function *f = function(fc);
    // Inside the boot loader only diagnostics and the boot codes 0x41 to 0x44 are accepted;
    // outside it the boot codes are refused. Exception 0x01 is Modbus's illegal function.
    if (!f || (m->bootloader ? (fc != 0x08 && !bootCode) : bootCode))
        return exceptionPdu(fc, 0x01);
    return f->execute(Call{m, pdu, room, ex.fault, fc, pdu.size()});
}

} // namespace vysim
