#include <QtTest>

#include "messageboxcloser.h"
#include "vyglobal.h"

#include <limits>

class tst_Scripts : public QObject
{
    Q_OBJECT

private slots:
    void evalValue_data();
    void evalValue();
    void evalKeepsNothing();
    void languageOfTheEngine();
    void loadScript_data();
    void loadScript();
    void loadScriptError_data();
    void loadScriptError();
    void loadMissingScript();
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
    QTest::newRow("null") << "null" << QVariant();
    QTest::newRow("null in an object")
        << "({a: 1, b: null})"
        << QVariant(QVariantMap{{QStringLiteral("a"), 1.0}, {QStringLiteral("b"), QVariant()}});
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
    QCOMPARE(error.toMap().value(QStringLiteral("fileName")), QVariant(QString()));
    QVERIFY(!error.toMap().value(QStringLiteral("message")).toString().isEmpty());
}

// The one difference a program can see: QJSEngine (Qt 6) takes the newer language, QtScript
// (Qt 5) refuses it as a syntax error.
void tst_Scripts::languageOfTheEngine()
{
    const QVariant result = eval(QStringLiteral("let double = (x) => x * 2; double(4)"));
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    QCOMPARE(result, QVariant(8.0));
#else
    QCOMPARE(result.userType(), int(QMetaType::QVariantMap));
    QCOMPARE(result.toMap().value(QStringLiteral("message")),
             QVariant(QStringLiteral("Parse error")));
#endif
}

void tst_Scripts::loadScript_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QVariant>("expected");

    QTest::newRow("last expression")
        << QByteArray("var a = 2;\nvar b = 5;\na * b;\n") << QVariant(10.0);
    QTest::newRow("function result")
        << QByteArray("function f(x) { return x + 0.5; }\nf(1)") << QVariant(1.5);
    QTest::newRow("utf-8 text") << QByteArray("'\xe5\x87\x9d\xe8\xa1\x80'")
                                << QVariant(QStringLiteral("凝血"));
    QTest::newRow("crlf lines") << QByteArray("var a = 'x';\r\na + 'y'\r\n")
                                << QVariant(QStringLiteral("xy"));
    QTest::newRow("declarations only") << QByteArray("var a = 1;") << QVariant();
    // Only Error objects count as script errors.
    QTest::newRow("thrown number") << QByteArray("throw 5") << QVariant(5.0);
}

void tst_Scripts::loadScript()
{
    QFETCH(QByteArray, content);
    QFETCH(QVariant, expected);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath(QStringLiteral("script.js")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();

    MessageBoxCloser closer;
    const QVariant result = load_script(file.fileName());
    QCOMPARE(result, expected);
    QCOMPARE(result.userType(), expected.userType());
    QVERIFY(closer.boxes().isEmpty());
}

void tst_Scripts::loadScriptError_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("text");

    // The error's name and message, in the words of the engine: QtScript's on Qt 5, QJSEngine's
    // on Qt 6.
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    QTest::newRow("syntax error") << QByteArray("var a = 1;\nfoo(\n")
                                  << "SyntaxError: Expected token `)'";
    QTest::newRow("reference error")
        << QByteArray("1 + missing") << "ReferenceError: missing is not defined";
#else
    QTest::newRow("syntax error") << QByteArray("var a = 1;\nfoo(\n") << "SyntaxError: Parse error";
    QTest::newRow("reference error")
        << QByteArray("1 + missing") << "ReferenceError: Can't find variable: missing";
#endif
    QTest::newRow("thrown Error") << QByteArray("throw new Error('broken')") << "Error: broken";
}

void tst_Scripts::loadScriptError()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, text);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath(QStringLiteral("broken.js")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();

    QCoreApplication::setApplicationName(QStringLiteral("Coagulation"));
    MessageBoxCloser closer;
    QVERIFY(!load_script(file.fileName()).isValid());

    QCOMPARE(closer.boxes().size(), 1);
    const MessageBoxCloser::Box box = closer.boxes().first();
    QCOMPARE(box.icon, QMessageBox::Critical);
    QCOMPARE(box.title, QStringLiteral("Coagulation"));
    QCOMPARE(box.text, text);
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(box.defaultButton, QMessageBox::Ok);
}

void tst_Scripts::loadMissingScript()
{
    // A file that cannot be read is an empty program: undefined, and nothing to report.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    MessageBoxCloser closer;
    QVERIFY(!load_script(dir.filePath(QStringLiteral("missing.js"))).isValid());
    QVERIFY(closer.boxes().isEmpty());
}

QTEST_MAIN(tst_Scripts)
#include "tst_scripts.moc"
