/*
 * Exercises PropertyItemModel, a two-column tree model over PropertyItem nodes, and PropertyItem
 * itself through QtTest. Each test builds a small tree, attaches QSignalSpy or RowNoticeLog
 * listeners, performs one operation and checks the resulting tree, model pointers, indexes and
 * emitted signals. RecordingItem writes its reset, child-change and destruction calls into a
 * shared QStringList so that the tests can assert the order of those calls. TestedModel attaches
 * QAbstractItemModelTester to every model, so each change is also checked against Qt's model
 * invariants. The moving tests rely on one rule: re-parenting is a removal that fully finishes
 * before the insertion begins.
 */
#include <QtTest>

#include "propertyitemmodel.h"

#include <QAbstractItemModelTester>
#include <QIdentityProxyModel>

namespace {

// Records the virtual calls the model makes on its items into a shared log.
class RecordingItem : public PropertyItem
{
public:
    // The log is only borrowed, so each test declares its QStringList before any item that writes
    // to it. The destructor still appends after the test's checks have run.
    RecordingItem(const QString &name, const QVariant &value, QStringList *log)
        : PropertyItem(name, value)
        , m_log(log)
    { }
    // This body runs before the PropertyItem base part is destroyed, so a parent's "deleted" line
    // comes before the lines of its children. The deletion test relies on that order.
    ~RecordingItem() override { m_log->append(QStringLiteral("deleted ") + name()); }

    // Any value other than the base item's 0 (see freeItem) shows that the override is used.
    int type() const override { return 1001; }

    // The name is logged before the base reset runs, so the log shows the order in which the items
    // are visited, not the order in which they finish.
    void reset() override
    {
        m_log->append(QStringLiteral("reset ") + name());
        PropertyItem::reset();
    }

    using PropertyItem::notifyParent;

protected:
    // The child's name is logged with the parent's so that a notice climbing several levels shows
    // the whole path, for example "changed top <- group".
    void childChanged(PropertyItem *child) override
    {
        m_log->append(QStringLiteral("changed ") + name() + QStringLiteral(" <- ") + child->name());
        PropertyItem::childChanged(child);
    }

private:
    // Not owned by the item. It must outlive every RecordingItem that points to it, because the
    // destructor writes to it.
    QStringList *m_log;
};

// A value cell has the children of its name cell, which QAbstractItemModelTester takes for a
// broken tree. Checking through this proxy, which hides the value cells' children, keeps the
// tester's other checks on nested trees.
class NameColumnTreeProxy : public QIdentityProxyModel
{
public:
    using QIdentityProxyModel::QIdentityProxyModel;

    // Any parent in column 1 or later yields no index, so the tester sees a value cell as a leaf.
    // Parents in column 0 are passed through unchanged.
    QModelIndex index(int row, int column, const QModelIndex &parent) const override
    {
        return parent.column() > 0 ? QModelIndex()
                                   : QIdentityProxyModel::index(row, column, parent);
    }
    // The row count must agree with index() above, otherwise the tester reports rows it cannot
    // reach.
    int rowCount(const QModelIndex &parent) const override
    {
        return parent.column() > 0 ? 0 : QIdentityProxyModel::rowCount(parent);
    }
    // hasChildren is checked separately from rowCount by the tester, so it has to be hidden as
    // well.
    bool hasChildren(const QModelIndex &parent) const override
    {
        return parent.column() > 0 ? false : QIdentityProxyModel::hasChildren(parent);
    }
};

// A model with Qt's model tester attached from the start: directly for flat trees, through
// the proxy above for nested ones.
class TestedModel
{
public:
    // Flat trees have no children under a value cell, so they need no proxy. Nested trees do.
    enum Shape { Flat, Nested };

    // The tester is parented to the proxy even in Flat mode, where the proxy has no source.
    // Because proxy is declared after model, it is destroyed first, which deletes the tester while
    // the model it watches still exists.
    explicit TestedModel(Shape shape = Nested)
    {
        // Defaults to checking the model directly. Only the Nested shape redirects the checks
        // through the proxy.
        QAbstractItemModel *checked = &model;
        if (shape == Nested) {
            proxy.setSourceModel(&model);
            checked = &proxy;
        }
        // With FailureReportingMode::QtTest, a broken invariant fails the running test instead of
        // only logging a warning.
        new QAbstractItemModelTester(
            checked, QAbstractItemModelTester::FailureReportingMode::QtTest, &proxy);
    }

    // Declared before proxy, so it is built first and destroyed last, after the proxy and the
    // tester have gone.
    PropertyItemModel model;
    NameColumnTreeProxy proxy;
};

// Writes the row notices of one or more models as text, in the order they come.
class RowNoticeLog : public QObject
{
public:
    // Lets one log be created empty and then watch several models with different tags, as
    // moveBetweenModels does.
    RowNoticeLog() = default;
    explicit RowNoticeLog(PropertyItemModel *model) { watch(model); }

    // The tag prefixes each line, so notices from two models can share one list and still be told
    // apart.
    void watch(PropertyItemModel *model, const QString &tag = QString())
    {
        // Builds one slot per signal name. The model and tag are captured by value so that each
        // watched model reports its own parent names.
        auto record = [this, model, tag](const char *what) {
            // Example: tag "1:", what "remove?", a top-level parent and rows 1 to 1 give
            // "1:remove? root 1..1". The three-string arg fills %1 to %3, and the two int arg
            // calls then fill %4 and %5.
            return [=](const QModelIndex &parent, int first, int last) {
                // A valid parent is named by its DisplayRole data in column 0, which is the item's
                // name. The invalid root index is written as "root".
                const QString parentName =
                    parent.isValid() ? model->data(parent).toString() : QStringLiteral("root");
                notices << QStringLiteral("%1%2 %3 %4..%5")
                               .arg(tag, QLatin1String(what), parentName)
                               .arg(first)
                               .arg(last);
            };
        };
        // Using this as the context object disconnects the slots when the log is destroyed, even
        // if the model lives longer.
        connect(model, &QAbstractItemModel::rowsAboutToBeRemoved, this, record("remove?"));
        connect(model, &QAbstractItemModel::rowsRemoved, this, record("removed"));
        connect(model, &QAbstractItemModel::rowsAboutToBeInserted, this, record("insert?"));
        connect(model, &QAbstractItemModel::rowsInserted, this, record("inserted"));
    }

    // Appended in signal order, so every about-to notice must come directly before its matching
    // done notice.
    QStringList notices;
};

// Turns a child list into its names, so a QCOMPARE shows both the order and any duplicates in
// readable form.
QStringList names(const QList<PropertyItem *> &items)
{
    QStringList result;
    for (const PropertyItem *item : items)
        result << item->name();
    return result;
}

} // namespace

class tst_PropertyItemModel : public QObject
{
    Q_OBJECT

private slots:
    void freeItem();
    void emptyModel();
    void headers();
    // QtTest runs indexLookups once for each row added here, fetching the columns with QFETCH. The
    // other _data slots work the same way.
    void indexLookups_data();
    void indexLookups();
    void nestedIndexes();
    void data_data();
    void data();
    void setData_data();
    void setData();
    void otherRoleInvalidValueRemovesEntry();
    void setValueAlwaysAnnounces_data();
    void setValueAlwaysAnnounces();
    void rootValueIsNotAnnounced();
    void notifyParentClimbsToRoot();
    void flags();
    void buddy();
    void rowCountOfValueCell();
    void insertClampsRow_data();
    void insertClampsRow();
    void subtreeModelPointers();
    void appendWithoutModelEmitsNothing();
    void removeStrangerDoesNothing();
    void moveWithinParent_data();
    void moveWithinParent();
    void moveBetweenParents();
    void moveBetweenModels();
    void moveOutOfModelIntoFreeItem();
    void refusesNullRootAndCycles();
    void revertResetsDepthFirst();
    void deletion();
};

// Checks a default-built item and a named item, neither of which belongs to a model.
void tst_PropertyItemModel::freeItem()
{
    const PropertyItem plain;
    QCOMPARE(plain.type(), 0);
    QVERIFY(plain.name().isEmpty());
    QVERIFY(!plain.value().isValid());
    QCOMPARE(int(plain.flags()), 35);
    // A new item is editable by default.
    QVERIFY(plain.isEditable());
    QVERIFY(!plain.parent());
    QVERIFY(!plain.model());
    QVERIFY(plain.children().isEmpty());
    // Without a model there is no index for either column.
    QVERIFY(!plain.index().isValid());
    QVERIFY(!plain.valueIndex().isValid());

    PropertyItem item(QStringLiteral("speed"), 12);
    QCOMPARE(item.name(), QStringLiteral("speed"));
    QCOMPARE(item.value(), QVariant(12));
    QCOMPARE(item.data(Qt::DisplayRole), QVariant(12));
    // On the item itself the value is stored under DisplayRole only. The EditRole mapping to the
    // value appears only in the model's data().
    QVERIFY(!item.data(Qt::EditRole).isValid());
    QVERIFY(!item.model());

    // Turning editing off clears only the editable bit and leaves selectable and enabled set.
    item.setEditable(false);
    QCOMPARE(item.flags(), Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    // changeFlags sets the given bits when the second argument is true, and leaves the other bits
    // as they were.
    item.changeFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEditable, true);
    QCOMPARE(item.flags(),
             Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsUserCheckable
                 | Qt::ItemIsEditable);
    // With false the given bits are cleared. ItemIsEditable was not named, so it stays set.
    item.changeFlags(Qt::ItemIsSelectable | Qt::ItemIsUserCheckable, false);
    QCOMPARE(item.flags(), Qt::ItemIsEnabled | Qt::ItemIsEditable);
}

// An empty model still has a root item that belongs to it, but the root never has an index of its
// own.
void tst_PropertyItemModel::emptyModel()
{
    TestedModel t(TestedModel::Flat);
    PropertyItemModel &model = t.model;

    QCOMPARE(model.rowCount(), 0);
    QCOMPARE(model.columnCount(), 2);
    QVERIFY(model.rootItem());
    QCOMPARE(model.rootItem()->model(), &model);
    QVERIFY(!model.rootItem()->parent());
    // The invalid index stands for the root, so top-level lookups go through the root item.
    QCOMPARE(model.itemFromIndex(QModelIndex()), model.rootItem());
    QVERIFY(!model.index(0, 0).isValid());
    QVERIFY(!model.nameIndexFromItem(model.rootItem()).isValid());
    // A null item maps to an invalid index rather than failing.
    QVERIFY(!model.valueIndexFromItem(nullptr).isValid());
    QVERIFY(!model.rootItem()->index().isValid());
    QCOMPARE(model.flags(QModelIndex()), Qt::NoItemFlags);
    QVERIFY(!model.data(QModelIndex()).isValid());
    // Writing to the root's non-existent cell is refused.
    QVERIFY(!model.setData(QModelIndex(), 1));

    model.append(new PropertyItem(QStringLiteral("a"), 1));
    // Two columns are reported under any parent, including a value cell in column 1.
    QCOMPARE(model.columnCount(model.index(0, 0)), 2);
    QCOMPARE(model.columnCount(model.index(0, 1)), 2);
}

// The name header is used for column 0 and the value header for column 1 and every column after
// it, as the column 5 check shows.
void tst_PropertyItemModel::headers()
{
    TestedModel t(TestedModel::Flat);
    PropertyItemModel &model = t.model;

    QCOMPARE(model.headerData(0, Qt::Horizontal).toString(), QStringLiteral("名称"));
    QCOMPARE(model.headerData(1, Qt::Horizontal).toString(), QStringLiteral("值"));
    QCOMPARE(model.headerData(5, Qt::Horizontal).toString(), QStringLiteral("值"));
    // Everything else is QAbstractItemModel's: row numbers, and nothing for other roles.
    QCOMPARE(model.headerData(0, Qt::Vertical), QVariant(1));
    // Horizontal headers are only given for DisplayRole. EditRole gets nothing either.
    QVERIFY(!model.headerData(0, Qt::Horizontal, Qt::ToolTipRole).isValid());
    QVERIFY(!model.headerData(0, Qt::Horizontal, Qt::EditRole).isValid());
}

// Three top-level rows and two columns give valid positions from 0,0 to 2,1. Each row here lies
// inside that range or just outside one edge.
void tst_PropertyItemModel::indexLookups_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("column");
    QTest::addColumn<bool>("valid");

    QTest::newRow("0,0") << 0 << 0 << true;
    QTest::newRow("2,1") << 2 << 1 << true;
    QTest::newRow("3,0 past the rows") << 3 << 0 << false;
    QTest::newRow("0,2 past the columns") << 0 << 2 << false;
    QTest::newRow("-1,0") << -1 << 0 << false;
    QTest::newRow("0,-1") << 0 << -1 << false;
}

void tst_PropertyItemModel::indexLookups()
{
    QFETCH(int, row);
    QFETCH(int, column);
    QFETCH(bool, valid);

    TestedModel t(TestedModel::Flat);
    PropertyItemModel &model = t.model;
    // Three flat items give the model exactly three top-level rows.
    for (const char *name : {"a", "b", "c"})
        model.append(new PropertyItem(QLatin1String(name), 0));

    // The explicit invalid parent asks for a top-level row.
    const QModelIndex index = model.index(row, column, QModelIndex());
    QCOMPARE(index.isValid(), valid);
    if (!valid)
        return;
    PropertyItem *item = model.rootItem()->children().at(row);
    QCOMPARE(index.row(), row);
    QCOMPARE(index.column(), column);
    QCOMPARE(model.itemFromIndex(index), item);
    // Column 0 must equal the item's own name index, and column 1 its value index.
    QCOMPARE(column == 0 ? item->index() : item->valueIndex(), index);
    // Top-level rows have the invalid root index as their parent.
    QVERIFY(!model.parent(index).isValid());
}

// A "top" row in front of group puts group at row 1, so the checks depend on real row numbers
// rather than on row 0.
void tst_PropertyItemModel::nestedIndexes()
{
    TestedModel t;
    PropertyItemModel &model = t.model;
    auto *group = new PropertyItem(QStringLiteral("group"), QVariant());
    auto *first = new PropertyItem(QStringLiteral("first"), 1);
    auto *second = new PropertyItem(QStringLiteral("second"), 2);
    model.append(new PropertyItem(QStringLiteral("top"), 0));
    model.append(group);
    group->append(first);
    group->append(second);

    const QModelIndex groupName = model.index(1, 0);
    QCOMPARE(group->index(), groupName);
    // second is row 1 under group, in column 0 for its name and column 1 for its value.
    QCOMPARE(second->index(), model.index(1, 0, groupName));
    QCOMPARE(second->valueIndex(), model.index(1, 1, groupName));
    // Parents are name cells, whichever column the child's index is in.
    QCOMPARE(model.parent(second->valueIndex()), groupName);
    QCOMPARE(model.parent(first->index()), groupName);
    // Top-level items report the invalid root index as their parent.
    QVERIFY(!model.parent(groupName).isValid());
    // A value cell leads to the same children as its name cell.
    QCOMPARE(model.index(0, 1, model.index(1, 1)), first->valueIndex());

    // Items outside the tree have no index.
    PropertyItem stranger(QStringLiteral("stranger"), 0);
    // A lookup through the model and the item's own index() both fail for an item that is not in
    // this model.
    QVERIFY(!model.nameIndexFromItem(&stranger).isValid());
    QVERIFY(!stranger.index().isValid());
}

// The item "speed" holds 1200 and has the tool tip "rpm". The tool tip is shown in both columns,
// while Display and Edit differ by column.
void tst_PropertyItemModel::data_data()
{
    QTest::addColumn<int>("column");
    QTest::addColumn<int>("role");
    QTest::addColumn<QVariant>("expected");

    QTest::newRow("name display") << 0 << int(Qt::DisplayRole) << QVariant(QStringLiteral("speed"));
    QTest::newRow("name edit") << 0 << int(Qt::EditRole) << QVariant(QStringLiteral("speed"));
    QTest::newRow("name tooltip") << 0 << int(Qt::ToolTipRole) << QVariant(QStringLiteral("rpm"));
    QTest::newRow("value display") << 1 << int(Qt::DisplayRole) << QVariant(1200);
    QTest::newRow("value edit") << 1 << int(Qt::EditRole) << QVariant(1200);
    QTest::newRow("value tooltip") << 1 << int(Qt::ToolTipRole) << QVariant(QStringLiteral("rpm"));
    // A role that was never set reads as an invalid variant.
    QTest::newRow("value unset role") << 1 << int(Qt::StatusTipRole) << QVariant();
}

void tst_PropertyItemModel::data()
{
    QFETCH(int, column);
    QFETCH(int, role);
    QFETCH(QVariant, expected);

    TestedModel t(TestedModel::Flat);
    PropertyItemModel &model = t.model;
    auto *item = new PropertyItem(QStringLiteral("speed"), 1200);
    // Extra roles are stored on the item before it joins the model, and the model then reads them
    // back.
    item->setData(QStringLiteral("rpm"), Qt::ToolTipRole);
    model.append(item);

    QCOMPARE(model.data(model.index(0, column), role), expected);
}

// The flags state whether the write is accepted, whether dataChanged is emitted, and whether the
// parent's childChanged runs.
void tst_PropertyItemModel::setData_data()
{
    QTest::addColumn<int>("column");
    QTest::addColumn<int>("role");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<bool>("announced");
    QTest::addColumn<bool>("parentTold");

    // The item "speed" starts with the value 5 and the tool tip "old".
    QTest::newRow("name cell") << 0 << int(Qt::EditRole) << QVariant(7) << false << false << false;
    // Changing the value reaches the parent, so the group's RecordingItem logs the change.
    QTest::newRow("value edit") << 1 << int(Qt::EditRole) << QVariant(7) << true << true << true;
    QTest::newRow("value display")
        << 1 << int(Qt::DisplayRole) << QVariant(7) << true << true << true;
    // Writing the same value is still accepted, but it emits nothing and does not tell the parent.
    QTest::newRow("value unchanged")
        << 1 << int(Qt::EditRole) << QVariant(5) << true << false << false;
    // A changed tool tip is announced to views but not to the parent: only value changes climb the
    // tree.
    QTest::newRow("tooltip") << 1 << int(Qt::ToolTipRole) << QVariant(QStringLiteral("new")) << true
                             << true << false;
    QTest::newRow("tooltip unchanged")
        << 1 << int(Qt::ToolTipRole) << QVariant(QStringLiteral("old")) << true << false << false;
    // A role that did not exist before is stored and announced, as a change from invalid.
    QTest::newRow("new role") << 1 << int(Qt::StatusTipRole) << QVariant(QStringLiteral("tip"))
                              << true << true << false;
}

void tst_PropertyItemModel::setData()
{
    QFETCH(int, column);
    QFETCH(int, role);
    QFETCH(QVariant, value);
    QFETCH(bool, accepted);
    QFETCH(bool, announced);
    QFETCH(bool, parentTold);

    QStringList log;
    TestedModel t;
    PropertyItemModel &model = t.model;
    // group records calls, so the log shows whether speed told its parent.
    auto *group = new RecordingItem(QStringLiteral("group"), QVariant(), &log);
    auto *speed = new PropertyItem(QStringLiteral("speed"), 5);
    speed->setData(QStringLiteral("old"), Qt::ToolTipRole);
    model.append(group);
    group->append(speed);

    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QVERIFY(changed.isValid());

    // Values written as EditRole are stored under DisplayRole, so the check has to read
    // DisplayRole back. Example: "value edit" writes 7 and expects DisplayRole to read 7.
    const int storedRole = role == Qt::EditRole ? int(Qt::DisplayRole) : role;
    const QVariant before = speed->data(storedRole);
    QCOMPARE(model.setData(model.index(0, column, group->index()), value, role), accepted);

    // A refused write to the name cell must leave the stored data exactly as it was.
    QCOMPARE(speed->data(storedRole), column == 1 ? value : before);
    QCOMPARE(changed.count(), announced ? 1 : 0);
    if (announced) {
        // Only the value cell is ever reported.
        QCOMPARE(changed.at(0).at(0).toModelIndex(), speed->valueIndex());
        QCOMPARE(changed.at(0).at(1).toModelIndex(), speed->valueIndex());
    }
    const QStringList told = {QStringLiteral("changed group <- speed")};
    QCOMPARE(log, parentTold ? told : QStringList());
}

// Writing an invalid QVariant to a role other than the value removes that role's entry instead of
// storing the invalid value.
void tst_PropertyItemModel::otherRoleInvalidValueRemovesEntry()
{
    QStringList log;
    TestedModel t;
    PropertyItemModel &model = t.model;
    auto *group = new RecordingItem(QStringLiteral("group"), QVariant(), &log);
    auto *speed = new PropertyItem(QStringLiteral("speed"), 5);
    speed->setData(QStringLiteral("tip"), Qt::ToolTipRole);
    model.append(group);
    group->append(speed);

    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QVERIFY(changed.isValid());

    // The removal counts as a change, so exactly one dataChanged is emitted for the value cell.
    QVERIFY(model.setData(speed->valueIndex(), QVariant(), Qt::ToolTipRole));
    QVERIFY(!speed->data(Qt::ToolTipRole).isValid());
    QVERIFY(!model.data(speed->valueIndex(), Qt::ToolTipRole).isValid());
    QCOMPARE(changed.count(), 1);

    // An absent entry reads as invalid, so removing it again changes nothing.
    speed->setData(QVariant(), Qt::ToolTipRole);
    // An entry that is already missing reads as invalid, so removing it again is a no-op with no
    // signal.
    QCOMPARE(changed.count(), 1);
    // Tool-tip changes never reach the parent, even when an entry is removed.
    QVERIFY(log.isEmpty());
    // Removing another role leaves the value untouched.
    QCOMPARE(speed->value(), QVariant(5));
}

// The notify flag controls only whether the parent chain is told. The dataChanged signal is
// emitted in every row, even when the value stays the same.
void tst_PropertyItemModel::setValueAlwaysAnnounces_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<bool>("notify");

    QTest::newRow("same value, parent not told") << QVariant(5) << false;
    QTest::newRow("same value, parent told") << QVariant(5) << true;
    QTest::newRow("new value, parent not told") << QVariant(6) << false;
}

void tst_PropertyItemModel::setValueAlwaysAnnounces()
{
    QFETCH(QVariant, value);
    QFETCH(bool, notify);

    QStringList log;
    TestedModel t;
    PropertyItemModel &model = t.model;
    auto *top = new RecordingItem(QStringLiteral("top"), QVariant(), &log);
    auto *group = new RecordingItem(QStringLiteral("group"), QVariant(), &log);
    auto *speed = new RecordingItem(QStringLiteral("speed"), 5, &log);
    model.append(top);
    top->append(group);
    group->append(speed);

    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QVERIFY(changed.isValid());

    // setValue is called on the item directly, so the model is not involved in starting the
    // change.
    speed->setValue(value, notify);
    QCOMPARE(speed->value(), value);
    // One signal for the value cell, even for the unchanged value 5.
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).toModelIndex(), speed->valueIndex());
    // The notice climbs to the top, each level naming its child on the changed path.
    const QStringList climb = {QStringLiteral("changed group <- speed"),
                               QStringLiteral("changed top <- group")};
    // Each level calls childChanged on its own parent, so the log runs from the leaf upward: group
    // first, then top.
    QCOMPARE(log, notify ? climb : QStringList());
}

// The root belongs to the model but has no cell, so changing its value must not emit dataChanged.
void tst_PropertyItemModel::rootValueIsNotAnnounced()
{
    TestedModel t(TestedModel::Flat);
    PropertyItemModel &model = t.model;
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QVERIFY(changed.isValid());

    // The root has no cell: a notice with invalid corners would only confuse views.
    model.rootItem()->setValue(3, true);
    // The value is still stored even though nothing is emitted.
    QCOMPARE(model.rootItem()->value(), QVariant(3));
    QCOMPARE(changed.count(), 0);
}

// notifyParent only tells the parent chain. It never emits dataChanged.
void tst_PropertyItemModel::notifyParentClimbsToRoot()
{
    QStringList log;
    TestedModel t;
    PropertyItemModel &model = t.model;
    auto *top = new RecordingItem(QStringLiteral("top"), QVariant(), &log);
    auto *leaf = new RecordingItem(QStringLiteral("leaf"), 1, &log);
    model.append(top);
    top->append(leaf);

    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QVERIFY(changed.isValid());

    // top's childChanged runs, but top's own parent is the root. The log shows that top is the
    // last RecordingItem to be told.
    leaf->notifyParent();
    QCOMPARE(log, QStringList{QStringLiteral("changed top <- leaf")});
    QCOMPARE(changed.count(), 0);

    // A free item has nobody to tell.
    log.clear();
    // Declared after log, so it is destroyed first and its "deleted lonely" line goes to a list
    // that still exists.
    RecordingItem lonely(QStringLiteral("lonely"), 1, &log);
    lonely.notifyParent();
    // setValue with notify on a parentless item reaches no parent and changes no model.
    lonely.setValue(2, true);
    QCOMPARE(log, QStringList());
    // Clears the list so that the destruction line written when lonely goes out of scope is the
    // only entry left.
    log.clear();
}

// The name cell never carries ItemIsEditable, and the value cell uses the item's flags as they
// are. Only the names can therefore be edited through the value cell's buddy.
void tst_PropertyItemModel::flags()
{
    TestedModel t(TestedModel::Flat);
    PropertyItemModel &model = t.model;
    auto *editable = new PropertyItem(QStringLiteral("editable"), 1);
    auto *fixed = new PropertyItem(QStringLiteral("fixed"), 2);
    fixed->setEditable(false);
    auto *checkable = new PropertyItem(QStringLiteral("checkable"), 3);
    // setFlags replaces the whole set, so this item is neither selectable nor, in its name cell,
    // editable.
    checkable->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsEditable);
    model.append(editable);
    model.append(fixed);
    model.append(checkable);

    const Qt::ItemFlags base = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
    QCOMPARE(model.flags(editable->index()), base);
    QCOMPARE(model.flags(editable->valueIndex()), base | Qt::ItemIsEditable);
    QCOMPARE(model.flags(fixed->index()), base);
    QCOMPARE(model.flags(fixed->valueIndex()), base);
    // The name cell drops only the editable bit and keeps user-checkable.
    QCOMPARE(model.flags(checkable->index()), Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
    QCOMPARE(model.flags(checkable->valueIndex()),
             Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsEditable);
    // The invalid root index has no flags at all.
    QCOMPARE(model.flags(QModelIndex()), Qt::NoItemFlags);
}

// A name cell points editors to the value cell of the same item. "before" puts leaf at row 1, so a
// wrong row in the buddy would show.
void tst_PropertyItemModel::buddy()
{
    TestedModel t;
    PropertyItemModel &model = t.model;
    auto *group = new PropertyItem(QStringLiteral("group"), QVariant());
    auto *leaf = new PropertyItem(QStringLiteral("leaf"), 1);
    model.append(new PropertyItem(QStringLiteral("top"), 0));
    model.append(group);
    group->append(new PropertyItem(QStringLiteral("before"), 0));
    group->append(leaf);

    QCOMPARE(model.buddy(leaf->index()), leaf->valueIndex());
    QCOMPARE(model.buddy(leaf->valueIndex()), leaf->valueIndex());
    // Works for an item with children and no value, too.
    QCOMPARE(model.buddy(group->index()), group->valueIndex());
    // The invalid index has no buddy.
    QVERIFY(!model.buddy(QModelIndex()).isValid());
}

// A value cell reports the same child count as its name cell, matching the index() rule tested in
// nestedIndexes.
void tst_PropertyItemModel::rowCountOfValueCell()
{
    TestedModel t;
    PropertyItemModel &model = t.model;
    auto *group = new PropertyItem(QStringLiteral("group"), QVariant());
    model.append(group);
    for (int i = 0; i < 3; ++i)
        group->append(new PropertyItem(QString::number(i), i));

    QCOMPARE(model.rowCount(group->index()), 3);
    QCOMPARE(model.rowCount(group->valueIndex()), 3);
    // A leaf's value cell has no children.
    QCOMPARE(model.rowCount(group->children().at(0)->valueIndex()), 0);
    // Only group lies at the top level.
    QCOMPARE(model.rowCount(), 1);
}

// The requested row is clamped to the range 0 to the child count, here 0 to 3. Example: 99 becomes
// 3 and appends, and -5 becomes 0 and prepends.
void tst_PropertyItemModel::insertClampsRow_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("expectedRow");
    QTest::addColumn<QStringList>("order");

    QTest::newRow("99 appends") << 99 << 3 << QStringList{"a", "b", "c", "new"};
    QTest::newRow("3 appends") << 3 << 3 << QStringList{"a", "b", "c", "new"};
    QTest::newRow("1") << 1 << 1 << QStringList{"a", "new", "b", "c"};
    QTest::newRow("0") << 0 << 0 << QStringList{"new", "a", "b", "c"};
    QTest::newRow("-5 prepends") << -5 << 0 << QStringList{"new", "a", "b", "c"};
}

void tst_PropertyItemModel::insertClampsRow()
{
    QFETCH(int, row);
    QFETCH(int, expectedRow);
    QFETCH(QStringList, order);

    TestedModel t;
    PropertyItemModel &model = t.model;
    auto *group = new PropertyItem(QStringLiteral("group"), QVariant());
    model.append(group);
    for (const char *name : {"a", "b", "c"})
        group->append(new PropertyItem(QLatin1String(name), 0));

    QSignalSpy aboutToInsert(&model, &QAbstractItemModel::rowsAboutToBeInserted);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QVERIFY(aboutToInsert.isValid());
    QVERIFY(inserted.isValid());

    auto *item = new PropertyItem(QStringLiteral("new"), 1);
    // The parent is already in the model, so the insertion is announced with the clamped row.
    group->insert(row, item);

    QCOMPARE(names(group->children()), order);
    QCOMPARE(item->parent(), group);
    QCOMPARE(item->model(), &model);
    QCOMPARE(item->index(), model.index(expectedRow, 0, group->index()));
    // Both the about-to signal and the done signal carry group as parent and the clamped row as
    // both first and last.
    for (QSignalSpy *spy : {&aboutToInsert, &inserted}) {
        QCOMPARE(spy->count(), 1);
        QCOMPARE(spy->at(0).at(0).toModelIndex(), group->index());
        QCOMPARE(spy->at(0).at(1).toInt(), expectedRow);
        QCOMPARE(spy->at(0).at(2).toInt(), expectedRow);
    }
}

// Attaching and detaching a subtree changes the model pointer of every node in it, while the
// subtree's internal parent links stay as they were.
void tst_PropertyItemModel::subtreeModelPointers()
{
    TestedModel t;
    PropertyItemModel &model = t.model;
    auto *anchor = new PropertyItem(QStringLiteral("anchor"), QVariant());
    model.append(anchor);

    // A free subtree three levels deep.
    auto *branch = new PropertyItem(QStringLiteral("branch"), QVariant());
    auto *twig = new PropertyItem(QStringLiteral("twig"), QVariant());
    auto *leafA = new PropertyItem(QStringLiteral("leafA"), 1);
    auto *leafB = new PropertyItem(QStringLiteral("leafB"), 2);
    branch->append(twig);
    twig->append(leafA);
    twig->append(leafB);
    const QList<PropertyItem *> subtree = {branch, twig, leafA, leafB};
    // A free subtree has no model at any depth.
    for (PropertyItem *item : subtree)
        QVERIFY(!item->model());

    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QVERIFY(inserted.isValid());
    QVERIFY(removed.isValid());

    // One append of a three-level subtree gives a single rowsInserted for the top row, not one
    // signal per node.
    anchor->append(branch);
    for (PropertyItem *item : subtree)
        QCOMPARE(item->model(), &model);
    QCOMPARE(inserted.count(), 1);
    QCOMPARE(inserted.at(0).at(0).toModelIndex(), anchor->index());
    // Row 1 under twig is leafB, and its value cell reads 2, so the deeper nodes are reachable
    // through the model.
    QCOMPARE(model.data(model.index(1, 1, twig->index())), QVariant(2));

    // remove detaches without deleting. The caller then owns the subtree again, which is why it is
    // deleted by hand at the end.
    anchor->remove(branch);
    QCOMPARE(removed.count(), 1);
    QCOMPARE(removed.at(0).at(0).toModelIndex(), anchor->index());
    // branch was anchor's only child, at row 0.
    QCOMPARE(removed.at(0).at(1).toInt(), 0);
    for (PropertyItem *item : subtree)
        QVERIFY(!item->model());
    QVERIFY(!branch->parent());
    QCOMPARE(twig->parent(), branch);
    QCOMPARE(leafB->parent(), twig);
    QVERIFY(anchor->children().isEmpty());
    // Without a model even a deep leaf has no index.
    QVERIFY(!leafA->index().isValid());
    delete branch;
}

// Building, editing and inserting inside a free tree must not send signals to any model.
void tst_PropertyItemModel::appendWithoutModelEmitsNothing()
{
    TestedModel t;
    PropertyItemModel &model = t.model;
    RowNoticeLog notices(&model);

    auto *group = new PropertyItem(QStringLiteral("group"), QVariant());
    auto *leaf = new PropertyItem(QStringLiteral("leaf"), 1);
    group->append(leaf);
    // A parentless free item's value change must reach no model.
    leaf->setValue(2);
    group->insert(0, new PropertyItem(QStringLiteral("first"), 0));
    QVERIFY(notices.notices.isEmpty());
    QCOMPARE(leaf->parent(), group);
    QVERIFY(!leaf->model());

    // Once the free tree joins the model, a single row notice covers it.
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QVERIFY(inserted.isValid());
    // The tree has three items but only one top-level row, so the notice spans root 0..0.
    model.append(group);
    QCOMPARE(inserted.count(), 1);
    QCOMPARE(
        notices.notices,
        QStringList({QStringLiteral("insert? root 0..0"), QStringLiteral("inserted root 0..0")}));
}

// Removing an item that is not a child, or a null pointer, is ignored: there is no notice and no
// change in the row count.
void tst_PropertyItemModel::removeStrangerDoesNothing()
{
    TestedModel t(TestedModel::Flat);
    PropertyItemModel &model = t.model;
    model.append(new PropertyItem(QStringLiteral("a"), 1));
    RowNoticeLog notices(&model);

    PropertyItem stranger(QStringLiteral("stranger"), 0);
    model.rootItem()->remove(&stranger);
    model.rootItem()->remove(nullptr);
    QVERIFY(notices.notices.isEmpty());
    QCOMPARE(model.rowCount(), 1);
}

// A move within one parent is a removal followed by an insertion. The target row is clamped
// against the list after the removal. Example: "first to 99" removes a from 0, leaving two
// children, so 99 becomes 2.
void tst_PropertyItemModel::moveWithinParent_data()
{
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to"); // -1 appends
    QTest::addColumn<QStringList>("order");
    QTest::addColumn<QStringList>("expectedNotices");

    QTest::newRow("first to 2") << 0 << 2 << QStringList{"b", "c", "a"}
                                << QStringList{"remove? group 0..0", "removed group 0..0",
                                               "insert? group 2..2", "inserted group 2..2"};
    QTest::newRow("first to 99") << 0 << 99 << QStringList{"b", "c", "a"}
                                 << QStringList{"remove? group 0..0", "removed group 0..0",
                                                "insert? group 2..2", "inserted group 2..2"};
    QTest::newRow("last to 0") << 2 << 0 << QStringList{"c", "a", "b"}
                               << QStringList{"remove? group 2..2", "removed group 2..2",
                                              "insert? group 0..0", "inserted group 0..0"};
    // -1 is not passed to insert. It selects append in the test body, which appends after the
    // removal.
    QTest::newRow("middle appended") << 1 << -1 << QStringList{"a", "c", "b"}
                                     << QStringList{"remove? group 1..1", "removed group 1..1",
                                                    "insert? group 2..2", "inserted group 2..2"};
    // Appending the last child still removes it and inserts it again at the same row, with all
    // four notices.
    QTest::newRow("last appended") << 2 << -1 << QStringList{"a", "b", "c"}
                                   << QStringList{"remove? group 2..2", "removed group 2..2",
                                                  "insert? group 2..2", "inserted group 2..2"};
}

void tst_PropertyItemModel::moveWithinParent()
{
    QFETCH(int, from);
    QFETCH(int, to);
    QFETCH(QStringList, order);
    QFETCH(QStringList, expectedNotices);

    TestedModel t;
    PropertyItemModel &model = t.model;
    auto *group = new PropertyItem(QStringLiteral("group"), QVariant());
    model.append(group);
    for (const char *name : {"a", "b", "c"})
        group->append(new PropertyItem(QLatin1String(name), 0));
    PropertyItem *moved = group->children().at(from);
    // A child on the moved item shows that its subtree keeps its model pointer through the move.
    moved->append(new PropertyItem(QStringLiteral("child"), 0));

    RowNoticeLog notices(&model);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QVERIFY(removed.isValid());
    QVERIFY(inserted.isValid());

    // A negative target selects append. Any other target is passed to insert, to be clamped.
    if (to < 0)
        group->append(moved);
    else
        group->insert(to, moved);

    QCOMPARE(names(group->children()), order);
    // The moved item appears exactly once: the old entry is gone and no duplicate was left behind.
    QCOMPARE(group->children().count(moved), 1);
    QCOMPARE(moved->parent(), group);
    QCOMPARE(moved->model(), &model);
    QCOMPARE(moved->children().at(0)->model(), &model);
    QCOMPARE(removed.count(), 1);
    QCOMPARE(inserted.count(), 1);
    QCOMPARE(notices.notices, expectedNotices);
}

// Moving to another parent removes from the old parent and inserts into the new one, in that
// order. The item keeps its children.
void tst_PropertyItemModel::moveBetweenParents()
{
    TestedModel t;
    PropertyItemModel &model = t.model;
    auto *source = new PropertyItem(QStringLiteral("source"), QVariant());
    auto *target = new PropertyItem(QStringLiteral("target"), QVariant());
    auto *x = new PropertyItem(QStringLiteral("x"), 1);
    auto *y = new PropertyItem(QStringLiteral("y"), 2);
    auto *z = new PropertyItem(QStringLiteral("z"), 3);
    model.append(source);
    model.append(target);
    source->append(x);
    source->append(y);
    target->append(z);
    x->append(new PropertyItem(QStringLiteral("x.1"), 0));

    RowNoticeLog notices(&model);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QVERIFY(removed.isValid());
    QVERIFY(inserted.isValid());

    // x sits at row 0 under source and goes to row 1 under target, after z.
    target->insert(1, x);
    QCOMPARE(names(source->children()), QStringList{"y"});
    QCOMPARE(names(target->children()), QStringList({"z", "x"}));
    QCOMPARE(x->parent(), target);
    QCOMPARE(x->model(), &model);
    QCOMPARE(x->children().at(0)->model(), &model);
    QCOMPARE(removed.count(), 1);
    QCOMPARE(inserted.count(), 1);
    QCOMPARE(notices.notices,
             QStringList({"remove? source 0..0", "removed source 0..0", "insert? target 1..1",
                          "inserted target 1..1"}));

    // Moving up to the top level through the model works the same way.
    notices.notices.clear();
    // model.append places the item under the root. That is still a move, here from target row 1 to
    // root row 2.
    model.append(x);
    QCOMPARE(names(model.rootItem()->children()), QStringList({"source", "target", "x"}));
    QCOMPARE(notices.notices,
             QStringList({"remove? target 1..1", "removed target 1..1", "insert? root 2..2",
                          "inserted root 2..2"}));
}

// Inserting an item from one model into another removes it from the first model before anything is
// announced in the second.
void tst_PropertyItemModel::moveBetweenModels()
{
    TestedModel first;
    TestedModel second;
    auto *group = new PropertyItem(QStringLiteral("group"), QVariant());
    auto *leaf = new PropertyItem(QStringLiteral("leaf"), 1);
    first.model.append(new PropertyItem(QStringLiteral("stay"), 0));
    first.model.append(group);
    group->append(leaf);
    second.model.append(new PropertyItem(QStringLiteral("other"), 0));

    // One log over both models shows that the first has finished before the second begins.
    RowNoticeLog notices;
    notices.watch(&first.model, QStringLiteral("1:"));
    notices.watch(&second.model, QStringLiteral("2:"));
    QSignalSpy removed(&first.model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy inserted(&second.model, &QAbstractItemModel::rowsInserted);
    QVERIFY(removed.isValid());
    QVERIFY(inserted.isValid());

    // group sits at row 1 in the first model and goes to row 0 in the second, ahead of "other".
    second.model.rootItem()->insert(0, group);

    QCOMPARE(notices.notices,
             QStringList({"1:remove? root 1..1", "1:removed root 1..1", "2:insert? root 0..0",
                          "2:inserted root 0..0"}));
    QCOMPARE(removed.count(), 1);
    QCOMPARE(inserted.count(), 1);
    QCOMPARE(names(first.model.rootItem()->children()), QStringList{"stay"});
    QCOMPARE(names(second.model.rootItem()->children()), QStringList({"group", "other"}));
    QCOMPARE(group->model(), &second.model);
    QCOMPARE(leaf->model(), &second.model);
    QCOMPARE(group->parent(), second.model.rootItem());
    // Row 0 under group in the second model is leaf, whose value reads 1.
    QCOMPARE(second.model.data(second.model.index(0, 1, group->index())), QVariant(1));

    // The moved subtree now reports to its new model only.
    QSignalSpy firstChanged(&first.model, &QAbstractItemModel::dataChanged);
    QSignalSpy secondChanged(&second.model, &QAbstractItemModel::dataChanged);
    QVERIFY(firstChanged.isValid());
    QVERIFY(secondChanged.isValid());
    // Only the new model hears the change, because the subtree's model pointers were switched as a
    // whole.
    leaf->setValue(5);
    QCOMPARE(firstChanged.count(), 0);
    QCOMPARE(secondChanged.count(), 1);
}

// Appending to a free holder takes the item out of the model. Only removal notices are sent,
// because the holder has no model to insert into.
void tst_PropertyItemModel::moveOutOfModelIntoFreeItem()
{
    TestedModel t;
    PropertyItemModel &model = t.model;
    auto *leaf = new PropertyItem(QStringLiteral("leaf"), 1);
    auto *inner = new PropertyItem(QStringLiteral("inner"), 2);
    leaf->append(inner);
    model.append(leaf);
    RowNoticeLog notices(&model);

    PropertyItem holder(QStringLiteral("holder"), QVariant());
    holder.append(leaf);
    QCOMPARE(
        notices.notices,
        QStringList({QStringLiteral("remove? root 0..0"), QStringLiteral("removed root 0..0")}));
    QCOMPARE(model.rowCount(), 0);
    QCOMPARE(leaf->parent(), &holder);
    // The model pointer is cleared down through the subtree.
    QVERIFY(!leaf->model());
    QVERIFY(!inner->model());
}

// Every call below is refused with no notice in either model: null children, an item into itself,
// an ancestor into its own descendant, and the root into a child or into another model.
void tst_PropertyItemModel::refusesNullRootAndCycles()
{
    TestedModel t;
    TestedModel other;
    PropertyItemModel &model = t.model;
    auto *top = new PropertyItem(QStringLiteral("top"), QVariant());
    auto *middle = new PropertyItem(QStringLiteral("middle"), QVariant());
    auto *bottom = new PropertyItem(QStringLiteral("bottom"), QVariant());
    model.append(top);
    top->append(middle);
    middle->append(bottom);

    RowNoticeLog notices(&model);
    RowNoticeLog otherNotices(&other.model);
    top->append(nullptr);
    model.append(nullptr);
    top->append(top);
    // top is bottom's grandparent's parent, so accepting this would form a loop.
    bottom->append(top);
    bottom->insert(0, middle);
    middle->append(model.rootItem());
    // The root stays with its own model. It cannot be moved, even into a model that is empty.
    other.model.append(model.rootItem());

    QVERIFY(notices.notices.isEmpty());
    QVERIFY(otherNotices.notices.isEmpty());
    QCOMPARE(names(model.rootItem()->children()), QStringList{"top"});
    QCOMPARE(names(top->children()), QStringList{"middle"});
    QCOMPARE(names(middle->children()), QStringList{"bottom"});
    QVERIFY(bottom->children().isEmpty());
    QVERIFY(!model.rootItem()->parent());
    // other has no rows, so the root was not inserted there.
    QCOMPARE(other.model.rowCount(), 0);
}

// revert resets every item in pre-order, parent before children and siblings in row order. It
// sends no row or data notices of its own.
void tst_PropertyItemModel::revertResetsDepthFirst()
{
    QStringList log;
    TestedModel t;
    PropertyItemModel &model = t.model;
    auto *a = new RecordingItem(QStringLiteral("a"), 0, &log);
    auto *a1 = new RecordingItem(QStringLiteral("a1"), 0, &log);
    auto *a2 = new RecordingItem(QStringLiteral("a2"), 0, &log);
    auto *a2x = new RecordingItem(QStringLiteral("a2x"), 0, &log);
    auto *b = new RecordingItem(QStringLiteral("b"), 0, &log);
    // plain is a base item and logs nothing, but its child must still be reached.
    auto *plain = new PropertyItem(QStringLiteral("plain"), 0);
    auto *plainChild = new RecordingItem(QStringLiteral("plainChild"), 0, &log);
    model.append(a);
    model.append(b);
    model.append(plain);
    a->append(a1);
    a->append(a2);
    a2->append(a2x);
    plain->append(plainChild);

    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QVERIFY(changed.isValid());
    RowNoticeLog notices(&model);

    model.revert();
    QCOMPARE(log,
             QStringList(
                 {"reset a", "reset a1", "reset a2", "reset a2x", "reset b", "reset plainChild"}));
    // The base items have nothing of their own to reset.
    QCOMPARE(changed.count(), 0);
    QVERIFY(notices.notices.isEmpty());
    // Clears the list so that only the deletion lines remain when the model is destroyed.
    log.clear();
}

// remove returns ownership to the caller, while the model deletes whatever is still in its tree
// when it is destroyed. The same holds for a free item and its children.
void tst_PropertyItemModel::deletion()
{
    QStringList log;
    {
        TestedModel t;
        auto *group = new RecordingItem(QStringLiteral("group"), 0, &log);
        auto *removed = new RecordingItem(QStringLiteral("removed"), 0, &log);
        t.model.append(group);
        group->append(new RecordingItem(QStringLiteral("child"), 0, &log));
        group->append(removed);
        // Removal alone deletes nothing.
        group->remove(removed);
        QVERIFY(log.isEmpty());
        delete removed;
        QCOMPARE(log, QStringList{"deleted removed"});
        log.clear();
    }
    // The model takes the rest of its tree with it.
    QCOMPARE(log, QStringList({"deleted group", "deleted child"}));

    log.clear();
    // A free item deletes its children when it is deleted.
    auto *root = new RecordingItem(QStringLiteral("root"), 0, &log);
    root->append(new RecordingItem(QStringLiteral("kid"), 0, &log));
    delete root;
    QCOMPARE(log, QStringList({"deleted root", "deleted kid"}));
}

// Runs the tests with a core application only, since the model needs no widgets.
QTEST_GUILESS_MAIN(tst_PropertyItemModel)
#include "tst_propertyitemmodel.moc"
