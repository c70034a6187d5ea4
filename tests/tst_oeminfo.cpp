/*
 * Checks the static text functions of OemInfo. A data-driven test calls each function through a
 * pointer and compares the result with its untranslated source text. A second test fills the
 * about-text template's four placeholders. A third installs the English translation built beside
 * the test program and checks that the application name and about text change while the
 * organization name does not. It then removes the translation, checks that the source text
 * returns, and checks that an OemInfo instance is a plain QObject child.
 */
#include <QtTest>

#include "oeminfo.h"

using TextFunction = QString (*)();
// Registering the function-pointer type lets a QTest column and QFETCH carry it, so one
// untranslated() body can call every text function in turn.
Q_DECLARE_METATYPE(TextFunction)

class tst_OemInfo : public QObject
{
    Q_OBJECT

private slots:
    void untranslated_data();
    void untranslated();
    void aboutTemplateFills();
    void translatedInOemInfoContext();
};

void tst_OemInfo::untranslated_data()
{
    QTest::addColumn<TextFunction>("function");
    QTest::addColumn<QString>("expected");

    QTest::newRow("oemIdText") << &OemInfo::oemIdText << "0001";
    QTest::newRow("organizationName") << &OemInfo::organizationName << "Velmora";
    QTest::newRow("vyApplicationName")
        << &OemInfo::vyApplicationName << QStringLiteral("Velmora全自动凝血测试软件");
    QTest::newRow("reportDesignerApplicationName")
        << &OemInfo::reportDesignerApplicationName << "ReportDesigner";
    // The about text is a template: its %1..%4 stay literal here and are filled by the caller, as
    // aboutTemplateFills does.
    QTest::newRow("vyAboutText") << &OemInfo::vyAboutText
                                 << QStringLiteral("<h2>%1</h2>\n"
                                                   "<table width=480>\n"
                                                   "<tr>\n"
                                                   "  <td>发布版本: %2</td>\n"
                                                   "  <td>完整版本: %3</td>\n"
                                                   "  <td>文件版本: %4</td>\n"
                                                   "</tr>\n"
                                                   "</table>");
}

void tst_OemInfo::untranslated()
{
    QFETCH(TextFunction, function);
    QFETCH(QString, expected);
    // No translator is installed in this function, so each call returns its source text.
    QCOMPARE(function(), expected);
}

void tst_OemInfo::aboutTemplateFills()
{
    // QString::arg with several strings fills the lowest-numbered placeholders in order, so the
    // four values land in %1, %2, %3 and %4 respectively.
    const QString text =
        OemInfo::vyAboutText().arg(QStringLiteral("Analyser"), QStringLiteral("2.1"),
                                   QStringLiteral("2.1.7"), QStringLiteral("2.1.7.300"));
    QVERIFY(text.startsWith(QStringLiteral("<h2>Analyser</h2>\n<table width=480>\n")));
    QVERIFY(text.contains(QStringLiteral("\n  <td>发布版本: 2.1</td>\n")));
    QVERIFY(text.contains(QStringLiteral("\n  <td>完整版本: 2.1.7</td>\n")));
    QVERIFY(text.contains(QStringLiteral("\n  <td>文件版本: 2.1.7.300</td>\n")));
    // With no '%' left, every one of the four placeholders was replaced and the template holds no
    // others.
    QVERIFY(!text.contains(QLatin1Char('%')));
}

void tst_OemInfo::translatedInOemInfoContext()
{
    // The library's English translation, made by lrelease beside the test programs.
    QTranslator english;
    // The file is looked up in the executable's directory, so the test stops here if lrelease did
    // not place vy_en there.
    QVERIFY(english.load(QStringLiteral("vy_en"), QCoreApplication::applicationDirPath()));
    QVERIFY(QCoreApplication::installTranslator(&english));

    QCOMPARE(OemInfo::vyApplicationName(),
             QStringLiteral("Velmora Fully Automatic Coagulation Test Software"));
    QVERIFY(OemInfo::vyAboutText().contains(QStringLiteral("<td>Release version: %2</td>")));
    // The organization name passes through the same translator unchanged.
    QCOMPARE(OemInfo::organizationName(), QStringLiteral("Velmora"));

    // Once the translator is removed, lookups fall back to the source text, which the next
    // comparison shows.
    QCoreApplication::removeTranslator(&english);
    QCOMPARE(OemInfo::vyApplicationName(), QStringLiteral("Velmora全自动凝血测试软件"));

    // An instance is only a QObject with its parent.
    QObject owner;
    // The instance is deleted together with owner when owner leaves scope.
    auto *info = new OemInfo(&owner);
    QCOMPARE(info->parent(), &owner);
    QCOMPARE(QByteArray(info->metaObject()->className()), QByteArray("OemInfo"));
}

// A QCoreApplication is enough because no widget or message box is involved.
QTEST_GUILESS_MAIN(tst_OemInfo)
#include "tst_oeminfo.moc"
