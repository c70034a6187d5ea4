/*
 * Tests how AnalysisResult reads a result text into a kind, a value and flag bits, and how it
 * writes a result back as text, colour and error text, using the marker texts and colours held by
 * the process-wide Profile. Each data-driven test stores its row's settings in the profile cache
 * through applySettings, and init() clears them with resetSettings before every row, so no row
 * sees another row's markers. Parsing is checked in several ways: against a prepared before()
 * state, through fromString and the other entry points, against the QRegExp reference pattern on
 * random texts, and from worker threads, both with fixed settings and while the main thread keeps
 * changing them. The tests for display text, markers, error texts, foreground colours, round trips
 * and installed translations follow in the same way.
 */
#include <QtTest>

#include "analysisresult.h"
#include "profile.h"
#include "resulttext_p.h"
#include "tempinstallation.h"

#include <QBrush>
#include <QColor>
#include <QRandomGenerator>
#include <QThread>
#include <QTranslator>

#include <atomic>
#include <cstring>
#include <memory>

// Display settings to apply before a row runs: setting name to a text or a colour. Settings
// not named keep their defaults.
using Settings = QVariantMap;

// What a parse row expects to happen to the result it parses into. parse() compares a different
// set of fields for each case, and fromString gives a null result for anything but Parsed.
enum Outcome {
    Parsed, // kind, value and flags come from the text
    Unchanged, // the text does not match
    FlagsOnly // the number does not convert: only the flags are replaced
};
// QTest data columns and QFETCH need the type registered as a metatype before a row can hold an
// Outcome.
Q_DECLARE_METATYPE(Outcome)

namespace {

using TextSetter = void (Profile::*)(const QString &, bool);
using ColorSetter = void (Profile::*)(const QColor &, bool);

// Maps each text setting name the rows use to the Profile setter that stores it. The
// function-local static is built once, on first use. A name missing from this table makes
// applySettings fail rather than being silently ignored.
const QHash<QString, TextSetter> &textSetters()
{
    static const QHash<QString, TextSetter> setters{
        {QStringLiteral("manual_input_flag"), &Profile::set_manual_input_flag},
        {QStringLiteral("dilution_result_flag"), &Profile::set_dilution_result_flag},
        {QStringLiteral("lower_report_limit_flag"), &Profile::set_lower_report_limit_flag},
        {QStringLiteral("upper_report_limit_flag"), &Profile::set_upper_report_limit_flag},
        {QStringLiteral("replication_diff_flag"), &Profile::set_replication_diff_flag},
        {QStringLiteral("lower_mark_limit_flag"), &Profile::set_lower_mark_limit_flag},
        {QStringLiteral("upper_mark_limit_flag"), &Profile::set_upper_mark_limit_flag},
        {QStringLiteral("result_not_clotted"), &Profile::set_result_not_clotted},
        {QStringLiteral("result_can_not_be_calculated"),
         &Profile::set_result_can_not_be_calculated}};
    return setters;
}

// The colour counterpart of textSetters. applySettings picks this table whenever the variant holds
// a QColor.
const QHash<QString, ColorSetter> &colorSetters()
{
    static const QHash<QString, ColorSetter> setters{
        {QStringLiteral("color_of_null_result"), &Profile::set_color_of_null_result},
        {QStringLiteral("color_of_lower_report"), &Profile::set_color_of_lower_report},
        {QStringLiteral("color_of_upper_report"), &Profile::set_color_of_upper_report},
        {QStringLiteral("color_of_lower_mark"), &Profile::set_color_of_lower_mark},
        {QStringLiteral("color_of_upper_mark"), &Profile::set_color_of_upper_mark}};
    return setters;
}

// Through the typed setters, in the cache only.
bool applySettings(const Settings &settings)
{
    // A QColor value is routed to a colour setter and any other value is converted to text.
    // Returning false on an unknown name lets the row fail through QVERIFY, so a misspelt key
    // cannot leave a default in place unnoticed. QVariantMap iterates in key order, so the order
    // in which a row lists its settings does not matter.
    Profile &profile = Profile::instance();
    for (auto it = settings.cbegin(); it != settings.cend(); ++it) {
        if (it.value().userType() == QMetaType::QColor) {
            const ColorSetter setter = colorSetters().value(it.key());
            if (!setter)
                return false;
            (profile.*setter)(it.value().value<QColor>(), false);
        } else {
            const TextSetter setter = textSetters().value(it.key());
            if (!setter)
                return false;
            (profile.*setter)(it.value().toString(), false);
        }
    }
    return true;
}

// Back to "no value stored", so every getter returns the default it is given.
void resetSettings()
{
    Profile &profile = Profile::instance();
    // Goes through the names of both tables, so every setting that applySettings can write is
    // cleared here too, including any name later added to a table. An invalid QVariant is the
    // value that returns each getter to its default.
    for (const QString &key : textSetters().keys() + colorSetters().keys())
        profile.setValue(key, QVariant(), false);
}

// The test texts hold non-ASCII markers and blanks, so they are read explicitly as UTF-8.
QString s(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

// Builds an expected result from a kind, a value and flag bits. Flags default to 0, so rows
// without markers read like the parse output they are compared with.
AnalysisResult make(AnalysisResult::ErrorCode kind, double value, int flags = 0)
{
    AnalysisResult result(kind, value);
    result.setFlags(flags);
    return result;
}

// The state a text is parsed into: every field differs from what a text can give.
AnalysisResult before()
{
    // Unchanged and FlagsOnly rows compare against these fields. parse() also checks that the id 9
    // and the error text survive every outcome, and the extra 0x40 bit shows whether a parse
    // replaced the flags or only added to them.
    AnalysisResult result;
    result.setErrorText(QStringLiteral("own text"));
    result.setValue(AnalysisResult::GreaterThan, 42.0);
    result.setFlags(vy::ManualTest | vy::NoHighlight | 0x40);
    result.setId(9);
    return result;
}

// Prints all three parsed parts on one line, so a failing QCOMPARE shows the whole difference.
// With 17 significant digits, two different doubles never print alike: 999.9 and 999.9004 give
// distinct text.
QString describe(const AnalysisResult &r)
{
    return QStringLiteral("kind %1 value %2 flags 0x%3")
        .arg(int(r.error()))
        .arg(r.value(), 0, 'g', 17)
        .arg(r.flags(), 0, 16);
}

// Returns a bool, so worker threads can count mismatches instead of calling QCOMPARE. The value is
// compared bit for bit with memcmp, which treats a NaN as equal to itself and keeps 0.0 apart from
// -0.0.
bool sameParse(const AnalysisResult &a, const AnalysisResult &b)
{
    const double x = a.value();
    const double y = b.value();
    return a.error() == b.error() && a.flags() == b.flags()
        && std::memcmp(&x, &y, sizeof(double)) == 0;
}

} // namespace

// QtTest runs the private slots in declaration order. initTestCase runs once before all of them,
// init before each function and each data row, and cleanupTestCase once at the end.
class tst_ResultText : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void parse_data();
    void parse();
    void parseEntryPoints();
    void changedSettingAppliesNextCall();
    void fastPathMatchesPattern_data();
    void fastPathMatchesPattern();
    void concurrentParsing();
    void concurrentParsingWhileSettingsChange();
    void toString_data();
    void toString();
    void markers_data();
    void markers();
    void errorText_data();
    void errorText();
    void ownErrorText();
    void foregroundRole_data();
    void foregroundRole();
    void roundTrip_data();
    void roundTrip();
    void translations();

private:
    // Owns the temporary installation that the profile's database lives on. It exists from
    // initTestCase until cleanupTestCase.
    std::unique_ptr<TempInstallation> m_installation;
};

// One installation for the whole program: the process-wide profile starts up on it once and
// must keep its connections for as long as the tests run.
void tst_ResultText::initTestCase()
{
    // The databases must exist before any test reaches Profile::instance(), and the check that the
    // database is open proves the profile found them. QVERIFY2 adds the installation's error text
    // to the failure message.
    m_installation.reset(new TempInstallation);
    QVERIFY2(m_installation->isValid(), qPrintable(m_installation->errorString()));
    QVERIFY(m_installation->createDatabases());
    QVERIFY(Profile::instance().database().isOpen());
}

void tst_ResultText::cleanupTestCase()
{
    // The settings are cleared while the installation still exists, and only then is the
    // installation destroyed.
    resetSettings();
    m_installation.reset();
}

void tst_ResultText::init()
{
    // applySettings only adds values, so without this reset a row would inherit the markers of the
    // row before it.
    resetSettings();
}

void tst_ResultText::parse_data()
{
    // Only the columns the outcome asks for are compared: kind and value for Parsed rows only,
    // flags for Parsed and FlagsOnly rows.
    QTest::addColumn<Settings>("settings");
    QTest::addColumn<QString>("text");
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<AnalysisResult::ErrorCode>("kind");
    QTest::addColumn<double>("value");
    QTest::addColumn<int>("flags");

    const auto valid = AnalysisResult::ValidNumber;
    const auto less = AnalysisResult::LessThan;
    const auto greater = AnalysisResult::GreaterThan;
    const auto notClotted = AnalysisResult::NotClotted;
    const auto none = AnalysisResult::NullResult;

    // The lambdas capture group and settings by reference, so each row takes the values assigned
    // just before it. The tag joins the group and the quoted text, which keeps tags unique even
    // when groups reuse a text such as "<5".
    QString group;
    Settings settings;
    const auto row = [&](const QString &text, Outcome outcome, AnalysisResult::ErrorCode kind,
                         double value, int flags) {
        const QByteArray tag = group.toUtf8() + ": \"" + text.toUtf8() + '"';
        QTest::newRow(tag.constData()) << settings << text << outcome << kind << value << flags;
    };
    // NullResult, 0 and 0 only fill the columns. For an unchanged row parse() compares with the
    // before() state, and fromString is expected to stay null.
    const auto unchanged = [&](const QString &text) { row(text, Unchanged, none, 0.0, 0); };

    // The default markers, as these rows show them, are M, !, <, >, ↓, ↑ and the not-clotted text.
    // The replication marker is empty by default.
    group = QStringLiteral("default");
    settings = {};
    // Surrounding blanks are trimmed, and the usual decimal forms are accepted: a leading or
    // trailing point, a sign, and an exponent in either case with or without its own sign.
    row(s("12.5"), Parsed, valid, 12.5, 0);
    row(s("  7  "), Parsed, valid, 7.0, 0);
    row(s(".5"), Parsed, valid, 0.5, 0);
    row(s("5."), Parsed, valid, 5.0, 0);
    row(s("1e3"), Parsed, valid, 1000.0, 0);
    row(s("-3"), Parsed, valid, -3.0, 0);
    row(s("+5"), Parsed, valid, 5.0, 0);
    row(s("1E-2"), Parsed, valid, 0.01, 0);
    row(s("2.5e+2"), Parsed, valid, 250.0, 0);
    row(s("\t12\n"), Parsed, valid, 12.0, 0);
    row(s("\u3000"
          "12"),
        Parsed, valid, 12.0, 0); // ideographic space is a blank too
    // A run of limit markers is read as a set. Repeating < keeps 0x4 once, and < together with >
    // gives the GreaterThan kind with both 0x4 and 0x8, in either order.
    row(s("<5"), Parsed, less, 5.0, 0x4);
    row(s("< 5"), Parsed, less, 5.0, 0x4);
    row(s("<<5"), Parsed, less, 5.0, 0x4);
    // Prefix markers stand before the number and suffix markers after it, with blanks allowed
    // between a marker run and the number. For example, "M!12↓" sets 0x8000, 0x2 and 0x10 at once.
    row(s("> 300 ↑"), Parsed, greater, 300.0, 0x8 | 0x20);
    row(s("M!12↓"), Parsed, valid, 12.0, 0x8000 | 0x2 | 0x10);
    row(s("M< 5 ↓"), Parsed, less, 5.0, 0x8000 | 0x4 | 0x10);
    row(s("M 5"), Parsed, valid, 5.0, 0x8000);
    row(s("<>5"), Parsed, greater, 5.0, 0x4 | 0x8);
    row(s("><5"), Parsed, greater, 5.0, 0x4 | 0x8);
    row(s("5↑↓"), Parsed, valid, 5.0, 0x10 | 0x20);
    // The not-clotted text takes the place of the number and gives the NotClotted kind with the
    // value 999.9. Prefix and suffix markers may still surround it.
    row(s("不凝"), Parsed, notClotted, 999.9, 0);
    row(s("!不凝"), Parsed, notClotted, 999.9, 0x2);
    row(s(" M 不凝 ↑ "), Parsed, notClotted, 999.9, 0x8000 | 0x20);
    // No not-clotted snapping for a typed number.
    row(s("999.9"), Parsed, valid, 999.9, 0);
    // A value close to 999.9 is kept exactly and is not snapped to it.
    row(s("999.9004"), Parsed, valid, 999.9004, 0);
    // None of these texts may touch the result: empty or blank text, letters, a marker after the
    // number, a blank inside a marker run ("M M5", "5 ↓ ↑"), a suffix marker placed first, two
    // numbers, an incomplete exponent, a lowercase m, and the not-clotted text joined to a number.
    unchanged(s(""));
    unchanged(s("   "));
    unchanged(s("abc"));
    unchanged(s("5 M"));
    unchanged(s("M M5"));
    unchanged(s("+-5"));
    unchanged(s("5 ↓ ↑"));
    unchanged(s("↓5"));
    unchanged(s("5!"));
    unchanged(s("12 13"));
    unchanged(s("1e"));
    unchanged(s("."));
    unchanged(s("e5"));
    unchanged(s("不凝5"));
    unchanged(s("5不凝"));
    unchanged(s("m5"));
    // Digits of other scripts match the pattern but do not convert.
    row(s("<１２"), FlagsOnly, none, 0.0, 0x4);
    row(s("M٣"), FlagsOnly, none, 0.0, 0x8000);
    // An exponent beyond double range does not convert either.
    row(s("1e999 ↑"), FlagsOnly, none, 0.0, 0x20);

    // Custom markers replace the defaults completely: the default characters stop matching in the
    // unchanged rows below, and a partial marker such as "L" does not match either.
    group = QStringLiteral("letters");
    settings = {{QStringLiteral("manual_input_flag"), s("H")},
                {QStringLiteral("dilution_result_flag"), s("D")},
                {QStringLiteral("lower_report_limit_flag"), s("LO")},
                {QStringLiteral("upper_report_limit_flag"), s("HI")},
                {QStringLiteral("lower_mark_limit_flag"), s("v")},
                {QStringLiteral("upper_mark_limit_flag"), s("^")},
                {QStringLiteral("result_not_clotted"), s("NC")}};
    // "HDLO" splits into H, D and LO, which gives 0x8000, 0x2 and 0x4 with the LessThan kind, and
    // the suffix "v" adds 0x10. In "LOHI5" both limit markers together give GreaterThan with 0x4
    // and 0x8.
    row(s("HDLO 5 v"), Parsed, less, 5.0, 0x8000 | 0x2 | 0x4 | 0x10);
    row(s("HI 7 ^"), Parsed, greater, 7.0, 0x8 | 0x20);
    row(s("LOHI5"), Parsed, greater, 5.0, 0x4 | 0x8);
    row(s("NC"), Parsed, notClotted, 999.9, 0);
    row(s("D NC"), Parsed, notClotted, 999.9, 0x2);
    unchanged(s("不凝"));
    unchanged(s("<5"));
    unchanged(s("M5"));
    unchanged(s("5 ↓"));
    unchanged(s("L5"));

    group = QStringLiteral("replication R");
    // Once the replication marker is set, it gives 0x400 and may stand anywhere in the prefix run,
    // before or after the other markers.
    settings = {{QStringLiteral("replication_diff_flag"), s("R")}};
    row(s("R5"), Parsed, valid, 5.0, 0x400);
    row(s("M!R<5"), Parsed, less, 5.0, 0x8000 | 0x2 | 0x400 | 0x4);
    row(s("RM 5"), Parsed, valid, 5.0, 0x8000 | 0x400);

    group = QStringLiteral("metacharacters");
    // Markers made of regular-expression metacharacters are matched as plain text, so "(<)" and
    // "{2}" are literal markers. The default "<" no longer matches because it is not a marker any
    // more.
    settings = {{QStringLiteral("manual_input_flag"), s("\\")},
                {QStringLiteral("dilution_result_flag"), s("*")},
                {QStringLiteral("lower_report_limit_flag"), s("(<)")},
                {QStringLiteral("upper_report_limit_flag"), s("[>]")},
                {QStringLiteral("replication_diff_flag"), s("$")},
                {QStringLiteral("lower_mark_limit_flag"), s("|")},
                {QStringLiteral("upper_mark_limit_flag"), s("{2}")},
                {QStringLiteral("result_not_clotted"), s("?")}};
    row(s("\\*(<)5"), Parsed, less, 5.0, 0x8000 | 0x2 | 0x4);
    row(s("$[>] 5 {2}"), Parsed, greater, 5.0, 0x400 | 0x8 | 0x20);
    row(s("5|"), Parsed, valid, 5.0, 0x10);
    row(s("?"), Parsed, notClotted, 999.9, 0);
    unchanged(s("<5"));
    unchanged(s("5 2"));

    // A search for the alternation takes the longest marker at the leftmost place.
    group = QStringLiteral("nested markers");
    // "<<" as the upper limit marker shares its character with the default lower marker. For
    // "<<<5", the leftmost place is position 0 and the longest marker there is "<<", which gives
    // 0x8. The remaining "<" gives 0x4, so the result is GreaterThan with both bits.
    settings = {{QStringLiteral("upper_report_limit_flag"), s("<<")}};
    row(s("<5"), Parsed, less, 5.0, 0x4);
    row(s("<<5"), Parsed, greater, 5.0, 0x8);
    row(s("<<<5"), Parsed, greater, 5.0, 0x4 | 0x8);

    // The first marker in order that equals the match names the flag.
    group = QStringLiteral("equal markers");
    // All three markers are "X", and the manual marker is checked first, so "X" gives only 0x8000.
    // A second "X" adds nothing new.
    settings = {{QStringLiteral("manual_input_flag"), s("X")},
                {QStringLiteral("dilution_result_flag"), s("X")},
                {QStringLiteral("lower_report_limit_flag"), s("X")}};
    row(s("X5"), Parsed, valid, 5.0, 0x8000);
    row(s("XX5"), Parsed, valid, 5.0, 0x8000);

    group = QStringLiteral("no markers");
    // With every marker empty, only a bare number with blanks parses; the default characters and
    // the not-clotted text are no longer recognised.
    settings = {{QStringLiteral("manual_input_flag"), s("")},
                {QStringLiteral("dilution_result_flag"), s("")},
                {QStringLiteral("lower_report_limit_flag"), s("")},
                {QStringLiteral("upper_report_limit_flag"), s("")},
                {QStringLiteral("lower_mark_limit_flag"), s("")},
                {QStringLiteral("upper_mark_limit_flag"), s("")},
                {QStringLiteral("result_not_clotted"), s("")}};
    row(s(" 5 "), Parsed, valid, 5.0, 0);
    unchanged(s("<5"));
    unchanged(s("5↑"));
    unchanged(s("不凝"));

    // Markers made of number characters or blanks: the pattern's own split decides.
    group = QStringLiteral("sign markers");
    // "+" now sets the manual bit instead of acting as a sign, and "-" gives the lower limit
    // instead of a negative value. "5e" is 5 with the lower mark, while "5e3" is 5000, so "e"
    // belongs to the number only when digits follow it.
    settings = {{QStringLiteral("manual_input_flag"), s("+")},
                {QStringLiteral("lower_report_limit_flag"), s("-")},
                {QStringLiteral("lower_mark_limit_flag"), s("e")}};
    row(s("+5"), Parsed, valid, 5.0, 0x8000);
    row(s("-5"), Parsed, less, 5.0, 0x4);
    row(s("5e"), Parsed, valid, 5.0, 0x10);
    row(s("5e3"), Parsed, valid, 5000.0, 0);
    row(s("+-5"), Parsed, less, 5.0, 0x8000 | 0x4);
    row(s("+--5"), Parsed, less, 5.0, 0x8000 | 0x4);

    group = QStringLiteral("blank texts");
    // Marker texts may contain blanks. "not clotted" must be matched with exactly its one blank,
    // and " ^" as the upper mark lets "5 ^" parse.
    settings = {{QStringLiteral("result_not_clotted"), s("not clotted")},
                {QStringLiteral("upper_mark_limit_flag"), s(" ^")}};
    row(s("not clotted"), Parsed, notClotted, 999.9, 0);
    row(s("! not clotted ^"), Parsed, notClotted, 999.9, 0x2 | 0x20);
    row(s("5 ^"), Parsed, valid, 5.0, 0x20);
    unchanged(s("not  clotted"));
}

void tst_ResultText::parse()
{
    QFETCH(Settings, settings);
    QFETCH(QString, text);
    QFETCH(Outcome, outcome);
    QFETCH(AnalysisResult::ErrorCode, kind);
    QFETCH(double, value);
    QFETCH(int, flags);
    // A row's settings are applied before parsing, on top of the defaults that init() restored.
    QVERIFY(applySettings(settings));

    // original is kept for two purposes: to compare fields that must stay unchanged, and to prove
    // that writing into the copy did not write through to it.
    const AnalysisResult original = before();
    AnalysisResult result = original;
    result.setValue(text);

    // For FlagsOnly rows the pattern matched but the number did not convert. The kind and value of
    // before() remain, while the flags are replaced outright, so the 0x40, ManualTest and
    // NoHighlight bits of before() are gone.
    switch (outcome) {
    case Parsed:
        QCOMPARE(result.error(), kind);
        QCOMPARE(result.value(), value);
        QCOMPARE(result.flags(), flags);
        break;
    case Unchanged:
        QCOMPARE(result.error(), original.error());
        QCOMPARE(result.value(), original.value());
        QCOMPARE(result.flags(), original.flags());
        break;
    case FlagsOnly:
        QCOMPARE(result.error(), original.error());
        QCOMPARE(result.value(), original.value());
        QCOMPARE(result.flags(), flags);
        break;
    }
    // The rest of the result stays, the error text included, and the copy was detached.
    QCOMPARE(result.errorText(), QStringLiteral("own text"));
    QCOMPARE(result.id(), 9);
    QVERIFY(!result.isCopyOf(original));
    // original still describes like a fresh before(), which proves setValue detached the shared
    // copy before writing.
    QCOMPARE(describe(original), describe(before()));

    // A result made from the text starts out null.
    const AnalysisResult made = AnalysisResult::fromString(text);
    // fromString starts from a null result: NullResult, 0 and flags 0. An unchanged text therefore
    // keeps flags 0, while a FlagsOnly text still sets its flags. Its error text is the null
    // kind's own text.
    QCOMPARE(made.error(), outcome == Parsed ? kind : AnalysisResult::NullResult);
    QCOMPARE(made.value(), outcome == Parsed ? value : 0.0);
    QCOMPARE(made.flags(), outcome == Unchanged ? 0 : flags);
    QVERIFY(made.errorText() != QStringLiteral("own text"));
}

void tst_ResultText::parseEntryPoints()
{
    const QString text = s("M< 5 ↓");
    const AnalysisResult constructed(text);
    // 0x8014 is 0x8000 | 0x10 | 0x4, the same bits the "M< 5 ↓" parse row expects. The
    // constructor, fromString and setValue(QVariant) must all read the text alike.
    QCOMPARE(describe(constructed), describe(make(AnalysisResult::LessThan, 5.0, 0x8014)));
    QCOMPARE(describe(AnalysisResult::fromString(text)), describe(constructed));

    AnalysisResult fromVariant;
    fromVariant.setValue(QVariant(text));
    QCOMPARE(describe(fromVariant), describe(constructed));
    // A numeric variant is taken as a number rather than as text, giving ValidNumber 12 with no
    // flags.
    fromVariant.setValue(QVariant(12));
    QCOMPARE(describe(fromVariant), describe(make(AnalysisResult::ValidNumber, 12.0)));
    // An invalid variant is the empty text, which does not match.
    fromVariant.setValue(QVariant());
    QCOMPARE(describe(fromVariant), describe(make(AnalysisResult::ValidNumber, 12.0)));

    // Parsing detaches even when the text does not match: the shared null stays untouched.
    const AnalysisResult null;
    AnalysisResult parsed = null;
    parsed.setValue(QStringLiteral("abc"));
    QVERIFY(!parsed.isCopyOf(null));
    QVERIFY(!AnalysisResult(QStringLiteral("abc")).isCopyOf(null));
    // A second parse into parsed must not reach back into null. A freshly made default result
    // still shares data with null, and both still describe as NullResult with value 0.
    parsed.setValue(QStringLiteral("<7"));
    QVERIFY(null.isCopyOf(AnalysisResult()));
    QCOMPARE(describe(AnalysisResult()), describe(make(AnalysisResult::NullResult, 0.0)));

    // Parsing a number clears ManualTest and NoHighlight along with every other bit.
    AnalysisResult manual(3.0);
    manual.setManualTest(true);
    manual.setFlag(vy::NoHighlight, true);
    manual.setErrorText(QStringLiteral("kept"));
    // The number parse clears the flags but keeps the own error text, as parse() also checks.
    manual.setValue(QStringLiteral("12"));
    QVERIFY(!manual.isManualTest());
    QCOMPARE(manual.flags(), 0);
    QCOMPARE(describe(manual), describe(make(AnalysisResult::ValidNumber, 12.0)));
    QCOMPARE(manual.errorText(), QStringLiteral("kept"));
}

void tst_ResultText::changedSettingAppliesNextCall()
{
    const QString text = QStringLiteral("H5");
    // Under the defaults "H5" does not match and stays null. After set_manual_input_flag, the next
    // parse and the next toString both use "H", and toString puts one blank before the number.
    QCOMPARE(describe(AnalysisResult(text)), describe(AnalysisResult()));
    Profile::instance().set_manual_input_flag(QStringLiteral("H"), false);
    QCOMPARE(describe(AnalysisResult(text)),
             describe(make(AnalysisResult::ValidNumber, 5, 0x8000)));
    QCOMPARE(make(AnalysisResult::ValidNumber, 5, 0x8000).toString(), QStringLiteral("H 5"));
    // A marker that needs the full pattern, then back to one that does not.
    Profile::instance().set_manual_input_flag(QStringLiteral("+"), false);
    QCOMPARE(describe(AnalysisResult(text)), describe(AnalysisResult()));
    QCOMPARE(describe(AnalysisResult(QStringLiteral("+5"))),
             describe(make(AnalysisResult::ValidNumber, 5, 0x8000)));
    Profile::instance().set_manual_input_flag(QStringLiteral("H"), false);
    QCOMPARE(describe(AnalysisResult(text)),
             describe(make(AnalysisResult::ValidNumber, 5, 0x8000)));
    // After the reset, "M" is the manual marker again and "H5" falls back to no match.
    resetSettings();
    QCOMPARE(describe(AnalysisResult(text)), describe(AnalysisResult()));
    QCOMPARE(describe(AnalysisResult(QStringLiteral("M5"))),
             describe(make(AnalysisResult::ValidNumber, 5, 0x8000)));
}

void tst_ResultText::fastPathMatchesPattern_data()
{
    QTest::addColumn<Settings>("settings");
    // separable is what hasSeparableMarkers must answer for the row's marker set. The rows accept
    // letters, nested markers and empty markers. They refuse metacharacters, number characters,
    // blanks, and characters that occur in more than one marker.
    QTest::addColumn<bool>("separable");

    QTest::newRow("default") << Settings{} << true;
    QTest::newRow("letters") << Settings{{QStringLiteral("manual_input_flag"), s("H")},
                                         {QStringLiteral("dilution_result_flag"), s("D")},
                                         {QStringLiteral("lower_report_limit_flag"), s("LO")},
                                         {QStringLiteral("upper_report_limit_flag"), s("HI")},
                                         {QStringLiteral("replication_diff_flag"), s("R")},
                                         {QStringLiteral("lower_mark_limit_flag"), s("v")},
                                         {QStringLiteral("upper_mark_limit_flag"), s("^")},
                                         {QStringLiteral("result_not_clotted"), s("NC")}}
                             << true;
    QTest::newRow("nested") << Settings{{QStringLiteral("manual_input_flag"), s("<M")},
                                        {QStringLiteral("upper_report_limit_flag"), s("<<")},
                                        {QStringLiteral("replication_diff_flag"), s("M<")},
                                        {QStringLiteral("upper_mark_limit_flag"), s("↓↓")}}
                            << true;
    QTest::newRow("metacharacters")
        << Settings{{QStringLiteral("manual_input_flag"), s("\\")},
                    {QStringLiteral("dilution_result_flag"), s("*")},
                    {QStringLiteral("lower_report_limit_flag"), s("(<)")},
                    {QStringLiteral("upper_report_limit_flag"), s("[>]")},
                    {QStringLiteral("replication_diff_flag"), s("$")},
                    {QStringLiteral("lower_mark_limit_flag"), s("^")},
                    {QStringLiteral("upper_mark_limit_flag"), s(".")},
                    {QStringLiteral("result_not_clotted"), s("?")}}
        << false;
    QTest::newRow("number characters")
        << Settings{{QStringLiteral("manual_input_flag"), s("+")},
                    {QStringLiteral("lower_report_limit_flag"), s("-")},
                    {QStringLiteral("dilution_result_flag"), s("1")},
                    {QStringLiteral("lower_mark_limit_flag"), s("e")},
                    {QStringLiteral("upper_mark_limit_flag"), s("E5")},
                    {QStringLiteral("result_not_clotted"), s("0.")}}
        << false;
    QTest::newRow("blanks") << Settings{{QStringLiteral("manual_input_flag"), s("M ")},
                                        {QStringLiteral("upper_mark_limit_flag"), s(" ↑")},
                                        {QStringLiteral("result_not_clotted"), s("no clot")}}
                            << false;
    QTest::newRow("shared characters")
        << Settings{{QStringLiteral("dilution_result_flag"), s("凝")},
                    {QStringLiteral("lower_mark_limit_flag"), s("不")},
                    {QStringLiteral("upper_mark_limit_flag"), s("!")}}
        << false;
    QTest::newRow("empty") << Settings{{QStringLiteral("manual_input_flag"), s("")},
                                       {QStringLiteral("dilution_result_flag"), s("")},
                                       {QStringLiteral("lower_report_limit_flag"), s("")},
                                       {QStringLiteral("upper_report_limit_flag"), s("")},
                                       {QStringLiteral("lower_mark_limit_flag"), s("")},
                                       {QStringLiteral("upper_mark_limit_flag"), s("")},
                                       {QStringLiteral("result_not_clotted"), s("")}}
                           << true;
}

// Random texts made of the configured markers and number pieces, read by the library's own
// reading (the hand split where the markers allow it, the hand scan of marker runs) and by the
// QRegExp reference.
void tst_ResultText::fastPathMatchesPattern()
{
    QFETCH(Settings, settings);
    QFETCH(bool, separable);
    // The markers are read from the profile after the row's settings have been applied, so both
    // readers see the same texts.
    QVERIFY(applySettings(settings));

    const MarkerTexts texts = MarkerTexts::read();
    QCOMPARE(hasSeparableMarkers(texts), separable);
    // The pieces mix number parts, blanks, a fullwidth digit, a letter and default markers. Each
    // non-empty configured marker is added twice, so marker runs come up often enough to form
    // matches.
    QStringList pieces{s("0"), s("7"), s("12"), s("."), s("e"),  s("E"), s("+"), s("-"),
                       s(" "), s(" "), s("\t"), s("x"), s("５"), s("M"), s("<")};
    for (const QString &marker :
         {texts.manualInput, texts.dilution, texts.lowerReport, texts.upperReport,
          texts.replicationDiff, texts.lowerMark, texts.upperMark, texts.notClotted}) {
        if (!marker.isEmpty())
            pieces << marker << marker;
    }

    // forTexts hands back a matcher by reference for these texts. pattern is the QRegExp reference
    // built from the same texts.
    ResultTextMatcher &matcher = ResultTextMatcher::forTexts(texts);
    ResultTextPattern pattern(texts);
    // A fixed seed makes the sequence of texts the same on every run, so a failing text shows up
    // again.
    QRandomGenerator random(20240611);
    int matched = 0;
    const int count = 4000;
    for (int i = 0; i < count; ++i) {
        QString text;
        // bounded(7) gives a length from 0 to 6 pieces, so the empty text is among the cases
        // tried.
        const int length = random.bounded(7);
        for (int j = 0; j < length; ++j)
            text += pieces.at(random.bounded(pieces.size()));
        ResultTextReading fast;
        ResultTextReading reference;
        const bool fastMatched = matcher.read(text, &fast);
        const bool referenceMatched = pattern.read(text, &reference);
        // This local describe shadows the namespace one. It prints a reading's flags and value
        // text, or "no match".
        const auto describe = [](bool ok, const ResultTextReading &r) {
            return ok ? QStringLiteral("flags 0x%1 value \"%2\"")
                            .arg(r.flags, 0, 16)
                            .arg(r.value.toString())
                      : QStringLiteral("no match");
        };
        // The test stops at the first text where the two readers disagree about matching or, when
        // both match, about the flags or the value text. The message shows the text and both
        // readings.
        if (fastMatched != referenceMatched
            || (fastMatched && (fast.flags != reference.flags || fast.value != reference.value)))
            QFAIL(qPrintable(QStringLiteral("\"%1\": %2, expected %3")
                                 .arg(text, describe(fastMatched, fast),
                                      describe(referenceMatched, reference))));
        if (referenceMatched)
            ++matched;
    }
    // Enough of the texts must match for the comparison to mean something.
    QVERIFY2(matched > count / 20, qPrintable(QString::number(matched)));
}

void tst_ResultText::concurrentParsing()
{
    // Expectations taken on this thread with the default settings.
    const QStringList texts{s("12.5"), s("M< 5 ↓"), s("> 300 ↑"), s("不凝"),  s("!不凝"),
                            s("abc"),  s("<>5"),    s("  7  "),   s("<１２"), s("+-5")};
    QVector<AnalysisResult> expected;
    for (const QString &text : texts) {
        AnalysisResult result = before();
        result.setValue(text);
        expected.append(result);
    }

    // All four workers update these counters, so they are atomics. done shows that every round
    // ran: 4 × 2000 = 8000.
    std::atomic<int> mismatches{0};
    std::atomic<int> done{0};
    const int rounds = 2000;
    std::vector<std::unique_ptr<QThread>> workers;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value, so each worker starts at its own offset: (round + t) % 10
        // rotates through the texts. Each worker parses into a fresh before() copy, just as the
        // expected results were made.
        workers.emplace_back(QThread::create([&, t] {
            for (int round = 0; round < rounds; ++round) {
                const int i = (round + t) % texts.size();
                AnalysisResult result = before();
                result.setValue(texts.at(i));
                if (!sameParse(result, expected.at(i)))
                    ++mismatches;
                ++done;
            }
        }));
    }
    for (auto &worker : workers)
        worker->start();
    for (auto &worker : workers)
        QVERIFY(worker->wait(120000));
    QCOMPARE(done.load(), 4 * rounds);
    QCOMPARE(mismatches.load(), 0);
}

// Each parse reads one consistent set of markers, whichever it meets.
void tst_ResultText::concurrentParsingWhileSettingsChange()
{
    // "+" needs the full pattern, "H" does not: the threads switch between both ways.
    const AnalysisResult marked = make(AnalysisResult::ValidNumber, 5.0, 0x8000);
    const AnalysisResult plain = make(AnalysisResult::ValidNumber, 5.0, 0);
    const AnalysisResult null;

    std::atomic<int> wrong{0};
    // running counts the workers still looping. The main thread keeps flipping the marker while
    // the count is above zero.
    std::atomic<int> running{4};
    const int rounds = 3000;
    std::vector<std::unique_ptr<QThread>> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back(QThread::create([&] {
            for (int round = 0; round < rounds; ++round) {
                const AnalysisResult plus(QStringLiteral("+5"));
                const AnalysisResult h(QStringLiteral("H5"));
                if (!sameParse(plus, marked) && !sameParse(plus, plain))
                    ++wrong;
                if (!sameParse(h, marked) && !sameParse(h, null))
                    ++wrong;
            }
            --running;
        }));
    }
    for (auto &worker : workers)
        worker->start();
    QElapsedTimer timer;
    timer.start();
    // The main thread alternates between "+" and "H" until every worker has decremented running.
    // It also stops after a million flips or 120 s, so the loop ends even if a worker stalls.
    for (int flip = 0; running.load() > 0 && flip < 1000000 && timer.elapsed() < 120000; ++flip)
        Profile::instance().set_manual_input_flag(flip % 2 ? s("H") : s("+"), false);
    for (auto &worker : workers)
        QVERIFY(worker->wait(120000));
    QCOMPARE(wrong.load(), 0);
}

void tst_ResultText::toString_data()
{
    QTest::addColumn<Settings>("settings");
    QTest::addColumn<AnalysisResult>("result");
    // format, fmt and precision are passed unchanged to toString.
    QTest::addColumn<AnalysisResult::Format>("format");
    QTest::addColumn<char>("fmt");
    QTest::addColumn<int>("precision");
    QTest::addColumn<QString>("text");

    const auto display = AnalysisResult::DisplayFormat;
    const auto plain = AnalysisResult::PlainFormat;
    const AnalysisResult limited = make(AnalysisResult::LessThan, 5.0, 0x8000 | 0x4 | 0x10);
    const AnalysisResult all = make(AnalysisResult::ValidNumber, 12.0,
                                    0x8000 | 0x2 | 0x400 | 0x4 | 0x8 | 0x10 | 0x20 | 0x1000);
    Settings none;

    // DisplayFormat writes every marker. PlainFormat keeps only the limit marker and drops the
    // manual, dilution and mark markers. Format(2), outside the named values, prints like plain.
    QTest::newRow("M< 5 ↓, display") << none << limited << display << 'g' << 6 << s("M< 5 ↓");
    QTest::newRow("M< 5 ↓, plain") << none << limited << plain << 'g' << 6 << s("< 5");
    QTest::newRow("format 2 is plain")
        << none << limited << AnalysisResult::Format(2) << 'g' << 6 << s("< 5");
    // For 12.345, 'f' with precision 1 gives 12.3 and 'e' with precision 2 gives 1.23e+01. With a
    // negative precision, 1234567 prints as 1.23457e+06 for both 'f' and 'e'.
    QTest::newRow("12.345, f 1") << none << make(AnalysisResult::ValidNumber, 12.345) << display
                                 << 'f' << 1 << s("12.3");
    QTest::newRow("12.345, e 2") << none << make(AnalysisResult::ValidNumber, 12.345) << plain
                                 << 'e' << 2 << s("1.23e+01");
    QTest::newRow("1234567, f -1") << none << make(AnalysisResult::ValidNumber, 1234567) << display
                                   << 'f' << -1 << s("1.23457e+06");
    QTest::newRow("1234567, e -5") << none << make(AnalysisResult::ValidNumber, 1234567) << plain
                                   << 'e' << -5 << s("1.23457e+06");
    QTest::newRow("999.9") << none << make(AnalysisResult::ValidNumber, 999.9) << display << 'g'
                           << 6 << s("999.9");
    QTest::newRow("-3") << none << make(AnalysisResult::ValidNumber, -3) << display << 'g' << 6
                        << s("-3");
    // With every flag set, display shows one marker of each sort. Both limit bits show only "<",
    // and both mark bits only "↓". 0x400 shows nothing because the replication marker is empty by
    // default, and 0x1000 has no marker.
    QTest::newRow("every flag, display") << none << all << display << 'g' << 6 << s("M!< 12 ↓");
    QTest::newRow("every flag, plain") << none << all << plain << 'g' << 6 << s("< 12");
    QTest::newRow("upper limit and mark")
        << none << make(AnalysisResult::ValidNumber, 300, 0x8 | 0x20) << display << 'g' << 6
        << s("> 300 ↑");
    QTest::newRow("mark only, display")
        << none << make(AnalysisResult::ValidNumber, 5, 0x20) << display << 'g' << 6 << s("5 ↑");
    QTest::newRow("mark only, plain")
        << none << make(AnalysisResult::ValidNumber, 5, 0x20) << plain << 'g' << 6 << s("5");
    QTest::newRow("dilution only, plain")
        << none << make(AnalysisResult::ValidNumber, 5, 0x2) << plain << 'g' << 6 << s("5");
    // The kind never writes a limit marker by itself: GreaterThan without 0x8 prints a bare "300".
    QTest::newRow("kind is not a marker")
        << none << make(AnalysisResult::GreaterThan, 300) << display << 'g' << 6 << s("300");
    QTest::newRow("no marker for test and highlight bits")
        << none << make(AnalysisResult::ValidNumber, 12, 0x1000 | 0x10000) << display << 'g' << 6
        << s("12");
    // NotClotted prints its text whatever the value or flags. Null and invalid-method results with
    // the value 999.9 print it as well, while a plain null result prints nothing even when it has
    // flags.
    QTest::newRow("not clotted") << none << make(AnalysisResult::NotClotted, 999.9) << display
                                 << 'g' << 6 << s("不凝");
    QTest::newRow("not clotted, plain, flags")
        << none << make(AnalysisResult::NotClotted, 999.9, 0x8000 | 0x4) << plain << 'g' << 6
        << s("不凝");
    QTest::newRow("not clotted kind, other value")
        << none << make(AnalysisResult::NotClotted, 12.0) << display << 'g' << 6 << s("不凝");
    QTest::newRow("null with 999.9")
        << none << make(AnalysisResult::NullResult, 999.9) << display << 'g' << 6 << s("不凝");
    QTest::newRow("invalid method with 999.9")
        << none << make(AnalysisResult::InvalidMethod, 999.9) << display << 'g' << 6 << s("不凝");
    QTest::newRow("null") << none << AnalysisResult() << display << 'g' << 6 << s("");
    QTest::newRow("null with flags")
        << none << make(AnalysisResult::NullResult, 3.0, 0x8000) << display << 'g' << 6 << s("");
    // The loop steps through the ErrorCode values from InvalidValue to MissingParameter as
    // consecutive integers. Each of them prints "---.-", whatever flags it has.
    for (int kind = AnalysisResult::InvalidValue; kind <= AnalysisResult::MissingParameter;
         ++kind) {
        QTest::addRow("kind %d", kind)
            << none << make(AnalysisResult::ErrorCode(kind), 1.0, 0x8000 | 0x10) << display << 'g'
            << 6 << s("---.-");
    }

    // Settings not listed here keep their defaults, so the dilution marker stays "!". "n/a"
    // replaces "---.-" for the InvalidValue kind.
    const Settings custom{{QStringLiteral("manual_input_flag"), s("H")},
                          {QStringLiteral("replication_diff_flag"), s("R")},
                          {QStringLiteral("lower_report_limit_flag"), s("LO")},
                          {QStringLiteral("lower_mark_limit_flag"), s("v")},
                          {QStringLiteral("result_not_clotted"), s("NC")},
                          {QStringLiteral("result_can_not_be_calculated"), s("n/a")}};
    QTest::newRow("custom, every flag, display")
        << custom << all << display << 'g' << 6 << s("H!RLO 12 v");
    QTest::newRow("custom, every flag, plain") << custom << all << plain << 'g' << 6 << s("LO 12");
    QTest::newRow("custom, not clotted")
        << custom << make(AnalysisResult::NotClotted, 999.9) << display << 'g' << 6 << s("NC");
    QTest::newRow("custom, cannot be calculated")
        << custom << make(AnalysisResult::InvalidValue, 0.0) << display << 'g' << 6 << s("n/a");
    // An empty marker leaves no blank behind.
    QTest::newRow("empty markers") << Settings{{QStringLiteral("lower_report_limit_flag"), s("")},
                                               {QStringLiteral("lower_mark_limit_flag"), s("")}}
                                   << limited << display << 'g' << 6 << s("M 5");
    // In plain format with an empty limit marker, only the number remains.
    QTest::newRow("empty limit marker, plain")
        << Settings{{QStringLiteral("lower_report_limit_flag"), s("")}} << limited << plain << 'g'
        << 6 << s("5");
}

void tst_ResultText::toString()
{
    QFETCH(Settings, settings);
    QFETCH(AnalysisResult, result);
    QFETCH(AnalysisResult::Format, format);
    QFETCH(char, fmt);
    QFETCH(int, precision);
    QFETCH(QString, text);
    QVERIFY(applySettings(settings));

    QCOMPARE(result.toString(format, fmt, precision), text);
    // The error text never shows.
    AnalysisResult withText = result;
    // setErrorText turns the kind into UnknownError, as ownErrorText shows, so setValue restores
    // the row's kind and value while the own text stays. Only then does the comparison prove that
    // the text is never printed.
    withText.setErrorText(QStringLiteral("boom"));
    withText.setValue(result.error(), result.value());
    QCOMPARE(withText.toString(format, fmt, precision), text);
}

void tst_ResultText::markers_data()
{
    // mask is passed to prefix(), and -1 keeps every bit. suffix() takes no mask.
    QTest::addColumn<Settings>("settings");
    QTest::addColumn<int>("flags");
    QTest::addColumn<int>("mask");
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QString>("suffix");

    const Settings replication{{QStringLiteral("replication_diff_flag"), s("R")}};
    const int all = 0x8000 | 0x2 | 0x400 | 0x4 | 0x8 | 0x10 | 0x20;
    // The prefix order is manual, dilution, replication, then limit, as in "M!R<". When both limit
    // bits are present, only "<" appears.
    QTest::newRow("default, all") << Settings{} << all << -1 << s("M!<") << s("↓");
    QTest::newRow("replication, all") << replication << all << -1 << s("M!R<") << s("↓");
    QTest::newRow("replication and upper limit")
        << replication << (0x400 | 0x8 | 0x20) << -1 << s("R>") << s("↑");
    // The mask filters the prefix only. 0x400 leaves "R", 0xC leaves both limit bits and so "<",
    // and 0x8 leaves ">". The suffix "↓" stays even with mask 0.
    QTest::newRow("replication, mask 0x400") << replication << all << 0x400 << s("R") << s("↓");
    QTest::newRow("mask 0") << replication << all << 0 << s("") << s("↓");
    QTest::newRow("mask 0xC") << replication << all << 0xC << s("<") << s("↓");
    QTest::newRow("mask takes the lower limit away")
        << replication << all << 0x8 << s(">") << s("↓");
    QTest::newRow("both limits") << Settings{} << 0xC << -1 << s("<") << s("");
    QTest::newRow("no flags") << Settings{} << 0 << -1 << s("") << s("");
    QTest::newRow("other bits") << Settings{} << (0x1000 | 0x10000 | 0x40) << -1 << s("") << s("");
    QTest::newRow("upper mark") << Settings{} << 0x20 << -1 << s("") << s("↑");
    // Marker texts are joined with no separator: "man", "dil" and "up" make "mandilup".
    QTest::newRow("custom texts") << Settings{{QStringLiteral("manual_input_flag"), s("man")},
                                              {QStringLiteral("dilution_result_flag"), s("dil")},
                                              {QStringLiteral("upper_report_limit_flag"), s("up")},
                                              {QStringLiteral("upper_mark_limit_flag"), s("hi")}}
                                  << (0x8000 | 0x2 | 0x8 | 0x20) << -1 << s("mandilup") << s("hi");
}

void tst_ResultText::markers()
{
    QFETCH(Settings, settings);
    QFETCH(int, flags);
    QFETCH(int, mask);
    QFETCH(QString, prefix);
    QFETCH(QString, suffix);
    QVERIFY(applySettings(settings));

    // The kind is not looked at.
    for (const auto kind :
         {AnalysisResult::ValidNumber, AnalysisResult::NullResult, AnalysisResult::GreaterThan}) {
        const AnalysisResult result = make(kind, 1.0, flags);
        QCOMPARE(result.prefix(mask), prefix);
        QCOMPARE(result.suffix(), suffix);
    }
}

void tst_ResultText::errorText_data()
{
    QTest::addColumn<AnalysisResult::ErrorCode>("kind");
    // Kinds with a built-in text give it. The number kinds and values outside the enumeration, 12
    // and -1, give a null QString, which the test tells apart from an empty one.
    QTest::addColumn<QString>("text");

    QTest::newRow("NullResult") << AnalysisResult::NullResult << s("结果为空");
    QTest::newRow("InvalidValue") << AnalysisResult::InvalidValue << s("无效的值");
    QTest::newRow("UnknownError") << AnalysisResult::UnknownError << s("未知错误");
    QTest::newRow("NoStandardCurve") << AnalysisResult::NoStandardCurve << s("无标准曲线");
    QTest::newRow("InvalidStandardCurve")
        << AnalysisResult::InvalidStandardCurve << s("标准曲线无效");
    QTest::newRow("StandardCurveError")
        << AnalysisResult::StandardCurveError << s("标准曲线设置错误");
    QTest::newRow("InvalidMethod") << AnalysisResult::InvalidMethod << s("无效的计算方法");
    QTest::newRow("MissingParameter")
        << AnalysisResult::MissingParameter << s("计算所需的参数不存在");
    QTest::newRow("NotClotted") << AnalysisResult::NotClotted << QString();
    QTest::newRow("ValidNumber") << AnalysisResult::ValidNumber << QString();
    QTest::newRow("LessThan") << AnalysisResult::LessThan << QString();
    QTest::newRow("GreaterThan") << AnalysisResult::GreaterThan << QString();
    QTest::newRow("outside the enumeration") << AnalysisResult::ErrorCode(12) << QString();
    QTest::newRow("negative") << AnalysisResult::ErrorCode(-1) << QString();
}

void tst_ResultText::errorText()
{
    QFETCH(AnalysisResult::ErrorCode, kind);
    QFETCH(QString, text);

    // make sets no own error text, so the kind's built-in text, or none, shows.
    const AnalysisResult result = make(kind, 1.0);
    QCOMPARE(result.errorText(), text);
    QCOMPARE(result.errorText().isNull(), text.isNull());

    // An own text wins whatever the kind; an empty one does not count.
    AnalysisResult own = result;
    own.setErrorText(QStringLiteral("own"));
    // setErrorText changes the kind to UnknownError, so setValue puts the row's kind back while
    // the own text stays. With the own text then set empty, the kind's text returns, or null for
    // kinds that have none.
    own.setValue(kind, 1.0);
    QCOMPARE(own.errorText(), QStringLiteral("own"));
    own.setErrorText(QString());
    own.setValue(kind, 1.0);
    QCOMPARE(own.errorText(), text);
}

void tst_ResultText::ownErrorText()
{
    QCOMPARE(AnalysisResult().errorText(), s("结果为空"));

    AnalysisResult result(12.5);
    // A valid number has no error text at all: the result is null, not empty.
    QVERIFY(result.errorText().isNull());
    result.setErrorText(QStringLiteral("pipette blocked"));
    // Setting an own text switches the kind to UnknownError but leaves the value at 12.5.
    QCOMPARE(result.error(), AnalysisResult::UnknownError);
    QCOMPARE(result.value(), 12.5);
    QCOMPARE(result.errorText(), QStringLiteral("pipette blocked"));
    // A new number keeps the own text.
    result.setValue(12.0);
    QCOMPARE(result.error(), AnalysisResult::ValidNumber);
    QCOMPARE(result.errorText(), QStringLiteral("pipette blocked"));
    // setError clears it, and the kind's own text shows again.
    result.setErrorText(QStringLiteral("pipette blocked"));
    result.setError(AnalysisResult::InvalidMethod);
    // setError drops the own text, so the built-in text of InvalidMethod shows.
    QCOMPARE(result.errorText(), s("无效的计算方法"));
    // An empty own text gives the kind's text of UnknownError.
    result.setErrorText(QString());
    QCOMPARE(result.errorText(), s("未知错误"));
    result.setErrorText(QStringLiteral("again"));
    // clearErrorText has the same effect as an empty own text and leaves the UnknownError text
    // showing.
    result.clearErrorText();
    QCOMPARE(result.errorText(), s("未知错误"));
}

void tst_ResultText::foregroundRole_data()
{
    QTest::addColumn<Settings>("settings");
    QTest::addColumn<AnalysisResult>("result");
    // The rows show the order of the rules. A kind other than a number or limit gets the
    // null-result colour, even with 0x10000. Otherwise 0x10000 suppresses every brush. After that
    // come upper report 0x8, lower report 0x4, upper mark 0x20 and lower mark 0x10, and any other
    // bits give no brush.
    QTest::addColumn<QVariant>("color"); // a QColor, or invalid for no brush

    // These are the default colours the rows expect, orange for the marks and red for the rest.
    const QColor red(255, 0, 0);
    const QColor orange(255, 170, 0, 255);
    const QVariant none;
    const Settings defaults;
    const auto valid = [](int flags) { return make(AnalysisResult::ValidNumber, 5.0, flags); };

    QTest::newRow("null") << defaults << AnalysisResult() << QVariant(red);
    QTest::newRow("invalid value")
        << defaults << make(AnalysisResult::InvalidValue, 0) << QVariant(red);
    QTest::newRow("not clotted") << defaults << make(AnalysisResult::NotClotted, 999.9)
                                 << QVariant(red);
    QTest::newRow("not clotted, no highlight")
        << defaults << make(AnalysisResult::NotClotted, 999.9, 0x10000) << QVariant(red);
    QTest::newRow("no highlight before limits") << defaults << valid(0x10000 | 0x8) << none;
    // The report colour wins over the mark colour when both bits are set.
    QTest::newRow("upper report and lower mark") << defaults << valid(0x8 | 0x10) << QVariant(red);
    QTest::newRow("upper mark alone") << defaults << valid(0x20) << QVariant(orange);
    QTest::newRow("lower mark alone") << defaults << valid(0x10) << QVariant(orange);
    QTest::newRow("lower report alone") << defaults << valid(0x4) << QVariant(red);
    QTest::newRow("no flags") << defaults << valid(0) << none;
    QTest::newRow("other bits") << defaults << valid(0x2 | 0x8000 | 0x1000) << none;
    QTest::newRow("kind is not a flag")
        << defaults << make(AnalysisResult::GreaterThan, 5.0) << none;

    // A colour of its own per setting shows which rule answered.
    const Settings own{{QStringLiteral("color_of_null_result"), QColor(1, 1, 1)},
                       {QStringLiteral("color_of_upper_report"), QColor(2, 2, 2)},
                       {QStringLiteral("color_of_lower_report"), QColor(3, 3, 3)},
                       {QStringLiteral("color_of_upper_mark"), QColor(4, 4, 4)},
                       {QStringLiteral("color_of_lower_mark"), QColor(5, 5, 5)}};
    // MissingParameter with 0x8 still gets the null-result colour, so the kind is checked before
    // the flags.
    QTest::newRow("own: not valid")
        << own << make(AnalysisResult::MissingParameter, 1.0, 0x8) << QVariant(QColor(1, 1, 1));
    QTest::newRow("own: no highlight") << own << valid(0x10000 | 0x3C) << none;
    // 0x3C is 0x20 | 0x10 | 0x8 | 0x4, so upper report answers. Removing one bit at a time, 0x34
    // gives lower report, 0x30 upper mark and 0x10 lower mark.
    QTest::newRow("own: upper report first") << own << valid(0x3C) << QVariant(QColor(2, 2, 2));
    QTest::newRow("own: then lower report") << own << valid(0x34) << QVariant(QColor(3, 3, 3));
    QTest::newRow("own: then upper mark") << own << valid(0x30) << QVariant(QColor(4, 4, 4));
    QTest::newRow("own: then lower mark") << own << valid(0x10) << QVariant(QColor(5, 5, 5));
    QTest::newRow("own: none") << own << valid(0x2) << none;
}

void tst_ResultText::foregroundRole()
{
    QFETCH(Settings, settings);
    QFETCH(AnalysisResult, result);
    QFETCH(QVariant, color);
    QVERIFY(applySettings(settings));

    const QVariant role = result.foregroundRole();
    // An invalid expected colour means no brush at all: the role itself must be an invalid
    // QVariant.
    if (!color.isValid()) {
        QVERIFY(!role.isValid());
        return;
    }
    // Otherwise the role must be a solid QBrush whose colour, alpha included, equals the expected
    // one.
    QCOMPARE(role.userType(), int(QMetaType::QBrush));
    const QBrush brush = role.value<QBrush>();
    QCOMPARE(brush.style(), Qt::SolidPattern);
    QCOMPARE(brush.color(), color.value<QColor>());
}

void tst_ResultText::roundTrip_data()
{
    QTest::addColumn<Settings>("settings");
    QTest::addColumn<AnalysisResult>("result");

    const Settings custom{{QStringLiteral("manual_input_flag"), s("H")},
                          {QStringLiteral("replication_diff_flag"), s("R")},
                          {QStringLiteral("upper_report_limit_flag"), s("HI")},
                          {QStringLiteral("lower_mark_limit_flag"), s("v")},
                          {QStringLiteral("result_not_clotted"), s("NC")}};
    // Every result runs once with the defaults and once with custom markers. The tag prefix
    // "default" or "custom" keeps the tags unique.
    for (const auto &settings : {Settings{}, custom}) {
        const char *group = settings.isEmpty() ? "default" : "custom";
        QTest::addRow("%s: plain number", group)
            << settings << make(AnalysisResult::ValidNumber, 12.5);
        QTest::addRow("%s: negative", group)
            << settings << make(AnalysisResult::ValidNumber, -0.25);
        QTest::addRow("%s: less, manual, lower mark", group)
            << settings << make(AnalysisResult::LessThan, 5.0, 0x8000 | 0x4 | 0x10);
        QTest::addRow("%s: greater, diluted, upper mark", group)
            << settings << make(AnalysisResult::GreaterThan, 300.0, 0x2 | 0x8 | 0x20);
        QTest::addRow("%s: replicates differ", group)
            << settings << make(AnalysisResult::ValidNumber, 7.0, 0x400 | 0x8000);
        QTest::addRow("%s: large", group) << settings << make(AnalysisResult::ValidNumber, 1.5e12);
        QTest::addRow("%s: not clotted", group)
            << settings << make(AnalysisResult::NotClotted, 999.9);
    }
}

void tst_ResultText::roundTrip()
{
    QFETCH(Settings, settings);
    QFETCH(AnalysisResult, result);
    QVERIFY(applySettings(settings));

    // The replication marker is empty by default and cannot come back.
    const int shown = Profile::instance().replication_diff_flag(QString()).isEmpty()
        ? result.flags() & ~0x400
        : result.flags();
    // 17 significant digits keep every double exact, so -0.25, 12.5 and 1.5e12 parse back to the
    // same value. A not-clotted result prints its text and parses back to 999.9.
    const QString text = result.toString(AnalysisResult::DisplayFormat, 'g', 17);
    const AnalysisResult parsed = AnalysisResult::fromString(text);
    QCOMPARE(parsed.error(), result.error());
    QCOMPARE(parsed.value(), result.value());
    QCOMPARE(parsed.flags(), shown);
    // Printing the parsed result again gives the same text, so the text is stable after one round
    // trip.
    QCOMPARE(parsed.toString(AnalysisResult::DisplayFormat, 'g', 17), text);
}

// Defaults and error texts go through the translators installed at the time of the call, in
// the contexts "Profile" and "QObject"; a stored setting still wins.
void tst_ResultText::translations()
{
    QTranslator translator;
    // RESULTTEXT_QM is a macro defined outside this file that names the translation file to load.
    QVERIFY(translator.load(QStringLiteral(RESULTTEXT_QM)));
    QVERIFY(QCoreApplication::installTranslator(&translator));
    // The guard removes the translator if a check fails and the function returns early. At the end
    // it is dismissed so that the removal can be checked explicitly.
    auto removal = qScopeGuard([&] { QCoreApplication::removeTranslator(&translator); });

    const AnalysisResult limited = make(AnalysisResult::LessThan, 5.0, 0x8000 | 0x2 | 0x4 | 0x10);
    // With this translation the default markers read H, D, LO, HI, v, ^ and NC, and "n/a" stands
    // for the invalid-value text. The untranslated "M!< 5 ↓" therefore no longer parses.
    QCOMPARE(limited.toString(AnalysisResult::DisplayFormat, 'g', 6), s("HDLO 5 v"));
    QCOMPARE(describe(AnalysisResult(s("HDLO 5 v"))), describe(limited));
    QCOMPARE(describe(AnalysisResult(s("M!< 5 ↓"))), describe(AnalysisResult()));
    QCOMPARE(make(AnalysisResult::GreaterThan, 1.0, 0x8 | 0x20).toString(), s("HI 1 ^"));
    QCOMPARE(describe(AnalysisResult(s("NC"))), describe(make(AnalysisResult::NotClotted, 999.9)));
    QCOMPARE(make(AnalysisResult::InvalidValue, 0.0).toString(), s("n/a"));
    QCOMPARE(AnalysisResult().errorText(), s("empty result"));
    QCOMPARE(make(AnalysisResult::MissingParameter, 0.0).errorText(), s("parameter missing"));
    // Texts the translation leaves out stay as they are.
    QCOMPARE(make(AnalysisResult::InvalidMethod, 0.0).errorText(), s("无效的计算方法"));
    // So do the defaults of the profile's table, which the texts above are read with.
    QCOMPARE(Profile::defaultValue(QStringLiteral("manual_input_flag")), QVariant(s("H")));
    QCOMPARE(Profile::default_result_not_clotted(), s("NC"));

    // A stored marker still wins over the translated default: "Z5" matches, and the translated "H"
    // no longer does.
    Profile::instance().set_manual_input_flag(s("Z"), false);
    QCOMPARE(describe(AnalysisResult(s("Z5"))),
             describe(make(AnalysisResult::ValidNumber, 5.0, 0x8000)));
    QCOMPARE(describe(AnalysisResult(s("H5"))), describe(AnalysisResult()));

    removal.dismiss();
    QVERIFY(QCoreApplication::removeTranslator(&translator));
    // Once the translator is removed and the settings are reset, the untranslated defaults and
    // error texts return. This shows they are looked up again on each call.
    resetSettings();
    QCOMPARE(limited.toString(AnalysisResult::DisplayFormat, 'g', 6), s("M!< 5 ↓"));
    QCOMPARE(AnalysisResult().errorText(), s("结果为空"));
    QCOMPARE(Profile::defaultValue(QStringLiteral("manual_input_flag")), QVariant(s("M")));
    QCOMPARE(Profile::default_result_not_clotted(), s("不凝"));
}

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication, which installTranslator needs. The
// moc include supplies the Q_OBJECT code for a class declared in a .cpp file.
QTEST_GUILESS_MAIN(tst_ResultText)
#include "tst_resulttext.moc"
