#ifndef SETTINGSMODEL_H
#define SETTINGSMODEL_H

#include "settingstable.h"

#include <propertyitemmodel.h>

// One typed setting of the profile as a property: its value is shown as the profile returns
// it, and an edit goes back through the typed setter (saved to the profile database). Colours
// are edited by name and shown with a swatch; an edit that does not convert is refused and the
// stored value shown again.
class SettingItem : public PropertyItem
{
public:
    enum { Type = 1001 };
    explicit SettingItem(const SettingsTable::Setting &setting);

    int type() const override { return Type; }
    QString key() const { return m_setting.name; }
    void setValue(const QVariant &value, bool notify = true) override;
    // Shows the profile's value again; the view calls this through the model when an edit is
    // abandoned.
    void reset() override;

private:
    void show(const QVariant &typed);

    SettingsTable::Setting m_setting;
    bool m_showing = false;
};

// The thirty typed settings, grouped under four headings, for a QTreeView.
class SettingsModel : public PropertyItemModel
{
    Q_OBJECT

public:
    explicit SettingsModel(QObject *parent = nullptr);

    // The item of a setting, or null.
    SettingItem *item(const QString &key) const;
};

#endif // SETTINGSMODEL_H
