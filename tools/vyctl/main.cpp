// vyctl: the analyser's device modules from a shell, over the library's module operations.

#include "commands.h"
#include "installation.h"
#include "interrupt.h"
#include "parsing.h"
#include "simulator.h"

#include <abstractdevicemodule.h>
#include <devicedriver.h>
#include <modbusclient.h>
#include <modulestatus.h>

#include <QAbstractSocket>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QUrl>

#include <cstdio>
#include <memory>

namespace {

const char description[] =
    "Talks to one device module of the analyser: the module at --path, reached over the\n"
    "line at --device and through the gates the path names. Without --device it starts\n"
    "the built-in simulator with its embedded default configuration (TCP on 127.0.0.1).\n"
    "Numbers are decimal or hexadecimal with 0x; registers print as a table of address,\n"
    "hex and decimal, or as JSON with --json.";

const char examples[] = "Examples:\n"
                        "  vyctl --path 1 objects\n"
                        "  vyctl --device socks://127.0.0.1:5020 --path 1/5/7 read-holding 0 8\n"
                        "  vyctl --device 'socks://192.0.2.7:5020?connecttimeout=5000' events\n"
                        "  vyctl --device /dev/ttyUSB0?baudrate=115200 --path 1/3 --trace wait\n"
                        "  vyctl --path 1 read-trunk 1 --output params.bin\n"
                        "  vyctl --path 1/6 --json write-holding 0x0000 372\n"
                        "  vyctl --installation /tmp/demo init demo\n"
                        "  vyctl --installation /tmp/demo profile set color_of_upper_report "
                        "'#c2185b'\n"
                        "  vyctl --installation /tmp/demo result parse '> 300 ↑'\n"
                        "  vyctl --installation /tmp/demo curves plot 1 --output curve.png\n";

// "  name synopsis   summary", the summary wrapping at 80 columns under its own start.
QString helpEntry(const QString &head, const char *summary)
{
    const int indent = 34;
    QString text;
    QString line = head.trimmed().prepend(QLatin1String("  ")).leftJustified(indent - 1);
    const QStringList words = QString::fromLatin1(summary).split(QLatin1Char(' '));
    for (const QString &word : words) {
        if (line.size() + 1 + word.size() > 80) {
            text += line + QLatin1Char('\n');
            line = QString(indent - 1, QLatin1Char(' '));
        }
        line += QLatin1Char(' ') + word;
    }
    return text + line + QLatin1Char('\n');
}

QString helpText(const QCommandLineParser &parser)
{
    QString text = parser.helpText();
    text += QStringLiteral("\nCommands:\n");
    for (const Command &command : commands())
        text += helpEntry(QStringLiteral("%1 %2").arg(QLatin1String(command.name),
                                                      QLatin1String(command.synopsis)),
                          command.summary);
    text += QStringLiteral("\nInstallation commands, on --installation DIR (default the current "
                           "directory),\nfound the way the profile finds it:\n");
    for (const Installation::HelpLine &line : Installation::helpLines())
        text += helpEntry(QLatin1String(line.usage), line.summary);
    text += QStringLiteral("\nExit codes:\n");
    for (const ExitCodeMeaning &meaning : exitCodeMeanings)
        text += QStringLiteral("  %1  %2\n")
                    .arg(QString::number(meaning.code), QLatin1String(meaning.help));
    text += QLatin1Char('\n') + QLatin1String(examples);
    return text;
}

void printJson(QJsonObject document, const Outcome &outcome)
{
    if (outcome.exitCode != ExitOk)
        document.insert(QStringLiteral("error"), outcome.error);
    std::fputs(QJsonDocument(document).toJson(QJsonDocument::Indented).constData(), stdout);
}

int usageError(const QString &message, bool json)
{
    if (json) {
        QJsonObject error;
        error.insert(QStringLiteral("kind"), QStringLiteral("usage"));
        error.insert(QStringLiteral("message"), message);
        Outcome outcome;
        outcome.exitCode = ExitUsage;
        outcome.error = error;
        printJson(QJsonObject(), outcome);
    }
    Context::note(QStringLiteral("vyctl: %1\nTry 'vyctl --help'.").arg(message));
    return ExitUsage;
}

QString traceOutcome(int status)
{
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
    QObject::connect(client, &ModbusClient::messageWritten, [](const QByteArray &msg) {
        Context::note(QStringLiteral("--> %1").arg(hexBytes(msg)));
    });
    QObject::connect(client, &ModbusClient::messageRead, [](int status, const QByteArray &msg) {
        Context::note(QStringLiteral("<-- %1  [%2]")
                          .arg(msg.isEmpty() ? QStringLiteral("(nothing)") : hexBytes(msg),
                               traceOutcome(status)));
    });
    // Not-open outcomes come without a frame, only as a status code.
    QObject::connect(client, &ModbusClient::statusCodeChanged,
                     [](int code, int, const QString &detail) {
                         if (code == Modbus::ModuleStatus::NotOpen)
                             Context::note(QStringLiteral("!!! device not open: %1").arg(detail));
                     });
}

// A TCP peer that closed the connection leaves every attempt without a reply; called a timeout,
// it would send the user to the timeouts instead of to the peer.
bool connectionClosed(const DeviceDriver &driver)
{
    const auto *socket = qobject_cast<const QAbstractSocket *>(driver.device());
    return socket
        && (socket->error() == QAbstractSocket::RemoteHostClosedError
            || socket->state() == QAbstractSocket::UnconnectedState);
}

QtMessageHandler defaultHandler = nullptr;

// The offscreen platform warns about a missing runtime directory it never uses.
void quietGuiStartup(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (!text.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set")))
        defaultHandler(type, context, text);
}

} // namespace

int main(int argc, char **argv)
{
    // A plot draws text, which takes a QGuiApplication; offscreen, so it needs no display.
    std::unique_ptr<QCoreApplication> app;
    if (Installation::needsGui(argc, argv)) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        defaultHandler = qInstallMessageHandler(quietGuiStartup);
        app = std::make_unique<QGuiApplication>(argc, argv);
        qInstallMessageHandler(defaultHandler);
    } else {
        app = std::make_unique<QCoreApplication>(argc, argv);
    }
    QCoreApplication::setApplicationName(QStringLiteral("vyctl"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QLatin1String(description));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit."));
    const QCommandLineOption version(QStringLiteral("version"),
                                     QStringLiteral("Show the version and exit."));
    const QCommandLineOption device(
        QStringLiteral("device"),
        QStringLiteral("socks://HOST:PORT for TCP, with an optional ?connecttimeout=MS (default "
                       "30000), or a serial port path with an optional ?baudrate=N (default "
                       "115200). Default: the built-in simulator."),
        QStringLiteral("url"));
    const QCommandLineOption path(
        QStringLiteral("path"),
        QStringLiteral("Module path: addresses separated by /, the first on the line, each "
                       "further one behind the one before (default 1)."),
        QStringLiteral("path"));
    const QCommandLineOption json(QStringLiteral("json"),
                                  QStringLiteral("Print the result (or the error) as JSON."));
    const QCommandLineOption trace(
        QStringLiteral("trace"),
        QStringLiteral("Print every frame written and read, with its outcome, on standard "
                       "error."));
    const QCommandLineOption timeouts(
        QStringLiteral("timeouts"),
        QStringLiteral("Write, read and read interval timeouts in ms (default 100,300,50)."),
        QStringLiteral("W,R,I"));
    const QCommandLineOption output(QStringLiteral("output"),
                                    QStringLiteral("read-file, read-trunk: write the bytes to "
                                                   "this file; curves export, curves plot: "
                                                   "write the CSV or PNG there."),
                                    QStringLiteral("file"));
    const QCommandLineOption input(QStringLiteral("input"),
                                   QStringLiteral("write-file: take the records from this file "
                                                  "(two bytes each, high byte first)."),
                                   QStringLiteral("file"));
    const QCommandLineOption clearLog(QStringLiteral("clear-log"),
                                      QStringLiteral("restart: clear the module's event log."));
    const QCommandLineOption installation(
        QStringLiteral("installation"),
        QStringLiteral("Installation commands: the installation directory (default the current "
                       "directory)."),
        QStringLiteral("dir"));
    const QCommandLineOption precision(
        QStringLiteral("precision"),
        QStringLiteral("result: write numbers with this many decimals (default: up to six "
                       "significant digits)."),
        QStringLiteral("n"));
    const QCommandLineOption size(QStringLiteral("size"),
                                  QStringLiteral("curves plot: image size (default 800x500)."),
                                  QStringLiteral("WxH"));
    parser.addOptions({help, version, device, path, json, trace, timeouts, output, input, clearLog,
                       installation, precision, size});
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("See Commands below."),
                                 QStringLiteral("COMMAND [ARGUMENTS...]"));

    if (!parser.parse(QCoreApplication::arguments()))
        return usageError(parser.errorText(), false);
    if (parser.isSet(help)) {
        std::fputs(helpText(parser).toUtf8().constData(), stdout);
        return ExitOk;
    }
    if (parser.isSet(version)) {
        std::fputs("vyctl 1.0\n", stdout);
        return ExitOk;
    }

    // Everything is read and checked before the device is touched.
    Options options;
    options.json = parser.isSet(json);
    options.trace = parser.isSet(trace);
    options.clearLog = parser.isSet(clearLog);
    options.output = parser.value(output);
    options.input = parser.value(input);
    QString error;
    bool tcp = true;
    if (parser.isSet(device)) {
        options.device = parser.value(device);
        if (!Parsing::device(options.device, &tcp, &error))
            return usageError(error, options.json);
    }
    if (parser.isSet(path) && !Parsing::path(parser.value(path), &options.path, &error))
        return usageError(error, options.json);
    if (parser.isSet(timeouts)) {
        options.hasTimeouts = true;
        if (!Parsing::timeouts(parser.value(timeouts), options.timeouts, &error))
            return usageError(error, options.json);
    }

    QStringList args = parser.positionalArguments();
    if (args.isEmpty())
        return usageError(QStringLiteral("no command given"), options.json);
    const QString name = args.takeFirst();
    if (Installation::isCommand(name)) {
        for (const QCommandLineOption *option :
             {&device, &path, &trace, &timeouts, &input, &clearLog}) {
            if (parser.isSet(*option))
                return usageError(QStringLiteral("--%1 applies to device commands only")
                                      .arg(option->names().constLast()),
                                  options.json);
        }
        Installation::Options installationOptions;
        installationOptions.directory = parser.value(installation);
        installationOptions.json = options.json;
        installationOptions.output = options.output;
        if (parser.isSet(precision)) {
            qint64 n = 0;
            if (!Parsing::number(parser.value(precision), 0, 17, QStringLiteral("--precision"), &n,
                                 &error))
                return usageError(error, options.json);
            installationOptions.precision = int(n);
        }
        if (parser.isSet(size)) {
            const QStringList parts = parser.value(size).split(QLatin1Char('x'));
            qint64 w = 0, h = 0;
            if (parts.size() != 2
                || !Parsing::number(parts.at(0), 200, 8000, QStringLiteral("--size width"), &w,
                                    &error)
                || !Parsing::number(parts.at(1), 150, 8000, QStringLiteral("--size height"), &h,
                                    &error))
                return usageError(error.isEmpty()
                                      ? QStringLiteral("--size takes WIDTHxHEIGHT, such as 800x500")
                                      : error,
                                  options.json);
            installationOptions.size = QSize(int(w), int(h));
        }
        return Installation::run(name, args, installationOptions);
    }
    for (const QCommandLineOption *option : {&installation, &precision, &size}) {
        if (parser.isSet(*option))
            return usageError(QStringLiteral("--%1 applies to installation commands only")
                                  .arg(option->names().constLast()),
                              options.json);
    }
    const Command *command = findCommand(name);
    if (!command)
        return usageError(QStringLiteral("unknown command \"%1\"").arg(name), options.json);
    const QString fileOption = QLatin1String(command->fileOption);
    if (parser.isSet(output) && fileOption != QLatin1String("output"))
        return usageError(QStringLiteral("--output applies to read-file and read-trunk only"),
                          options.json);
    if (parser.isSet(input) && fileOption != QLatin1String("input"))
        return usageError(QStringLiteral("--input applies to write-file only"), options.json);
    if (options.clearLog && name != QLatin1String("restart"))
        return usageError(QStringLiteral("--clear-log applies to restart only"), options.json);
    if (parser.isSet(output) && !Parsing::outputFile(options.output, &error))
        return usageError(error, options.json);
    if (args.size() < command->minArguments
        || (command->maxArguments >= 0 && args.size() > command->maxArguments))
        return usageError(QStringLiteral("%1 expects %2")
                              .arg(name,
                                   *command->synopsis ? QLatin1String(command->synopsis)
                                                      : QLatin1String("no arguments")),
                          options.json);
    Request request;
    if (!command->parse(args, options, &request, &error))
        return usageError(error, options.json);

    // Destroyed in reverse: module, client, driver, then the simulator they talk to.
    std::unique_ptr<Simulator> simulator;
    QString address = options.device;
    if (address.isEmpty()) {
        simulator = std::make_unique<Simulator>();
        const quint16 port = simulator->loadDefault() ? simulator->listenTcp(0) : 0;
        if (!port) {
            Context::note(QStringLiteral("vyctl: cannot start the built-in simulator: %1")
                              .arg(simulator->errorString()));
            return ExitCommunication;
        }
        address = QStringLiteral("socks://127.0.0.1:%1").arg(port);
        Context::note(QStringLiteral("vyctl: no --device given: using the built-in simulator "
                                     "with its embedded default configuration at %1")
                          .arg(address));
    }
    const QUrl url(address);
    std::unique_ptr<DeviceDriver> driver(DeviceDriver::create(url));
    driver->setUrl(url);
    driver->setPortName(address);
    if (options.hasTimeouts) {
        driver->setWriteTimeouts(options.timeouts[0]);
        driver->setReadTimeouts(options.timeouts[1]);
        driver->setReadIntervalTimeouts(options.timeouts[2]);
    }

    QJsonObject result;
    result.insert(QStringLiteral("device"), address);
    result.insert(QStringLiteral("path"), options.path);
    result.insert(QStringLiteral("command"), name);
    Outcome outcome;
    if (!driver->open()) {
        outcome.exitCode = ExitCommunication;
        outcome.message = QStringLiteral("cannot open %1: %2").arg(address, driver->errorString());
        outcome.error.insert(QStringLiteral("kind"), QStringLiteral("communication"));
        outcome.error.insert(QStringLiteral("code"), QStringLiteral("openFailed"));
        outcome.error.insert(QStringLiteral("message"), outcome.message);
    } else {
        // Until the line is open a signal ends vyctl at once, nothing sent; from here on it lets
        // the request on the line finish, and a transfer tell what it did.
        Interrupt::install();
        ModbusClient client;
        client.setDriver(driver.get());
        if (options.trace)
            connectTrace(&client);
        QString failureDetail; // the driver's words for the last failed attempt
        QObject::connect(&client, &ModbusClient::statusCodeChanged,
                         [&failureDetail](int code, int, const QString &detail) {
                             if (code != 0)
                                 failureDetail = detail;
                         });
        Modbus::AbstractDeviceModule module(options.path, &client);
        Context context;
        context.options = options;
        context.module = &module;
        context.client = &client;
        outcome = command->run(context, request, &result);
        const QJsonValue code = outcome.error.value(QStringLiteral("code"));
        if ((code == QLatin1String("timeout") || code == QLatin1String("writeError"))
            && connectionClosed(*driver))
            outcome = Outcome::connectionClosed(
                options.path, failureDetail.isEmpty() ? driver->errorString() : failureDetail);
        driver->close();
    }

    if (options.json)
        printJson(result, outcome);
    if (outcome.exitCode != ExitOk)
        Context::note(QStringLiteral("vyctl: %1").arg(outcome.message));
    return outcome.exitCode;
}
