// vyctl: the analyser's device modules from a shell, over the library's module operations.

#include "commands.h"
#include "output.h"
#include "parsing.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QJsonObject>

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
    const auto section = [&text](const QString &heading, bool device) {
        text += heading;
        for (const Command &command : commands()) {
            if ((command.target == Command::Device) == device)
                text += helpEntry(QStringLiteral("%1 %2").arg(QLatin1String(command.name),
                                                              QLatin1String(command.synopsis)),
                                  command.summary);
        }
    };
    section(QStringLiteral("\nCommands:\n"), true);
    section(QStringLiteral("\nInstallation commands, on --installation DIR (default the current "
                           "directory),\nfound the way the profile finds it:\n"),
            false);
    text += QStringLiteral("\nExit codes:\n");
    for (const ExitCodeMeaning &meaning : exitCodeMeanings)
        text += QStringLiteral("  %1  %2\n")
                    .arg(QString::number(meaning.code), QLatin1String(meaning.help));
    text += QLatin1Char('\n') + QLatin1String(examples);
    return text;
}

// Bad input found before a command was chosen: nothing was sent, read or written.
int usageError(const QString &message, bool json)
{
    const Outcome outcome = Outcome::usage(message);
    if (json) {
        QJsonObject document;
        document.insert(QStringLiteral("error"), outcome.error);
        printDocument(document);
    }
    printNote(QStringLiteral("vyctl: %1\nTry 'vyctl --help'.").arg(message));
    return ExitUsage;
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
    if (needsGui(argc, argv)) {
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
    const struct
    {
        const QCommandLineOption &option;
        OptionFlag flag;
    } commandOptions[] = {{output, OutputOption}, {input, InputOption}, {clearLog, ClearLogOption}};
    for (const auto &given : commandOptions) {
        if (parser.isSet(given.option))
            options.given |= given.flag;
    }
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

    const QStringList args = parser.positionalArguments();
    if (args.isEmpty())
        return usageError(QStringLiteral("no command given"), options.json);
    // The options of the other kind of command are refused before anything is read.
    const bool installationCommand = isInstallationCommand(args.constFirst());
    const QList<const QCommandLineOption *> otherSide = installationCommand
        ? QList<const QCommandLineOption *>{&device, &path, &trace, &timeouts, &input, &clearLog}
        : QList<const QCommandLineOption *>{&installation, &precision, &size};
    for (const QCommandLineOption *option : otherSide) {
        if (parser.isSet(*option))
            return usageError(QStringLiteral("--%1 applies to %2 commands only")
                                  .arg(option->names().constLast(),
                                       installationCommand ? QStringLiteral("device")
                                                           : QStringLiteral("installation")),
                              options.json);
    }
    options.directory = parser.value(installation);
    if (parser.isSet(precision)) {
        qint64 n = 0;
        if (!Parsing::number(parser.value(precision), 0, 17, QStringLiteral("--precision"), &n,
                             &error))
            return usageError(error, options.json);
        options.precision = int(n);
    }
    if (parser.isSet(size)) {
        const QStringList parts = parser.value(size).split(QLatin1Char('x'));
        qint64 w = 0, h = 0;
        if (parts.size() != 2
            || !Parsing::number(parts.at(0), 200, 8000, QStringLiteral("--size width"), &w, &error)
            || !Parsing::number(parts.at(1), 150, 8000, QStringLiteral("--size height"), &h,
                                &error))
            return usageError(error.isEmpty()
                                  ? QStringLiteral("--size takes WIDTHxHEIGHT, such as 800x500")
                                  : error,
                              options.json);
        options.size = QSize(int(w), int(h));
    }
    return execute(options, args);
}
