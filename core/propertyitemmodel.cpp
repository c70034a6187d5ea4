/*
 * Implements a two-column tree model in which each PropertyItem keeps a name, values by role and
 * owned children, and PropertyItemModel maps model indexes onto items through the index's internal
 * pointer. Structural changes go through insert() and remove(), which wrap the list change in row
 * notices when the item is in a model and hand the new parent and model down the subtree with
 * setParentAndModel(). Value changes go through setData() or setValue(), which emit dataChanged
 * for the value cell and pass childChanged() up the ancestry. The model's hidden root owns the
 * top-level items and is never a row.
 */
#include "propertyitemmodel.h"

#include <limits>

PropertyItem::PropertyItem() = default;

PropertyItem::PropertyItem(const QString &name, const QVariant &value)
    : m_name(name)
{
    // A new item belongs to no model, so there is nobody to tell about the value.
    m_values.insert(Qt::DisplayRole, value);
}

// The model's root: attached to the model but without a parent, so indexFromItem() gives it an
// invalid index, which Qt reads as the top level.
PropertyItem::PropertyItem(PropertyItemModel *model)
    : m_model(model)
{ }

PropertyItem::~PropertyItem()
{
    // Each child's destructor deletes its own children in turn, so the whole subtree goes.
    qDeleteAll(m_children);
}

int PropertyItem::type() const
{
    return 0;
}

QString PropertyItem::name() const
{
    return m_name;
}

void PropertyItem::setName(const QString &name)
{
    m_name = name;
}

QVariant PropertyItem::value() const
{
    return m_values.value(Qt::DisplayRole);
}

void PropertyItem::setValue(const QVariant &value, bool notify)
{
    m_values.insert(Qt::DisplayRole, value);
    // No comparison here; only setData() filters out unchanged values.
    emitDataChanged();
    if (notify && m_parent)
        m_parent->childChanged(this);
}

void PropertyItem::reset()
{
    for (PropertyItem *child : qAsConst(m_children))
        child->reset();
}

QVariant PropertyItem::data(int role) const
{
    return m_values.value(role);
}

void PropertyItem::setData(const QVariant &value, int role)
{
    // Edit and display share one slot, so a value edited as 5 reads back as 5 under
    // Qt::DisplayRole.
    if (role == Qt::EditRole)
        role = Qt::DisplayRole;
    // QMap::value() yields an invalid variant for a missing role, so clearing a role that has no
    // data counts as unchanged and returns early.
    if (m_values.value(role) == value)
        return;

    if (role == Qt::DisplayRole) {
        // Routed through setValue(), so a derived item's override sees edits made in views, and
        // the parent is notified.
        setValue(value, true);
        return;
    }

    // Decorations, tool tips and the like concern this cell alone: the parent isn't told.
    if (value.isValid())
        m_values.insert(role, value);
    else
        m_values.remove(role);
    emitDataChanged();
}

Qt::ItemFlags PropertyItem::flags() const
{
    return m_flags;
}

void PropertyItem::setFlags(Qt::ItemFlags flags)
{
    m_flags = flags;
}

void PropertyItem::changeFlags(Qt::ItemFlags flags, bool on)
{
    // Example: with the default Selectable|Editable|Enabled, changeFlags(Qt::ItemIsEditable,
    // false) leaves Selectable|Enabled.
    if (on)
        m_flags |= flags;
    else
        m_flags &= ~flags;
}

bool PropertyItem::isEditable() const
{
    return m_flags.testFlag(Qt::ItemIsEditable);
}

void PropertyItem::setEditable(bool editable)
{
    changeFlags(Qt::ItemIsEditable, editable);
}

PropertyItem *PropertyItem::parent() const
{
    return m_parent;
}

PropertyItemModel *PropertyItem::model() const
{
    return m_model;
}

QList<PropertyItem *> PropertyItem::children() const
{
    return m_children;
}

void PropertyItem::append(PropertyItem *item)
{
    // insert() clamps INT_MAX to the child count, so the item lands last.
    insert(std::numeric_limits<int>::max(), item);
}

bool PropertyItem::canAdopt(const PropertyItem *item) const
{
    if (!item)
        return false;
    // A model's root is never a row, and an item cannot become its own descendant.
    if (item->m_model && item->m_model->rootItem() == item)
        return false;
    // Walks from this item up to the top; finding item means adopting it would form a cycle. If A
    // is B's parent, B->append(A) finds A on the way up.
    for (const PropertyItem *ancestor = this; ancestor; ancestor = ancestor->m_parent) {
        if (ancestor == item)
            return false;
    }
    return true;
}

void PropertyItem::insert(int row, PropertyItem *item)
{
    if (!canAdopt(item))
        return;

    // Leave the old parent first, with its own removal notices: the item is never listed
    // twice, and views and proxies never see a removal nested inside an insertion.
    if (item->m_parent)
        item->m_parent->remove(item);

    // Clamped after the removal above, so for a move within the same parent the row counts the
    // list without the item: moving row 0 of three children to row 2 leaves two, and the item
    // lands last.
    row = qBound(0, row, m_children.size());
    // For the root, index() is invalid, which Qt reads as the top level.
    if (m_model)
        m_model->beginInsertRows(index(), row, row);
    m_children.insert(row, item);
    // The item has just left its old parent, so setParentAndModel() does not remove it a second
    // time.
    item->setParentAndModel(this, m_model);
    if (m_model)
        m_model->endInsertRows();
}

void PropertyItem::remove(PropertyItem *item)
{
    const int row = m_children.indexOf(item);
    if (row < 0)
        return;

    if (m_model)
        m_model->beginRemoveRows(index(), row, row);
    m_children.removeAt(row);
    // Clears the model through the subtree, so later value changes on the detached items emit
    // nothing.
    item->setParentAndModel(nullptr, nullptr);
    if (m_model)
        m_model->endRemoveRows();
}

QModelIndex PropertyItem::index() const
{
    return m_model ? m_model->nameIndexFromItem(this) : QModelIndex();
}

QModelIndex PropertyItem::valueIndex() const
{
    return m_model ? m_model->valueIndexFromItem(this) : QModelIndex();
}

void PropertyItem::emitDataChanged()
{
    if (!m_model)
        return;
    // The hidden root has no cell that a view could show.
    const QModelIndex cell = valueIndex();
    if (cell.isValid())
        emit m_model->dataChanged(cell, cell);
}

void PropertyItem::notifyParent()
{
    if (m_parent)
        m_parent->childChanged(this);
}

void PropertyItem::childChanged(PropertyItem *child)
{
    Q_UNUSED(child)
    // Each ancestor passes itself on, so every level learns which of its children lies on
    // the changed path.
    if (m_parent)
        m_parent->childChanged(this);
}

void PropertyItem::setParentAndModel(PropertyItem *parent, PropertyItemModel *model)
{
    // Not taken from insert(), which has already detached the item; it serves direct calls that
    // change the parent.
    if (m_parent && m_parent != parent)
        m_parent->remove(this); // comes back here with (nullptr, nullptr)

    // Children keep this item as parent and only need the new model; their subtrees are walked
    // only when the model differs.
    if (model != m_model) {
        for (PropertyItem *child : qAsConst(m_children))
            child->setParentAndModel(this, model);
    }

    m_parent = parent;
    m_model = model;
}

PropertyItemModel::PropertyItemModel(QObject *parent)
    : QAbstractItemModel(parent)
    , m_root(new PropertyItem(this))
{ }

PropertyItemModel::~PropertyItemModel()
{
    delete m_root;
}

PropertyItem *PropertyItemModel::rootItem() const
{
    return m_root;
}

void PropertyItemModel::append(PropertyItem *item)
{
    m_root->append(item);
}

PropertyItem *PropertyItemModel::itemFromIndex(const QModelIndex &index) const
{
    // Both cells of a row carry the same item pointer.
    return index.isValid() ? static_cast<PropertyItem *>(index.internalPointer()) : m_root;
}

QModelIndex PropertyItemModel::indexFromItem(const PropertyItem *item, int column) const
{
    if (!item || item == m_root || !item->m_parent)
        return QModelIndex();
    auto *mutableItem = const_cast<PropertyItem *>(item);
    // The row is found by a linear search of the parent's children.
    return createIndex(item->m_parent->m_children.indexOf(mutableItem), column, mutableItem);
}

QModelIndex PropertyItemModel::nameIndexFromItem(const PropertyItem *item) const
{
    return indexFromItem(item, 0);
}

QModelIndex PropertyItemModel::valueIndexFromItem(const PropertyItem *item) const
{
    return indexFromItem(item, 1);
}

QModelIndex PropertyItemModel::index(int row, int column, const QModelIndex &parent) const
{
    const PropertyItem *parentItem = itemFromIndex(parent);
    // The unsigned casts make a negative row or column huge, so one comparison rejects it: row -1
    // becomes 4294967295.
    if (!parentItem || uint(row) >= uint(parentItem->m_children.size()) || uint(column) > 1)
        return QModelIndex();
    return createIndex(row, column, parentItem->m_children.at(row));
}

QModelIndex PropertyItemModel::parent(const QModelIndex &index) const
{
    const PropertyItem *item = itemFromIndex(index);
    if (!item || item == m_root)
        return QModelIndex();
    // For a top-level item the parent is the root, whose index is invalid.
    return nameIndexFromItem(item->m_parent);
}

int PropertyItemModel::rowCount(const QModelIndex &parent) const
{
    const PropertyItem *item = itemFromIndex(parent);
    // Both columns share the item, so a value cell reports the same children as its name cell.
    return item ? item->m_children.size() : 0;
}

int PropertyItemModel::columnCount(const QModelIndex &parent) const
{
    Q_UNUSED(parent)
    return 2;
}

QVariant PropertyItemModel::data(const QModelIndex &index, int role) const
{
    const PropertyItem *item = index.isValid() ? itemFromIndex(index) : nullptr;
    if (!item)
        return QVariant();
    if (role == Qt::EditRole)
        role = Qt::DisplayRole;
    // Other roles of column 0 fall through to the item's data, so a decoration set on an item
    // shows in both cells.
    if (index.column() == 0 && role == Qt::DisplayRole)
        return item->m_name;
    return item->data(role);
}

bool PropertyItemModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (index.column() != 1)
        return false;
    PropertyItem *item = itemFromIndex(index);
    if (!item || item == m_root)
        return false;
    // An unchanged value is accepted too; the item merely stays silent.
    item->setData(value, role);
    // True even when setData() found the value unchanged and did nothing.
    return true;
}

QVariant PropertyItemModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole)
        return section == 0 ? tr("名称") : tr("值");
    return QAbstractItemModel::headerData(section, orientation, role);
}

Qt::ItemFlags PropertyItemModel::flags(const QModelIndex &index) const
{
    const PropertyItem *item = itemFromIndex(index);
    if (!item || item == m_root)
        return Qt::NoItemFlags;
    // Names are never edited; a name cell's buddy edits the value instead.
    if (index.column() == 0)
        return item->m_flags & ~Qt::ItemIsEditable;
    return item->m_flags;
}

QModelIndex PropertyItemModel::buddy(const QModelIndex &index) const
{
    if (index.column() != 0)
        return index;
    // Same row under the same parent, column 1.
    return this->index(index.row(), 1, parent(index));
}

void PropertyItemModel::revert()
{
    // Resets the whole tree, not just the row whose edit was abandoned.
    m_root->reset();
}
