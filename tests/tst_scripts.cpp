#include <QtTest>

#include "vyglobal.h"

#include <limits>

class tst_Scripts : public QObject
{
    Q_OBJECT

private slots:
    void evalValue_data();
    void evalValue();
    void evalKeepsNothing();
};

void tst_Scripts::evalValue_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QVariant>("expected");

    const QVariantMap nested = {{QStringLiteral("c"), 2.0}};
    const QVariantMap object = {{QStringLiteral("a"), 1.0}, {QStringLiteral("b"), nested}};

    QTest::newRow("1 + 2") << "1 + 2" << QVariant(3.0);
    QTest::newRow("1.5 * 2") << "1.5 * 2" << QVariant(3.0);
    QTest::newRow("7 / 2") << "7 / 2" << QVariant(3.5);
    QTest::newRow("last statement") << "var x = 3; x * 2" << QVariant(6.0);
    QTest::newRow("beyond int") << "2147483648 * 4" << QVariant(8589934592.0);
    QTest::newRow("1/0") << "1/0" << QVariant(std::numeric_limits<double>::infinity());
    QTest::newRow("'a' + 'b'") << "'a' + 'b'" << QVariant(QStringLiteral("ab"));
    QTest::newRow("utf-8 text") << QStringLiteral("'凝血' + 1")
                                << QVariant(QStringLiteral("凝血1"));
    QTest::newRow("true") << "1 < 2" << QVariant(true);
    QTest::newRow("empty") << "" << QVariant();
    QTest::newRow("undefined") << "undefined" << QVariant();
    QTest::newRow("array") << "[1, 2.5, 'x', [3]]"
                           << QVariant(
                                  QVariantList{1.0, 2.5, QStringLiteral("x"), QVariantList{3.0}});
    QTest::newRow("object") << "({a: 1, b: {c: 2}})" << QVariant(object);
}

void tst_Scripts::evalValue()
{
    QFETCH(QString, program);
    QFETCH(QVariant, expected);

    const QVariant result = eval(program);
    QCOMPARE(result, expected);
    // QVariant equality converts numbers; the type must match as well.
    QCOMPARE(result.userType(), expected.userType());
    if (expected.userType() == QMetaType::QVariantList) {
        const QVariantList list = result.toList();
        QCOMPARE(list.at(0).userType(), int(QMetaType::Double));
        QCOMPARE(list.at(3).toList().at(0).userType(), int(QMetaType::Double));
    }
    if (expected.userType() == QMetaType::QVariantMap)
        QCOMPARE(result.toMap().value(QStringLiteral("a")).userType(), int(QMetaType::Double));
}

void tst_Scripts::evalKeepsNothing()
{
    // Every call has an engine of its own: a global made by one is gone in the next.
    QCOMPARE(eval(QStringLiteral("var kept = 41; kept + 1")), QVariant(42.0));
    QCOMPARE(eval(QStringLiteral("typeof kept")), QVariant(QStringLiteral("undefined")));

    // An error value is converted like any other: no box, no invalid result.
    const QVariant error = eval(QStringLiteral("foo("));
    QCOMPARE(error.userType(), int(QMetaType::QVariantMap));
    QCOMPARE(error.toMap().value(QStringLiteral("lineNumber")), QVariant(1.0));
    QCOMPARE(error.toMap().value(QStringLiteral("lineNumber")).userType(), int(QMetaType::Double));
}

QTEST_MAIN(tst_Scripts)
#include "tst_scripts.moc"
