// profile list, get, set and remove: the keys of the profile table, the thirty typed settings
// through their getters and setters.

#include "commands.h"
#include "installation.h"
#include "output.h"

#include <settingstable.h>

#include <profile.h>

#include <QColor>
#include <QJsonObject>

namespace {

using SettingsTable::Kind;
using SettingsTable::Setting;

QJsonValue typedJson(Kind kind, const QVariant &value)
{
    switch (kind) {
    case Kind::Boolean:
        return value.toBool();
    case Kind::Integer:
        return value.toInt();
    case Kind::Colour: {
        const QString name = SettingsTable::toText(Kind::Colour, value);
        return name.isEmpty() ? QJsonValue() : QJsonValue(name);
    }
    case Kind::Text:
        break;
    }
    return value.toString();
}

// A stored value as the SQLite driver returned it.
QString storedText(const QVariant &value)
{
    if (!value.isValid() || value.isNull())
        return QStringLiteral("(null)");
    if (value.userType() == QMetaType::QByteArray)
        return QStringLiteral("0x") + QString::fromLatin1(value.toByteArray().toHex());
    return value.toString();
}

QJsonValue storedJson(const QVariant &value)
{
    if (!value.isValid() || value.isNull())
        return QJsonValue();
    switch (value.userType()) {
    case QMetaType::QByteArray:
        return QStringLiteral("0x") + QString::fromLatin1(value.toByteArray().toHex());
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Double:
        return value.toDouble();
    default:
        return value.toString();
    }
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
    Profile &profile = Profile::instance();
    QStringList keys = profile.keys();
    keys.sort();
    int width = 0;
    for (const QString &key : keys)
        width = qMax(width, key.size());
    const TextTable rows({-width, 0}, QStringLiteral("  "));
    QJsonObject values;
    QString text;
    for (const QString &key : keys) {
        const QVariant value = profile.value(key);
        values.insert(key, storedJson(value));
        text += rows.row({key, storedText(value)});
    }
    json->insert(QStringLiteral("profile"), values);
    context.print(text);
    return Outcome();
}

Outcome runGet(Context &context, const Request &r, QJsonObject *json)
{
    Key key;
    if (Outcome f = lookUp(r, &key, json); f.failed())
        return f;
    Profile &profile = Profile::instance();
    json->insert(QStringLiteral("stored"), key.isStored);
    QString text;
    if (key.setting) {
        const QVariant value = SettingsTable::current(*key.setting);
        json->insert(QStringLiteral("type"),
                     QLatin1String(SettingsTable::kindName(key.setting->kind)));
        json->insert(QStringLiteral("value"), typedJson(key.setting->kind, value));
        text = SettingsTable::toText(key.setting->kind, value);
        if (key.setting->kind == Kind::Colour && text.isEmpty() && key.isStored)
            printNote(QStringLiteral("vyctl: the stored value \"%1\" of %2 is not a colour")
                          .arg(storedText(profile.value(r.key)), r.key));
    } else {
        const QVariant value = profile.value(r.key);
        json->insert(QStringLiteral("value"), storedJson(value));
        text = storedText(value);
    }
    if (!context.options.json) {
        printText(text + QLatin1Char('\n'));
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
    const QString written =
        key.setting ? SettingsTable::toText(key.setting->kind, r.typedValue) : value;
    json->insert(QStringLiteral("value"),
                 key.setting ? typedJson(key.setting->kind, r.typedValue) : QJsonValue(value));
    context.print(QStringLiteral("%1 = %2\n").arg(r.key, written));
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
        {"profile list", "", "every key stored in the profile, with its value",
         Command::Installation, 0, 0, 0, parseNothing, runList},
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
