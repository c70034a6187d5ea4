// profile list, keys, get, set and remove: the keys of the profile table, the thirty typed
// settings through their getters and setters.

#include "commands.h"
#include "installation.h"
#include "output.h"

#include <settingstable.h>

#include <profile.h>

#include <QColor>
#include <QJsonArray>
#include <QJsonObject>

namespace {

using SettingsTable::Kind;
using SettingsTable::Setting;

// A value as the profile commands write it: the text of get, a cell of list and keys, and the
// JSON value of all three.
struct Shown
{
    QString text;
    QJsonValue json;

    // In a table an empty text is written "" and no colour none, so that no cell is blank.
    QString cell() const
    {
        if (!text.isEmpty())
            return text;
        return json.isNull() ? QStringLiteral("none") : QStringLiteral("\"\"");
    }
};

// A typed value: booleans true/false, integers in decimal, colours by name (none: null).
Shown shownTyped(Kind kind, const QVariant &value)
{
    const QString text = SettingsTable::toText(kind, value);
    switch (kind) {
    case Kind::Boolean:
        return {text, value.toBool()};
    case Kind::Integer:
        return {text, value.toInt()};
    case Kind::Colour:
        return {text, text.isEmpty() ? QJsonValue() : QJsonValue(text)};
    case Kind::Text:
        break;
    }
    return {text, text};
}

// A value as the SQLite driver returned it.
Shown shownStored(const QVariant &value)
{
    if (!value.isValid() || value.isNull())
        return {QStringLiteral("(null)"), QJsonValue()};
    switch (value.userType()) {
    case QMetaType::QByteArray: {
        const QString hex = QStringLiteral("0x") + QString::fromLatin1(value.toByteArray().toHex());
        return {hex, hex};
    }
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Double:
        return {value.toString(), value.toDouble()};
    default:
        return {value.toString(), value.toString()};
    }
}

QMetaType::Type typeOf(Kind kind)
{
    switch (kind) {
    case Kind::Boolean:
        return QMetaType::Bool;
    case Kind::Integer:
        return QMetaType::Int;
    case Kind::Colour:
        return QMetaType::QColor;
    case Kind::Text:
        break;
    }
    return QMetaType::QString;
}

// The value of a key as list and get write it: a typed setting as its getter reads it (the
// library's default when nothing is stored), any other key as stored. A stored value that the
// getter cannot convert is told on standard error, since the getter then reads the empty value
// of its type.
Shown shownValue(const QString &key, const Setting *setting, bool isStored)
{
    Profile &profile = Profile::instance();
    if (!setting)
        return shownStored(profile.value(key));
    if (isStored) {
        QVariant stored = profile.value(key);
        if (stored.isValid() && !stored.convert(typeOf(setting->kind)))
            printNote(QStringLiteral("vyctl: the stored value \"%1\" of %2 is no %3; it reads "
                                     "as empty")
                          .arg(shownStored(profile.value(key)).text, key,
                               QLatin1String(SettingsTable::kindName(setting->kind))));
    }
    return shownTyped(setting->kind, SettingsTable::current(*setting));
}

// The keys stored in the profile. Read right after start-up, before any getter registers the key
// it asks for, the profile's keys are the rows of the table.
QStringList storedKeys()
{
    QStringList keys = Profile::instance().keys();
    keys.sort();
    return keys;
}

bool parseKey(const QStringList &args, const Options &, Request *request, QString *)
{
    request->key = args.constFirst();
    return true;
}

// A typed setting's value is converted here, so that a value that does not fit is refused before
// the installation is opened.
bool parseSet(const QStringList &args, const Options &, Request *request, QString *error)
{
    request->key = args.at(0);
    const Setting *setting = SettingsTable::find(request->key);
    return !setting || SettingsTable::fromText(*setting, args.at(1), &request->typedValue, error);
}

// A key of a request: one of the typed settings, or stored.
struct Key
{
    const Setting *setting = nullptr;
    bool isStored = false;
};

// Anything but a typed setting or a stored key is refused. Read right after start-up, the keys
// are the rows of the table.
Outcome lookUp(const Request &r, Key *key, QJsonObject *json)
{
    key->setting = SettingsTable::find(r.key);
    key->isStored = Profile::instance().keys().contains(r.key);
    if (!key->setting && !key->isStored)
        return Outcome::usage(QStringLiteral("unknown key \"%1\": neither one of the typed "
                                             "settings nor stored in the profile (see vyctl "
                                             "profile list)")
                                  .arg(r.key));
    json->insert(QStringLiteral("key"), r.key);
    return Outcome();
}

Outcome runList(Context &context, const Request &, QJsonObject *json)
{
    const QStringList keys = storedKeys();
    int width = 0;
    for (const QString &key : keys)
        width = qMax(width, key.size());
    const TextTable rows({-width, 0}, QStringLiteral("  "));
    QJsonObject values;
    QString text;
    for (const QString &key : keys) {
        const Shown value = shownValue(key, SettingsTable::find(key), true);
        values.insert(key, value.json);
        text += rows.row({key, value.cell()});
    }
    json->insert(QStringLiteral("profile"), values);
    context.print(text);
    if (keys.isEmpty() && !context.options.json)
        printNote(QStringLiteral("vyctl: nothing is stored in the profile: every setting reads its "
                                 "default (vyctl profile keys lists the typed settings with their "
                                 "defaults)"));
    return Outcome();
}

Outcome runKeys(Context &context, const Request &, QJsonObject *json)
{
    const QStringList stored = storedKeys();
    QVector<QStringList> cells{{QStringLiteral("name"), QStringLiteral("type"),
                                QStringLiteral("default"), QStringLiteral("stored")}};
    QJsonArray keys;
    for (const Setting &setting : SettingsTable::settings()) {
        const bool isStored = stored.contains(setting.name);
        const Shown byDefault = shownTyped(setting.kind, Profile::defaultValue(setting.name));
        const Shown value = shownValue(setting.name, &setting, isStored);
        const QLatin1String type(SettingsTable::kindName(setting.kind));
        QJsonObject key;
        key.insert(QStringLiteral("name"), setting.name);
        key.insert(QStringLiteral("type"), type);
        key.insert(QStringLiteral("default"), byDefault.json);
        key.insert(QStringLiteral("stored"), isStored);
        key.insert(QStringLiteral("value"), value.json);
        keys.append(key);
        cells.append({setting.name, type, byDefault.cell(),
                      isStored ? value.cell() : QStringLiteral("(not stored)")});
    }
    json->insert(QStringLiteral("keys"), keys);

    QVector<int> widths{0, 0, 0, 0};
    for (const QStringList &row : qAsConst(cells)) {
        for (int column = 0; column < 3; ++column)
            widths[column] = qMin(widths[column], -int(row.at(column).size()));
    }
    const TextTable table(widths, QStringLiteral("  "));
    QString text;
    for (const QStringList &row : qAsConst(cells))
        text += table.row(row);
    context.print(text);
    return Outcome();
}

Outcome runGet(Context &context, const Request &r, QJsonObject *json)
{
    Key key;
    if (Outcome f = lookUp(r, &key, json); f.failed())
        return f;
    json->insert(QStringLiteral("stored"), key.isStored);
    if (key.setting)
        json->insert(QStringLiteral("type"),
                     QLatin1String(SettingsTable::kindName(key.setting->kind)));
    const Shown value = shownValue(r.key, key.setting, key.isStored);
    json->insert(QStringLiteral("value"), value.json);
    if (!context.options.json) {
        printText(value.text + QLatin1Char('\n'));
        if (!key.isStored)
            printNote(QStringLiteral("vyctl: %1 is not stored; that is the library's default")
                          .arg(r.key));
    }
    return Outcome();
}

Outcome runSet(Context &context, const Request &r, QJsonObject *json)
{
    Key key;
    if (Outcome f = lookUp(r, &key, json); f.failed())
        return f;
    const QString value = r.args.at(1);
    if (Outcome f = checkedWrite([&] {
            if (key.setting)
                key.setting->set(r.typedValue);
            else
                Profile::instance().setValue(r.key, value, true);
        });
        f.failed())
        return f;
    const Shown written =
        key.setting ? shownTyped(key.setting->kind, r.typedValue) : Shown{value, value};
    json->insert(QStringLiteral("value"), written.json);
    context.print(QStringLiteral("%1 = %2\n").arg(r.key, written.text));
    return Outcome();
}

Outcome runRemove(Context &context, const Request &r, QJsonObject *json)
{
    Key key;
    if (Outcome f = lookUp(r, &key, json); f.failed())
        return f;
    if (!key.isStored)
        return Outcome::usage(
            QStringLiteral("%1 is not stored in the profile: nothing to remove").arg(r.key));
    if (Outcome f = checkedWrite([&] { Profile::instance().remove(r.key); }); f.failed())
        return f;
    context.print(QStringLiteral("removed %1\n").arg(r.key));
    return Outcome();
}

} // namespace

QVector<Command> profileCommands()
{
    return {
        {"profile list", "",
         "every key stored in the profile, with its value (typed settings as profile get shows "
         "them)",
         Command::Installation, 0, 0, 0, parseNothing, runList},
        {"profile keys", "",
         "the typed settings: name, type, the library's default and the value stored here, if "
         "any",
         Command::Installation, 0, 0, 0, parseNothing, runKeys},
        {"profile get", "KEY",
         "one value; typed settings converted (colours by name, integers, booleans), the "
         "library's default when not stored",
         Command::Installation, 1, 1, 0, parseKey, runGet},
        {"profile set", "KEY VALUE",
         "store a value: typed settings through their setters, with their conversions; other "
         "keys must be stored already",
         Command::Installation, 2, 2, 0, parseSet, runSet},
        {"profile remove", "KEY", "remove a stored key", Command::Installation, 1, 1, 0, parseKey,
         runRemove},
    };
}
