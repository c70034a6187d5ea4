#include "settingsmodel.h"

#include <QColor>

using SettingsTable::Kind;

SettingItem::SettingItem(const SettingsTable::Setting &setting)
    : PropertyItem(setting.name, QVariant())
    , m_setting(setting)
{
    show(SettingsTable::current(m_setting));
}

void SettingItem::show(const QVariant &typed)
{
    // Colours travel as their names, which a line editor can change; the swatch beside the
    // name is the colour itself. The other kinds keep their type, so the view offers a spin
    // box for integers and a true/false choice for booleans.
    m_showing = true;
    if (m_setting.kind == Kind::Colour) {
        PropertyItem::setValue(SettingsTable::toText(Kind::Colour, typed), true);
        setData(qvariant_cast<QColor>(typed), Qt::DecorationRole);
    } else {
        PropertyItem::setValue(typed, true);
    }
    m_showing = false;
}

void SettingItem::setValue(const QVariant &value, bool notify)
{
    if (m_showing) {
        PropertyItem::setValue(value, notify);
        return;
    }
    QVariant typed;
    QString error;
    if (value.userType() == QMetaType::QColor)
        typed = value;
    else if (!SettingsTable::fromText(m_setting, value.toString(), &typed, &error))
        typed = QVariant();
    if (!typed.isValid()) {
        reset();
        return;
    }
    m_setting.set(typed);
    show(SettingsTable::current(m_setting));
}

void SettingItem::reset()
{
    show(SettingsTable::current(m_setting));
}

SettingsModel::SettingsModel(QObject *parent)
    : PropertyItemModel(parent)
{
    // Each setting goes under the first heading whose rule takes it.
    const auto groupOf = [](const QString &name) {
        if (name.endsWith(QLatin1String("_prefix")))
            return 0;
        if (name.startsWith(QLatin1String("result_")) || name.endsWith(QLatin1String("_flag")))
            return 1;
        if (name.startsWith(QLatin1String("color_of_")))
            return 2;
        return 3;
    };
    const char *const titles[] = {"Sample prefixes", "Result texts and markers", "Colours",
                                  "Application"};
    PropertyItem *groups[4];
    for (int i = 0; i < 4; ++i) {
        groups[i] = new PropertyItem(QString::fromLatin1(titles[i]), QVariant());
        groups[i]->setEditable(false);
        append(groups[i]);
    }
    for (const SettingsTable::Setting &setting : SettingsTable::settings())
        groups[groupOf(setting.name)]->append(new SettingItem(setting));
}

SettingItem *SettingsModel::item(const QString &key) const
{
    for (PropertyItem *group : rootItem()->children()) {
        for (PropertyItem *child : group->children()) {
            if (child->type() == SettingItem::Type
                && static_cast<SettingItem *>(child)->key() == key)
                return static_cast<SettingItem *>(child);
        }
    }
    return nullptr;
}
