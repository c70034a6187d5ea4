/*
 * Reads a JSON simulator configuration into a Tree of Module objects, and renders a tree back as
 * an indented text summary. parseTree checks the top-level object, then parseModule recurses
 * through "children"; small readers (integer, bytes, table, parseFile, parseStatus, parseFaults)
 * each check one value shape and its range. Every reader carries a path string such as
 * "modules[0].files[1].number", built by at(). Any failure throws ConfigError with that path
 * through fail(), and parseTree and parseFault catch it and turn it into a false return plus a
 * message. Unknown keys fail everywhere except "comment", which allowKeys always accepts.
 */
#include "simulator_p.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>
#include <QTextStream>

namespace vysim {

namespace {

// Thrown only inside this file, to unwind a parse with its message; never leaves parseTree().
struct ConfigError
{
    QString text;
};

// Builds the message as "path: text", or just the text when the path is empty. The empty-path form
// is used by parseFault and by top-level checks.
[[noreturn]] void fail(const QString &where, const QString &what)
{
    throw ConfigError{where.isEmpty() ? what : where + QLatin1String(": ") + what};
}

// Rejects the first key of o that is neither "comment" nor in keys, so a misspelt key fails
// instead of being silently ignored. Each key is compared against the whole list, which is fine
// for the short lists used here.
void allowKeys(const QJsonObject &o, const QString &where, std::initializer_list<const char *> keys)
{
    for (auto it = o.begin(); it != o.end(); ++it) {
        bool known = it.key() == QLatin1String("comment");
        for (const char *k : keys)
            known = known || it.key() == QLatin1String(k);
        if (!known)
            fail(where, QStringLiteral("unknown key \"%1\"").arg(it.key()));
    }
}

// Returns the object, or fails with the path. An absent key arrives as an undefined value and also
// fails here, which makes the key required.
QJsonObject object(const QJsonValue &v, const QString &where)
{
    if (!v.isObject())
        fail(where, QStringLiteral("expected an object"));
    return v.toObject();
}

// Same as object() but for arrays; an undefined value (a missing key) fails, so callers that allow
// the key to be absent must test contains() first.
QJsonArray array(const QJsonValue &v, const QString &where)
{
    if (!v.isArray())
        fail(where, QStringLiteral("expected an array"));
    return v.toArray();
}

// Integers are JSON numbers or strings in decimal or with 0x.
qint64 integer(const QJsonValue &v, const QString &where, qint64 min, qint64 max)
{
    // Accepts three JSON shapes and range-checks the result only after conversion, so every
    // caller's bounds apply equally to numbers, strings and booleans.
    qint64 value = 0;
    if (v.isDouble()) {
        const double d = v.toDouble();
        // A fractional value such as 2.5 fails because it does not survive the round trip through
        // qint64.
        if (d != double(qint64(d)))
            fail(where, QStringLiteral("%1 is not an integer").arg(d));
        value = qint64(d);
    } else if (v.isString()) {
        bool ok = false;
        // Base 0 lets toLongLong choose the base from the prefix: "0x1F" gives 31. A leading 0
        // alone selects octal, so "010" gives 8. Surrounding spaces are trimmed first.
        value = v.toString().trimmed().toLongLong(&ok, 0);
        if (!ok)
            fail(where, QStringLiteral("\"%1\" is not an integer").arg(v.toString()));
    } else if (v.isBool()) {
        // true and false count as 1 and 0, which lets coil tables and similar bit values be
        // written as booleans.
        value = v.toBool() ? 1 : 0;
    } else {
        fail(where, QStringLiteral("expected an integer"));
    }
    if (value < min || value > max)
        fail(where, QStringLiteral("%1 is outside %2..%3").arg(value).arg(min).arg(max));
    return value;
}

// Bytes are a plain string (UTF-8 text) or {"text": ...} or {"hex": ...}.
QByteArray bytes(const QJsonValue &v, const QString &where)
{
    if (v.isString())
        return v.toString().toUtf8();
    // Non-string values must be an object holding exactly one of "text" or "hex"; anything else
    // fails in object().
    const QJsonObject o = object(v, where);
    allowKeys(o, where, {"text", "hex"});
    // True when both keys or neither key is given, so exactly one is required.
    if (o.contains(QLatin1String("text")) == o.contains(QLatin1String("hex")))
        fail(where, QStringLiteral("give either \"text\" or \"hex\""));
    if (o.contains(QLatin1String("text")))
        return o.value(QLatin1String("text")).toString().toUtf8();
    QString hex = o.value(QLatin1String("hex")).toString();
    // Spaces are allowed for readability: "0A 1b ff" becomes the three bytes 0x0A, 0x1B, 0xFF.
    // Other whitespace fails the digit check below.
    hex.remove(QLatin1Char(' '));
    if (hex.size() % 2 != 0 || hex.contains(QRegularExpression(QStringLiteral("[^0-9A-Fa-f]"))))
        fail(where + QLatin1String(".hex"), QStringLiteral("not an even run of hex digits"));
    return QByteArray::fromHex(hex.toLatin1());
}

// Appends a key to a path, e.g. at("modules[2]", "name") gives "modules[2].name"; at an empty root
// the key stands alone.
QString at(const QString &where, const char *key)
{
    return where.isEmpty() ? QLatin1String(key) : where + QLatin1Char('.') + QLatin1String(key);
}

// Appends an array index, e.g. at("modules", 3) gives "modules[3]".
QString at(const QString &where, int index)
{
    return where + QStringLiteral("[%1]").arg(index);
}

// {"size": N, "values": [{"address": A, "value": V} or {"address": A, "values": [...]}]}
template<typename T>
QVector<T> table(const QJsonValue &v, const QString &where, qint64 max)
{
    // Reads a sparse table. Each entry places one value or a run of values at an address, and gaps
    // are zero. The runs are collected first because the table size is known only after every
    // entry has been read.
    const QJsonObject o = object(v, where);
    allowKeys(o, where, {"size", "values"});
    QVector<QPair<int, QVector<T>>> runs;
    int end = 0;
    // A missing "values" is treated as an empty array, so {"size": 8} alone gives eight zeros.
    const QJsonArray values =
        array(o.value(QLatin1String("values")).isUndefined() ? QJsonValue(QJsonArray())
                                                             : o.value(QLatin1String("values")),
              at(where, "values"));
    for (int i = 0; i < values.size(); ++i) {
        const QString w = at(at(where, "values"), i);
        const QJsonObject e = object(values.at(i), w);
        allowKeys(e, w, {"address", "value", "values"});
        const int address =
            int(integer(e.value(QLatin1String("address")), at(w, "address"), 0, 65535));
        QVector<T> run;
        if (e.contains(QLatin1String("value")) == e.contains(QLatin1String("values")))
            fail(w, QStringLiteral("give either \"value\" or \"values\""));
        if (e.contains(QLatin1String("value"))) {
            run.append(T(integer(e.value(QLatin1String("value")), at(w, "value"), 0, max)));
        } else {
            const QJsonArray list = array(e.value(QLatin1String("values")), at(w, "values"));
            for (int j = 0; j < list.size(); ++j)
                run.append(T(integer(list.at(j), at(at(w, "values"), j), 0, max)));
        }
        // end is one past the highest address written. Example: {address 10, values [1,2,3]} and
        // {address 0, value 5} give end 13.
        end = qMax(end, address + run.size());
        runs.append({address, run});
    }
    // Without "size" the table is exactly as long as its highest run reaches; with "size" it may
    // be longer but never shorter.
    int size = end;
    if (o.contains(QLatin1String("size"))) {
        size = int(integer(o.value(QLatin1String("size")), at(where, "size"), 0, 65536));
        if (size < end)
            fail(at(where, "size"),
                 QStringLiteral("%1 leaves out values up to %2").arg(size).arg(end));
    }
    // Runs are copied in their JSON order, so where two runs overlap the later one wins. In the
    // example above the result is 5, nine zeros, 1, 2, 3.
    QVector<T> result(size, T(0));
    for (const auto &run : runs)
        std::copy(run.second.begin(), run.second.end(), result.begin() + run.first);
    return result;
}

QVector<quint16> recordsOf(const QByteArray &block)
{
    // Record r holds bytes 2r and 2r + 1, the first one high.
    QVector<quint16> records((block.size() + 1) / 2, 0);
    for (int i = 0; i < block.size(); ++i) {
        const quint16 b = uchar(block.at(i));
        records[i / 2] |= (i % 2 == 0) ? quint16(b << 8) : b;
    }
    return records;
}

File parseFile(const QJsonObject &o, const QString &where)
{
    // The four content keys are mutually exclusive, while "records" can pad any of them. A file
    // with none of them starts empty and gets its length only from "records".
    allowKeys(o, where, {"number", "records", "values", "hex", "text", "trunk"});
    File file;
    file.comment = o.value(QLatin1String("comment")).toString();
    int given = 0;
    for (const char *k : {"values", "hex", "text", "trunk"})
        given += o.contains(QLatin1String(k)) ? 1 : 0;
    if (given > 1)
        fail(where, QStringLiteral("give at most one of \"values\", \"hex\", \"text\", \"trunk\""));
    // Each entry writes a run of 16-bit records starting at "record", growing the file as needed.
    // Gaps stay zero and later entries overwrite earlier ones where they overlap.
    if (o.contains(QLatin1String("values"))) {
        const QJsonArray values = array(o.value(QLatin1String("values")), at(where, "values"));
        for (int i = 0; i < values.size(); ++i) {
            const QString w = at(at(where, "values"), i);
            const QJsonObject e = object(values.at(i), w);
            allowKeys(e, w, {"record", "values"});
            const int record =
                int(integer(e.value(QLatin1String("record")), at(w, "record"), 0, 65535));
            const QJsonArray list = array(e.value(QLatin1String("values")), at(w, "values"));
            if (file.records.size() < record + list.size())
                file.records.resize(record + list.size());
            for (int j = 0; j < list.size(); ++j)
                file.records[record + j] =
                    quint16(integer(list.at(j), at(at(w, "values"), j), 0, 65535));
        }
    } else if (o.contains(QLatin1String("hex"))) {
        // Wraps the string in {"hex": ...} so bytes() applies its even-length and digit checks;
        // those errors are then reported at where + ".hex".
        QJsonObject b;
        b.insert(QLatin1String("hex"), o.value(QLatin1String("hex")));
        file.records = recordsOf(bytes(b, where));
    } else if (o.contains(QLatin1String("text"))) {
        // Unlike "hex", the text is taken as UTF-8 bytes with no further checks; a non-string
        // value reads as empty.
        file.records = recordsOf(o.value(QLatin1String("text")).toString().toUtf8());
    } else if (o.contains(QLatin1String("trunk"))) {
        // A block: length L (high byte first), payload, check over bytes 0 to L - 1.
        const QByteArray payload = bytes(o.value(QLatin1String("trunk")), at(where, "trunk"));
        // The length field counts itself plus the payload, not the check. A 5-byte payload gives
        // length 7 and a 9-byte block, so 5 records with the last one padded.
        const int length = payload.size() + 2;
        // length + 2 is the full block size including the two check bytes, and it must fit in 8192
        // bytes.
        if (length + 2 > 8192)
            fail(at(where, "trunk"),
                 QStringLiteral("the block needs %1 bytes, more than 8192").arg(length + 2));
        QByteArray block;
        block.append(char(length >> 8));
        block.append(char(length & 0xFF));
        block.append(payload);
        // The check covers the two length bytes and the payload, which is exactly the first length
        // bytes of the block, and is appended high byte first.
        const quint16 crc = systemCrc(block.constData(), block.size());
        block.append(char(crc >> 8));
        block.append(char(crc & 0xFF));
        file.records = recordsOf(block);
    }
    if (o.contains(QLatin1String("records"))) {
        // Sets the file's final record count: larger values pad with zero records, and smaller
        // ones fail rather than cutting off content.
        const int records =
            int(integer(o.value(QLatin1String("records")), at(where, "records"), 0, 65536));
        if (records < file.records.size())
            fail(at(where, "records"),
                 QStringLiteral("%1 leaves out content up to record %2")
                     .arg(records)
                     .arg(file.records.size()));
        file.records.resize(records);
    }
    return file;
}

QVector<Simulator::StatusStep> parseStatus(const QJsonValue &v, const QString &where)
{
    QVector<Simulator::StatusStep> steps;
    // A bare integer is shorthand for a one-step script with polls 0.
    if (!v.isArray()) {
        steps.append({quint16(integer(v, where, 0, 65535)), 0});
        return steps;
    }
    const QJsonArray list = v.toArray();
    for (int i = 0; i < list.size(); ++i) {
        const QString w = at(where, i);
        const QJsonObject e = object(list.at(i), w);
        allowKeys(e, w, {"value", "polls"});
        Simulator::StatusStep step;
        step.value = quint16(integer(e.value(QLatin1String("value")), at(w, "value"), 0, 65535));
        // polls is optional; without it the step keeps the default from StatusStep.
        if (e.contains(QLatin1String("polls")))
            step.polls = int(integer(e.value(QLatin1String("polls")), at(w, "polls"), 0, 1000000));
        steps.append(step);
    }
    return steps;
}

Simulator::Fault fault(const QJsonValue &v, const QString &where)
{
    // Adapts parseFault's boolean result to this file's throwing style, prefixing its message with
    // the path. Example: "modules[0].faults.kinds[1]: code: 200 is outside 1..127".
    Simulator::Fault f;
    QString error;
    if (!parseFault(v, &f, &error))
        fail(where, error);
    return f;
}

// {"rate": R, "kinds": [...], "script": [...], "seed": N (line only)}
void parseFaults(const QJsonValue &v, const QString &where, bool line, double *rate,
                 QVector<Simulator::Fault> *choices, QQueue<Simulator::Fault> *script, Tree *tree)
{
    const QJsonObject o = object(v, where);
    // Only the line-level fault block may carry "seed"; a module-level block with "seed" fails as
    // an unknown key.
    if (line)
        allowKeys(o, where, {"rate", "kinds", "script", "seed"});
    else
        allowKeys(o, where, {"rate", "kinds", "script"});
    if (o.contains(QLatin1String("rate"))) {
        const QJsonValue r = o.value(QLatin1String("rate"));
        // The rate must be a real JSON number, so the string or boolean forms that integer()
        // accepts are refused here.
        if (!r.isDouble() || r.toDouble() < 0 || r.toDouble() > 1)
            fail(at(where, "rate"), QStringLiteral("expected a number from 0 to 1"));
        *rate = r.toDouble();
    }
    if (o.contains(QLatin1String("kinds"))) {
        const QJsonArray list = array(o.value(QLatin1String("kinds")), at(where, "kinds"));
        // Kinds and script entries are appended, so values already in the target containers are
        // kept.
        for (int i = 0; i < list.size(); ++i)
            choices->append(fault(list.at(i), at(at(where, "kinds"), i)));
    }
    if (o.contains(QLatin1String("script"))) {
        const QJsonArray list = array(o.value(QLatin1String("script")), at(where, "script"));
        for (int i = 0; i < list.size(); ++i)
            script->enqueue(fault(list.at(i), at(at(where, "script"), i)));
    }
    if (line && o.contains(QLatin1String("seed"))) {
        // The seed is written to the tree, not to the rate and choices targets, and seedGiven
        // records that it was set explicitly.
        tree->seed =
            quint32(integer(o.value(QLatin1String("seed")), at(where, "seed"), 0, 0xFFFFFFFFLL));
        tree->seedGiven = true;
    }
}

std::unique_ptr<Module> parseModule(const QJsonValue &v, const QString &where, Module *parent,
                                    Tree *tree)
{
    const QJsonObject o = object(v, where);
    allowKeys(o, where,
              {"address", "name", "online", "coils", "discreteInputs", "holdingRegisters",
               "inputRegisters", "files", "objects", "conformity", "eventCount", "status",
               "exceptionStatus", "serverId", "encapsulation", "bootloader", "faults", "children"});
    // The module is owned through unique_ptr and linked to parent by a raw pointer; the parent
    // then takes ownership through its children vector.
    auto m = std::make_unique<Module>();
    m->parent = parent;
    if (!o.contains(QLatin1String("address")))
        fail(where, QStringLiteral("a module needs an \"address\""));
    // Address 0 and values above 247 are refused, so every module gets an address from 1 to 247.
    m->address = quint8(integer(o.value(QLatin1String("address")), at(where, "address"), 1, 247));
    // The path joins the ancestors' addresses with '/', e.g. a module at 17 under 3 gets "3/17".
    // Duplicate messages use it.
    m->path = parent ? parent->path + QLatin1Char('/') + QString::number(m->address)
                     : QString::number(m->address);
    m->name = o.value(QLatin1String("name")).toString();
    m->comment = o.value(QLatin1String("comment")).toString();
    if (o.contains(QLatin1String("online"))) {
        if (!o.value(QLatin1String("online")).isBool())
            fail(at(where, "online"), QStringLiteral("expected true or false"));
        m->online = o.value(QLatin1String("online")).toBool();
    }
    // Bit tables reuse the integer table with a maximum of 1, then convert each entry to a bool.
    auto bits = [&](const char *key, QVector<bool> *out) {
        if (o.contains(QLatin1String(key))) {
            const QVector<int> t = table<int>(o.value(QLatin1String(key)), at(where, key), 1);
            out->resize(t.size());
            for (int i = 0; i < t.size(); ++i)
                (*out)[i] = t.at(i) != 0;
        }
    };
    bits("coils", &m->coils);
    bits("discreteInputs", &m->discreteInputs);
    if (o.contains(QLatin1String("holdingRegisters")))
        m->holding = table<quint16>(o.value(QLatin1String("holdingRegisters")),
                                    at(where, "holdingRegisters"), 65535);
    if (o.contains(QLatin1String("inputRegisters")))
        m->input = table<quint16>(o.value(QLatin1String("inputRegisters")),
                                  at(where, "inputRegisters"), 65535);
    if (o.contains(QLatin1String("files"))) {
        const QJsonArray list = array(o.value(QLatin1String("files")), at(where, "files"));
        for (int i = 0; i < list.size(); ++i) {
            const QString w = at(at(where, "files"), i);
            const QJsonObject f = object(list.at(i), w);
            // File numbers run from 1 to 65535; a duplicate number fails instead of replacing the
            // earlier file.
            const int number =
                int(integer(f.value(QLatin1String("number")), at(w, "number"), 1, 65535));
            if (m->files.contains(number))
                fail(w, QStringLiteral("file %1 is given twice").arg(number));
            m->files.insert(number, parseFile(f, w));
        }
    }
    if (o.contains(QLatin1String("objects"))) {
        const QJsonArray list = array(o.value(QLatin1String("objects")), at(where, "objects"));
        for (int i = 0; i < list.size(); ++i) {
            const QString w = at(at(where, "objects"), i);
            const QJsonObject e = object(list.at(i), w);
            allowKeys(e, w, {"id", "text", "hex"});
            const int id = int(integer(e.value(QLatin1String("id")), at(w, "id"), 0, 255));
            // The id and comment are removed so that bytes() sees only "text" or "hex" and
            // enforces exactly one of them.
            QJsonObject value = e;
            value.remove(QLatin1String("id"));
            value.remove(QLatin1String("comment"));
            const QByteArray b = bytes(value, w);
            // The limit is applied after decoding, so for hex it counts bytes, not digits.
            if (b.size() > 255)
                fail(w, QStringLiteral("an object holds at most 255 bytes"));
            if (m->objects.contains(id))
                fail(w, QStringLiteral("object %1 is given twice").arg(id));
            m->objects.insert(id, b);
        }
    }
    if (o.contains(QLatin1String("conformity")))
        m->conformity =
            quint8(integer(o.value(QLatin1String("conformity")), at(where, "conformity"), 0, 255));
    if (o.contains(QLatin1String("eventCount")))
        m->eventCount = quint16(
            integer(o.value(QLatin1String("eventCount")), at(where, "eventCount"), 0, 65535));
    if (o.contains(QLatin1String("status")))
        m->statusScript = parseStatus(o.value(QLatin1String("status")), at(where, "status"));
    if (o.contains(QLatin1String("exceptionStatus")))
        m->exceptionStatus = quint8(integer(o.value(QLatin1String("exceptionStatus")),
                                            at(where, "exceptionStatus"), 0, 255));
    if (o.contains(QLatin1String("serverId"))) {
        m->serverId = bytes(o.value(QLatin1String("serverId")), at(where, "serverId"));
        if (m->serverId.size() > 250)
            fail(at(where, "serverId"), QStringLiteral("at most 250 bytes"));
    }
    if (o.contains(QLatin1String("encapsulation"))) {
        const QString w = at(where, "encapsulation");
        const QJsonObject e = object(o.value(QLatin1String("encapsulation")), w);
        allowKeys(e, w, {"reply", "mei"});
        if (e.contains(QLatin1String("reply"))) {
            // Giving a reply turns echoing off; without "reply" the module keeps its default echo
            // behaviour.
            m->encapsulationEcho = false;
            m->encapsulationReply = bytes(e.value(QLatin1String("reply")), at(w, "reply"));
        }
        if (e.contains(QLatin1String("mei")))
            m->encapsulationMei =
                quint8(integer(e.value(QLatin1String("mei")), at(w, "mei"), 0, 255));
    }
    if (o.contains(QLatin1String("bootloader"))) {
        const QString w = at(where, "bootloader");
        const QJsonObject b = object(o.value(QLatin1String("bootloader")), w);
        allowKeys(b, w, {"active", "info", "pageSize", "pages"});
        // A missing "active" reads as false, so any bootloader block without it leaves the module
        // outside its boot loader.
        m->bootloader = b.value(QLatin1String("active")).toBool();
        if (b.contains(QLatin1String("info")))
            m->bootloaderInfo = bytes(b.value(QLatin1String("info")), at(w, "info"));
        // The limit is checked even when "info" is absent, against whatever bootloaderInfo already
        // holds.
        if (m->bootloaderInfo.size() > 250)
            fail(at(w, "info"), QStringLiteral("at most 250 bytes"));
        if (b.contains(QLatin1String("pageSize")))
            m->pageSize =
                int(integer(b.value(QLatin1String("pageSize")), at(w, "pageSize"), 2, 65536));
        if (b.contains(QLatin1String("pages")))
            m->pageCount = int(integer(b.value(QLatin1String("pages")), at(w, "pages"), 1, 4096));
    }
    // Module faults go into the module's own rate, choices and script; tree is passed only because
    // parseFaults takes it, and with line false it is not written.
    if (o.contains(QLatin1String("faults")))
        parseFaults(o.value(QLatin1String("faults")), at(where, "faults"), false, &m->faultRate,
                    &m->faultChoices, &m->faultScript, tree);
    if (o.contains(QLatin1String("children"))) {
        const QJsonArray list = array(o.value(QLatin1String("children")), at(where, "children"));
        QSet<int> seen;
        for (int i = 0; i < list.size(); ++i) {
            // The child is fully parsed before its address is checked, so errors inside a child
            // are reported before a duplicate address.
            auto c = parseModule(list.at(i), at(at(where, "children"), i), m.get(), tree);
            // Addresses must be unique only among siblings; the same address may appear under
            // different parents.
            if (seen.contains(c->address))
                fail(at(at(where, "children"), i),
                     QStringLiteral("address %1 is used twice behind %2")
                         .arg(c->address)
                         .arg(m->path));
            seen.insert(c->address);
            m->children.push_back(std::move(c));
        }
    }
    return m;
}

QString lineColumn(const QByteArray &json, int offset)
{
    int line = 1;
    int column = 1;
    for (int i = 0; i < offset && i < json.size(); ++i) {
        if (json.at(i) == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return QStringLiteral("line %1, column %2").arg(line).arg(column);
}

} // namespace

// Public entry for a single fault, usable on its own; it catches its own ConfigError, so messages
// carry only the field name, not a document path.
bool parseFault(const QJsonValue &v, Simulator::Fault *f, QString *error)
{
    *f = Simulator::Fault();
    QJsonObject o;
    // A plain string is shorthand for {"kind": name}.
    if (v.isString())
        o.insert(QLatin1String("kind"), v);
    else if (v.isObject())
        o = v.toObject();
    else {
        *error = QStringLiteral("a fault is a kind name or an object with \"kind\"");
        return false;
    }
    try {
        allowKeys(o, QString(),
                  {"kind", "code", "keep", "pieceSize", "gapMs", "records", "delayMs", "maxDelayMs",
                   "field"});
        // A missing or non-string "kind" reads as an empty name and fails here as an unknown kind.
        if (!Simulator::faultKindFromName(o.value(QLatin1String("kind")).toString(), &f->kind))
            fail(QString(),
                 QStringLiteral("unknown fault kind \"%1\"")
                     .arg(o.value(QLatin1String("kind")).toString()));
        if (o.contains(QLatin1String("code")))
            f->code = int(integer(o.value(QLatin1String("code")), QStringLiteral("code"), 1, 127));
        if (o.contains(QLatin1String("keep")))
            f->keep = int(integer(o.value(QLatin1String("keep")), QStringLiteral("keep"), 0, 255));
        if (o.contains(QLatin1String("pieceSize")))
            f->pieceSize = int(
                integer(o.value(QLatin1String("pieceSize")), QStringLiteral("pieceSize"), 1, 255));
        if (o.contains(QLatin1String("gapMs")))
            f->gapMs =
                int(integer(o.value(QLatin1String("gapMs")), QStringLiteral("gapMs"), 0, 10000));
        if (o.contains(QLatin1String("records")))
            f->records = int(
                integer(o.value(QLatin1String("records")), QStringLiteral("records"), 0, 65535));
        if (o.contains(QLatin1String("delayMs")))
            f->delayMs = int(
                integer(o.value(QLatin1String("delayMs")), QStringLiteral("delayMs"), 0, 60000));
        // Keys are read in this fixed order regardless of JSON order, so delayMs already holds
        // this object's value when maxDelayMs is compared against it.
        if (o.contains(QLatin1String("maxDelayMs"))) {
            f->maxDelayMs = int(integer(o.value(QLatin1String("maxDelayMs")),
                                        QStringLiteral("maxDelayMs"), 0, 60000));
            if (f->delayMs < 0)
                fail(QStringLiteral("maxDelayMs"), QStringLiteral("give \"delayMs\" too"));
            if (f->maxDelayMs < f->delayMs)
                fail(QStringLiteral("maxDelayMs"),
                     QStringLiteral("%1 is below delayMs %2").arg(f->maxDelayMs).arg(f->delayMs));
        }
        if (o.contains(QLatin1String("field"))) {
            const QString field = o.value(QLatin1String("field")).toString();
            if (field != QLatin1String("start") && field != QLatin1String("value"))
                fail(QStringLiteral("field"), QStringLiteral("expected \"start\" or \"value\""));
            // "value" sets echoValue and "start" clears it; no other strings are accepted.
            f->echoValue = field == QLatin1String("value");
        }
    } catch (const ConfigError &e) {
        *error = e.text;
        return false;
    }
    return true;
}

bool parseTree(const QByteArray &json, Tree *tree, QString *error)
{
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &parseError);
    // Syntax errors report the position as a line and column rather than a raw offset.
    if (parseError.error != QJsonParseError::NoError) {
        *error = QStringLiteral("not valid JSON at %1: %2")
                     .arg(lineColumn(json, parseError.offset), parseError.errorString());
        return false;
    }
    // Fields are assigned to tree as they are read, so after a failure tree holds whatever was set
    // before the failing key.
    try {
        if (!doc.isObject())
            fail(QString(), QStringLiteral("the configuration must be a JSON object"));
        const QJsonObject o = doc.object();
        allowKeys(o, QString(), {"name", "frameSize", "check", "baud", "faults", "modules"});
        tree->name = o.value(QLatin1String("name")).toString();
        tree->comment = o.value(QLatin1String("comment")).toString();
        if (o.contains(QLatin1String("frameSize")))
            tree->frameSize = int(
                integer(o.value(QLatin1String("frameSize")), QStringLiteral("frameSize"), 16, 256));
        if (o.contains(QLatin1String("check"))) {
            // A non-string "check" reads as empty and fails with the same message as an unknown
            // name.
            const QString check = o.value(QLatin1String("check")).toString();
            if (check == QLatin1String("system"))
                tree->check = Simulator::Check::System;
            else if (check == QLatin1String("modbus"))
                tree->check = Simulator::Check::Modbus;
            else
                fail(QStringLiteral("check"), QStringLiteral("expected \"system\" or \"modbus\""));
        }
        if (o.contains(QLatin1String("baud")))
            tree->baud =
                int(integer(o.value(QLatin1String("baud")), QStringLiteral("baud"), 0, 10000000));
        if (o.contains(QLatin1String("faults")))
            parseFaults(o.value(QLatin1String("faults")), QStringLiteral("faults"), true,
                        &tree->faultRate, &tree->faultChoices, &tree->faultScript, tree);
        // "modules" is required: an absent key is undefined and fails in array(), but an empty
        // array is accepted.
        const QJsonArray modules =
            array(o.value(QLatin1String("modules")), QStringLiteral("modules"));
        QSet<int> seen;
        for (int i = 0; i < modules.size(); ++i) {
            auto m = parseModule(modules.at(i), at(QStringLiteral("modules"), i), nullptr, tree);
            // Top-level modules share one line, so their addresses must be unique across the whole
            // list.
            if (seen.contains(m->address))
                fail(at(QStringLiteral("modules"), i),
                     QStringLiteral("address %1 is used twice on the line").arg(m->address));
            seen.insert(m->address);
            tree->modules.push_back(std::move(m));
        }
    } catch (const ConfigError &e) {
        *error = e.text;
        return false;
    }
    return true;
}

// Writes one module and then its children, each level indented two more spaces; the comment and
// the table summary sit four spaces deeper than the module's own line.
static void describe(const Module *m, int depth, QTextStream &out)
{
    const QString indent(2 * depth, QLatin1Char(' '));
    out << indent << m->path;
    if (!m->name.isEmpty())
        out << "  " << m->name;
    if (!m->online)
        out << "  (offline: its gate answers exception 0x0B)";
    if (m->bootloader)
        out << "  (in its boot loader)";
    out << '\n';
    if (!m->comment.isEmpty())
        out << indent << "    " << m->comment << '\n';
    // Only non-empty tables are listed, and they are joined on one line, e.g. "8 coils, 16 holding
    // registers, file 1 (4 records)".
    QStringList tables;
    if (!m->coils.isEmpty())
        tables << QStringLiteral("%1 coils").arg(m->coils.size());
    if (!m->discreteInputs.isEmpty())
        tables << QStringLiteral("%1 discrete inputs").arg(m->discreteInputs.size());
    if (!m->holding.isEmpty())
        tables << QStringLiteral("%1 holding registers").arg(m->holding.size());
    if (!m->input.isEmpty())
        tables << QStringLiteral("%1 input registers").arg(m->input.size());
    for (auto it = m->files.begin(); it != m->files.end(); ++it)
        tables << QStringLiteral("file %1 (%2 records)").arg(it.key()).arg(it->records.size());
    if (!m->objects.isEmpty())
        tables << QStringLiteral("%1 identification objects").arg(m->objects.size());
    if (!tables.isEmpty())
        out << indent << "    " << tables.join(QLatin1String(", ")) << '\n';
    for (const auto &c : m->children)
        describe(c.get(), depth + 1, out);
}

// Top-level modules start at depth 1, so even they are indented by two spaces under the tree's
// name.
QString describeTree(const Tree &tree)
{
    QString text;
    QTextStream out(&text);
    if (!tree.name.isEmpty())
        out << tree.name << '\n';
    for (const auto &m : tree.modules)
        describe(m.get(), 1, out);
    // The stream buffers its output, so it is flushed before text is returned.
    out.flush();
    return text;
}

} // namespace vysim
