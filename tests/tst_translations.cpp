/*
 * Checks how installTranslators chooses, finds and installs translation files, and what the
 * library's texts read once they are in place. Each test builds an AppLayout, which is a temporary
 * app/bin, app and app/translations with app/bin made the current directory. It writes
 * settings.ini there with the language, company and translation list it needs, copies .qm files
 * into ".", ".." or "../translations", then calls installTranslators. The lines logged in the
 * vy.translation category, in order, are compared with what the settings and placements should
 * give. So are texts fetched through OemInfo, PropertyItemModel, Profile or
 * QCoreApplication::translate. cleanup deletes the application's translators after every row, so
 * no row inherits another's.
 */
#include <QtTest>

#include "messageboxcloser.h"
#include "messagecapture.h"
#include "oeminfo.h"
#include "profile.h"
#include "propertyitemmodel.h"
#include "tempinstallation.h"
#include "vyglobal.h"

#include <QLibraryInfo>
#include <QSettings>
#include <QTextCodec>
#include <QTranslator>

#include <memory>

namespace {

// Qt's own translations are not ours to ship: whether the Qt file is found depends on what is
// installed beside Qt, so its expected line is asked of Qt.
QString qtLine(const QString &language)
{
    // The prefix follows Qt's own naming, so "zh_CN" gives "qt_zh_CN".
    const QString fileName = QStringLiteral("qt_") + language;
    QTranslator probe;
    // A throwaway translator loads the name from Qt's translations directory only to learn whether
    // Qt can find it there. It is never installed, so it cannot change what any test translates.
    const bool found = probe.load(fileName, QLibraryInfo::location(QLibraryInfo::TranslationsPath));
    // Gives the line in the same form as loaded() and notFound(), for example "qt_en" loaded with
    // the quotes. A test can then put Qt's line into its expected list whatever the machine has
    // installed.
    return QStringLiteral("\"%1\" %2")
        .arg(fileName, found ? QStringLiteral("loaded") : QStringLiteral("not found"));
}

// The line expected for a base name that was found, for example loaded("vy_en") gives "vy_en"
// loaded.
QString loaded(const QString &fileName)
{
    return QStringLiteral("\"%1\" loaded").arg(fileName);
}

// The line expected for a base name that was searched for and found in none of the directories.
QString notFound(const QString &fileName)
{
    return QStringLiteral("\"%1\" not found").arg(fileName);
}

// An application laid out as app/bin (the current directory, "."), app ("..") and
// app/translations ("../translations") inside a temporary installation.
class AppLayout
{
public:
    // Leaves m_valid false when the temporary installation could not be made. Tests check
    // isValid() first, because writeSettings and place resolve their paths against the current
    // directory this constructor sets.
    AppLayout()
    {
        if (!m_installation.isValid())
            return;
        QDir root(m_installation.path());
        // The && chain stops at the first failure, so the current directory changes only once both
        // directories exist. The current directory is process-wide, so it also applies to
        // everything the library resolves relative to it.
        m_valid = root.mkpath(QStringLiteral("app/bin"))
            && root.mkpath(QStringLiteral("app/translations"))
            && QDir::setCurrent(root.filePath(QStringLiteral("app/bin")));
    }

    bool isValid() const { return m_valid; }
    TempInstallation &installation() { return m_installation; }

    // Writes settings.ini relative to the current directory, which means into app/bin once the
    // constructor has run. Keys in "group/key" form, such as "settings/language", land in the
    // [settings] section, and a QStringList value is stored as a list. Returns false when the file
    // could not be written.
    bool writeSettings(const QVariantMap &values)
    {
        QSettings settings(QStringLiteral("settings.ini"), QSettings::IniFormat);
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            settings.setValue(it.key(), it.value());
        // sync() flushes to disk first, so status() reports errors of the real write rather than
        // only of the in-memory state.
        settings.sync();
        return settings.status() == QSettings::NoError;
    }

    // Copies a .qm file made by lrelease into directory (relative to app/bin) as name.
    bool place(const QString &qmFile, const QString &directory, const QString &name)
    {
        // The directory is resolved against app/bin, so "." is app/bin and ".." is app.
        // QFile::copy does not overwrite, so placing the same name twice into one directory fails,
        // and the calling QVERIFY reports it.
        return QFile::copy(qmFile, QDir(directory).filePath(name));
    }

private:
    // Declared before m_valid and therefore constructed first; the constructor body relies on it
    // already existing.
    TempInstallation m_installation;
    bool m_valid = false;
};

QString testQm(const QString &baseName)
{
    // VY_TEST_TRANSLATIONS_DIR is pasted in as a string literal at compile time. For example,
    // testQm("probe_dot") gives that directory followed by "/probe_dot.qm".
    return QStringLiteral(VY_TEST_TRANSLATIONS_DIR "/") + baseName + QStringLiteral(".qm");
}

// The library's own translation, built beside the test programs.
QString shippedQm(const QString &baseName)
{
    // Looks next to the running test executable, so the build has to put vy_en.qm in the test
    // programs' output directory.
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + baseName
        + QStringLiteral(".qm");
}

} // namespace

// QtTest runs the private slots in declaration order. A slot ending in _data fills rows for the
// slot of the same name, which then runs once per row, with cleanup after each row.
class tst_Translations : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();

    void codecIsUtf8();
    void defaultsWithoutSettings();
    void searchOrder_data();
    void searchOrder();
    void companyFileLast();
    void storedListReplacesDefaults();
    void everyCallInstallsASet();
    void shippedEnglish_data();
    void shippedEnglish();
    void shippedHeadersAndAboutBox();
    void profileStartUpInEnglish();
};

// Without this, translators from one row would still be installed during the next and could answer
// its translate calls. Only direct children of qApp are taken, which is where
// everyCallInstallsASet expects installTranslators to put them.
void tst_Translations::cleanup()
{
    // A translator removes itself from the application when it is deleted.
    qDeleteAll(qApp->findChildren<QTranslator *>(QString(), Qt::FindDirectChildrenOnly));
}

void tst_Translations::codecIsUtf8()
{
    // Taken before setDefaultCodec so that the last check can show the locale codec was left as it
    // was.
    QTextCodec *localeCodec = QTextCodec::codecForLocale();
    setDefaultCodec();
    // The left side is the literal as stored in the program; the right side is the same text
    // spelled out as UTF-8 bytes. They match only when the literal's bytes are those UTF-8 bytes
    // and QString reads them as UTF-8.
    QCOMPARE(QString("发布版本"),
             QString::fromUtf8("\xe5\x8f\x91\xe5\xb8\x83\xe7\x89\x88\xe6\x9c\xac"));
    // No translator is installed in this first test, so translate hands back its source text. It
    // has to come out as the same characters, not as bytes decoded one by one.
    QCOMPARE(QCoreApplication::translate("OemInfo", "文件版本"), QStringLiteral(u"文件版本"));
    // File names and the terminal keep the locale's codec.
    QCOMPARE(QTextCodec::codecForLocale(), localeCodec);
}

void tst_Translations::defaultsWithoutSettings()
{
    // No settings.ini is written, so installTranslators falls back to its defaults.
    AppLayout layout;
    QVERIFY(layout.isValid());

    // Created before installTranslators so every line of the call is caught. Lines of other
    // categories are left out of messages().
    MessageCapture capture(MessageCapture::ofCategory("vy.translation"));
    installTranslators();
    // Exactly two lines show the defaults: language zh_CN, and a list of Qt's file followed by vy.
    // No company line appears because no company is set, and vy_zh_CN is not found because no .qm
    // was placed.
    QCOMPARE(capture.messages(),
             QStringList({qtLine(QStringLiteral("zh_CN")), notFound(QStringLiteral("vy_zh_CN"))}));
    // Nothing of the library's was loaded, so the organization name stays its untranslated
    // default.
    QCOMPARE(OemInfo::organizationName(), QStringLiteral("Velmora"));
}

void tst_Translations::searchOrder_data()
{
    // Each placement names a test .qm without suffix, the directory to copy it into relative to
    // app/bin, and the name to give it there. searchOrder splits on ':', so none of the three
    // parts may hold a colon.
    QTest::addColumn<QStringList>("placements"); // "source:directory:name"
    QTest::addColumn<QString>("expected");

    // All probes but one are copied under the same name, so only the directory decides which one
    // is read. Each probe gives the organization name a different text, and that text is what
    // expected tells apart.
    const QString name = QStringLiteral("probe_en.qm");
    QTest::newRow(". before .. and ../translations")
        << QStringList{"probe_dot:.:" + name, "probe_parent:..:" + name,
                       "probe_dir:../translations:" + name}
        << "From .";
    QTest::newRow(".. before ../translations")
        << QStringList{"probe_parent:..:" + name, "probe_dir:../translations:" + name} << "From ..";
    // ../translations is the last of the three directories, used only when neither "." nor ".."
    // holds a match.
    QTest::newRow("../translations alone")
        << QStringList{"probe_dir:../translations:" + name} << "From ../translations";
    // A directory is searched for every shorter form before the next one is tried.
    QTest::newRow("shorter form in . wins")
        << QStringList{"probe_plain:.:probe.qm", "probe_dir:../translations:" + name}
        << "Plain file in .";
    // With nothing placed, the search fails, the not-found line is logged and the organization
    // name stays the default.
    QTest::newRow("nowhere") << QStringList() << "Velmora";
}

void tst_Translations::searchOrder()
{
    QFETCH(QStringList, placements);
    QFETCH(QString, expected);

    AppLayout layout;
    QVERIFY(layout.isValid());
    // The stored list holds only "probe", so neither Qt's file nor vy is searched, and exactly one
    // line is expected.
    QVERIFY(
        layout.writeSettings({{QStringLiteral("settings/language"), QStringLiteral("en")},
                              {QStringLiteral("settings/translations"), QStringLiteral("probe")}}));
    for (const QString &placement : placements) {
        const QStringList parts = placement.split(QLatin1Char(':'));
        // place fails if the source .qm is missing or the name already exists; the placement text
        // is printed to say which row line failed.
        QVERIFY2(layout.place(testQm(parts.at(0)), parts.at(1), parts.at(2)),
                 qPrintable(placement));
    }

    MessageCapture capture(MessageCapture::ofCategory("vy.translation"));
    installTranslators();
    // The line names base and language, probe_en, whichever form and directory actually matched,
    // including the bare probe.qm of the shorter-form row.
    const QString line = placements.isEmpty() ? notFound(QStringLiteral("probe_en"))
                                              : loaded(QStringLiteral("probe_en"));
    QCOMPARE(capture.messages(), QStringList{line});
    QCOMPARE(OemInfo::organizationName(), expected);
}

void tst_Translations::companyFileLast()
{
    AppLayout layout;
    QVERIFY(layout.isValid());
    // No translations key is written, so the default list is used. It gains the company's file
    // because settings/company is set.
    QVERIFY(layout.writeSettings({{QStringLiteral("settings/language"), QStringLiteral("en")},
                                  {QStringLiteral("settings/company"), QStringLiteral("acme")}}));
    // The shipped vy_en goes into ../translations and the company's file into ".". Both are found,
    // each in its own directory.
    QVERIFY(layout.place(shippedQm(QStringLiteral("vy_en")), QStringLiteral("../translations"),
                         QStringLiteral("vy_en.qm")));
    QVERIFY(layout.place(testQm(QStringLiteral("acme")), QStringLiteral("."),
                         QStringLiteral("acme_en.qm")));

    MessageCapture capture(MessageCapture::ofCategory("vy.translation"));
    // Qt asks the installed translators newest first, so the company's file, installed last, is
    // consulted before vy's for every lookup.
    installTranslators();
    // The lines come in installation order: Qt's, then vy, then the company's file.
    QCOMPARE(capture.messages(),
             QStringList({qtLine(QStringLiteral("en")), loaded(QStringLiteral("vy_en")),
                          loaded(QStringLiteral("acme_en"))}));

    // The company's file is searched first; what it lacks comes from ours.
    QCOMPARE(OemInfo::organizationName(), QStringLiteral("Acme"));
    QCOMPARE(OemInfo::oemIdText(), QStringLiteral("0042"));
    QCOMPARE(OemInfo::vyApplicationName(),
             QStringLiteral("Velmora Fully Automatic Coagulation Test Software"));
}

void tst_Translations::storedListReplacesDefaults()
{
    AppLayout layout;
    QVERIFY(layout.isValid());
    // A stored list of "vy" replaces the whole default set. The company setting adds nothing, even
    // though its file sits in ".", and Qt's file is not searched either.
    QVERIFY(
        layout.writeSettings({{QStringLiteral("settings/language"), QStringLiteral("en")},
                              {QStringLiteral("settings/company"), QStringLiteral("acme")},
                              {QStringLiteral("settings/translations"), QStringLiteral("vy")}}));
    // vy_en in ".." is found because "." holds only the company's file under another name.
    QVERIFY(layout.place(shippedQm(QStringLiteral("vy_en")), QStringLiteral(".."),
                         QStringLiteral("vy_en.qm")));
    QVERIFY(layout.place(testQm(QStringLiteral("acme")), QStringLiteral("."),
                         QStringLiteral("acme_en.qm")));

    MessageCapture capture(MessageCapture::ofCategory("vy.translation"));
    installTranslators();
    // A single line proves the stored list alone decided what was searched.
    QCOMPARE(capture.messages(), QStringList{loaded(QStringLiteral("vy_en"))});
    // The company's file was never loaded, so the organization name is not the company's.
    QCOMPARE(OemInfo::organizationName(), QStringLiteral("Velmora"));
}

void tst_Translations::everyCallInstallsASet()
{
    AppLayout layout;
    QVERIFY(layout.isValid());
    // The list is stored as a QStringList. "missing" has no file anywhere, so it yields a
    // not-found line.
    QVERIFY(layout.writeSettings(
        {{QStringLiteral("settings/language"), QStringLiteral("en")},
         {QStringLiteral("settings/translations"), QStringList{"vy", "missing"}}}));
    QVERIFY(layout.place(shippedQm(QStringLiteral("vy_en")), QStringLiteral("."),
                         QStringLiteral("vy_en.qm")));

    MessageCapture capture(MessageCapture::ofCategory("vy.translation"));
    installTranslators();
    // Called twice on purpose. Each call logs its whole set of lines again, and each adds a
    // translator for the one file found. The first call's translator is still a child of qApp
    // after the second, so two are counted.
    installTranslators();
    const QStringList once = {loaded(QStringLiteral("vy_en")),
                              notFound(QStringLiteral("missing_en"))};
    // once holds one loaded line and one not-found line; the capture has to hold that pair twice,
    // in call order.
    QCOMPARE(capture.messages(), once + once);
    // One translator per file found, owned by the application object.
    QCOMPARE(qApp->findChildren<QTranslator *>(QString(), Qt::FindDirectChildrenOnly).size(), 2);
}

void tst_Translations::shippedEnglish_data()
{
    QTest::addColumn<QByteArray>("context");
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<QString>("english");

    // The library's texts in the contexts where the library looks them up.
    const struct
    {
        const char *context;
        const char *source;
        const char *english;
    } texts[] = {
        {"Profile", "找不到配置文件 %1", "Cannot find the configuration file %1"},
        {"Profile", "无法加载配置文件 %1\n%2", "Cannot load the configuration file %1\n%2"},
        {"Profile", "错误的配置文件 %1", "Invalid configuration file %1"},
        {"Profile", "无法打开数据库文件 %1", "Cannot open the database file %1"},
        {"Profile", "错误的数据库文件 %1", "Invalid database file %1"},
        {"Profile", "不凝", "Not clotted"},
        {"Profile", "---.-", "---.-"},
        {"Profile", "M", "M"},
        {"Profile", "!", "!"},
        {"Profile", "<", "<"},
        {"Profile", ">", ">"},
        {"Profile", "↓", "↓"},
        {"Profile", "↑", "↑"},
        {"QObject", "结果为空", "The result is empty"},
        {"QObject", "无效的值", "Invalid value"},
        {"QObject", "未知错误", "Unknown error"},
        {"QObject", "无标准曲线", "No standard curve"},
        {"QObject", "标准曲线无效", "The standard curve is invalid"},
        {"QObject", "标准曲线设置错误", "The standard curve is set up wrongly"},
        {"QObject", "无效的计算方法", "Invalid calculation method"},
        {"QObject", "计算所需的参数不存在", "A parameter needed for the calculation is missing"},
        {"PropertyItemModel", "名称", "Name"},
        {"PropertyItemModel", "值", "Value"},
        {"OemInfo", "Velmora全自动凝血测试软件",
         "Velmora Fully Automatic Coagulation Test Software"},
        {"OemInfo", "ReportDesigner", "ReportDesigner"},
    };
    // Each row is named from its context and source, for example "Profile 不凝". Sources keep %1 and
    // %2 because translate returns the text before any arg() is applied.
    for (const auto &text : texts) {
        QTest::addRow("%s %s", text.context, text.source)
            << QByteArray(text.context) << QByteArray(text.source)
            << QString::fromUtf8(text.english);
    }
}

void tst_Translations::shippedEnglish()
{
    QFETCH(QByteArray, context);
    QFETCH(QByteArray, source);
    QFETCH(QString, english);

    AppLayout layout;
    QVERIFY(layout.isValid());
    QVERIFY(
        layout.writeSettings({{QStringLiteral("settings/language"), QStringLiteral("en")},
                              {QStringLiteral("settings/translations"), QStringLiteral("vy")}}));
    // vy_en goes into "." and the stored list holds only vy, so the installed translator comes
    // from vy_en alone.
    QVERIFY(layout.place(shippedQm(QStringLiteral("vy_en")), QStringLiteral("."),
                         QStringLiteral("vy_en.qm")));
    installTranslators();

    // translate receives the raw bytes of context and source. The source has to be the same UTF-8
    // bytes the library passes, or the lookup misses and returns the Chinese text instead.
    QCOMPARE(QCoreApplication::translate(context.constData(), source.constData()), english);
}

void tst_Translations::shippedHeadersAndAboutBox()
{
    AppLayout layout;
    QVERIFY(layout.isValid());
    QVERIFY(
        layout.writeSettings({{QStringLiteral("settings/language"), QStringLiteral("en")},
                              {QStringLiteral("settings/translations"), QStringLiteral("vy")}}));
    QVERIFY(layout.place(shippedQm(QStringLiteral("vy_en")), QStringLiteral("."),
                         QStringLiteral("vy_en.qm")));
    installTranslators();

    // Built after installTranslators, so its header texts are fetched with the English translator
    // installed.
    PropertyItemModel model;
    QCOMPARE(model.headerData(0, Qt::Horizontal).toString(), QStringLiteral("Name"));
    QCOMPARE(model.headerData(1, Qt::Horizontal).toString(), QStringLiteral("Value"));
    // vyAboutText has four placeholders, filled here with a name, a release version, a full
    // version and a file version. For example, "1.2.3" lands in the File version cell.
    QCOMPARE(OemInfo::vyAboutText().arg("A", "1", "1.2", "1.2.3"),
             QStringLiteral("<h2>A</h2>\n<table width=480>\n<tr>\n  <td>Release version: 1</td>\n"
                            "  <td>Full version: 1.2</td>\n  <td>File version: 1.2.3</td>\n"
                            "</tr>\n</table>"));
}

void tst_Translations::profileStartUpInEnglish()
{
    AppLayout layout;
    QVERIFY(layout.isValid());
    // Only the language is set, so the default list searches for vy and finds vy_en in
    // ../translations.
    QVERIFY(layout.writeSettings({{QStringLiteral("settings/language"), QStringLiteral("en")}}));
    QVERIFY(layout.place(shippedQm(QStringLiteral("vy_en")), QStringLiteral("../translations"),
                         QStringLiteral("vy_en.qm")));
    installTranslators();

    // No profile database anywhere: start-up names the file it could not find.
    MessageBoxCloser closer;
    // Constructed while closer is alive, so the message box raised at start-up is recorded and
    // closed rather than waiting for a user.
    Profile profile;
    // This is the English form of the Profile row "找不到配置文件 %1", with %1 filled by profile.db.
    QCOMPARE(closer.texts(), QStringList{"Cannot find the configuration file profile.db"});
}

QTEST_MAIN(tst_Translations)
#include "tst_translations.moc"
