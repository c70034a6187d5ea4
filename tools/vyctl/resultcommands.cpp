// result parse and format: result texts read and written with the installation's markers,
// flags and colours.

#include "commands.h"
#include "output.h"
#include "parsing.h"

#include <settingstable.h>

#include <analysisresult.h>
#include <profile.h>
#include <vyglobal.h>

#include <QBrush>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

namespace {

// Entry i names the error code whose value is i: describeResult indexes the table with
// int(result.error()), and parseFormat turns a matching index back into an ErrorCode, so the order
// must follow that enum.
const char *const kindNames[] = {
    "NullResult",           "InvalidValue",       "UnknownError",  "NoStandardCurve",
    "InvalidStandardCurve", "StandardCurveError", "InvalidMethod", "MissingParameter",
    "NotClotted",           "ValidNumber",        "LessThan",      "GreaterThan"};

// Pairs one result flag bit with its name, so the same table serves printing in flagList and
// reading in parseFlags.
struct FlagName
{
    vy::ResultFlag flag;
    const char *name;
};

// The order here is the order in which flagList lists the names of a result's flags.
const FlagName flagNames[] = {
    {vy::ManualInput, "ManualInput"},           {vy::DilutionResult, "DilutionResult"},
    {vy::ReplicationDiff, "ReplicationDiff"},   {vy::LowerReportLimit, "LowerReportLimit"},
    {vy::UpperReportLimit, "UpperReportLimit"}, {vy::LowerMarkLimit, "LowerMarkLimit"},
    {vy::UpperMarkLimit, "UpperMarkLimit"},     {vy::ManualTest, "ManualTest"},
    {vy::NoHighlight, "NoHighlight"},
};

// Builds the list by testing every table entry against flags and appending whatever bits no entry
// names as one hex number, so no set bit goes unreported.
QStringList flagList(int flags)
{
    QStringList names;
    // rest loses each named bit in turn, so what is left after the loop has no name in the table.
    int rest = flags;
    for (const FlagName &f : flagNames) {
        if (flags & f.flag) {
            names << QLatin1String(f.name);
            rest &= ~int(f.flag);
        }
    }
    // The cast to quint32 keeps a set top bit from printing as a negative number; Qt writes the
    // hex digits in lower case.
    if (rest)
        names << QStringLiteral("0x%1").arg(quint32(rest), 0, 16);
    return names;
}

// "0x8014", "ManualInput,LowerReportLimit" or "ManualInput|LowerMarkLimit" (names in any case).
bool parseFlags(const QString &text, int *flags, QString *error)
{
    // Empty text also takes the number path, so Parsing::number decides on it rather than the name
    // loop; the quint32 step keeps values above the int range as the same bits.
    if (text.isEmpty() || text.at(0).isDigit()) {
        qint64 number = 0;
        if (!Parsing::number(text, 0, 0xFFFFFFFFll, QStringLiteral("FLAGS"), &number, error))
            return false;
        *flags = int(quint32(number));
        return true;
    }
    *flags = 0;
    // Commas, pipes and plus signs may be mixed; an empty word, as in
    // "ManualInput,,DilutionResult", matches no name and fails.
    const QStringList words = text.split(QRegularExpression(QStringLiteral("[,|+]")));
    for (const QString &word : words) {
        bool found = false;
        for (const FlagName &f : flagNames) {
            if (word.trimmed().compare(QLatin1String(f.name), Qt::CaseInsensitive) == 0) {
                *flags |= f.flag;
                found = true;
            }
        }
        // The message lists every known name, in table order, so the caller can correct the word.
        if (!found) {
            QStringList known;
            for (const FlagName &f : flagNames)
                known << QLatin1String(f.name);
            *error = QStringLiteral("unknown flag \"%1\": use a number or names among %2")
                         .arg(word.trimmed(), known.join(QStringLiteral(", ")));
            return false;
        }
    }
    return true;
}

// An invalid foreground role means the result has no colour of its own; the empty string returned
// then becomes JSON null or "none" in describeResult.
QString colourOf(const AnalysisResult &result)
{
    const QVariant brush = result.foregroundRole();
    return brush.isValid()
        ? SettingsTable::toText(SettingsTable::Kind::Colour, qvariant_cast<QBrush>(brush).color())
        : QString();
}

// Fills the JSON object and prints a text block with the same facts. A negative precision chooses
// 'g', otherwise 'f' with that many decimals: precision 2 gives 'f' with two decimals, -1 gives
// 'g'.
void describeResult(const AnalysisResult &result, const Context &context, QJsonObject *json)
{
    const int kind = int(result.error());
    const char fmt = context.options.precision < 0 ? 'g' : 'f';
    const QString display =
        result.toString(AnalysisResult::DisplayFormat, fmt, context.options.precision);
    const QString plain =
        result.toString(AnalysisResult::PlainFormat, fmt, context.options.precision);
    const QString colour = colourOf(result);
    const QString error = result.errorText();
    // kindNames is indexed directly, so error() must lie within the table's twelve entries.
    json->insert(QStringLiteral("kind"), QLatin1String(kindNames[kind]));
    json->insert(QStringLiteral("kindValue"), kind);
    json->insert(QStringLiteral("value"), result.value());
    json->insert(QStringLiteral("flags"), result.flags());
    json->insert(QStringLiteral("flagNames"), QJsonArray::fromStringList(flagList(result.flags())));
    json->insert(QStringLiteral("display"), display);
    json->insert(QStringLiteral("plain"), plain);
    json->insert(QStringLiteral("colour"), colour.isEmpty() ? QJsonValue() : QJsonValue(colour));
    // The error key appears only when errorText() is non-null, so an empty but non-null text still
    // yields an empty "error".
    if (!error.isNull())
        json->insert(QStringLiteral("error"), error);
    QString text =
        QStringLiteral("kind:    %1 (%2)\nvalue:   %3\nflags:   0x%4 %5\n"
                       "display: %6\nplain:   %7\ncolour:  %8\n")
            .arg(QLatin1String(kindNames[kind]), QString::number(kind), numberText(result.value()),
                 QString::number(quint32(result.flags()), 16),
                 flagList(result.flags()).join(QLatin1Char(' ')), display, plain,
                 colour.isEmpty() ? QStringLiteral("none") : colour);
    if (!error.isNull())
        text += QStringLiteral("error:   %1\n").arg(error);
    context.print(text);
}

bool parseFormat(const QStringList &args, const Options &, Request *r, QString *error)
{
    const QString value = args.at(0);
    // Flags are read before the value so r->flags is ready for whichever branch builds the result.
    if (args.size() > 1 && !parseFlags(args.at(1), &r->flags, error))
        return false;
    bool ok = false;
    const double number = value.toDouble(&ok);
    if (ok) {
        // The number constructor snaps 999.9 to not clotted; the flags then give the kind of a
        // valid result.
        r->result = AnalysisResult(number);
        // flagsToError reads the flags set just before it, so these two calls must stay in this
        // order.
        r->result.setFlags(r->flags);
        r->result.flagsToError();
        return true;
    }
    // Only kinds up to NotClotted are accepted as words; ValidNumber, LessThan and GreaterThan
    // come from a number plus flags instead. The loop relies on those enum values being
    // consecutive.
    for (int kind = AnalysisResult::NullResult; kind <= AnalysisResult::NotClotted; ++kind) {
        if (value.compare(QLatin1String(kindNames[kind]), Qt::CaseInsensitive) == 0) {
            // NotClotted gets the library's not-clotted value, every other kind a value of 0.
            r->result = AnalysisResult(
                AnalysisResult::ErrorCode(kind),
                kind == AnalysisResult::NotClotted ? AnalysisResult::notClottedValue : 0.0);
            r->result.setFlags(r->flags);
            return true;
        }
    }
    *error = QStringLiteral("VALUE \"%1\" is neither a number nor a kind such as NotClotted or "
                            "InvalidMethod")
                 .arg(value);
    return false;
}

Outcome runParse(Context &context, const Request &r, QJsonObject *json)
{
    // The words are joined with single spaces, so a result text split by the shell reads as one
    // string.
    const QString text = r.args.join(QLatin1Char(' '));
    const AnalysisResult result(text);
    json->insert(QStringLiteral("text"), text);
    // A null result means the text did not read; the usage message then shows the markers this
    // installation reads, taken from its settings.
    if (result.isNull()) {
        // The installation's markers: stored, or the library's defaults.
        const auto settings = [](std::initializer_list<const char *> keys) {
            QStringList values;
            for (const char *key : keys)
                values
                    << SettingsTable::current(*SettingsTable::find(QLatin1String(key))).toString();
            return values.join(QLatin1Char(' '));
        };
        return Outcome::usage(
            QStringLiteral("\"%1\" does not read as a result: a number or \"%2\", with prefix "
                           "markers %3 and suffix markers %4 as this installation sets them")
                .arg(text, settings({"result_not_clotted"}),
                     settings({"manual_input_flag", "dilution_result_flag",
                               "lower_report_limit_flag", "upper_report_limit_flag"}),
                     settings({"lower_mark_limit_flag", "upper_mark_limit_flag"})));
    }
    describeResult(result, context, json);
    return Outcome();
}

Outcome runFormat(Context &context, const Request &r, QJsonObject *json)
{
    // The result was already built and flagged by parseFormat, so only the description remains.
    describeResult(r.result, context, json);
    return Outcome();
}

} // namespace

QVector<Command> resultCommands()
{
    return {
        {"result parse", "TEXT",
         "kind, value, flags, both text forms and the colour of a result text, read with the "
         "installation's markers",
         Command::Installation, 1, -1, 0, parseNothing, runParse},
        {"result format", "VALUE [FLAGS]",
         "a number (or a kind such as NotClotted) with flags (0x8014 or "
         "ManualInput,LowerReportLimit) in the display and plain formats; --precision N for N "
         "decimals",
         Command::Installation, 1, 2, 0, parseFormat, runFormat},
    };
}
