#ifndef PROPERTYITEMMODEL_H
#define PROPERTYITEMMODEL_H

#include "vycore_export.h"

#include <QAbstractItemModel>
#include <QList>
#include <QMap>
#include <QString>
#include <QVariant>

class PropertyItemModel;

// A node of a property tree: a name, values by role (the property's value is the display
// role), and owned child items. Applications derive their own item kinds from it.
class VYCORE_EXPORT PropertyItem
{
public:
    PropertyItem();
    PropertyItem(const QString &name, const QVariant &value);
    // Deletes the subtree without telling the model or leaving the parent: remove() first.
    virtual ~PropertyItem();

    virtual int type() const;

    QString name() const;
    void setName(const QString &name);

    QVariant value() const;
    // Stores the value unconditionally and announces it; with notify the parent learns of it.
    virtual void setValue(const QVariant &value, bool notify = true);
    // Resets every child in row order; the base item has nothing of its own to reset.
    virtual void reset();
    virtual QVariant data(int role) const;
    // Edit role counts as display role; an unchanged value is ignored, an invalid value of
    // any other role removes its entry.
    virtual void setData(const QVariant &value, int role);

    Qt::ItemFlags flags() const;
    void setFlags(Qt::ItemFlags flags);
    void changeFlags(Qt::ItemFlags flags, bool on);
    bool isEditable() const;
    void setEditable(bool editable);

    PropertyItem *parent() const;
    PropertyItemModel *model() const;
    QList<PropertyItem *> children() const;

    // Takes ownership. An item that has a parent leaves it first.
    void append(PropertyItem *item);
    void insert(int row, PropertyItem *item);
    // Gives ownership back to the caller.
    void remove(PropertyItem *item);

    QModelIndex index() const;
    QModelIndex valueIndex() const;

protected:
    void emitDataChanged();
    void notifyParent();
    // Called by a child whose value changed, or which lies on the path to a changed item.
    virtual void childChanged(PropertyItem *child);
    void setParentAndModel(PropertyItem *parent, PropertyItemModel *model);

private:
    friend class PropertyItemModel;
    explicit PropertyItem(PropertyItemModel *model);
    Q_DISABLE_COPY(PropertyItem)

    bool canAdopt(const PropertyItem *item) const;

    QString m_name;
    QMap<int, QVariant> m_values;
    PropertyItem *m_parent = nullptr;
    PropertyItemModel *m_model = nullptr;
    QList<PropertyItem *> m_children;
    Qt::ItemFlags m_flags = Qt::ItemIsSelectable | Qt::ItemIsEditable | Qt::ItemIsEnabled;
};

// Two columns, name and value, over a tree of PropertyItems under a hidden root. Only the
// value column is edited; a name cell's buddy is the value beside it.
class VYCORE_EXPORT PropertyItemModel : public QAbstractItemModel
{
    Q_OBJECT

public:
    explicit PropertyItemModel(QObject *parent = nullptr);
    ~PropertyItemModel() override;

    PropertyItem *rootItem() const;
    void append(PropertyItem *item);

    PropertyItem *itemFromIndex(const QModelIndex &index) const;
    QModelIndex nameIndexFromItem(const PropertyItem *item) const;
    QModelIndex valueIndexFromItem(const PropertyItem *item) const;

    using QObject::parent;

    QModelIndex index(int row, int column,
                      const QModelIndex &parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex &index) const override;
    // A value cell has the same children as its name cell.
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    QModelIndex buddy(const QModelIndex &index) const override;

public Q_SLOTS:
    // Views call this when an edit is abandoned: resets the whole tree.
    void revert() override;

private:
    friend class PropertyItem;
    QModelIndex indexFromItem(const PropertyItem *item, int column) const;

    PropertyItem *const m_root;
};

#endif // PROPERTYITEMMODEL_H
