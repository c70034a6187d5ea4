/*
 * Turns a command line's words into one entry of the shared command table and runs it. execute()
 * first calls prepare(), which finds the Command (one word, or a family word and a verb), refuses
 * options it does not take, checks option combinations and the argument count, lets the command's
 * parse fill a Request, and only then insists on a device. Nothing is opened, sent or written
 * before all of these pass. execute() then opens the installation when the target asks for it,
 * calls the command's run, and prints the Outcome as text or as the --json document. Every lookup
 * here walks the one table that commands() builds on its first call.
 */
#include "commands.h"

#include "devicecommands.h"
#include "installation.h"
#include "interrupt.h"
#include "output.h"
#include "parsing.h"

namespace {

// Table names are Latin-1 C strings, and every comparison below goes through this QString.
QString nameOf(const Command &command)
{
    return QLatin1String(command.name);
}

// "profile" of "profile get", empty for a command of one word.
QString familyOf(const Command &command)
{
    const QString name = nameOf(command);
    // "profile get" has its space at 7, giving "profile"; "init" has none, so indexOf gives -1 and
    // the result is empty.
    const int space = name.indexOf(QLatin1Char(' '));
    return space < 0 ? QString() : name.left(space);
}

bool isFamily(const QString &word)
{
    // No entry is named "profile" alone, so a family is known only by the first word of its
    // entries.
    for (const Command &command : commands()) {
        if (familyOf(command) == word)
            return true;
    }
    return false;
}

const Command *find(const QString &name)
{
    // The pointer goes into the static table from commands(), so it stays valid after return; the
    // first entry with that exact name wins.
    for (const Command &command : commands()) {
        if (nameOf(command) == name)
            return &command;
    }
    return nullptr;
}

bool onDevice(const Command &command)
{
    return command.target == Command::Device;
}

// "a, b and c".
QString listed(const QStringList &names)
{
    // No names joins to "" and one name to itself; {"a", "b", "c"} gives "a, b" followed by " and
    // c".
    if (names.size() < 2)
        return names.join(QString());
    return names.mid(0, names.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" and ")
        + names.constLast();
}

// The words for an option that `command` (null: an unknown sub-command) does not take. A device
// command hears which device commands take it, a family's sub-command which commands take it at
// all, and an installation command of its own (init) that it does not apply to it.
QString refusal(const char *option, unsigned flag, const Command *command, bool device)
{
    // Only a one-word installation command gets "does not apply to"; a device command and a family
    // sub-command, known or unknown, fall through to the list of commands that take the option.
    if (command && !device && familyOf(*command).isEmpty())
        return QStringLiteral("--%1 does not apply to %2")
            .arg(QLatin1String(option), nameOf(*command));
    QStringList takers;
    for (const Command &c : commands()) {
        // For a device command only device commands are listed, so the hint never points at an
        // installation command.
        if ((c.options & flag) && (!device || onDevice(c)))
            takers << nameOf(c);
    }
    return QStringLiteral("--%1 applies to %2 only").arg(QLatin1String(option), listed(takers));
}

// Options that the command takes one by one but that do nothing, or contradict each other,
// together.
Outcome checkCombinations(const Options &options, const Command &command)
{
    const unsigned given = options.given;
    // Only a format of two words per value gives --word-order something to order.
    const bool pairs = options.hasFormat && ValueFormat::wordsPerValue(options.format) == 2;
    if ((given & WordOrderOption) && !pairs)
        return Outcome::usage(QStringLiteral("--word-order applies to --format int32, uint32 "
                                             "and float only"));
    // A command that takes --interval but not --repeat may have --interval alone.
    if ((given & IntervalOption) && (command.options & RepeatOption) && !(given & RepeatOption))
        return Outcome::usage(
            QStringLiteral("--interval is the pause between the rounds of --repeat"));
    if ((given & RepeatOption) && (given & OutputOption))
        return Outcome::usage(QStringLiteral("--repeat does not go with --output: each round "
                                             "would replace the file"));
    if ((given & FormatOption) && (given & OutputOption))
        return Outcome::usage(QStringLiteral("--format does not go with --output: the file gets "
                                             "the records as they travel"));
    return Outcome();
}

// The checks of a command line before anything is opened, in the order in which they are told.
// `document` gets the command's words when it works on an installation.
Outcome prepare(const Options &options, const QStringList &words, const Command **found,
                Request *request, QJsonObject *document)
{
    // words must hold at least one word, because constFirst() does not check.
    const QString word = words.constFirst();
    const bool family = isFamily(word);
    const bool device = !isInstallationCommand(word);
    const Command *command = nullptr;
    if (family) {
        // The member is set before the sub-command is checked, so the --json document of "profile"
        // alone or "profile bogus" still names what was asked.
        document->insert(QStringLiteral("command"), words.mid(0, 2).join(QLatin1Char(' ')));
        if (words.size() < 2)
            return Outcome::usage(
                QStringLiteral("%1 needs a sub-command (see vyctl --help)").arg(word));
        command = find(words.mid(0, 2).join(QLatin1Char(' ')));
        request->args = words.mid(2);
    } else {
        command = find(word);
        if (!command)
            return Outcome::usage(QStringLiteral("unknown command \"%1\"").arg(word));
        if (!device)
            document->insert(QStringLiteral("command"), word);
        request->args = words.mid(1);
    }

    // Options are checked in this order, and the first one given but not taken is the one
    // reported.
    const struct
    {
        unsigned flag;
        const char *name;
    } commandOptions[] = {{OutputOption, "output"},        {InputOption, "input"},
                          {ClearLogOption, "clear-log"},   {RepeatOption, "repeat"},
                          {IntervalOption, "interval"},    {FormatOption, "format"},
                          {WordOrderOption, "word-order"}, {TimeoutOption, "timeout"}};
    for (const auto &option : commandOptions) {
        // When the sub-command is unknown, command is null and any such option is refused here,
        // before the unknown sub-command itself is reported.
        if ((options.given & option.flag) && !(command && (command->options & option.flag)))
            return Outcome::usage(refusal(option.name, option.flag, command, device));
    }
    QString error;
    if ((options.given & OutputOption)
        && !Parsing::outputFile(QStringLiteral("--output"), options.output, &error))
        return Outcome::usage(error);
    if (!command)
        return Outcome::usage(QStringLiteral("unknown sub-command \"%1\" (see vyctl --help)")
                                  .arg(words.mid(0, 2).join(QLatin1Char(' '))));
    if (Outcome combination = checkCombinations(options, *command); combination.failed())
        return combination;

    // "curves list 1 2" has 2 arguments against a maximum of 1; as an installation command without
    // expected, it is told "expected: curves list [PATIENT]". A device command is told "NAME
    // expects SYNOPSIS" instead.
    const int count = int(request->args.size());
    if (count < command->minArguments
        || (command->maxArguments >= 0 && count > command->maxArguments)) {
        const QString synopsis = QLatin1String(command->synopsis);
        if (device)
            return Outcome::usage(
                QStringLiteral("%1 expects %2")
                    .arg(nameOf(*command),
                         synopsis.isEmpty() ? QStringLiteral("no arguments") : synopsis));
        // trimmed() drops the trailing space that an empty synopsis leaves after the name.
        const QString expected = command->expected
            ? QLatin1String(command->expected)
            : QStringList{nameOf(*command), synopsis}.join(QLatin1Char(' ')).trimmed();
        return Outcome::usage(QStringLiteral("expected: %1").arg(expected));
    }
    // parse runs only after the count check, so a parser may read args up to minArguments without
    // checking them.
    if (!command->parse(request->args, options, request, &error))
        return Outcome::usage(error);
    // Nothing is sent to a line nobody chose: a simulator standing in for a missing --device
    // would take writes meant for an analyser.
    if (device && options.device.isEmpty())
        return Outcome::usage(QStringLiteral(
            "no device given: --device sim (the built-in simulator), --device tcp://HOST:PORT, "
            "--device /dev/ttyUSB0 (a serial port), or the same in VYCTL_DEVICE"));
    // --capture is checked last, after every check of the command itself, so its errors show only
    // on an otherwise valid line.
    if (!options.capture.isEmpty()
        && !Parsing::outputFile(QStringLiteral("--capture"), options.capture, &error))
        return Outcome::usage(error);
    *found = command;
    return Outcome();
}

} // namespace

const QVector<Command> &commands()
{
    // A function-local static, built once on first use; device commands come first, which sets the
    // order in which find() searches and refusal() lists takers.
    static const QVector<Command> table = deviceCommands() + profileCommands() + resultCommands()
        + curveCommands() + sampleCommands() + installationCommands();
    return table;
}

bool parseNothing(const QStringList &, const Options &, Request *, QString *)
{
    return true;
}

bool isInstallationCommand(const QString &word)
{
    for (const Command &command : commands()) {
        // "init" matches by its name, "profile" through its entries' family word.
        if (!onDevice(command) && (nameOf(command) == word || familyOf(command) == word))
            return true;
    }
    return false;
}

bool needsGui(int argc, char **argv)
{
    for (const Command &command : commands()) {
        // Only commands marked drawsText can require the GUI application, so all others are
        // skipped.
        if (!command.drawsText)
            continue;
        // Its words in their order, anywhere on the command line.
        const QByteArrayList words = QByteArray(command.name).split(' ');
        int matched = 0;
        // argv[0] is skipped. The words only have to appear in order, with anything between them,
        // so an option's value equal to a command word also counts toward a match.
        for (int i = 1; i < argc && matched < words.size(); ++i) {
            if (QByteArray(argv[i]) == words.at(matched))
                ++matched;
        }
        if (matched == words.size())
            return true;
    }
    return false;
}

int execute(const Options &options, const QStringList &words)
{
    const Command *command = nullptr;
    Request request;
    QJsonObject document;
    // Context is built only after prepare() succeeds, so a failed check never reaches a device or
    // an installation.
    Outcome outcome = prepare(options, words, &command, &request, &document);
    if (!outcome.failed()) {
        Context context;
        context.options = options;
        switch (command->target) {
        case Command::Device:
            outcome = runOnDevice(*command, context, request, &document);
            break;
        case Command::Installation:
            outcome =
                openInstallation(options,
                                 command->dataTable ? QStringList{QLatin1String(command->dataTable)}
                                                    : QStringList());
            if (!outcome.failed())
                outcome = command->run(context, request, &document);
            break;
        case Command::NewInstallation:
            // A new installation is not opened first, because it does not exist yet.
            outcome = command->run(context, request, &document);
            break;
        }
    }

    // The command has printed everything itself, as the rounds of --repeat do, so only its exit
    // code remains.
    if (outcome.told)
        return outcome.exitCode;
    // With --json the document is printed on success and on failure alike, carrying the error
    // member when something failed; the failure note is printed either way.
    if (options.json) {
        if (outcome.failed())
            document.insert(QStringLiteral("error"), outcome.error);
        printDocument(document);
    }
    if (outcome.failed()) {
        printNote(QStringLiteral("vyctl: %1").arg(outcome.message));
        // The help hint follows usage errors only, not failures of the device or the data.
        if (outcome.exitCode == ExitUsage)
            printNote(QStringLiteral("Try 'vyctl --help'."));
    }
    return outcome.exitCode;
}

Outcome Outcome::failure(ExitCode code, const QString &message, const QJsonObject &details)
{
    Outcome outcome;
    outcome.exitCode = code;
    outcome.message = message;
    // details are copied first, so the kind and message inserted after them replace any members of
    // the same names.
    outcome.error = details;
    const ExitCodeMeaning *meaning = exitCodeMeaning(code);
    // A code with no meaning entry gets an empty kind.
    outcome.error.insert(QStringLiteral("kind"), QLatin1String(meaning ? meaning->kind : ""));
    outcome.error.insert(QStringLiteral("message"), message);
    return outcome;
}

Outcome Outcome::interrupted(const QString &what)
{
    QJsonObject details;
    // The signal's name goes into both the message and the details, so text and --json report the
    // same thing.
    details.insert(QStringLiteral("signal"), Interrupt::signalName());
    return failure(ExitInterrupted,
                   QStringLiteral("interrupted by %1: %2").arg(Interrupt::signalName(), what),
                   details);
}

void Context::print(const QString &text) const
{
    // Under --json the text is dropped, so standard output carries only the document.
    if (!options.json)
        printText(text);
}
