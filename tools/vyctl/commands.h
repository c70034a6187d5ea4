#ifndef VYCTL_COMMANDS_H
#define VYCTL_COMMANDS_H

#include "exitcodes.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVector>

class ModbusClient;
namespace Modbus {
class AbstractDeviceModule;
class ModuleStatus;
} // namespace Modbus

struct Options
{
    QString device; // empty: the built-in simulator
    QString path = QStringLiteral("1");
    bool json = false;
    bool trace = false;
    bool clearLog = false;
    bool hasTimeouts = false;
    int timeouts[3] = {0, 0, 0};
    QString output;
    QString input;
};

// The arguments of one command, read and checked before anything is sent.
struct Request
{
    int start = 0; // first coil, register or record
    int count = 0; // items to read or write
    int file = 0;
    QByteArray data; // write data as it travels, or the hexadecimal bytes of transmit/raw/frame
    QVector<int> ids; // identification objects
};

// What became of a command: its exit code, and for failures the words for standard error and
// the members for --json.
struct Outcome
{
    int exitCode = ExitOk;
    QString message;
    QJsonObject error;

    static Outcome fromStatus(const Modbus::ModuleStatus &status, const QString &path);
    static Outcome dataError(const QString &message);
    // A signal stopped the command; `what` tells what was done ("150 of 3000 records written").
    static Outcome interrupted(const QString &what);
    // The peer closed the connection: told with the driver's words instead of as silence.
    static Outcome connectionClosed(const QString &path, const QString &detail);
};

// Everything a command runs against, plus output that honours --json.
class Context
{
public:
    Options options;
    Modbus::AbstractDeviceModule *module = nullptr;
    ModbusClient *client = nullptr;

    int gateCount() const;
    int bitsPerRequest() const;
    int recordsPerRequest() const;

    void print(const QString &text) const; // standard output
    static void note(const QString &text); // standard error, after flushing standard output
};

struct Command
{
    const char *name;
    int minArguments;
    int maxArguments; // -1: no limit
    const char *synopsis;
    const char *summary;
    bool (*parse)(const QStringList &args, const Options &options, Request *request,
                  QString *error);
    // Fills `result` (printed as the JSON document with --json, the failure added) and prints
    // its text form itself.
    Outcome (*run)(Context &context, const Request &request, QJsonObject *result);
    const char *fileOption; // "output", "input" or null: which file option the command takes
};

const QVector<Command> &commands();
const Command *findCommand(const QString &name);

QString exceptionCodeName(int code);
QString hexBytes(const QByteArray &bytes); // "01 03 0a"
QString hexNumber(quint32 value, int digits); // "0x0B"
// Right-aligned in `width` columns, left-aligned for a negative one, never cut: the field
// widths of QString::arg for its one-pass form with several arguments. A chain of arg() calls
// would take a "%1" inside an earlier argument's text for the place of the next one.
QString padded(qint64 value, int width = 0);
QString padded(const QString &text, int width);

#endif // VYCTL_COMMANDS_H
