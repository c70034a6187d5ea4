#ifndef VYCTL_COMMANDS_H
#define VYCTL_COMMANDS_H

#include "exitcodes.h"
#include "parsing.h"
#include "valueformat.h"

#include <analysisresult.h>

#include <QByteArray>
#include <QDate>
#include <QJsonObject>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>

class ModbusClient;
namespace Modbus {
class AbstractDeviceModule;
} // namespace Modbus

// The command model of vyctl: one table of commands, device and installation commands alike,
// each with the checks of its arguments and the run that does it. A command line is read whole
// and checked before anything is sent, read or written.

// The options of the command line that only some commands take, as bits of Options::given.
enum OptionFlag : unsigned {
    OutputOption = 1u << 0,
    InputOption = 1u << 1,
    ClearLogOption = 1u << 2,
    RepeatOption = 1u << 3,
    IntervalOption = 1u << 4,
    FormatOption = 1u << 5,
    WordOrderOption = 1u << 6,
    TimeoutOption = 1u << 7,
};

struct Options
{
    // Device commands.
    QString device; // as given by --device or VYCTL_DEVICE; empty: neither
    Parsing::Device line; // what it names
    QString path = QStringLiteral("1");
    bool trace = false;
    bool clearLog = false;
    bool hasTimeouts = false;
    int timeouts[3] = {0, 0, 0};
    QString input;
    QString capture; // absolute; empty: no capture
    int repeat = -1; // rounds of a read, 0 until interrupted; -1: one run
    int interval = -1; // ms between rounds, or between the polls of wait; -1: the default
    int timeout = -1; // wait: ms; -1: the default
    bool hasFormat = false;
    ValueFormat::Format format = ValueFormat::Format::Dec;
    ValueFormat::WordOrder wordOrder = ValueFormat::WordOrder::Big;

    // Installation commands.
    QString directory; // --installation; empty: the current directory
    int precision = -1; // result format: decimals, -1 for 'g' with 6 digits
    QSize size = QSize(800, 500); // curves plot
    QString language; // init: --language, read with init's words
    QString dataServer; // init: --data, a PostgreSQL database for the data database
    QString qcServer; // init: --qc, the same for the quality-control database

    bool json = false;
    QString output; // absolute: relative to the directory vyctl was started in
    unsigned given = 0; // OptionFlag bits of the options on the command line
};

// The arguments of one command, read and checked before anything is sent, read or written.
struct Request
{
    QStringList args; // as given after the command's words

    // Device commands.
    int start = 0; // first coil, register or record
    int count = 0; // items to read or write
    int file = 0;
    QByteArray data; // write data as it travels, or the hexadecimal bytes of transmit/raw/frame
    QVector<int> ids; // identification objects

    // Installation commands.
    QString key; // profile
    QVariant typedValue; // profile set of a typed setting, converted
    qint64 number = 0; // curve id or patient id
    bool hasNumber = false;
    QDate date; // sample next
    int flags = 0; // result format
    AnalysisResult result; // result format
    bool demo = false; // init demo
};

// What became of a command: its exit code, and for a failure the words for standard error and
// the "error" member of the --json document (the code's kind, the message and any details).
struct Outcome
{
    int exitCode = ExitOk;
    QString message;
    QJsonObject error;
    bool told = false; // printed already (the rounds of --repeat), nothing left to print

    bool failed() const { return exitCode != ExitOk; }

    static Outcome failure(ExitCode code, const QString &message,
                           const QJsonObject &details = QJsonObject());
    static Outcome usage(const QString &message) { return failure(ExitUsage, message); }
    // A signal stopped the command; `what` tells what was done ("150 of 3000 records written").
    static Outcome interrupted(const QString &what);
};

// What a command runs against.
class Context
{
public:
    Options options;
    // Device commands: the module at --path and the client on its line.
    Modbus::AbstractDeviceModule *module = nullptr;
    ModbusClient *client = nullptr;

    void print(const QString &text) const; // standard output, unless --json
};

struct Command
{
    enum Target {
        Device, // the module at --path, on the line at --device
        Installation, // the installation in --installation, opened and checked first
        NewInstallation, // creates the installation in --installation
    };

    // One word ("read-holding", "init"), or a family's word and a verb ("profile get").
    const char *name;
    const char *synopsis; // its arguments, "" for none
    const char *summary;
    Target target;
    int minArguments;
    int maxArguments; // -1: no limit
    unsigned options; // OptionFlag bits of the options it takes
    bool (*parse)(const QStringList &args, const Options &options, Request *request,
                  QString *error);
    // Fills `result` (printed as the JSON document with --json, the failure added) and prints
    // its text form itself.
    Outcome (*run)(Context &context, const Request &request, QJsonObject *result);
    const char *dataTable = nullptr; // a table of the data database the command reads
    const char *expected = nullptr; // how a wrong number of arguments is told, when not synopsis
    bool drawsText = false; // paints text, which takes a QGuiApplication
};

// For commands without arguments, or that read Request::args themselves.
bool parseNothing(const QStringList &args, const Options &options, Request *request,
                  QString *error);

// The table, device commands first, then the installation commands by family.
const QVector<Command> &commands();
// Whether a command word is an installation command or a family of them.
bool isInstallationCommand(const QString &word);
// Whether the command line asks for a command that draws text (checked before any
// QCoreApplication exists).
bool needsGui(int argc, char **argv);

// Runs a command line's command words with its options: checks, opens what the command works on,
// runs it, and tells the outcome (text or --json document on standard output, failures on
// standard error). Returns the exit code.
int execute(const Options &options, const QStringList &words);

// The families' parts of the table, each defined beside its commands.
QVector<Command> deviceCommands();
QVector<Command> profileCommands();
QVector<Command> resultCommands();
QVector<Command> curveCommands();
QVector<Command> sampleCommands();
QVector<Command> installationCommands();

#endif // VYCTL_COMMANDS_H
