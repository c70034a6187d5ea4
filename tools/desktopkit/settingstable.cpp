/*
 * Builds, once, a table of the profile's typed settings from the library's VYCORE_PROFILE_SETTINGS
 * list. Each entry gets its name, a kind derived from its C++ type, and getter and setter lambdas
 * that go through Profile::instance(). find() and current() look up and read entries. toText() and
 * fromText() convert between stored values and typed text, with one rule per kind.
 */
#include "settingstable.h"

#include <profile.h>

#include <type_traits>

namespace SettingsTable {

namespace {

// Maps a setting's C++ type to its Kind at compile time; the static_assert stops the build for any
// other type.
template<typename T>
constexpr Kind kindOf()
{
    static_assert(
        std::is_same_v<
            T,
            QString> || std::is_same_v<T, QColor> || std::is_same_v<T, int> || std::is_same_v<T, bool>,
        "a typed setting of a type the table does not know");
    if constexpr (std::is_same_v<T, QColor>)
        return Kind::Colour;
    else if constexpr (std::is_same_v<T, int>)
        return Kind::Integer;
    else if constexpr (std::is_same_v<T, bool>)
        return Kind::Boolean;
    else
        return Kind::Text;
}

} // namespace

const QVector<Setting> &settings()
{
// For each list entry, the stringized name becomes the key and set_##name the setter. The default
// is cast to the setting's type before the typed getter sees it, and the setter's second argument,
// true, saves the change.
#define SETTINGSTABLE_ENTRY(Type, name) \
    Setting{QStringLiteral(#name), kindOf<Type>(), \
            [](const QVariant &def) { \
                return QVariant::fromValue(Profile::instance().name(qvariant_cast<Type>(def))); \
            }, \
            [](const QVariant &value) { \
                Profile::instance().set_##name(qvariant_cast<Type>(value), true); \
            }},
    // A function-local static, built on the first call; references and the pointers find() returns
    // stay valid for the rest of the program.
    static const QVector<Setting> list = {VYCORE_PROFILE_SETTINGS(SETTINGSTABLE_ENTRY)};
#undef SETTINGSTABLE_ENTRY
    return list;
}

const Setting *find(const QString &name)
{
    // A linear scan returns the first entry with that exact name, or null for an unknown one.
    for (const Setting &setting : settings()) {
        if (setting.name == name)
            return &setting;
    }
    return nullptr;
}

QVariant current(const Setting &setting)
{
    // The library's default for the name is handed to the getter, which returns it when nothing is
    // stored.
    return setting.get(Profile::defaultValue(setting.name));
}

const char *kindName(Kind kind)
{
    switch (kind) {
    case Kind::Text:
        return "text";
    case Kind::Colour:
        return "colour";
    case Kind::Integer:
        return "integer";
    case Kind::Boolean:
        return "boolean";
    }
    // Reached only by a value outside the enum; it gives an empty name.
    return "";
}

QString toText(Kind kind, const QVariant &value)
{
    switch (kind) {
    case Kind::Colour: {
        const QColor colour = qvariant_cast<QColor>(value);
        if (!colour.isValid())
            return QString();
        // Opaque colours keep six digits, so pure red is "#ff0000"; red at alpha 128 becomes
        // "#80ff0000".
        return colour.name(colour.alpha() == 255 ? QColor::HexRgb : QColor::HexArgb);
    }
    case Kind::Boolean:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case Kind::Integer:
        return QString::number(value.toInt());
    case Kind::Text:
        break;
    }
    // Text values, and any unlisted kind, are converted by QVariant itself.
    return value.toString();
}

bool fromText(const Setting &setting, const QString &text, QVariant *value, QString *error)
{
    switch (setting.kind) {
    case Kind::Text:
        *value = text;
        return true;
    case Kind::Colour:
        // Whatever QColor can parse is accepted: #rgb forms or SVG colour names.
        if (!QColor::isValidColor(text)) {
            *error = QStringLiteral("%1 is a colour: \"%2\" is not one (use #rrggbb, #aarrggbb "
                                    "or a name such as red)")
                         .arg(setting.name, text);
            return false;
        }
        *value = QColor(text);
        return true;
    case Kind::Integer: {
        bool ok = false;
        const QString trimmed = text.trimmed();
        // Leading and trailing blanks are dropped, then a "0x" prefix in either case selects base
        // 16. For example, " 0X1f " gives 31. "-0x10" has no such prefix, so it fails in base 10.
        const int number = trimmed.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)
            ? trimmed.mid(2).toInt(&ok, 16)
            : trimmed.toInt(&ok, 10);
        if (!ok) {
            *error = QStringLiteral("%1 is an integer: \"%2\" is not one").arg(setting.name, text);
            return false;
        }
        *value = number;
        return true;
    }
    case Kind::Boolean: {
        const QString lower = text.trimmed().toLower();
        static const QStringList yes = {QStringLiteral("true"), QStringLiteral("yes"),
                                        QStringLiteral("on"), QStringLiteral("1")};
        static const QStringList no = {QStringLiteral("false"), QStringLiteral("no"),
                                       QStringLiteral("off"), QStringLiteral("0")};
        // Matching is done after trimming and lowercasing, so " YES " gives true; anything outside
        // both lists is refused.
        if (!yes.contains(lower) && !no.contains(lower)) {
            *error = QStringLiteral("%1 is a boolean: \"%2\" is none of true, false, yes, no, "
                                    "on, off, 1, 0")
                         .arg(setting.name, text);
            return false;
        }
        *value = yes.contains(lower);
        return true;
    }
    }
    // No known kind reaches this line; it fails without touching `value` or `error`.
    return false;
}

} // namespace SettingsTable
