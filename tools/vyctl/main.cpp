// vyctl: the analyser's device modules from a shell, over the library's module operations.

#include "commands.h"
#include "output.h"
#include "parsing.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonObject>
#include <QRegularExpression>

#include <cstdio>
#include <limits>
#include <memory>

namespace {

// The description printed at the top of --help, above the option list; helpText then appends the
// command tables, the exit codes and the examples after the parser's own text.
const char description[] =
    "Talks to one device module of the analyser: the module at --path, reached over the\n"
    "line at --device and through the gates the path names. The line carries RTU frames,\n"
    "each with its CRC-16 frame check, over a serial port or a TCP connection alike: a TCP\n"
    "device gets the same frames, not Modbus/TCP (no MBAP header). Device commands need\n"
    "--device (or VYCTL_DEVICE); --device sim is the built-in simulator.\n"
    "Numbers are decimal or hexadecimal with 0x; registers print as a table of address,\n"
    "hex and decimal (or in the --format given), or as JSON with --json.";

// Printed last in --help exactly as written. The lines are already laid out with their two-space
// indent and a backslash continuation, so they are appended whole and never wrapped by helpEntry.
const char examples[] =
    "Examples:\n"
    "  vyctl --device sim --path 1 objects\n"
    "  vyctl --device tcp://127.0.0.1:5020 --path 1/5/7 read-holding 0 8\n"
    "  vyctl --device 'tcp://192.0.2.7:5020?connecttimeout=5000' events\n"
    "  vyctl --device '/dev/ttyUSB0?baudrate=9600&parity=even' --path 1/3 --trace wait\n"
    "  vyctl --device sim --path 1/5/7 --repeat 0 --interval 500 read-input 0 4\n"
    "  vyctl --device sim --path 1/6 --format float write-holding 0 37.2\n"
    "  vyctl --device sim --path 1/6 --format float --word-order little read-holding 0 2\n"
    "  vyctl --device sim --capture session.jsonl --path 1 read-trunk 1 --output params.bin\n"
    "  VYCTL_DEVICE=sim vyctl --path 1/6 --json write-register 0x0000 372\n"
    "  vyctl --installation /tmp/demo init demo\n"
    "  vyctl --installation /srv/desk1 init --data postgresql://lab@db.example/results \\\n"
    "        --qc postgresql://lab@db.example/results\n"
    "  vyctl --installation /tmp/demo profile set color_of_upper_report '#c2185b'\n"
    "  vyctl --installation /tmp/demo result parse '> 300 ↑'\n"
    "  vyctl --installation /tmp/demo curves plot 1 --output curve.png\n";

// "  name synopsis   summary", the summary wrapping at 80 columns under its own start.
QString helpEntry(const QString &head, const char *summary)
{
    // Summaries start at column 34. The head is padded to 33 columns, and the space that precedes
    // each word puts the first word at 34. A head longer than 33 characters is not cut:
    // leftJustified leaves it whole, so its summary simply starts after it on the same line.
    const int indent = 34;
    QString text;
    QString line = head.trimmed().prepend(QLatin1String("  ")).leftJustified(indent - 1);
    const QStringList words = QString::fromUtf8(summary).split(QLatin1Char(' '));
    for (const QString &word : words) {
        // If adding a space and the word would pass 80 columns, the line so far is emitted and a
        // new one starts with 33 blanks, so the next word again lands at column 34. A word wider
        // than the space left still goes on a line of its own, unbroken. With a head that fills
        // most of the line, even the first word can move to the next line, leaving the head alone
        // on its own.
        if (line.size() + 1 + word.size() > 80) {
            text += line + QLatin1Char('\n');
            line = QString(indent - 1, QLatin1Char(' '));
        }
        // One space goes before every word, the first included; that same space separates the
        // padded head from the summary.
        line += QLatin1Char(' ') + word;
    }
    return text + line + QLatin1Char('\n');
}

// The help is built from the parser's generated usage and option list. After it come the device
// commands, the installation commands, the exit codes and the examples, in that order.
QString helpText(const QCommandLineParser &parser)
{
    QString text = parser.helpText();
    // Appends the heading, then each entry of commands() whose target matches. With device true it
    // takes the Command::Device entries; with false it takes every other target. Entries keep the
    // order of commands().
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
    // One line per entry of exitCodeMeanings, as two spaces, the code, two spaces and its meaning.
    text += QStringLiteral("\nExit codes:\n");
    for (const ExitCodeMeaning &meaning : exitCodeMeanings)
        text += QStringLiteral("  %1  %2\n")
                    .arg(QString::number(meaning.code), QLatin1String(meaning.help));
    // The examples hold UTF-8 text (the result marker's arrow).
    text += QLatin1Char('\n') + QString::fromUtf8(examples);
    return text;
}

// Bad input found before a command was chosen: nothing was sent, read or written.
int usageError(const QString &message, bool json)
{
    // The error is taken from Outcome::usage, so its text is the same field a command's outcome
    // would carry. With --json, the document holding the error goes to standard output and the
    // plain note still goes to standard error, so a program reading the JSON and a person at the
    // terminal both see it. The parse error below passes false because --json has not been read at
    // that point.
    const Outcome outcome = Outcome::usage(message);
    if (json) {
        QJsonObject document;
        document.insert(QStringLiteral("error"), outcome.error);
        printDocument(document);
    }
    printNote(QStringLiteral("vyctl: %1\nTry 'vyctl --help'.").arg(message));
    return ExitUsage;
}

// A negative value among a command's arguments (write-holding --format int16 0 -5) would read
// as an option. Such arguments are marked before the parser sees them, unless they are an
// option's value, and unmarked among the positional arguments.
const QChar negativeMark(0xE000); // a private-use character no argument holds
// Matches an argument that starts with '-' followed by a digit, by a dot and a digit, or by
// exactly "inf" or "nan", in any case. So "-5", "-.5", "-0x10" and "-Inf" match, while "-x",
// "--json" and "-infinity" do not, since inf and nan must end the argument.
const QRegularExpression negativeNumber(QStringLiteral("^-(\\.?[0-9]|inf$|nan$)"),
                                        QRegularExpression::CaseInsensitiveOption);

// The list is taken by value and the marked copy is returned. Index 0 is the program name and is
// skipped. An argument just after an option that takes a value stays as it is, so "--repeat -1"
// still reaches the parser as that option's value, and the range check later refuses it.
QStringList shieldNegativeNumbers(QStringList arguments, const QList<QCommandLineOption> &options)
{
    // True only when the argument is exactly one spelling of a valued option: "-x" for a
    // one-letter name, "--name" for a longer one. "--name=value" does not match, because its value
    // is inline and the next argument is independent of it.
    const auto takesValue = [&options](const QString &argument) {
        for (const QCommandLineOption &option : options) {
            if (option.valueName().isEmpty())
                continue;
            for (const QString &name : option.names()) {
                if (argument == QLatin1String(name.size() == 1 ? "-" : "--") + name)
                    return true;
            }
        }
        return false;
    };
    for (int i = 1; i < arguments.size(); ++i) {
        // After "--" the parser already takes every argument as positional, so nothing beyond it
        // needs a mark.
        if (arguments.at(i) == QLatin1String("--"))
            break;
        // With the private-use character in front, the argument no longer begins with '-', so
        // QCommandLineParser files it among the positional arguments; main strips the mark again
        // once parsing is done.
        if (negativeNumber.match(arguments.at(i)).hasMatch() && !takesValue(arguments.at(i - 1)))
            arguments[i].prepend(negativeMark);
    }
    return arguments;
}

// Holds the message handler that was in place before quietGuiStartup. main sets it and puts it
// back right after the QGuiApplication is constructed.
QtMessageHandler defaultHandler = nullptr;

// The offscreen platform warns about a missing runtime directory it never uses.
void quietGuiStartup(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    // Only messages that begin with this text are dropped; every other message goes on to the
    // earlier handler.
    if (!text.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set")))
        defaultHandler(type, context, text);
}

} // namespace

// The order of main is: choose the application type, declare the options, parse, answer --help and
// --version, then read, check and refuse each value into Options. Only when all of that passes
// does execute run the command. Every error up to that point returns through usageError, before
// any device, installation or file is touched.
int main(int argc, char **argv)
{
    // A plot draws text, which takes a QGuiApplication; offscreen, so it needs no display.
    std::unique_ptr<QCoreApplication> app;
    // The kind of application has to be fixed when it is constructed, so needsGui looks at the raw
    // argc and argv. The platform variable is set before the QGuiApplication exists so that it
    // starts offscreen. The filtering handler is installed only for the length of that
    // construction.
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
    // Help and version are declared as ordinary options and answered by hand below, so --help
    // prints helpText's full text, commands and examples included.
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit."));
    const QCommandLineOption version(QStringLiteral("version"),
                                     QStringLiteral("Show the version and exit."));
    const QCommandLineOption device(
        QStringLiteral("device"),
        QStringLiteral("The line, required for device commands (default: VYCTL_DEVICE): sim "
                       "for the built-in simulator (sim:CONFIG.json with your own tree); "
                       "tcp://HOST:PORT, socks://HOST:PORT or HOST:PORT for TCP, with an "
                       "optional ?connecttimeout=MS (default 30000); or a serial port path "
                       "with optional ?baudrate=N (default 115200), &parity=none|even|odd|"
                       "space|mark, &databits=5..8, &stopbits=1|2, &flowcontrol=none|hardware|"
                       "software. RTU frames with their CRC-16 check travel on either."),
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
                                                   "write the CSV or PNG there. A relative "
                                                   "name is taken from the current directory."),
                                    QStringLiteral("file"));
    const QCommandLineOption input(QStringLiteral("input"),
                                   QStringLiteral("write-file: take the records from this file "
                                                  "(two bytes each, high byte first)."),
                                   QStringLiteral("file"));
    const QCommandLineOption clearLog(QStringLiteral("clear-log"),
                                      QStringLiteral("restart: clear the module's event log."));
    const QCommandLineOption repeat(
        QStringLiteral("repeat"),
        QStringLiteral("Read commands: run N rounds on the one open line (0: until Ctrl-C), "
                       "each with a timestamp; a summary ends on standard error."),
        QStringLiteral("N"));
    const QCommandLineOption interval(
        QStringLiteral("interval"),
        QStringLiteral("With --repeat: ms from the start of one round to the next (default "
                       "1000); wait: ms between polls (default 10)."),
        QStringLiteral("ms"));
    const QCommandLineOption timeout(
        QStringLiteral("timeout"),
        QStringLiteral("wait: give up after this many ms with the module still busy (default "
                       "10000)."),
        QStringLiteral("ms"));
    const QCommandLineOption format(
        QStringLiteral("format"),
        QStringLiteral("Register and record reads and writes: the values as %1. int32, uint32 "
                       "and float take two registers each.")
            .arg(ValueFormat::formatNames().join(QLatin1Char('|'))),
        QStringLiteral("format"));
    const QCommandLineOption wordOrder(
        QStringLiteral("word-order"),
        QStringLiteral("With a 32-bit --format: big (the first register holds the high half, "
                       "the default) or little."),
        QStringLiteral("order"));
    const QCommandLineOption capture(
        QStringLiteral("capture"),
        QStringLiteral("Device commands: write every frame of the session to this file as JSON "
                       "lines (for vysim --replay)."),
        QStringLiteral("file"));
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
    const QCommandLineOption language(
        QStringLiteral("language"),
        QStringLiteral("init: the language of settings.ini (zh or en; en for init demo)."),
        QStringLiteral("lang"));
    const QCommandLineOption data(
        QStringLiteral("data"),
        QStringLiteral("init: keep the data database on a PostgreSQL server, shared by the "
                       "laboratory's desktops (postgresql://user@host:port/dbname; the password "
                       "comes from ~/.pgpass or PGPASSWORD). Its tables are made when the "
                       "database has none."),
        QStringLiteral("url"));
    const QCommandLineOption qc(
        QStringLiteral("qc"),
        QStringLiteral("init: the same for the quality-control database (may be the same "
                       "database)."),
        QStringLiteral("url"));
    const QCommandLineOption size(QStringLiteral("size"),
                                  QStringLiteral("curves plot: image size (default 800x500)."),
                                  QStringLiteral("WxH"));
    // One list feeds both the parser and shieldNegativeNumbers, so every option that takes a value
    // is known to the marking step. A new option also has to appear in otherSide below if only one
    // kind of command takes it.
    const QList<QCommandLineOption> allOptions = {
        help,         version,   device,   path,      json,    trace,  timeouts, repeat,
        interval,     timeout,   format,   wordOrder, capture, output, input,    clearLog,
        installation, precision, language, size,      data,    qc};
    parser.addOptions(allOptions);
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("See Commands below."),
                                 QStringLiteral("COMMAND [ARGUMENTS...]"));

    // Parse errors, such as an unknown option or a missing value, are reported as plain text,
    // since --json has not been read yet. Help and version are looked at only after a successful
    // parse, so a bad option anywhere makes --help fail as well.
    if (!parser.parse(shieldNegativeNumbers(QCoreApplication::arguments(), allOptions)))
        return usageError(parser.errorText(), false);
    if (parser.isSet(help)) {
        std::fputs(helpText(parser).toUtf8().constData(), stdout);
        return ExitOk;
    }
    if (parser.isSet(version)) {
        std::fputs("vyctl 1.0\n", stdout);
        return ExitOk;
    }

    // Everything is read and checked before the device is touched. Files named relative to
    // where vyctl was started stay there, also for the installation commands, which change
    // into the installation.
    const auto absolute = [](const QString &fileName) {
        // An empty name stays empty, so "not given" can still be told apart. Other names are
        // resolved against the current directory now, before the installation commands change
        // directory.
        return fileName.isEmpty() ? fileName : QFileInfo(fileName).absoluteFilePath();
    };
    Options options;
    options.json = parser.isSet(json);
    options.trace = parser.isSet(trace);
    options.clearLog = parser.isSet(clearLog);
    options.output = absolute(parser.value(output));
    options.input = parser.value(input);
    options.capture = absolute(parser.value(capture));
    // Each command-specific option that was given ORs its flag into options.given. The table holds
    // references to the option objects declared above.
    const struct
    {
        const QCommandLineOption &option;
        OptionFlag flag;
    } commandOptions[] = {{output, OutputOption},       {input, InputOption},
                          {clearLog, ClearLogOption},   {repeat, RepeatOption},
                          {interval, IntervalOption},   {format, FormatOption},
                          {wordOrder, WordOrderOption}, {timeout, TimeoutOption}};
    for (const auto &given : commandOptions) {
        if (parser.isSet(given.option))
            options.given |= given.flag;
    }
    QString error;
    // The device is read here only when --device was given. The fallback to VYCTL_DEVICE waits
    // until it is known that the command is a device command.
    if (parser.isSet(device)) {
        options.device = parser.value(device);
        if (!Parsing::device(options.device, &options.line, &error))
            return usageError(error, options.json);
    }
    // The path comes back normalized: "0x01/05" becomes "1/5". When --path is absent, options.path
    // keeps the value Options already holds.
    if (parser.isSet(path) && !Parsing::path(parser.value(path), &options.path, &error))
        return usageError(error, options.json);
    // hasTimeouts is set before parsing; if parsing fails, the program returns at once anyway.
    if (parser.isSet(timeouts)) {
        options.hasTimeouts = true;
        if (!Parsing::timeouts(parser.value(timeouts), options.timeouts, &error))
            return usageError(error, options.json);
    }
    // The bounds keep each value within an int, so the int() below is exact. --repeat may go up to
    // INT_MAX; --interval and --timeout may go up to 86,400,000 ms. The option's first name builds
    // the label used in errors, such as "--repeat: 5x is not a number".
    const struct
    {
        const QCommandLineOption &option;
        qint64 min;
        qint64 max;
        int *value;
    } numbers[] = {{repeat, 0, std::numeric_limits<int>::max(), &options.repeat},
                   {interval, 0, 86400000, &options.interval},
                   {timeout, 0, 86400000, &options.timeout}};
    for (const auto &number : numbers) {
        qint64 value = 0;
        if (!parser.isSet(number.option))
            continue;
        if (!Parsing::number(parser.value(number.option), number.min, number.max,
                             QLatin1String("--") + number.option.names().constFirst(), &value,
                             &error))
            return usageError(error, options.json);
        *number.value = int(value);
    }
    // The names accepted are those of ValueFormat::formatNames(). The error lists them separated
    // by commas, whereas the help lists them separated by '|'.
    if (parser.isSet(format)) {
        options.hasFormat = true;
        if (!ValueFormat::formatFromName(parser.value(format), &options.format))
            return usageError(QStringLiteral("--format \"%1\": expected one of %2")
                                  .arg(parser.value(format),
                                       ValueFormat::formatNames().join(QStringLiteral(", "))),
                              options.json);
    }
    if (parser.isSet(wordOrder)
        && !ValueFormat::wordOrderFromName(parser.value(wordOrder), &options.wordOrder))
        return usageError(QStringLiteral("--word-order \"%1\": expected big or little")
                              .arg(parser.value(wordOrder)),
                          options.json);

    // The mark is removed from the start of each positional argument, so a marked "-5" is handed
    // to the command as "-5" again.
    QStringList args = parser.positionalArguments();
    for (QString &arg : args) {
        if (arg.startsWith(negativeMark))
            arg.remove(0, 1);
    }
    // With no positional argument at all there is no command to pick.
    if (args.isEmpty())
        return usageError(QStringLiteral("no command given"), options.json);
    // The options of the other kind of command are refused before anything is read.
    const bool installationCommand = isInstallationCommand(args.constFirst());
    // Each list names the options that only the other kind of command takes. --output and --json
    // serve both kinds, so they appear in neither. The error names the option by its last name,
    // such as "--device applies to device commands only".
    const QList<const QCommandLineOption *> otherSide = installationCommand
        ? QList<const QCommandLineOption *>{&device,  &path,     &trace,     &timeouts,
                                            &input,   &clearLog, &repeat,    &interval,
                                            &timeout, &format,   &wordOrder, &capture}
        : QList<const QCommandLineOption *>{&installation, &precision, &language,
                                            &size,         &data,      &qc};
    for (const QCommandLineOption *option : otherSide) {
        if (parser.isSet(*option))
            return usageError(QStringLiteral("--%1 applies to %2 commands only")
                                  .arg(option->names().constLast(),
                                       installationCommand ? QStringLiteral("device")
                                                           : QStringLiteral("installation")),
                              options.json);
    }
    // A device command's line may come from the environment; an installation command never
    // looks at it.
    const QString fromEnvironment = qEnvironmentVariable("VYCTL_DEVICE");
    // The environment is used only when no --device was given. Its errors carry the prefix
    // "VYCTL_DEVICE:" so the user can tell where the bad text came from.
    if (!installationCommand && options.device.isEmpty() && !fromEnvironment.isEmpty()) {
        options.device = fromEnvironment;
        if (!Parsing::device(options.device, &options.line, &error))
            return usageError(QStringLiteral("VYCTL_DEVICE: %1").arg(error), options.json);
    }
    // These values are stored as given, and are empty when their option is absent. The directory
    // is not made absolute here.
    options.directory = parser.value(installation);
    options.language = parser.value(language);
    options.dataServer = parser.value(data);
    options.qcServer = parser.value(qc);
    // --data and --qc are refused for every installation command except init. A device command
    // never gets this far with them, because otherSide has already refused them.
    for (const QCommandLineOption *server : {&data, &qc}) {
        if (parser.isSet(*server) && args.constFirst() != QLatin1String("init"))
            return usageError(QStringLiteral("--%1 applies to init only: an installation's "
                                             "settings.ini names its databases")
                                  .arg(server->names().constFirst()),
                              options.json);
    }
    if (parser.isSet(precision)) {
        qint64 n = 0;
        // The number of decimals is limited to the range 0 to 17.
        if (!Parsing::number(parser.value(precision), 0, 17, QStringLiteral("--precision"), &n,
                             &error))
            return usageError(error, options.json);
        options.precision = int(n);
    }
    if (parser.isSet(size)) {
        // "800x500" splits into "800" and "500". A capital "X", a third part, or a hexadecimal
        // "0x..." (whose x splits it too) gives the wrong number of parts. In that case error is
        // still empty, so the generic WIDTHxHEIGHT message is shown; a part out of range instead
        // reports Parsing's own message. The width must be 200 to 8000 and the height 150 to 8000.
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
    // Everything is now checked; execute runs the command, and its result is the exit code.
    return execute(options, args);
}
