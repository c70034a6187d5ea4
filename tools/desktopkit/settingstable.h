#ifndef SETTINGSTABLE_H
#define SETTINGSTABLE_H

#include <QString>
#include <QVariant>
#include <QVector>

#include <functional>

// The profile's thirty typed settings as a table, built from the library's own list, so that
// tools can offer them by name: vyctl's profile commands and the example's settings tree.
namespace SettingsTable {

enum class Kind { Text, Colour, Integer, Boolean };

struct Setting
{
    QString name; // the getter's name, which is also the key
    Kind kind;
    // Through Profile::instance(): the typed getter given a default, and the typed setter with
    // save true, so a change is written to the profile database.
    std::function<QVariant(const QVariant &defaultValue)> get;
    std::function<void(const QVariant &value)> set;
};

const QVector<Setting> &settings();
const Setting *find(const QString &name);

// The value, or the library's default from its table (Profile::defaultValue) when none is
// stored.
QVariant current(const Setting &setting);

const char *kindName(Kind kind);
// A value as text: colours by name (#rrggbb, or #aarrggbb when not opaque; empty when
// invalid), booleans as true/false.
QString toText(Kind kind, const QVariant &value);
// The reverse, for typed input; false with a sentence in `error` when the text does not fit.
bool fromText(const Setting &setting, const QString &text, QVariant *value, QString *error);

} // namespace SettingsTable

#endif // SETTINGSTABLE_H
