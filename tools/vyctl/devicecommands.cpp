/*
 * Implements vyctl's device commands. Each command pairs an argument parser, which fills a
 * Request, with a runner, which talks to a module through AbstractDeviceModule and turns the
 * ModuleStatus it gets into an Outcome carrying text and --json members. runOnDevice opens the
 * line, first starting the built-in simulator when that is asked for. It then builds the
 * ModbusClient and the module, hands both to the runner through the Context, and runs the command
 * once, or round after round through poll under --repeat. Multi-item transfers go through chunked,
 * which cuts them into pieces of the module's per-request limit so that a Progress bar can move
 * and a signal can be heeded between requests. A timeout or write error on a TCP connection that
 * the peer closed is rewritten as a closed connection before it is reported.
 */
#include "devicecommands.h"

#include "capture.h"
#include "commands.h"
#include "interrupt.h"
#include "output.h"
#include "parsing.h"
#include "simulator.h"
#include "valueformat.h"

#include <abstractdevicemodule.h>
#include <devicedriver.h>
#include <messagebuilder.h>
#include <modbusclient.h>
#include <modulestatus.h>

#include <QAbstractSocket>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QMap>
#include <QObject>
#include <QThread>
#include <QUrl>

#include <cstdio>
#include <functional>
#include <memory>
#include <unistd.h>

using Modbus::AbstractDeviceModule;
using Modbus::ModuleStatus;

namespace {

// ---- outcomes ------------------------------------------------------------------------------

QString exceptionCodeName(int code)
{
    // A fixed table searched from the top; any code not listed falls through to a generic name.
    static const struct
    {
        int code;
        const char *name;
    } names[] = {
        {0x01, "illegal function"},
        {0x02, "illegal data address"},
        {0x03, "illegal data value"},
        {0x04, "server device failure"},
        {0x05, "acknowledge"},
        {0x06, "server device busy"},
        {0x07, "negative acknowledge"},
        {0x08, "memory parity error"},
        {0x0A, "gateway path unavailable"},
        {0x0B, "gateway target failed to respond"},
    };
    for (const auto &entry : names) {
        if (entry.code == code)
            return QLatin1String(entry.name);
    }
    return QStringLiteral("unknown exception code");
}

// The words and --json members of a module status that is not success.
Outcome statusOutcome(const ModuleStatus &status, const QString &path)
{
    // A true status is success and gives a default Outcome, which callers treat as no failure.
    if (status)
        return Outcome();
    // The path is used exactly as given, so a routed module is named by its whole path in every
    // message below.
    const QString module = QStringLiteral("module %1").arg(path);
    QJsonObject details;
    // Communication errors are told apart by the status data. The code string put into details is
    // what failureKind and runOnDevice later match on, so these strings must stay as they are.
    if (status.isCommunicationError()) {
        QString code;
        QString message;
        switch (status.data()) {
        case ModuleStatus::InvalidReply:
            code = QStringLiteral("invalidReply");
            message = QStringLiteral("invalid reply from %1: wrong frame check, address or "
                                     "function code, or data that do not fit the request")
                          .arg(module);
            break;
        case ModuleStatus::Timeout:
            code = QStringLiteral("timeout");
            message =
                QStringLiteral("no reply from %1 within the read timeout (5 attempts)").arg(module);
            break;
        case ModuleStatus::WriteError:
            code = QStringLiteral("writeError");
            message = QStringLiteral("could not write the request to %1, and reopening the "
                                     "device failed")
                          .arg(module);
            break;
        case ModuleStatus::NotOpen:
            code = QStringLiteral("notOpen");
            message = QStringLiteral("the device is not open");
            break;
        // Any other communication code is shown as an eight-digit hex number, so the value is
        // still visible to the user.
        default:
            code = QStringLiteral("unknown");
            message = QStringLiteral("communication error %1 with %2")
                          .arg(hexNumber(quint32(status.data()), 8), module);
            break;
        }
        details.insert(QStringLiteral("code"), code);
        return Outcome::failure(ExitCommunication, message, details);
    }
    // In an exception reply the function byte has its top bit set, so masking with 0x7F recovers
    // the function that was asked.
    if (status.isException()) {
        const int address = status.exceptionAddress();
        const int function = status.exceptionCommand() & 0x7F;
        const int code = status.exceptionCode();
        const QString name = exceptionCodeName(code);
        // The path's last address is the module asked; any other answering address is a gate
        // on the way that could not pass the request on.
        const QString target = path.section(QLatin1Char('/'), -1);
        // The text names the exception code in hex and by name, and the function in hex. The same
        // numbers go into details separately for --json.
        const QString what = QStringLiteral("exception %1 (%2) to function %3")
                                 .arg(hexNumber(code, 2), name, hexNumber(function, 2));
        details.insert(QStringLiteral("address"), address);
        details.insert(QStringLiteral("function"), function);
        details.insert(QStringLiteral("exceptionCode"), code);
        details.insert(QStringLiteral("exceptionName"), name);
        // On path 1/7, for example, a reply from address 7 is the module itself. A reply from
        // address 1 is told as the gate on path 1/7 answering for module 7.
        return Outcome::failure(
            ExitException,
            QString::number(address) == target
                ? QStringLiteral("module %1 answered with %2").arg(padded(address), what)
                : QStringLiteral("gate %1 on path %2 answered for module %3: %4")
                      .arg(padded(address), path, target, what),
            details);
    }
    // A status word from the module; anything else in a status has no other meaning.
    const int word = status.data() & 0xFFFF;
    // Only the low 16 bits are kept as the status word. It is shown in hex and in decimal and
    // reported with ExitDevice.
    details.insert(QStringLiteral("statusWord"), word);
    return Outcome::failure(ExitDevice,
                            QStringLiteral("%1 reports a device error: status word %2 (%3)")
                                .arg(module, hexNumber(word, 4), padded(word)),
                            details);
}

// The peer closed the connection: told with the driver's words instead of as silence.
Outcome connectionClosed(const QString &path, const QString &detail)
{
    // The code connectionClosed makes failureKind count these failures under their own words in a
    // --repeat summary. An empty detail is printed as "no reason given" but stays empty in
    // details.
    QJsonObject details;
    details.insert(QStringLiteral("code"), QStringLiteral("connectionClosed"));
    details.insert(QStringLiteral("detail"), detail);
    return Outcome::failure(
        ExitCommunication,
        QStringLiteral("the connection to module %1 was closed: %2")
            .arg(path, detail.isEmpty() ? QStringLiteral("no reason given") : detail),
        details);
}

Outcome dataError(const QString &message)
{
    // Data errors carry only a message and ExitData, with no details object.
    return Outcome::failure(ExitData, message);
}

// The module's own per-request limits; pieces of this size go out as one request each.
int bitsPerRequest(const Context &context)
{
    // A temporary module on the same path, with a null client, is built only to ask its
    // per-request limit for bits.
    return Modbus::AbstractDeviceModule(context.options.path, nullptr).bitsPerRequest();
}

int recordsPerRequest(const Context &context)
{
    // The limit in records; it is used as the piece size for registers as well as for file
    // records.
    return Modbus::AbstractDeviceModule(context.options.path, nullptr).recordsPerRequest();
}

// Progress is drawn only for transfers of at least this many requests: shorter ones are over
// before a bar could tell anything.
constexpr int progressMinRequests = 10;
// The width of the full bar in characters, which stands for 100 percent.
constexpr int progressWidth = 30;

// Modbus stops at a PDU of 253 bytes: longer hexadecimal requests are refused before sending.
constexpr int maxPdu = 253;

// A record count travels in 16 bits: one write-file takes at most 65535 records.
constexpr qint64 maxInputBytes = 2 * 65535;

// --repeat without --interval: a round a second, as register pollers do.
constexpr int defaultPollInterval = 1000;
// wait without --timeout or --interval.
constexpr int defaultWaitTimeout = 10000;
// The default time between status-word polls in wait, in milliseconds.
constexpr int defaultWaitInterval = 10;
// A signal is heeded this often during a pause or a long wait.
constexpr int signalCheckMs = 50;

// Draws a bar on standard error while a long transfer runs, and only when standard error is a
// terminal: piped or redirected output gets nothing extra.
class Progress
{
public:
    // The request count is rounded up. For example, 95 items at 10 per request make (95 + 9) / 10
    // = 10 requests and get a bar, while 90 items make 9 and get none.
    Progress(const Context &context, int total, int perRequest, const char *unit)
        : m_total(total)
        , m_unit(QString::fromLatin1(unit))
    {
        const int requests = (total + perRequest - 1) / perRequest;
        // Rounds of --repeat print their own lines; a bar between them would tear them apart.
        m_enabled = requests >= progressMinRequests && !context.options.trace
            && context.options.repeat < 0 && ::isatty(STDERR_FILENO);
        // The 0 percent bar is drawn at once, so a slow first request still shows something; a
        // disabled bar returns without output.
        update(0);
    }
    // Ending the bar in the destructor puts the newline after it however chunked is left, whether
    // by finishing, failing or a signal.
    ~Progress() { finish(); }

    // m_total is at least 1 whenever the bar is enabled, because enabling needs ten or more
    // requests. The qint64 product keeps done * 100 from overflowing int.
    void update(int done)
    {
        if (!m_enabled)
            return;
        const int percent = int(qint64(done) * 100 / m_total);
        // The bar is redrawn only when the whole percentage changes, so it prints at most 101
        // times whatever the item count.
        if (percent == m_percent)
            return;
        m_percent = percent;
        // For example, 45 percent of a 30-character bar fills 45 * 30 / 100 = 13 '#' characters
        // and leaves 17 '-'.
        const int filled = percent * progressWidth / 100;
        // The leading carriage return draws each bar over the last one on the same terminal line.
        const QString bar = QStringLiteral("\r[%1%2] %3% %4/%5 %6")
                                .arg(QString(filled, QLatin1Char('#')),
                                     QString(progressWidth - filled, QLatin1Char('-')),
                                     padded(percent, 3), padded(done), padded(m_total), m_unit);
        std::fputs(bar.toUtf8().constData(), stderr);
        std::fflush(stderr);
    }

    // Clearing m_enabled makes finish idempotent and silences any later update. The newline is
    // written only when a bar was actually shown.
    void finish()
    {
        if (!m_enabled)
            return;
        m_enabled = false;
        std::fputs("\n", stderr);
    }

private:
    int m_total;
    QString m_unit;
    bool m_enabled = false;
    // Starts at -1 so that the first update, at 0 percent, always differs and is drawn.
    int m_percent = -1;
};

// "1 record", "2 records".
QString counted(int n, const char *noun)
{
    // Every count but 1 takes the plural, 0 included, as in "0 records".
    return QStringLiteral("%1 %2%3").arg(padded(n), QLatin1String(noun),
                                         n == 1 ? QLatin1String("") : QLatin1String("s"));
}

quint16 wordAt(const QByteArray &bytes, int index)
{
    // Reads word index as big-endian, from bytes 2 * index and 2 * index + 1. The caller must make
    // sure both bytes are there.
    return quint16(quint8(bytes.at(2 * index)) << 8 | quint8(bytes.at(2 * index + 1)));
}

// ---- argument readers ----------------------------------------------------------------------

bool readNumber(const QString &text, qint64 min, qint64 max, const char *what, int *value,
                QString *error)
{
    // The value is parsed and range-checked by Parsing::number, then narrowed to int. Every range
    // asked for here fits in int, so nothing is lost. On failure *value is left untouched.
    qint64 parsed = 0;
    if (!Parsing::number(text, min, max, QLatin1String(what), &parsed, error))
        return false;
    *value = int(parsed);
    return true;
}

// Item addresses are 16 bits: a range must end at 65535 at the latest.
bool checkRange(int start, int count, const char *what, QString *error)
{
    // For example, START 65530 with COUNT 6 ends at address 65535 and passes (65530 + 6 = 65536),
    // while COUNT 7 fails.
    if (start + count <= 65536)
        return true;
    *error = QStringLiteral("%1 %2 + COUNT %3 runs past 65535")
                 .arg(QLatin1String(what), padded(start), padded(count));
    return false;
}

// A 32-bit --format reads whole pairs: an odd count would end in half a value.
bool checkPairs(const Options &options, int count, const char *items, QString *error)
{
    // Passes without --format, with any format of one word per value, or with an even count. Only
    // a two-word format with an odd COUNT is refused.
    if (!options.hasFormat || ValueFormat::wordsPerValue(options.format) == 1 || count % 2 == 0)
        return true;
    *error = QStringLiteral("--format %1 takes %2 in pairs: COUNT %3 is odd")
                 .arg(ValueFormat::name(options.format), QLatin1String(items), padded(count));
    return false;
}

bool parseRange(const QStringList &args, const Options &options, Request *request, QString *error)
{
    // The checks run in order and stop at the first failure, so the error names the first bad
    // part: START, COUNT, the end of the range, then the --format pairing. Both at() calls rely on
    // the caller having checked that there are two arguments.
    return readNumber(args.at(0), 0, 65535, "START", &request->start, error)
        && readNumber(args.at(1), 1, 65535, "COUNT", &request->count, error)
        && checkRange(request->start, request->count, "START", error)
        && checkPairs(options, request->count, "registers", error);
}

bool parseWriteBits(const QStringList &args, const Options &, Request *request, QString *error)
{
    if (!readNumber(args.at(0), 0, 65535, "START", &request->start, error))
        return false;
    // Every argument after START is one bit, so the count is the number of those arguments.
    request->count = int(args.size()) - 1;
    // Bits are packed least significant first, the way coil data travels: bit i goes to byte i / 8
    // at position i % 8. For example, bits 1 0 1 1 give the byte 0x0D.
    request->data = QByteArray((request->count + 7) / 8, '\0');
    for (int i = 0; i < request->count; ++i) {
        int bit = 0;
        if (!readNumber(args.at(i + 1), 0, 1, "BIT", &bit, error))
            return false;
        if (bit)
            request->data[i / 8] = char(request->data.at(i / 8) | (1 << (i % 8)));
    }
    // The range is checked only after every bit has parsed, so a bad BIT is reported before a
    // range that is too long.
    return checkRange(request->start, request->count, "START", error);
}

bool readWords(const QStringList &values, QByteArray *data, QString *error)
{
    // The output is cleared first, so a failure partway leaves only the words read before it. Each
    // value is appended high byte first.
    data->clear();
    for (const QString &text : values) {
        int value = 0;
        if (!readNumber(text, 0, 65535, "VALUE", &value, error))
            return false;
        data->append(char(value >> 8));
        data->append(char(value & 0xFF));
    }
    return true;
}

// VALUE arguments as they travel: in the --format given, else as numbers 0 to 65535.
bool readValues(const QStringList &values, const Options &options, QByteArray *data, QString *error)
{
    // Without --format, each VALUE is one plain 16-bit word.
    if (!options.hasFormat)
        return readWords(values, data, error);
    // One VALUE may encode to one or two words, appended in argument order. The word order decides
    // which half of a two-word value goes first.
    QVector<quint16> words;
    for (const QString &text : values) {
        if (!ValueFormat::encode(options.format, options.wordOrder, text, &words, error)) {
            // The prefix names the argument, as readNumber's messages do for the other arguments.
            error->prepend(QStringLiteral("VALUE: "));
            return false;
        }
    }
    data->clear();
    for (const quint16 word : words) {
        data->append(char(word >> 8));
        data->append(char(word & 0xFF));
    }
    return true;
}

bool parseWriteWords(const QStringList &args, const Options &options, Request *request,
                     QString *error)
{
    if (!readNumber(args.at(0), 0, 65535, "START", &request->start, error)
        || !readValues(args.mid(1), options, &request->data, error))
        return false;
    // The count comes from the encoded bytes, not from the argument count. With a two-word format,
    // for example, three values make six registers.
    request->count = int(request->data.size() / 2);
    return checkRange(request->start, request->count, "START", error);
}

bool parseWriteCoil(const QStringList &args, const Options &, Request *request, QString *error)
{
    if (!readNumber(args.at(0), 0, 65535, "ADDRESS", &request->start, error))
        return false;
    // The state is compared in lower case, so ON and Off are accepted too.
    const QString state = args.at(1).toLower();
    const bool on = state == QLatin1String("on") || state == QLatin1String("1");
    if (!on && state != QLatin1String("off") && state != QLatin1String("0")) {
        *error = QStringLiteral("STATE: \"%1\" is not on, off, 1 or 0").arg(args.at(1));
        return false;
    }
    request->count = 1;
    // The state is kept as a single byte, 1 or 0, which runWriteCoil reads back as on or off.
    request->data = QByteArray(1, on ? '\1' : '\0');
    return true;
}

bool parseWriteRegister(const QStringList &args, const Options &options, Request *request,
                        QString *error)
{
    if (!readNumber(args.at(0), 0, 65535, "ADDRESS", &request->start, error)
        || !readValues(args.mid(1), options, &request->data, error))
        return false;
    // A two-word --format turns the one VALUE into two registers, which a single-register write
    // cannot carry. The message shows how many registers the VALUE became in that format.
    if (request->data.size() != 2) {
        *error = QStringLiteral("write-register writes one register: \"%1\" takes %2 in %3 "
                                "(write-holding writes several)")
                     .arg(args.at(1), padded(request->data.size() / 2),
                          ValueFormat::name(options.format));
        return false;
    }
    request->count = 1;
    return true;
}

bool parseReadFile(const QStringList &args, const Options &options, Request *request,
                   QString *error)
{
    // The same first-failure order as parseRange, with FILE checked before RECORD and COUNT.
    return readNumber(args.at(0), 0, 65535, "FILE", &request->file, error)
        && readNumber(args.at(1), 0, 65535, "RECORD", &request->start, error)
        && readNumber(args.at(2), 1, 65535, "COUNT", &request->count, error)
        && checkRange(request->start, request->count, "RECORD", error)
        && checkPairs(options, request->count, "records", error);
}

// The records of write-file's --input. A regular file is refused by its size before anything is
// read; a pipe or a device tells none, so it is read one byte past the limit at most.
bool readInput(const QString &fileName, QByteArray *data, QString *error)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("--input %1: %2").arg(fileName, file.errorString());
        return false;
    }
    // isSequential is true for pipes and devices, whose size says nothing beforehand. Only
    // random-access files are refused by size here.
    if (!file.isSequential() && file.size() > maxInputBytes) {
        *error = QStringLiteral("--input %1: %2 bytes, more than %3 bytes (%4 records) can be "
                                "written")
                     .arg(fileName, padded(file.size()), padded(maxInputBytes),
                          padded(maxInputBytes / 2));
        return false;
    }
    *data = file.read(maxInputBytes + 1);
    // Reading one byte past the limit tells an over-long stream from one exactly at the limit:
    // 131070 bytes pass and 131071 are refused.
    if (data->size() > maxInputBytes) {
        data->clear();
        *error = QStringLiteral("--input %1: more than %2 bytes (%3 records), more than can be "
                                "written")
                     .arg(fileName, padded(maxInputBytes), padded(maxInputBytes / 2));
        return false;
    }
    // Checked after the size test, so a read error is reported even when some bytes did arrive.
    if (file.error() != QFileDevice::NoError) {
        *error = QStringLiteral("--input %1: %2").arg(fileName, file.errorString());
        return false;
    }
    // Records are two bytes each, so an empty input or one of odd length holds no whole records.
    if (data->isEmpty() || data->size() % 2 != 0) {
        *error = QStringLiteral("--input %1: %2 bytes do not make whole records (2 to %3 bytes, "
                                "an even number)")
                     .arg(fileName, padded(data->size()), padded(maxInputBytes));
        return false;
    }
    return true;
}

bool parseWriteFile(const QStringList &args, const Options &options, Request *request,
                    QString *error)
{
    const bool fromFile = !options.input.isEmpty();
    // --input and inline values exclude each other. With --input exactly FILE and RECORD are
    // given; without it at least one VALUE must follow them.
    if (fromFile != (args.size() == 2)) {
        *error = fromFile ? QStringLiteral("write-file takes FILE RECORD alone with --input")
                          : QStringLiteral("write-file expects FILE RECORD VALUE..., or FILE "
                                           "RECORD with --input FILE");
        return false;
    }
    if (!readNumber(args.at(0), 0, 65535, "FILE", &request->file, error)
        || !readNumber(args.at(1), 0, 65535, "RECORD", &request->start, error))
        return false;
    if (fromFile) {
        // --format is refused with --input because the file's bytes are sent as they are, with no
        // encoding applied.
        if (options.hasFormat) {
            *error = QStringLiteral("--format does not go with --input: the file holds the "
                                    "records as they travel");
            return false;
        }
        if (!readInput(options.input, &request->data, error))
            return false;
    } else if (!readValues(args.mid(2), options, &request->data, error)) {
        return false;
    }
    // The count is taken from the bytes, whether they came from values or from the file, two bytes
    // per record.
    request->count = int(request->data.size() / 2);
    return checkRange(request->start, request->count, "RECORD", error);
}

bool parseFile(const QStringList &args, const Options &, Request *request, QString *error)
{
    // FILE is the only argument, 0 to 65535.
    return readNumber(args.at(0), 0, 65535, "FILE", &request->file, error);
}

bool parseObjects(const QStringList &args, const Options &, Request *request, QString *error)
{
    // Without ids: the basic and regular objects, VendorName to UserApplicationName.
    if (args.isEmpty()) {
        // Ids 0 to 6 are the seven names objectName knows.
        for (int id = 0; id <= 6; ++id)
            request->ids.append(id);
        return true;
    }
    for (const QString &text : args) {
        int id = 0;
        // Each id must be 0 to 255. Repeated ids are kept and asked for again.
        if (!readNumber(text, 0, 255, "ID", &id, error))
            return false;
        request->ids.append(id);
    }
    return true;
}

bool parseHex(const QStringList &args, Request *request, int min, int max, const char *what,
              QString *error)
{
    // All HEX arguments are joined with spaces and parsed as one string, so the bytes may come in
    // one argument or spread over several.
    if (!Parsing::hex(args.join(QLatin1Char(' ')), &request->data, error))
        return false;
    // Both bounds are inclusive byte counts, checked after parsing.
    if (request->data.size() >= min && request->data.size() <= max)
        return true;
    *error = QStringLiteral("%1 takes %2 to %3 bytes, not %4")
                 .arg(QLatin1String(what), padded(min), padded(max), padded(request->data.size()));
    return false;
}

bool parseTransmit(const QStringList &args, const Options &, Request *request, QString *error)
{
    // The payload may be at most maxPdu - 2 bytes, leaving two bytes of the PDU for the
    // encapsulation placed in front of it.
    return parseHex(args, request, 1, maxPdu - 2, "transmit", error);
}

bool parseRaw(const QStringList &args, const Options &, Request *request, QString *error)
{
    // A raw request is a whole PDU, from a function code alone up to maxPdu bytes.
    return parseHex(args, request, 1, maxPdu, "raw", error);
}

bool parseFrame(const QStringList &args, const Options &, Request *request, QString *error)
{
    // A frame is an address followed by a PDU, so it runs from two bytes up to maxPdu + 1.
    return parseHex(args, request, 2, maxPdu + 1, "frame", error);
}

// ---- output --------------------------------------------------------------------------------

QString tableOfWords(const char *column, int first, const QByteArray &words, int count)
{
    // Three columns of widths 7, 6 and 7, joined by two spaces. The header names the first column
    // after the kind of item.
    const TextTable table({7, 6, 7}, QStringLiteral("  "));
    QString text =
        table.row({QLatin1String(column), QStringLiteral("hex"), QStringLiteral("decimal")});
    // count must not exceed words.size() / 2; every caller passes the number of items actually
    // read.
    for (int i = 0; i < count; ++i) {
        const quint16 value = wordAt(words, i);
        text += table.row({padded(first + i), hexNumber(value, 4), padded(value)});
    }
    return text;
}

QJsonArray jsonWords(const QByteArray &words, int count)
{
    QJsonArray values;
    // Each word goes into JSON as a plain number from 0 to 65535.
    for (int i = 0; i < count; ++i)
        values.append(int(wordAt(words, i)));
    return values;
}

// Registers or records in the --format given: a column of the values, each row at its first
// register. Of a pair cut off by a failure only the registers' own values (in "values") tell.
QString formattedTable(const Options &options, const char *column, int first,
                       const QByteArray &words, int count, QJsonObject *result)
{
    // step is the number of words per value. The loop takes only whole values, so with a two-word
    // format and an odd count the last register is left out of the table and of "decoded".
    const int step = ValueFormat::wordsPerValue(options.format);
    QStringList firsts{QLatin1String(column)};
    QStringList texts{ValueFormat::name(options.format)};
    QJsonArray decoded;
    for (int i = 0; i + step <= count; i += step) {
        // The second word is only filled for two-word formats; for one-word formats it is 0 and is
        // not read.
        quint16 pair[2] = {wordAt(words, i), step == 2 ? wordAt(words, i + 1) : quint16(0)};
        firsts << padded(first + i);
        texts << ValueFormat::text(options.format, options.wordOrder, pair);
        decoded.append(ValueFormat::json(options.format, options.wordOrder, pair));
    }
    result->insert(QStringLiteral("format"), ValueFormat::name(options.format));
    if (step == 2)
        result->insert(QStringLiteral("wordOrder"), ValueFormat::name(options.wordOrder));
    result->insert(QStringLiteral("decoded"), decoded);
    // The value column is as wide as its widest text, header included, so every value lines up
    // under it.
    int width = 0;
    for (const QString &text : texts)
        width = qMax(width, int(text.size()));
    const TextTable table({7, width}, QStringLiteral("  "));
    QString text;
    for (int i = 0; i < firsts.size(); ++i)
        text += table.row({firsts.at(i), texts.at(i)});
    return text;
}

// The table of registers or records read: hex and decimal, or the --format given.
QString wordTable(const Options &options, const char *column, int first, const QByteArray &words,
                  int count, QJsonObject *result)
{
    // The plain words always go into "values", with or without --format, so --json readers always
    // find the raw registers.
    result->insert(QStringLiteral("values"), jsonWords(words, count));
    if (options.hasFormat)
        return formattedTable(options, column, first, words, count, result);
    return tableOfWords(column, first, words, count);
}

bool bitAt(const QByteArray &bits, int index)
{
    // The inverse of parseWriteBits' packing: bit i comes from byte i / 8 at position i % 8.
    return (quint8(bits.at(index / 8)) >> (index % 8)) & 1;
}

// Offset, sixteen bytes in hexadecimal, the same as text where printable.
QString hexDump(const QByteArray &bytes)
{
    QString text;
    // Each row is padded to sixteen slots of three characters, with one extra space after the
    // eighth slot, so the text column lines up on a short last row.
    for (int at = 0; at < bytes.size(); at += 16) {
        const QByteArray row = bytes.mid(at, 16);
        QString hex;
        QString ascii;
        for (int i = 0; i < 16; ++i) {
            if (i == 8)
                hex += QLatin1Char(' ');
            if (i < row.size()) {
                const quint8 b = quint8(row.at(i));
                hex += QStringLiteral("%1 ").arg(b, 2, 16, QLatin1Char('0'));
                // Only bytes from 0x20 to 0x7E show as themselves; every other byte shows as a
                // dot.
                ascii += b >= 0x20 && b < 0x7F ? QLatin1Char(char(b)) : QLatin1Char('.');
            } else {
                hex += QLatin1String("   ");
            }
        }
        // The offset is printed as eight hex digits, followed by the hex bytes and then the text
        // between bars.
        text += QStringLiteral("%1  %2 |%3|\n")
                    .arg(QString::number(at, 16).rightJustified(8, QLatin1Char('0')), hex, ascii);
    }
    return text;
}

// Returns true only when writeOutput reports no failure and the write took every byte. The outcome
// is set either way, so the caller finds the error in it.
bool writeOutputFile(const QString &fileName, const QByteArray &bytes, Outcome *outcome)
{
    *outcome =
        writeOutput(fileName, [&](QIODevice *file) { return file->write(bytes) == bytes.size(); });
    return !outcome->failed();
}

QString printableText(const QByteArray &bytes)
{
    // Any control character, tab and newline included, makes the value not text. Bytes from 0x80
    // up are left to the UTF-8 check below.
    for (const char c : bytes) {
        if (quint8(c) < 0x20 || quint8(c) == 0x7F)
            return QString();
    }
    const QString text = QString::fromUtf8(bytes);
    // A round trip through UTF-8 rejects invalid sequences: they decode to replacement characters,
    // re-encode differently and so give a null string.
    return text.toUtf8() == bytes ? text : QString();
}

QString objectName(int id)
{
    static const char *const names[] = {"VendorName",         "ProductCode", "MajorMinorRevision",
                                        "VendorUrl",          "ProductName", "ModelName",
                                        "UserApplicationName"};
    // Ids 7 to 0x7F are named reserved and ids from 0x80 up private.
    if (id < 7)
        return QLatin1String(names[id]);
    return id < 0x80 ? QStringLiteral("reserved") : QStringLiteral("private");
}

// ---- commands ------------------------------------------------------------------------------

using ReadOperation = int (AbstractDeviceModule::*)(quint16, quint16, void *, ModuleStatus *) const;
using WriteOperation = int (AbstractDeviceModule::*)(quint16, quint16, const void *,
                                                     ModuleStatus *) const;

// What chunked moved: the number of items done, and whether a signal ended the transfer early.
struct Transferred
{
    int done = 0;
    bool interrupted = false; // stopped by a signal with items left
};

// The module splits a transfer by itself; the range is cut here into pieces of its per-request
// limit so that the bar can move, and a signal be heeded, between requests.
template<typename Step>
Transferred chunked(const Context &context, int count, int perRequest, const char *unit, Step step)
{
    // step receives the offset of the first item and the size of the piece and returns how many
    // items it moved. Moving fewer than asked ends the loop, which is how a failure or a short
    // file stops the transfer; the status stays in the step's own captured variable.
    Progress progress(context, count, perRequest, unit);
    Transferred t;
    while (t.done < count) {
        // The signal is looked at before each request and never during one, so this loop does not
        // cut off a request it has sent.
        if (Interrupt::requested()) {
            t.interrupted = true;
            break;
        }
        // For example, 25 items at 10 per request go out as pieces of 10, 10 and 5.
        const int n = qMin(perRequest, count - t.done);
        const int moved = step(t.done, n);
        t.done += moved;
        progress.update(t.done);
        if (moved < n)
            break;
    }
    return t;
}

// The outcome of a transfer: its status, unless a signal stopped it first.
Outcome transferOutcome(const Context &context, const ModuleStatus &status, const Transferred &t,
                        int count, const char *noun, const char *verb)
{
    // A signal counts only while every request so far succeeded; a failed status wins over it. The
    // message reads, for example, "40 of 100 registers read".
    if (status && t.interrupted)
        return Outcome::interrupted(
            QStringLiteral("%1 of %2 %3 %4")
                .arg(padded(t.done), padded(count), QLatin1String(noun), QLatin1String(verb)));
    return statusOutcome(status, context.options.path);
}

Outcome readBits(Context &context, const Request &request, QJsonObject *result,
                 ReadOperation operation, const char *table)
{
    const AbstractDeviceModule &module = *context.module;
    // The buffer is rounded up to whole bytes, so 13 bits need 2.
    QByteArray bits((request.count + 7) / 8, '\0');
    ModuleStatus status;
    // Every piece but the last is a multiple of eight bits, so pieces fill whole bytes.
    const Transferred t =
        chunked(context, request.count, bitsPerRequest(context), table, [&](int first, int n) {
            // Each piece reads into the buffer starting at byte first / 8, right after the bytes
            // filled by the pieces before it.
            return (module.*operation)(quint16(request.start + first), quint16(n),
                                       bits.data() + first / 8, &status);
        });
    const int done = t.done;
    QJsonArray values;
    const TextTable rows({7, 5}, QStringLiteral("  "));
    QString text = rows.row({QStringLiteral("address"), QStringLiteral("value")});
    // Only the bits actually read are listed, so a short or failed read still shows the ones that
    // came before it.
    for (int i = 0; i < done; ++i) {
        values.append(int(bitAt(bits, i)));
        text += rows.row({padded(request.start + i), padded(int(bitAt(bits, i)))});
    }
    result->insert(QStringLiteral("table"), QLatin1String(table));
    result->insert(QStringLiteral("start"), request.start);
    result->insert(QStringLiteral("count"), done);
    result->insert(QStringLiteral("values"), values);
    // Nothing is printed when no bit was read, so a failure shows only its message.
    if (done)
        context.print(text);
    return transferOutcome(context, status, t, request.count, "bits", "read");
}

Outcome readWordTable(Context &context, const Request &request, QJsonObject *result,
                      ReadOperation operation, const char *table)
{
    const AbstractDeviceModule &module = *context.module;
    // Two bytes per register, filled high byte first by the module.
    QByteArray words(2 * request.count, '\0');
    ModuleStatus status;
    // Registers are cut into pieces of the module's record limit.
    const Transferred t = chunked(
        context, request.count, recordsPerRequest(context), "registers", [&](int first, int n) {
            return (module.*operation)(quint16(request.start + first), quint16(n),
                                       words.data() + 2 * first, &status);
        });
    result->insert(QStringLiteral("table"), QLatin1String(table));
    result->insert(QStringLiteral("start"), request.start);
    result->insert(QStringLiteral("count"), t.done);
    // wordTable also puts "values", and with --format "decoded", into the result, covering only
    // the registers read.
    const QString text =
        wordTable(context.options, "address", request.start, words, t.done, result);
    if (t.done)
        context.print(text);
    return transferOutcome(context, status, t, request.count, "registers", "read");
}

Outcome writeItems(Context &context, const Request &request, QJsonObject *result,
                   WriteOperation operation, bool bits, const char *table)
{
    const AbstractDeviceModule &module = *context.module;
    ModuleStatus status;
    // Coil data is packed eight to a byte, so a piece starting at coil first begins at byte first
    // / 8; register data begins at byte 2 * first.
    const int perRequest = bits ? bitsPerRequest(context) : recordsPerRequest(context);
    const char *unit = bits ? "coils" : "registers";
    const Transferred t = chunked(context, request.count, perRequest, unit, [&](int first, int n) {
        const int offset = bits ? first / 8 : 2 * first;
        return (module.*operation)(quint16(request.start + first), quint16(n),
                                   request.data.constData() + offset, &status);
    });
    result->insert(QStringLiteral("table"), QLatin1String(table));
    result->insert(QStringLiteral("start"), request.start);
    result->insert(QStringLiteral("written"), t.done);
    // The success line needs a good status and no signal. A failure after some items went out gets
    // a note of how many were written. An interruption is left to transferOutcome's message.
    if (status && !t.interrupted)
        context.print(QStringLiteral("wrote %1 from address %2\n")
                          .arg(counted(t.done, bits ? "coil" : "register"), padded(request.start)));
    else if (!status && t.done)
        printNote(QStringLiteral("vyctl: %1 of %2 written before the failure")
                      .arg(padded(t.done), padded(request.count)));
    return transferOutcome(context, status, t, request.count, unit, "written");
}

// Each of these wrappers binds one module operation and the table name used in the text and in
// --json.
Outcome runReadCoils(Context &c, const Request &r, QJsonObject *j)
{
    return readBits(c, r, j, &AbstractDeviceModule::readBit, "coils");
}

Outcome runReadDiscrete(Context &c, const Request &r, QJsonObject *j)
{
    return readBits(c, r, j, &AbstractDeviceModule::readRoBit, "discrete inputs");
}

Outcome runReadHolding(Context &c, const Request &r, QJsonObject *j)
{
    return readWordTable(c, r, j, &AbstractDeviceModule::readWord, "holding registers");
}

Outcome runReadInput(Context &c, const Request &r, QJsonObject *j)
{
    return readWordTable(c, r, j, &AbstractDeviceModule::readRoWord, "input registers");
}

Outcome runWriteCoils(Context &c, const Request &r, QJsonObject *j)
{
    return writeItems(c, r, j, &AbstractDeviceModule::writeBit, true, "coils");
}

Outcome runWriteHolding(Context &c, const Request &r, QJsonObject *j)
{
    return writeItems(c, r, j, &AbstractDeviceModule::writeWord, false, "holding registers");
}

// How many records a file holds that has no record `missing`: the records from 0 on that read,
// found by halving with reads of one record. -1 when a read fails, the reason in `why`.
int recordsBefore(const Context &context, int file, int missing, QString *why)
{
    // Invariant: records 0 to low - 1 are known to exist, and no record beyond high - 1 does. The
    // search starts from record `missing`, which is known to be absent.
    int low = 0; // the file holds at least `low` records ...
    int high = missing; // ... and at most `high`
    while (low < high) {
        if (Interrupt::requested()) {
            *why = QStringLiteral("interrupted by %1").arg(Interrupt::signalName());
            return -1;
        }
        // middle is rounded up so every pass shrinks the range. With low 3 and high 4, middle is 4
        // and record 3 is read; afterwards either low is 4 or high is 3, and the loop ends.
        const int middle = low + (high - low + 1) / 2;
        char record[2];
        ModuleStatus status;
        // Reading only record middle - 1 tells whether the file holds at least middle records.
        const int read =
            context.module->readFile(quint16(file), quint16(middle - 1), 1, record, &status);
        // A failed read ends the search, with the reason worded as statusOutcome would word it.
        if (!status) {
            *why = statusOutcome(status, context.options.path).message;
            return -1;
        }
        // A good status with no record read means that record lies past the end of the file.
        if (read == 1)
            low = middle;
        else
            high = middle - 1;
    }
    return low;
}

// A read that got fewer records than asked with every reply valid: the module said the file
// ends. Where it ends is known from the records read, or, when none were, looked for. Not a
// success: the records asked for are not there.
Outcome shortFile(const Context &context, const Request &request, int done)
{
    QString why;
    // When some records came back, the file ends right after them: start 10 with 4 records read
    // gives 14. When none came back, the end is searched for, costing about one single-record read
    // per halving of start.
    const int records =
        done > 0 ? request.start + done : recordsBefore(context, request.file, request.start, &why);
    QJsonObject details;
    details.insert(QStringLiteral("short"), true);
    details.insert(QStringLiteral("asked"), request.count);
    details.insert(QStringLiteral("read"), done);
    if (records >= 0)
        details.insert(QStringLiteral("fileRecords"), records);
    const QString counts =
        QStringLiteral("%1 of %2 read").arg(padded(done), counted(request.count, "record"));
    QString end;
    // A records value of -1 means the search failed. end stays empty in that case, which has its
    // own message below.
    if (records == 0)
        end = QStringLiteral("file %1 holds no records").arg(padded(request.file));
    else if (records > 0)
        end = QStringLiteral("file %1 ends after record %2")
                  .arg(padded(request.file), padded(records - 1));
    // The message depends on what is known: records were read, the file is empty, the file ends
    // before start, or its end could not be found. Every case exits with ExitData.
    if (done > 0)
        return Outcome::failure(ExitData, QStringLiteral("%1: %2").arg(end, counts), details);
    if (records == 0)
        return Outcome::failure(ExitData, QStringLiteral("%1: %2").arg(end, counts), details);
    if (records > 0)
        return Outcome::failure(
            ExitData,
            QStringLiteral("%1: it has no record %2, %3").arg(end, padded(request.start), counts),
            details);
    return Outcome::failure(ExitData,
                            QStringLiteral("file %1 has no record %2 (where it ends could not "
                                           "be read: %3): %4")
                                .arg(padded(request.file), padded(request.start), why, counts),
                            details);
}

// The single writes go out as functions 5 and 6 themselves; the client takes the reply only
// when it echoes the request (address and value).
Outcome runWriteCoil(Context &context, const Request &request, QJsonObject *result)
{
    // Any nonzero stored byte means on.
    const bool on = request.data.at(0) != 0;
    MessageBuilder builder(context.options.path);
    builder.writeBit(quint16(request.start), on);
    // The single message goes out through talk and is not split by chunked, so there is no bar and
    // no signal check here.
    const ModuleStatus status = context.module->talk(builder);
    result->insert(QStringLiteral("table"), QStringLiteral("coils"));
    result->insert(QStringLiteral("address"), request.start);
    result->insert(QStringLiteral("value"), int(on));
    if (status)
        context.print(
            QStringLiteral("wrote coil %1: %2\n")
                .arg(padded(request.start), on ? QStringLiteral("on") : QStringLiteral("off")));
    return statusOutcome(status, context.options.path);
}

Outcome runWriteRegister(Context &context, const Request &request, QJsonObject *result)
{
    // The one word parseWriteRegister stored, read high byte first.
    const quint16 value = wordAt(request.data, 0);
    MessageBuilder builder(context.options.path);
    builder.writeWord(quint16(request.start), value);
    const ModuleStatus status = context.module->talk(builder);
    result->insert(QStringLiteral("table"), QStringLiteral("holding registers"));
    result->insert(QStringLiteral("address"), request.start);
    result->insert(QStringLiteral("value"), int(value));
    if (status)
        context.print(QStringLiteral("wrote register %1: %2 (%3)\n")
                          .arg(padded(request.start), hexNumber(value, 4), padded(value)));
    return statusOutcome(status, context.options.path);
}

Outcome runReadFile(Context &context, const Request &request, QJsonObject *result)
{
    const AbstractDeviceModule &module = *context.module;
    QByteArray words(2 * request.count, '\0');
    ModuleStatus status;
    // File records are read in pieces of the record limit, each piece landing at byte 2 * first of
    // the buffer.
    const Transferred t = chunked(
        context, request.count, recordsPerRequest(context), "records", [&](int first, int n) {
            return module.readFile(quint16(request.file), quint16(request.start + first),
                                   quint16(n), words.data() + 2 * first, &status);
        });
    const int done = t.done;
    // Truncated to the records read, so --output writes only those and the table shows only them.
    words.truncate(2 * done);
    result->insert(QStringLiteral("file"), request.file);
    result->insert(QStringLiteral("record"), request.start);
    result->insert(QStringLiteral("count"), done);
    Outcome outcome = transferOutcome(context, status, t, request.count, "records", "read");
    // A read that stopped short with a good status and no signal means the file ended. It becomes
    // shortFile's data error instead of a success.
    if (status && !t.interrupted && done < request.count)
        outcome = shortFile(context, request, done);
    // With --output no table is printed, and the output path goes into the result even when
    // nothing was written.
    if (!context.options.output.isEmpty()) {
        // A failed, short or interrupted read leaves an existing file as it was.
        if (!outcome.failed() && writeOutputFile(context.options.output, words, &outcome))
            context.print(
                QStringLiteral("wrote %1 (%2 bytes) to %3\n")
                    .arg(counted(done, "record"), padded(words.size()), context.options.output));
        result->insert(QStringLiteral("output"), context.options.output);
    } else {
        const QString text =
            wordTable(context.options, "record", request.start, words, done, result);
        if (done)
            context.print(text);
    }
    return outcome;
}

Outcome runWriteFile(Context &context, const Request &request, QJsonObject *result)
{
    const AbstractDeviceModule &module = *context.module;
    ModuleStatus status;
    // The same splitting as writeItems, with each record two bytes at 2 * first of the data.
    const Transferred t = chunked(
        context, request.count, recordsPerRequest(context), "records", [&](int first, int n) {
            return module.writeFile(quint16(request.file), quint16(request.start + first),
                                    quint16(n), request.data.constData() + 2 * first, &status);
        });
    result->insert(QStringLiteral("file"), request.file);
    result->insert(QStringLiteral("record"), request.start);
    result->insert(QStringLiteral("written"), t.done);
    // The same reporting rules as writeItems: a success line only without failure or signal, and a
    // note of the records written before a failure.
    if (status && !t.interrupted)
        context.print(
            QStringLiteral("wrote %1 to file %2 from record %3\n")
                .arg(counted(t.done, "record"), padded(request.file), padded(request.start)));
    else if (!status && t.done)
        printNote(QStringLiteral("vyctl: %1 of %2 records written before the failure")
                      .arg(padded(t.done), padded(request.count)));
    return transferOutcome(context, status, t, request.count, "records", "written");
}

Outcome runReadTrunk(Context &context, const Request &request, QJsonObject *result)
{
    ModuleStatus status;
    // readTrunk returns the whole block, its length word and check included.
    const QByteArray block = context.module->readTrunk(quint16(request.file), &status);
    result->insert(QStringLiteral("file"), request.file);
    if (!status)
        return statusOutcome(status, context.options.path);
    // An empty block is taken as a file that ends before the length its block announces.
    if (block.isEmpty())
        return dataError(
            QStringLiteral("file %1 ends before the block it announces").arg(request.file));
    // The library hands back the two bytes 00 00 for a block too long for 8192 bytes or one
    // whose check does not match; no valid block is that short.
    if (block.size() == 2)
        return dataError(QStringLiteral("file %1 holds no valid block: its CRC-16 "
                                        "check does not match, or its length exceeds "
                                        "8190 bytes")
                             .arg(request.file));
    // The block starts with its length word, which counts from the start of the block; the check
    // word sits right at that offset. For example, length 10 gives 8 payload bytes at offsets 2 to
    // 9 and the check at 10 and 11.
    const int length = wordAt(block, 0);
    const quint16 check = quint16(quint8(block.at(length)) << 8 | quint8(block.at(length + 1)));
    const QByteArray payload = length > 2 ? block.mid(2, length - 2) : QByteArray();
    const QString checkText = hexNumber(check, 4);
    result->insert(QStringLiteral("length"), length);
    result->insert(QStringLiteral("check"), checkText);
    // Only blocks whose check passed reach this point, so checkValid is set to true
    // unconditionally.
    result->insert(QStringLiteral("checkValid"), true);
    const QString summary =
        QStringLiteral("file %1: block of %2 bytes, CRC-16 check %3 valid, "
                       "payload of %4 bytes")
            .arg(padded(request.file), padded(length), checkText, padded(payload.size()));
    Outcome outcome;
    // With --output only the payload is written to the file; otherwise it is hex-dumped below the
    // summary.
    if (!context.options.output.isEmpty()) {
        if (writeOutputFile(context.options.output, payload, &outcome))
            context.print(summary + QStringLiteral(" written to %1\n").arg(context.options.output));
        result->insert(QStringLiteral("output"), context.options.output);
    } else {
        // In --json the payload appears as lowercase hex.
        result->insert(QStringLiteral("payload"), QString::fromLatin1(payload.toHex()));
        context.print(summary + QStringLiteral(":\n") + hexDump(payload));
    }
    return outcome;
}

Outcome runObjects(Context &context, const Request &request, QJsonObject *result)
{
    QJsonArray objects;
    const TextTable rows({3, -19, 0}, QStringLiteral("  "));
    QString text =
        rows.row({QStringLiteral("id"), QStringLiteral("name"), QStringLiteral("value")});
    ModuleStatus status;
    // Objects are asked for one at a time, in the order given. The first failure ends the loop and
    // is returned, and the objects read before it are still listed.
    for (const int id : request.ids) {
        QByteArray value; // stays null when the module has no such object
        status = context.module->readObject(id, value);
        if (!status)
            break;
        // A null value is an object the module does not have; it is skipped without a row.
        if (value.isNull())
            continue;
        const QString printable = printableText(value);
        QJsonObject object;
        object.insert(QStringLiteral("id"), id);
        object.insert(QStringLiteral("name"), objectName(id));
        object.insert(QStringLiteral("hex"), QString::fromLatin1(value.toHex()));
        // "text" is added when the value reads as text, and also when the value is empty, so an
        // empty object shows an empty text instead of none.
        if (!printable.isNull() || value.isEmpty())
            object.insert(QStringLiteral("text"), printable);
        objects.append(object);
        text += rows.row(
            {padded(id), objectName(id), printable.isNull() ? hexBytes(value) : printable});
    }
    result->insert(QStringLiteral("objects"), objects);
    // The line saying no objects were found is printed only on success; a failure is told by its
    // status message alone.
    if (!objects.isEmpty())
        context.print(text);
    else if (status)
        context.print(QStringLiteral("no identification objects among those asked for\n"));
    return statusOutcome(status, context.options.path);
}

Outcome runEvents(Context &context, const Request &, QJsonObject *result)
{
    quint16 statusWord = 0;
    quint16 count = 0;
    // Both numbers go into the result and the text only when the request succeeded. A status word
    // of 0xFFFF is labelled busy.
    const ModuleStatus status = context.module->readEventCount(&statusWord, &count);
    if (status) {
        result->insert(QStringLiteral("statusWord"), int(statusWord));
        result->insert(QStringLiteral("eventCount"), int(count));
        context.print(QStringLiteral("status word %1%2, event count %3\n")
                          .arg(hexNumber(statusWord, 4),
                               statusWord == 0xFFFF ? QStringLiteral(" (busy)") : QString(),
                               padded(count)));
    }
    return statusOutcome(status, context.options.path);
}

// Sleeps until `until` on `clock`, looking at the signals every few milliseconds; false when one
// came.
bool pauseUntil(const QElapsedTimer &clock, qint64 until)
{
    // Sleeps in steps of at most signalCheckMs, so a signal is seen within that time. A target
    // already in the past returns true at once, after a single signal check.
    for (;;) {
        if (Interrupt::requested())
            return false;
        const qint64 left = until - clock.elapsed();
        if (left <= 0)
            return true;
        QThread::msleep(static_cast<unsigned long>(qMin<qint64>(left, signalCheckMs)));
    }
}

Outcome runWait(Context &context, const Request &, QJsonObject *result)
{
    const Options &options = context.options;
    // A negative option means it was not given, and the defaults of 10000 ms and 10 ms apply.
    const int timeout = options.timeout >= 0 ? options.timeout : defaultWaitTimeout;
    const int interval = options.interval >= 0 ? options.interval : defaultWaitInterval;
    int polls = 0;
    // polls counts the replies read with status 0 while waiting. The connection is removed before
    // returning, so the lambda's reference to polls is not used after this frame ends.
    const auto connection = QObject::connect(context.client, &ModbusClient::messageRead,
                                             [&polls](int status, const QByteArray &) {
                                                 if (status == 0)
                                                     ++polls;
                                             });
    // The library's bounded wait in slices of whole intervals, so that a signal ends it soon
    // after the poll on the line: each slice ends on a poll, and the pause before the next
    // slice is taken here.
    const int slice =
        interval > 0 ? interval * qMax(1, signalCheckMs * 4 / interval) : signalCheckMs * 4;
    // Worked slices: interval 10 gives 10 * max(1, 200 / 10) = 200 ms, interval 300 gives 300 *
    // max(1, 0) = 300 ms, and interval 0 gives 200 ms.
    QElapsedTimer clock;
    clock.start();
    quint16 statusWord = 0;
    ModuleStatus status;
    bool interrupted = false;
    for (;;) {
        const qint64 left = timeout - clock.elapsed();
        // Each slice waits for at most the time left, capped at slice. A time left at or below
        // zero is bounded to 0.
        status = context.module->wait(
            &statusWord, int(qBound(qint64(0), qint64(left), qint64(slice))), interval);
        // Any status other than busy ends the loop, ready and failed alike, and so does the end of
        // the timeout.
        if (!status.isBusy() || clock.elapsed() >= timeout)
            break;
        // The pause of one interval between slices is where a signal ends the wait.
        if (!pauseUntil(clock, clock.elapsed() + interval)) {
            interrupted = true;
            break;
        }
    }
    QObject::disconnect(connection);
    const QString path = options.path;
    result->insert(QStringLiteral("polls"), polls);
    // The status word is recorded on success and on a device error, but not on a communication
    // error or an exception.
    if (status.isDeviceError() || status)
        result->insert(QStringLiteral("statusWord"), int(statusWord));
    const QString pollCount = counted(polls, "poll");
    if (interrupted)
        return Outcome::interrupted(
            QStringLiteral("module %1 still busy after %2").arg(path, pollCount));
    // Still busy here means the timeout ran out, which is reported with ExitBusy and the poll
    // count.
    if (status.isBusy()) {
        QJsonObject details;
        details.insert(QStringLiteral("statusWord"), 0xFFFF);
        details.insert(QStringLiteral("polls"), polls);
        details.insert(QStringLiteral("timeout"), timeout);
        return Outcome::failure(ExitBusy,
                                QStringLiteral("module %1 is still busy (status word 0xFFFF) "
                                               "after %2 ms: %3")
                                    .arg(path, padded(timeout), pollCount),
                                details);
    }
    if (status)
        context.print(QStringLiteral("module %1 is ready: status word 0x0000 after %2\n")
                          .arg(path, pollCount));
    return statusOutcome(status, path);
}

Outcome runRestart(Context &context, const Request &, QJsonObject *result)
{
    // The --clear-log option is passed straight to the module's restart and also echoed in the
    // result.
    const ModuleStatus status = context.module->restart(context.options.clearLog);
    result->insert(QStringLiteral("clearLog"), context.options.clearLog);
    if (status)
        context.print(QStringLiteral("module %1 restarted its communications%2\n")
                          .arg(context.options.path,
                               context.options.clearLog ? QStringLiteral(" and cleared its log")
                                                        : QString()));
    return statusOutcome(status, context.options.path);
}

Outcome runBootloader(Context &context, const Request &, QJsonObject *)
{
    // The result object is unused; only the status decides the outcome.
    const ModuleStatus status = context.module->enterBootloaderMode();
    if (status)
        context.print(
            QStringLiteral("module %1 restarted into its boot loader\n").arg(context.options.path));
    return statusOutcome(status, context.options.path);
}

Outcome runTransmit(Context &context, const Request &request, QJsonObject *result)
{
    ModuleStatus status;
    const QByteArray payload =
        context.module->transmit(request.data.constData(), int(request.data.size()), &status);
    if (!status)
        return statusOutcome(status, context.options.path);
    // A good status with an empty payload is a reply that carried none, reported as a data error.
    if (payload.isEmpty())
        return dataError(QStringLiteral("module %1 answered without an encapsulated "
                                        "payload (43/13)")
                             .arg(context.options.path));
    result->insert(QStringLiteral("payload"), QString::fromLatin1(payload.toHex()));
    context.print(hexBytes(payload) + QLatin1Char('\n'));
    return Outcome();
}

// Routing levels at the start of a frame: its address, then 2B 0C and the next address for
// each level. A level counts only when a function code follows it.
int routedTo(const QByteArray &frame, QStringList *path)
{
    // For example, the frame 01 2B 0C 07 03 gives the path 1/7 and returns 3, the index of address
    // 7. A frame of 01 2B 0C 07 alone, with no function code after the 07, stays at level 0. The
    // frame must not be empty.
    path->append(QString::number(quint8(frame.at(0))));
    int at = 0; // the address of the level reached
    while (at + 4 < frame.size() && quint8(frame.at(at + 1)) == 0x2B
           && quint8(frame.at(at + 2)) == 0x0C) {
        at += 3;
        path->append(QString::number(quint8(frame.at(at))));
    }
    return at;
}

Outcome runRaw(Context &context, const Request &request, QJsonObject *result)
{
    // The PDU may route on by itself: the levels that count are those the request really holds,
    // the path's and the PDU's alike.
    MessageBuilder builder(context.options.path);
    // frame holds the whole request from the builder, both the path's levels and the PDU's own.
    builder.appendRaw(request.data.constData(), int(request.data.size()));
    const QByteArray frame = builder.buffer();
    QStringList addresses;
    const int innermost = routedTo(frame, &addresses);
    // The path is rebuilt from the frame, so messages name the levels the request really takes.
    const QString path = addresses.join(QLatin1Char('/'));

    QByteArray reply(260, '\0');
    // A negative length is a status code from talk, turned back into a ModuleStatus for the
    // message.
    const int length =
        context.module->talk(reply.data(), int(reply.size()), frame.constData(), int(frame.size()));
    if (length < 0)
        return statusOutcome(ModuleStatus(length), path);
    reply.truncate(length);

    // Follow the reply level by level as long as it routes where the request did. Where it
    // stops, that module answered; its function byte, and nothing nearer the line, tells an
    // exception.
    int at = 0;
    // Each level matched needs the routing bytes and the same next address as the request at that
    // level. For example, request 01 2B 0C 07 03 with reply 01 2B 0C 07 83 02 moves at to 3 and
    // leaves the answer 07 83 02, an exception from module 7.
    while (at < innermost && at + 3 < reply.size() && quint8(reply.at(at + 1)) == 0x2B
           && quint8(reply.at(at + 2)) == 0x0C && reply.at(at + 3) == frame.at(at + 3))
        at += 3;
    const QByteArray answer = reply.mid(at);
    // The function asked at the level reached is the request byte right after that level's
    // address.
    const quint8 asked = quint8(frame.at(at + 1));
    const quint8 function = answer.size() >= 2 ? quint8(answer.at(1)) : 0;
    ModuleStatus status;
    // A reply too short to hold a function byte, or with a function byte that does not match, is
    // invalid. An exception bit records the exception of the module that answered.
    if (answer.size() < 2 || (function & 0x7F) != asked)
        status = ModuleStatus(ModuleStatus::InvalidReply);
    else if (function & 0x80)
        status.setException(answer);
    else if (at < innermost) // a gate that neither passed the request on nor refused it
        status = ModuleStatus(ModuleStatus::InvalidReply);
    // Only a reply that passed every check is printed and put into the result.
    if (status) {
        // The reply without routing prefixes: the answering module's address and its PDU.
        result->insert(QStringLiteral("reply"), QString::fromLatin1(answer.toHex()));
        context.print(hexBytes(answer) + QLatin1Char('\n'));
    }
    return statusOutcome(status, path);
}

Outcome runFrame(Context &context, const Request &request, QJsonObject *result)
{
    // The reply goes into a fixed buffer, and talk returns how much of it was filled.
    QByteArray reply(256, '\0');
    const int length = context.module->talk(reply.data(), int(reply.size()),
                                            request.data.constData(), int(request.data.size()));
    // With no path, the frame's first byte names the module in every message.
    const QString address = QString::number(quint8(request.data.at(0)));
    if (length < 0)
        return statusOutcome(ModuleStatus(length), address);
    reply.truncate(length);
    result->insert(QStringLiteral("reply"), QString::fromLatin1(reply.toHex()));
    context.print(hexBytes(reply) + QLatin1Char('\n'));
    // No routing is stripped here: an exception bit in the reply's function byte is reported
    // as the exception of the module that sent it.
    ModuleStatus status;
    // A reply needs at least its address, the function byte and one more byte to be taken as an
    // exception; anything else counts as success.
    if (reply.size() >= 3 && (quint8(reply.at(1)) & 0x80))
        status.setException(reply);
    return statusOutcome(status, address);
}

// ---- the line ------------------------------------------------------------------------------

QString traceOutcome(int status)
{
    // Status 0 is a good read, the named status codes get words, and any other value is shown in
    // hex.
    switch (status) {
    case 0:
        return QStringLiteral("ok");
    case Modbus::ModuleStatus::InvalidReply:
        return QStringLiteral("invalid reply");
    case Modbus::ModuleStatus::Timeout:
        return QStringLiteral("timeout");
    case Modbus::ModuleStatus::WriteError:
        return QStringLiteral("write error");
    default:
        return QStringLiteral("status %1").arg(hexNumber(quint32(status), 8));
    }
}

void connectTrace(ModbusClient *client)
{
    // Every frame written is printed as a --> line and every frame read as a <-- line with its
    // outcome, all through printNote.
    QObject::connect(client, &ModbusClient::messageWritten, [](const QByteArray &msg) {
        printNote(QStringLiteral("--> %1").arg(hexBytes(msg)));
    });
    QObject::connect(client, &ModbusClient::messageRead, [](int status, const QByteArray &msg) {
        printNote(QStringLiteral("<-- %1  [%2]")
                      .arg(msg.isEmpty() ? QStringLiteral("(nothing)") : hexBytes(msg),
                           traceOutcome(status)));
    });
    // Not-open outcomes come without a frame, only as a status code.
    QObject::connect(client, &ModbusClient::statusCodeChanged,
                     [](int code, int, const QString &detail) {
                         if (code == Modbus::ModuleStatus::NotOpen)
                             printNote(QStringLiteral("!!! device not open: %1").arg(detail));
                     });
}

// A TCP peer that closed the connection leaves every attempt without a reply; called a timeout,
// it would send the user to the timeouts instead of to the peer.
bool peerClosed(const DeviceDriver &driver)
{
    // qobject_cast gives null when the driver's device is not a socket, so only socket connections
    // can be judged closed.
    const auto *socket = qobject_cast<const QAbstractSocket *>(driver.device());
    return socket
        && (socket->error() == QAbstractSocket::RemoteHostClosedError
            || socket->state() == QAbstractSocket::UnconnectedState);
}

} // namespace

// Each entry gives the name, the argument synopsis, the help text, the kind, bounds on the
// argument count, the options accepted, and the parser and runner. write-file's 65537, for
// example, is FILE and RECORD plus 65535 values.
QVector<Command> deviceCommands()
{
    // The options of reads that can poll, and of what reads or writes registers as values.
    const unsigned poll = RepeatOption | IntervalOption;
    const unsigned values = FormatOption | WordOrderOption;
    return {
        {"read-coils", "START COUNT", "read coils (function 1)", Command::Device, 2, 2, poll,
         parseRange, runReadCoils},
        {"write-coils", "START BIT...", "write coils, each BIT 0 or 1 (function 15)",
         Command::Device, 2, 65536, 0, parseWriteBits, runWriteCoils},
        {"write-coil", "ADDRESS STATE", "write one coil, STATE on, off, 1 or 0 (function 5)",
         Command::Device, 2, 2, 0, parseWriteCoil, runWriteCoil},
        {"read-discrete", "START COUNT", "read discrete inputs (function 2)", Command::Device, 2, 2,
         poll, parseRange, runReadDiscrete},
        {"read-holding", "START COUNT", "read holding registers (function 3)", Command::Device, 2,
         2, poll | values, parseRange, runReadHolding},
        {"write-holding", "START VALUE...", "write holding registers (function 16)",
         Command::Device, 2, 65536, values, parseWriteWords, runWriteHolding},
        {"write-register", "ADDRESS VALUE", "write one holding register (function 6)",
         Command::Device, 2, 2, values, parseWriteRegister, runWriteRegister},
        {"read-input", "START COUNT", "read input registers (function 4)", Command::Device, 2, 2,
         poll | values, parseRange, runReadInput},
        {"read-file", "FILE RECORD COUNT",
         "read file records (function 20); --output FILE saves them as bytes", Command::Device, 3,
         3, OutputOption | poll | values, parseReadFile, runReadFile},
        {"write-file", "FILE RECORD VALUE...",
         "write file records (function 21); or --input FILE with its bytes", Command::Device, 2,
         65537, InputOption | values, parseWriteFile, runWriteFile},
        {"read-trunk", "FILE",
         "read a data block with its CRC-16 check from a file; hex dump, or --output FILE for the "
         "payload",
         Command::Device, 1, 1, OutputOption | poll, parseFile, runReadTrunk},
        {"objects", "[ID...]", "list identification objects (default ids 0 to 6)", Command::Device,
         0, 256, poll, parseObjects, runObjects},
        {"events", "", "read the status word and the event counter (function 11)", Command::Device,
         0, 0, poll, parseNothing, runEvents},
        {"wait", "",
         "poll the status word until the module is no longer busy, for at most --timeout MS "
         "(default 10000), --interval MS apart (default 10)",
         Command::Device, 0, 0, TimeoutOption | IntervalOption, parseNothing, runWait},
        {"restart", "", "restart communications (function 8/1); --clear-log clears the event log",
         Command::Device, 0, 0, ClearLogOption, parseNothing, runRestart},
        {"bootloader", "", "restart into the boot loader (function 8/1, data 0xFFFF)",
         Command::Device, 0, 0, 0, parseNothing, runBootloader},
        {"transmit", "HEX", "send an encapsulated payload (function 43/13), print the reply's",
         Command::Device, 1, -1, 0, parseTransmit, runTransmit},
        {"raw", "HEX", "send a request PDU (function code and data) along --path, print the reply",
         Command::Device, 1, -1, 0, parseRaw, runRaw},
        {"frame", "HEX", "send address and PDU exactly as given, without routing (--path unused)",
         Command::Device, 1, -1, 0, parseFrame, runFrame},
    };
}

namespace {

// The words for a failed round's kind in the summary of --repeat: the communication error, or
// the exit code's kind.
QString failureKind(const Outcome &outcome)
{
    // Communication codes are matched first, because they all share ExitCommunication. Other
    // failures are named after the meaning of their exit code, or "failure" when that code has
    // none.
    static const struct
    {
        const char *code;
        const char *words;
    } codes[] = {{"timeout", "timeout"},
                 {"invalidReply", "invalid reply"},
                 {"writeError", "write error"},
                 {"notOpen", "not open"},
                 {"connectionClosed", "connection closed"}};
    const QString code = outcome.error.value(QStringLiteral("code")).toString();
    for (const auto &entry : codes) {
        if (code == QLatin1String(entry.code))
            return QLatin1String(entry.words);
    }
    const ExitCodeMeaning *meaning = exitCodeMeaning(outcome.exitCode);
    return meaning ? QLatin1String(meaning->name) : QStringLiteral("failure");
}

// --repeat: the command round after round on the one open line, each round printed as it ends
// (text under a line with its time, or one JSON document a line), a failed one told and
// counted, the next one begun `interval` after the start of the last. A signal ends it after
// the exchange on the line. The exit code is that of the last failed round, 0 when none failed.
Outcome poll(const Context &context, const QJsonObject &base,
             const std::function<Outcome(QJsonObject *)> &runRound)
{
    const Options &options = context.options;
    // Without --interval the rounds start defaultPollInterval apart.
    const int interval = options.interval >= 0 ? options.interval : defaultPollInterval;
    QMap<QString, int> failures;
    int rounds = 0;
    int failed = 0;
    int exitCode = ExitOk;
    bool cutShort = false;
    QElapsedTimer clock;
    clock.start();
    qint64 nextStart = 0;
    // repeat 0 means no limit. pauseUntil is checked before every round, so a signal during the
    // pause ends the loop before another round starts. The first round has nextStart 0 and begins
    // at once.
    while ((options.repeat == 0 || rounds < options.repeat) && pauseUntil(clock, nextStart)) {
        // nextStart is set from the start of the round, so a round longer than the interval is
        // followed at once by the next one, and missed starts are not made up.
        nextStart = clock.elapsed() + interval;
        ++rounds;
        const QString time = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
        // Each round's document begins as a copy of base, so rounds share only the members
        // runOnDevice put there.
        QJsonObject document = base;
        document.insert(QStringLiteral("round"), rounds);
        document.insert(QStringLiteral("time"), time);
        if (!options.json)
            printText(QStringLiteral("%1  round %2\n").arg(time, padded(rounds)));
        const Outcome outcome = runRound(&document);
        if (outcome.failed())
            document.insert(QStringLiteral("error"), outcome.error);
        if (options.json)
            printLine(document);
        // Text is flushed every round, so each round is shown as it ends even when the output is
        // piped.
        flushText();
        // An interrupted round is reported and ends the polling, but it is not counted as a
        // failure.
        if (outcome.exitCode == ExitInterrupted) {
            cutShort = true; // what the round got is told; it is no failure of the device
            printNote(QStringLiteral("vyctl: round %1: %2").arg(padded(rounds), outcome.message));
            break;
        }
        if (outcome.failed()) {
            ++failed;
            ++failures[failureKind(outcome)];
            // The exit code follows the last failed round, so a later failure replaces an earlier
            // one.
            exitCode = outcome.exitCode;
            printNote(QStringLiteral("vyctl: round %1: %2").arg(padded(rounds), outcome.message));
        }
    }

    QStringList kinds;
    // QMap keeps the kinds in alphabetical order. For example, 10 rounds with 2 timeouts and 1
    // invalid reply give "10 rounds, 3 failed: 1 invalid reply, 2 timeout".
    for (auto it = failures.cbegin(); it != failures.cend(); ++it)
        kinds << QStringLiteral("%1 %2").arg(padded(it.value()), it.key());
    QString summary = QStringLiteral("%1%2").arg(
        counted(rounds, "round"), cutShort ? QStringLiteral(" (the last cut short)") : QString());
    summary += failed
        ? QStringLiteral(", %1 failed: %2").arg(padded(failed), kinds.join(QStringLiteral(", ")))
        : QStringLiteral(", none failed");
    if (Interrupt::requested())
        summary.prepend(QStringLiteral("interrupted by %1 after ").arg(Interrupt::signalName()));
    printNote(QStringLiteral("vyctl: %1").arg(summary));

    Outcome outcome;
    outcome.exitCode = exitCode;
    // told marks that every round was already printed, so only the exit code carries the result;
    // runOnDevice reads it when the capture fails.
    outcome.told = true;
    return outcome;
}

} // namespace

Outcome runOnDevice(const Command &command, Context &context, const Request &request,
                    QJsonObject *document)
{
    const Options &options = context.options;
    // Destroyed in reverse: module, client, driver, then the simulator they talk to.
    std::unique_ptr<Simulator> simulator;
    // The address from the options is used as it is, unless the simulator replaces it below.
    QString address = options.line.address;
    if (options.line.kind == Parsing::Device::Simulator) {
        const QString &configuration = options.line.configuration;
        simulator = std::make_unique<Simulator>();
        const bool loaded =
            configuration.isEmpty() ? simulator->loadDefault() : simulator->loadFile(configuration);
        // A port of 0 is taken as failure, whether the configuration failed to load or the listen
        // failed.
        const quint16 port = loaded ? simulator->listenTcp(0) : 0;
        if (!port)
            return Outcome::failure(ExitCommunication,
                                    QStringLiteral("cannot start the built-in simulator%1: %2")
                                        .arg(configuration.isEmpty()
                                                 ? QString()
                                                 : QStringLiteral(" with %1").arg(configuration),
                                             simulator->errorString()));
        // The simulator is then reached through its local TCP port by the same driver code as any
        // other address.
        address = QStringLiteral("socks://127.0.0.1:%1").arg(port);
    }
    const QUrl url(address);
    // The driver type is chosen from the URL; it gets both the URL and the address string as its
    // port name.
    std::unique_ptr<DeviceDriver> driver(DeviceDriver::create(url));
    driver->setUrl(url);
    driver->setPortName(address);
    // The three timeouts are applied only when given, in the order write, read, read interval.
    if (options.hasTimeouts) {
        driver->setWriteTimeouts(options.timeouts[0]);
        driver->setReadTimeouts(options.timeouts[1]);
        driver->setReadIntervalTimeouts(options.timeouts[2]);
    }

    document->insert(QStringLiteral("device"), options.device);
    document->insert(QStringLiteral("path"), options.path);
    document->insert(QStringLiteral("command"), QLatin1String(command.name));
    Capture capture;
    // The capture file is opened before the line, so a capture that cannot be written fails with
    // ExitData before anything is sent.
    if (!options.capture.isEmpty() && !capture.open(options.capture, options.device))
        return Outcome::failure(
            ExitData,
            QStringLiteral("could not write %1: %2").arg(options.capture, capture.errorString()));
    // A line that cannot be opened reports the code openFailed, with the driver's own words in the
    // message.
    if (!driver->open()) {
        QJsonObject details;
        details.insert(QStringLiteral("code"), QStringLiteral("openFailed"));
        return Outcome::failure(
            ExitCommunication,
            QStringLiteral("cannot open %1: %2").arg(options.device, driver->errorString()),
            details);
    }
    // Until the line is open a signal ends vyctl at once, nothing sent; from here on it lets the
    // request on the line finish, and a transfer tell what it did.
    Interrupt::install();
    ModbusClient client;
    client.setDriver(driver.get());
    if (options.trace)
        connectTrace(&client);
    if (!options.capture.isEmpty())
        capture.attach(&client);
    QString failureDetail; // the driver's words for the last failed attempt
    // failureDetail keeps the detail of the last non-zero status code. It is cleared at the start
    // of each round, so a closed connection is told with that round's words.
    QObject::connect(&client, &ModbusClient::statusCodeChanged,
                     [&failureDetail](int code, int, const QString &detail) {
                         if (code != 0)
                             failureDetail = detail;
                     });
    // The module and client live in this frame. The context's pointers to them are reset before
    // returning, so nothing reads them afterwards.
    Modbus::AbstractDeviceModule module(options.path, &client);
    context.module = &module;
    context.client = &client;
    const auto runOnce = [&](QJsonObject *result) {
        failureDetail.clear();
        Outcome outcome = command.run(context, request, result);
        const QJsonValue code = outcome.error.value(QStringLiteral("code"));
        // Only timeouts and write errors are checked against the socket. When the peer closed it,
        // the outcome becomes connectionClosed, using the last detail, or else the driver's error
        // string.
        if ((code == QLatin1String("timeout") || code == QLatin1String("writeError"))
            && peerClosed(*driver))
            outcome = connectionClosed(
                options.path, failureDetail.isEmpty() ? driver->errorString() : failureDetail);
        return outcome;
    };
    // A repeat of 0 or more runs the rounds through poll; a negative repeat runs the command once
    // on the document itself.
    Outcome outcome = options.repeat >= 0 ? poll(context, *document, runOnce) : runOnce(document);
    context.module = nullptr;
    context.client = nullptr;
    // The line is closed only after the context pointers are cleared, and before the capture's
    // state is examined.
    driver->close();
    if (!capture.ok()) {
        // The session went on; its record did not, which is worth an exit code of its own
        // when nothing else failed.
        const QString message =
            QStringLiteral("could not write %1 after %2: %3")
                .arg(options.capture, counted(capture.lines(), "line"), capture.errorString());
        // When told is true the rounds were already printed, so the capture failure becomes a
        // note; it sets ExitData only when no round failed.
        if (outcome.failed() || outcome.told) {
            printNote(QStringLiteral("vyctl: %1").arg(message));
            if (!outcome.failed())
                outcome.exitCode = ExitData;
        } else {
            outcome = Outcome::failure(ExitData, message);
        }
    }
    return outcome;
}
