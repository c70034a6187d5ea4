#include <QtTest>

#include <QColor>

#include "profile.h"
#include "tempinstallation.h"

#include <functional>
#include <memory>
#include <type_traits>

namespace {

// One typed setting reached through its own getter and setter.
struct Setting
{
    std::function<QVariant(Profile &, const QVariant &)> get;
    std::function<void(Profile &, const QVariant &, bool)> set;
    // Profile::default_<name>; the conversion rows need none.
    std::function<QVariant()> tableDefault = nullptr;
};

} // namespace

Q_DECLARE_METATYPE(Setting)

// A row per setting: its type, its name, the default of the profile's table written out by hand,
// two defaults for a caller to pass, a value to store and the form in which the table holds it.
#define SETTING_ROW(Type, name, tableDefault, defaultValue, otherDefault, stored, storedForm) \
    static_assert(std::is_same<decltype(&Profile::name), Type (Profile::*)(const Type &)>::value, \
                  #name); \
    static_assert(std::is_same<decltype(&Profile::set_##name), \
                               void (Profile::*)(const Type &, bool)>::value, \
                  "set_" #name); \
    static_assert(std::is_same<decltype(&Profile::default_##name), Type (*)()>::value, \
                  "default_" #name); \
    QTest::newRow(#name) << QStringLiteral(#name) \
                         << Setting{[](Profile &p, const QVariant &d) { \
                                        return QVariant::fromValue(p.name(d.value<Type>())); \
                                    }, \
                                    [](Profile &p, const QVariant &v, bool save) { \
                                        p.set_##name(v.value<Type>(), save); \
                                    }, \
                                    [] { return QVariant::fromValue(Profile::default_##name()); }} \
                         << QVariant::fromValue(Type(tableDefault)) \
                         << QVariant::fromValue(Type(defaultValue)) \
                         << QVariant::fromValue(Type(otherDefault)) \
                         << QVariant::fromValue(Type(stored)) << QVariant(storedForm)

class tst_Settings : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void tableDefaults_data() { addSettings(); }
    void tableDefaults();
    void noTableDefault_data();
    void noTableDefault();
    void defaults_data() { addSettings(); }
    void defaults();
    void storedValueWins_data() { addSettings(); }
    void storedValueWins();
    void unsavedChange_data() { addSettings(); }
    void unsavedChange();
    void conversionsAfterRestart_data();
    void conversionsAfterRestart();

private:
    static void addSettings();

    std::unique_ptr<TempInstallation> m_installation;
};

// Every test runs in a throw-away installation of its own, with the four databases.
void tst_Settings::init()
{
    m_installation = std::make_unique<TempInstallation>();
    QVERIFY2(m_installation->isValid(), qPrintable(m_installation->errorString()));
    QVERIFY(m_installation->createDatabases());
}

void tst_Settings::cleanup()
{
    m_installation.reset();
}

void tst_Settings::addSettings()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<Setting>("setting");
    QTest::addColumn<QVariant>("tableDefault");
    QTest::addColumn<QVariant>("defaultValue");
    QTest::addColumn<QVariant>("otherDefault");
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QVariant>("storedForm");

    const QColor red(255, 0, 0);
    const QColor amber(255, 170, 0, 255);
    const QColor teal(0x12, 0xab, 0x34);

    SETTING_ROW(QString, statim_sample_prefix, "S", "S", "U", "ST", "ST");
    SETTING_ROW(QString, qc_sample_prefix, "QC", "QC", "Q", "QK", "QK");
    SETTING_ROW(QString, calibrator_prefix, QString(), "CAL", "C", "K", "K");
    SETTING_ROW(QString, result_is_preparing, QString(), "preparing", "", "准备", "准备");
    SETTING_ROW(QString, result_can_not_be_calculated, "---.-", "---.-", "?", "***", "***");
    SETTING_ROW(QString, result_is_incubating, QString(), "incubating", "", "温育", "温育");
    SETTING_ROW(QString, result_is_analysing, QString(), "analysing", "", "分析", "分析");
    SETTING_ROW(QString, result_not_clotted, "不凝", "不凝", "NC", "未凝", "未凝");
    SETTING_ROW(QString, dilution_result_flag, "!", "!", "D", "*", "*");
    SETTING_ROW(QString, lower_report_limit_flag, "<", "<", "L", "<<", "<<");
    SETTING_ROW(QString, upper_report_limit_flag, ">", ">", "H", ">>", ">>");
    SETTING_ROW(QString, lower_mark_limit_flag, "↓", "↓", "l", "v", "v");
    SETTING_ROW(QString, upper_mark_limit_flag, "↑", "↑", "h", "^", "^");
    SETTING_ROW(QString, manual_input_flag, "M", "M", "m", "#", "#");
    SETTING_ROW(QString, replication_diff_flag, QString(), "", "R", "~", "~");
    SETTING_ROW(QColor, color_of_waiting, QColor(), Qt::gray, Qt::white, teal, "#12ab34");
    SETTING_ROW(QColor, color_of_dispensing, QColor(), Qt::blue, Qt::white, teal, "#12ab34");
    SETTING_ROW(QColor, color_of_incubating, QColor(), Qt::yellow, Qt::white, teal, "#12ab34");
    SETTING_ROW(QColor, color_of_analysing, QColor(), Qt::green, Qt::white, teal, "#12ab34");
    SETTING_ROW(QColor, color_of_null_result, red, red, Qt::black, teal, "#12ab34");
    SETTING_ROW(QColor, color_of_lower_report, red, red, Qt::black, teal, "#12ab34");
    SETTING_ROW(QColor, color_of_upper_report, red, red, Qt::black, teal, "#12ab34");
    SETTING_ROW(QColor, color_of_lower_mark, amber, amber, Qt::black, teal, "#12ab34");
    SETTING_ROW(QColor, color_of_upper_mark, amber, amber, Qt::black, QColor(0, 0, 255), "#0000ff");
    SETTING_ROW(QString, analysis_display_assay, QString(), "PT,APTT", "", "TT", "TT");
    SETTING_ROW(QString, patient_display_fields, QString(), "name,age", "", "bed", "bed");
    SETTING_ROW(int, max_qc_file, 0, 20, 0, 31, 31);
    SETTING_ROW(int, qc_method, 0, 1, 0, -2, -2);
    SETTING_ROW(QString, hospital, QString(), "North", "", "South", "South");
    SETTING_ROW(bool, is_touch_screen, false, false, false, true, 1);
}

// The profile's table gives each setting's default in the setting's type, by key and through the
// setting's own accessor alike.
void tst_Settings::tableDefaults()
{
    QFETCH(QString, key);
    QFETCH(Setting, setting);
    QFETCH(QVariant, tableDefault);

    const QVariant byKey = Profile::defaultValue(key);
    QCOMPARE(byKey.userType(), tableDefault.userType());
    QCOMPARE(byKey, tableDefault);
    const QVariant bySetting = setting.tableDefault();
    QCOMPARE(bySetting.userType(), tableDefault.userType());
    QCOMPARE(bySetting, tableDefault);
}

void tst_Settings::noTableDefault_data()
{
    QTest::addColumn<QString>("key");

    QTest::newRow("unknown key") << QStringLiteral("no_such_setting");
    QTest::newRow("settings.ini key") << QStringLiteral("db/profile");
    QTest::newRow("other case") << QStringLiteral("Hospital");
    QTest::newRow("setter's name") << QStringLiteral("set_hospital");
    QTest::newRow("empty") << QString();
}

void tst_Settings::noTableDefault()
{
    QFETCH(QString, key);
    QVERIFY(!Profile::defaultValue(key).isValid());
}

void tst_Settings::defaults()
{
    QFETCH(QString, key);
    QFETCH(Setting, setting);
    QFETCH(QVariant, defaultValue);
    QFETCH(QVariant, otherDefault);

    Profile profile;
    QSignalSpy changed(&profile, &Profile::valueChanged);
    QVERIFY(changed.isValid());

    QVERIFY(!profile.keys().contains(key));
    const QVariant result = setting.get(profile, defaultValue);
    QCOMPARE(result.userType(), defaultValue.userType());
    QCOMPARE(result, defaultValue);
    QCOMPARE(profile.keys(), QStringList{key});
    // Still no value: a later call with another default returns that one.
    QCOMPARE(setting.get(profile, otherDefault), otherDefault);
    QCOMPARE(changed.count(), 0);
    QVERIFY(m_installation->profileRows().isEmpty());
}

void tst_Settings::storedValueWins()
{
    QFETCH(QString, key);
    QFETCH(Setting, setting);
    QFETCH(QVariant, defaultValue);
    QFETCH(QVariant, otherDefault);
    QFETCH(QVariant, stored);
    QFETCH(QVariant, storedForm);

    {
        Profile profile;
        QSignalSpy changed(&profile, &Profile::valueChanged);
        QVERIFY(changed.isValid());
        setting.set(profile, stored, true);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.at(0).at(0).toString(), key);
        // Announced in the setting's own type (a colour as a colour, not as text).
        QCOMPARE(changed.at(0).at(1).value<QVariant>().userType(), stored.userType());
        QCOMPARE(m_installation->profileRows(), QVariantMap({{key, storedForm}}));

        QCOMPARE(setting.get(profile, defaultValue), stored);
        QCOMPARE(setting.get(profile, otherDefault), stored);
    }
    Profile restarted;
    QCOMPARE(setting.get(restarted, defaultValue), stored);
    QCOMPARE(setting.get(restarted, otherDefault), stored);
}

void tst_Settings::unsavedChange()
{
    QFETCH(QString, key);
    QFETCH(Setting, setting);
    QFETCH(QVariant, defaultValue);
    QFETCH(QVariant, otherDefault);
    QFETCH(QVariant, storedForm);

    QVERIFY(m_installation->putProfileRows({{key, storedForm}}));
    const QVariant stored = [&] {
        Profile before;
        return setting.get(before, defaultValue);
    }();
    {
        Profile profile;
        QSignalSpy changed(&profile, &Profile::valueChanged);
        QVERIFY(changed.isValid());
        setting.set(profile, otherDefault, false);
        QCOMPARE(setting.get(profile, defaultValue), otherDefault);
        QCOMPARE(changed.count(), 0);
        QCOMPARE(m_installation->profileRows(), QVariantMap({{key, storedForm}}));
    }
    Profile restarted;
    QCOMPARE(setting.get(restarted, otherDefault), stored);
}

void tst_Settings::conversionsAfterRestart_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<Setting>("setting");
    QTest::addColumn<QVariant>("storedForm");
    QTest::addColumn<QVariant>("defaultValue");
    QTest::addColumn<QVariant>("expected");

    const Setting colour{[](Profile &p, const QVariant &d) {
                             return QVariant(p.color_of_null_result(d.value<QColor>()));
                         },
                         [](Profile &p, const QVariant &v, bool s) {
                             p.set_color_of_null_result(v.value<QColor>(), s);
                         }};
    const Setting integer{
        [](Profile &p, const QVariant &d) { return QVariant(p.max_qc_file(d.toInt())); },
        [](Profile &p, const QVariant &v, bool s) { p.set_max_qc_file(v.toInt(), s); }};
    const Setting boolean{
        [](Profile &p, const QVariant &d) { return QVariant(p.is_touch_screen(d.toBool())); },
        [](Profile &p, const QVariant &v, bool s) { p.set_is_touch_screen(v.toBool(), s); }};
    const Setting text{
        [](Profile &p, const QVariant &d) { return QVariant(p.hospital(d.toString())); },
        [](Profile &p, const QVariant &v, bool s) { p.set_hospital(v.toString(), s); }};
    const QVariant red = QColor(Qt::red);

    QTest::newRow("colour name text") << "color_of_null_result" << colour << QVariant("#00ff7f")
                                      << red << QVariant(QColor(0, 255, 127));
    QTest::newRow("colour text not a colour")
        << "color_of_null_result" << colour << QVariant("reddish") << red << QVariant(QColor());
    QTest::newRow("colour from a number")
        << "color_of_null_result" << colour << QVariant(12) << red << QVariant(QColor());
    QTest::newRow("integer text") << "max_qc_file" << integer << QVariant("42") << QVariant(7)
                                  << QVariant(42);
    QTest::newRow("integer") << "max_qc_file" << integer << QVariant(-3) << QVariant(7)
                             << QVariant(-3);
    QTest::newRow("integer text not a number")
        << "max_qc_file" << integer << QVariant("many") << QVariant(7) << QVariant(0);
    QTest::newRow("boolean 1") << "is_touch_screen" << boolean << QVariant(1) << QVariant(false)
                               << QVariant(true);
    QTest::newRow("boolean 0") << "is_touch_screen" << boolean << QVariant(0) << QVariant(true)
                               << QVariant(false);
    QTest::newRow("boolean text false")
        << "is_touch_screen" << boolean << QVariant("false") << QVariant(true) << QVariant(false);
    QTest::newRow("text from an integer")
        << "hospital" << text << QVariant(12) << QVariant("none") << QVariant("12");
    QTest::newRow("text from a blob") << "hospital" << text << QVariant(QByteArray("North"))
                                      << QVariant("none") << QVariant("North");
}

void tst_Settings::conversionsAfterRestart()
{
    QFETCH(QString, key);
    QFETCH(Setting, setting);
    QFETCH(QVariant, storedForm);
    QFETCH(QVariant, defaultValue);
    QFETCH(QVariant, expected);

    QVERIFY(m_installation->putProfileRows({{key, storedForm}}));
    Profile profile;
    const QVariant result = setting.get(profile, defaultValue);
    QCOMPARE(result.userType(), expected.userType());
    QCOMPARE(result, expected);
}

QTEST_GUILESS_MAIN(tst_Settings)
#include "tst_settings.moc"
