#ifndef PROPERTYITEMMODEL_H
#define PROPERTYITEMMODEL_H

#include "vycore_export.h"

#include <QAbstractItemModel>
#include <QList>
#include <QMap>
#include <QString>
#include <QVariant>

class PropertyItemModel;

/// A node of a property tree: a name, values by role (the property's value is the display
/// role), and owned child items. Applications derive their own item kinds from it.
///
/// Items and their model belong to the thread of the model (the GUI thread, for views); no
/// call locks anything. Changes are announced to the model's views as Qt's row and data
/// notices.
class VYCORE_EXPORT PropertyItem
{
public:
    /// An item without name or value, outside any tree.
    PropertyItem();
    /// An item named \a name with \a value, outside any tree.
    PropertyItem(const QString &name, const QVariant &value);
    /// Deletes the subtree without telling the model or leaving the parent: remove() first.
    virtual ~PropertyItem();

    /// The item's kind, for applications that derive items; 0 for the base item.
    virtual int type() const;

    /// The name, shown in the name column.
    QString name() const;
    /// Sets the name.
    void setName(const QString &name);

    /// The value: the display role's data, shown in the value column.
    QVariant value() const;
    /// Stores the value unconditionally and announces it to the model's views; with
    /// \a notify the parent learns of it (childChanged()).
    virtual void setValue(const QVariant &value, bool notify = true);
    /// Resets every child in row order; the base item has nothing of its own to reset.
    virtual void reset();
    /// The data of \a role; an invalid variant for a role without data.
    virtual QVariant data(int role) const;
    /// Edit role counts as display role (through setValue()); an unchanged value is ignored, an
    /// invalid value of any other role removes its entry.
    virtual void setData(const QVariant &value, int role);

    /// The item flags the model reports for the value cell.
    Qt::ItemFlags flags() const;
    /// Replaces the flags.
    void setFlags(Qt::ItemFlags flags);
    /// Sets (\a on) or clears \a flags, leaving the others.
    void changeFlags(Qt::ItemFlags flags, bool on);
    /// Whether Qt::ItemIsEditable is set (it is by default).
    bool isEditable() const;
    /// Sets or clears Qt::ItemIsEditable.
    void setEditable(bool editable);

    /// The parent item, or null outside a tree (a model's top-level items have its hidden
    /// root as parent).
    PropertyItem *parent() const;
    /// The model the item is in, or null.
    PropertyItemModel *model() const;
    /// The children in row order; the items stay owned by this one.
    QList<PropertyItem *> children() const;

    /// Appends \a item as the last child and takes ownership. An item that has a parent
    /// leaves it first (a move, with its removal notices). A null item, a model's root or an
    /// item of this one's own ancestry is refused: nothing happens.
    void append(PropertyItem *item);
    /// As append(), at \a row (clamped to 0 .. the number of children).
    void insert(int row, PropertyItem *item);
    /// Takes \a item out of the children and gives ownership back to the caller; nothing
    /// for an item that is not a child.
    void remove(PropertyItem *item);

    /// The model index of the item's name cell; invalid outside a model.
    QModelIndex index() const;
    /// The model index of the item's value cell; invalid outside a model.
    QModelIndex valueIndex() const;

protected:
    /// Tells the model's views that the value cell changed (nothing outside a model).
    void emitDataChanged();
    /// Calls the parent's childChanged() with this item.
    void notifyParent();
    /// Called by a child whose value changed, or which lies on the path to a changed item;
    /// the base item passes itself on to its parent.
    virtual void childChanged(PropertyItem *child);
    /// Sets parent and model of this item and its subtree, without notices.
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

/// Two columns, name and value, over a tree of PropertyItems under a hidden root.
///
/// Only the value column is edited; a name cell's buddy is the value beside it. The model owns
/// its root and, through it, every item appended. Use it on its own thread, as any Qt model.
class VYCORE_EXPORT PropertyItemModel : public QAbstractItemModel
{
    Q_OBJECT

public:
    /// An empty model.
    explicit PropertyItemModel(QObject *parent = nullptr);
    /// Deletes every item.
    ~PropertyItemModel() override;

    /// The hidden root; its children are the top-level rows. Owned by the model.
    PropertyItem *rootItem() const;
    /// Appends \a item as a top-level row and takes ownership (as PropertyItem::append()).
    void append(PropertyItem *item);

    /// The item of \a index; the root for an invalid index.
    PropertyItem *itemFromIndex(const QModelIndex &index) const;
    /// The index of \a item's name cell (column 0); invalid for the root or an item of
    /// another model.
    QModelIndex nameIndexFromItem(const PropertyItem *item) const;
    /// The index of \a item's value cell (column 1); invalid as nameIndexFromItem().
    QModelIndex valueIndexFromItem(const PropertyItem *item) const;

    using QObject::parent;

    /// The cell at \a row and \a column (0 name, 1 value) under \a parent.
    QModelIndex index(int row, int column,
                      const QModelIndex &parent = QModelIndex()) const override;
    /// The name cell of the item's parent; invalid for top-level rows.
    QModelIndex parent(const QModelIndex &index) const override;
    /// The number of children; a value cell has the same children as its name cell.
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    /// Always 2: name and value.
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    /// The name for the display and edit roles of column 0; else the item's data of \a role
    /// (the edit role read as the display role).
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    /// Sets the item's data through PropertyItem::setData(); true for any value cell, false
    /// for a name cell or the root.
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    /// The column titles, "名称" and "值" untranslated.
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    /// The item's flags for the value cell; the name cell is not editable.
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    /// The value cell beside a name cell; any other index itself.
    QModelIndex buddy(const QModelIndex &index) const override;

public Q_SLOTS:
    /// Views call this when an edit is abandoned: resets the whole tree (PropertyItem::reset()).
    void revert() override;

private:
    friend class PropertyItem;
    QModelIndex indexFromItem(const PropertyItem *item, int column) const;

    PropertyItem *const m_root;
};

#endif // PROPERTYITEMMODEL_H
