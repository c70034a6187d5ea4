/*
 * Exercises AnalysisResult through Qt Test data-driven slots: each `_data` slot builds named rows,
 * and QTest runs the slot of the same name once per row, fetching the columns. The result behaves
 * as a copy-on-write value holding an error kind, a number, flags, bookkeeping ids and a curve.
 * `isCopyOf` is used throughout to watch the sharing: copies share one record until a setter
 * detaches them, and default-constructed results all share one null record. The helpers `make` and
 * `fields` build flagged results and flatten every exposed field into one string, so a whole
 * result can be compared at once. The last test drives copies from four threads to check that the
 * shared record is released exactly once.
 */
#include <QtTest>

#include "analysisresult.h"

#include <QThread>

#include <atomic>
#include <functional>
#include <limits>
#include <memory>

using Change = std::function<void(AnalysisResult &)>;
// Registers the std::function alias with the meta-type system; without it
// `QTest::addColumn<Change>` and `QFETCH(Change, ...)` would not compile.
Q_DECLARE_METATYPE(Change)

namespace {

// NaN is used to check that unordered values are never classified as null, not-clotted or ordered
// against a result.
const double qnan = std::numeric_limits<double>::quiet_NaN();
const double infinity = std::numeric_limits<double>::infinity();
// Equals 2^-52, the boundary that `isNullValue` rows probe from both sides.
const double epsilon = 2.220446049250313e-16;

// The constructors take no flags, so this builds the result first and then applies `flags`, mainly
// the 0x4/0x8 bits that `flagsToError` and equality read.
AnalysisResult make(AnalysisResult::ErrorCode code, double value, int flags = 0)
{
    AnalysisResult result(code, value);
    result.setFlags(flags);
    return result;
}

// Every field that this class hands out, for comparing whole results.
QString fields(const AnalysisResult &r)
{
    // Placeholders %1 to %11 are filled lowest first by the chained `arg` calls. The value and OD
    // use 17 significant digits so any change in the last bit shows, for example 999.9 prints as
    // 999.89999999999998. Flags print in hex, so DilutionResult appears as "2".
    return QStringLiteral("id %1 value %2 od %3 flags %4 error %5 ch %6 version %7 record %8 "
                          "qc %9 curve %10/%11")
        .arg(r.id())
        .arg(r.value(), 0, 'g', 17)
        .arg(r.od(), 0, 'g', 17)
        .arg(r.flags(), 0, 16)
        .arg(int(r.error()))
        .arg(r.ch())
        .arg(r.version())
        .arg(r.recordId())
        .arg(r.qcRecordId())
        .arg(int(r.curve().type()))
        .arg(r.curve().size());
}

} // namespace

// Every slot named `x_data` feeds rows to the slot `x`. Slots without a data partner run once.
class tst_AnalysisResult : public QObject
{
    Q_OBJECT

private slots:
    void defaultConstructed();
    void kindConstructors_data();
    void kindConstructors();
    void notClottedRule_data();
    void notClottedRule();
    void copyOnWrite();
    void settersDetach_data();
    void settersDetach();
    void sharedNullStaysClean();
    void assignment();
    void flagsAndKinds();
    void flagsToError_data();
    void flagsToError();
    void isNullValue_data();
    void isNullValue();
    void isNotClottedValue_data();
    void isNotClottedValue();
    void staticHelpers_data();
    void staticHelpers();
    void equality_data();
    void equality();
    void comparisons_data();
    void comparisons();
    void toVariant_data();
    void toVariant();
    void variant();
    void concurrentCopies();
};

void tst_AnalysisResult::defaultConstructed()
{
    // Two independent default results are built so that the later `isCopyOf` checks show they
    // share one record rather than each allocating one.
    const AnalysisResult a;
    const AnalysisResult b;
    QVERIFY(a.isNull());
    QVERIFY(!a.isValid());
    QVERIFY(!a.isValidNumber());
    QCOMPARE(a.error(), AnalysisResult::NullResult);
    QCOMPARE(a.value(), 0.0);
    // Error 0 here is NullResult, the lowest kind. The flag loops further down rely on it being
    // the start of the range.
    QCOMPARE(fields(a),
             QStringLiteral("id 0 value 0 od 0 flags 0 error 0 ch 0 version 0 "
                            "record 0 qc 0 curve 0/0"));
    QVERIFY(a.curve().isEmpty());
    // Both directions are checked, since sharing must be symmetric.
    QVERIFY(a.isCopyOf(b));
    QVERIFY(b.isCopyOf(a));

    // These are compile-time constants of the class. The not-clotted marker 999.9 is what the
    // single-double constructor and `setValue` snap nearby input to.
    QCOMPARE(AnalysisResult::nullValue, 0.0);
    QCOMPARE(AnalysisResult::notClottedValue, 999.9);
    QCOMPARE(AnalysisResult::invalidOD, 0.0);
}

void tst_AnalysisResult::kindConstructors_data()
{
    QTest::addColumn<AnalysisResult>("result");
    QTest::addColumn<int>("error");
    QTest::addColumn<double>("value");

    QTest::newRow("NotClotted") << AnalysisResult(AnalysisResult::NotClotted)
                                << int(AnalysisResult::NotClotted) << 0.0;
    QTest::newRow("NullResult") << AnalysisResult(AnalysisResult::NullResult)
                                << int(AnalysisResult::NullResult) << 0.0;
    QTest::newRow("LessThan") << AnalysisResult(AnalysisResult::LessThan)
                              << int(AnalysisResult::LessThan) << 0.0;
    // Stored as given: no not-clotted test on either side.
    QTest::newRow("NotClotted, 12.0") << AnalysisResult(AnalysisResult::NotClotted, 12.0)
                                      << int(AnalysisResult::NotClotted) << 12.0;
    // An explicit kind wins: 999.9004 would be classified NotClotted by the one-argument
    // constructor, but here it stays ValidNumber with its exact value.
    QTest::newRow("ValidNumber, 999.9004") << AnalysisResult(AnalysisResult::ValidNumber, 999.9004)
                                           << int(AnalysisResult::ValidNumber) << 999.9004;
    QTest::newRow("GreaterThan, 120") << AnalysisResult(AnalysisResult::GreaterThan, 120.0)
                                      << int(AnalysisResult::GreaterThan) << 120.0;
}

void tst_AnalysisResult::kindConstructors()
{
    QFETCH(AnalysisResult, result);
    QFETCH(int, error);
    QFETCH(double, value);

    // The error code is compared as an int so that QCOMPARE needs no enum printing support and
    // failure output is numeric.
    QCOMPARE(int(result.error()), error);
    QCOMPARE(result.value(), value);
    QCOMPARE(result.flags(), 0);
    // Each of these has a record of its own, even a null one.
    QVERIFY(!result.isCopyOf(AnalysisResult()));
}

void tst_AnalysisResult::notClottedRule_data()
{
    QTest::addColumn<double>("input");
    QTest::addColumn<int>("error");
    QTest::addColumn<double>("stored");

    const int notClotted = AnalysisResult::NotClotted;
    const int valid = AnalysisResult::ValidNumber;
    // The window around 999.9 is about ±0.001 inclusive. 999.901 is classified NotClotted and
    // 999.90101 is not, and every value inside the window is stored as exactly 999.9.
    QTest::newRow("999.9") << 999.9 << notClotted << 999.9;
    QTest::newRow("999.9004") << 999.9004 << notClotted << 999.9;
    QTest::newRow("999.8996") << 999.8996 << notClotted << 999.9;
    QTest::newRow("999.901, just inside") << 999.901 << notClotted << 999.9;
    QTest::newRow("999.90101, just outside") << 999.90101 << valid << 999.90101;
    QTest::newRow("999.8") << 999.8 << valid << 999.8;
    QTest::newRow("1000.0") << 1000.0 << valid << 1000.0;
    QTest::newRow("-999.9") << -999.9 << valid << -999.9;
    QTest::newRow("0.0") << 0.0 << valid << 0.0;
    // NaN lies in no window, so it stays a ValidNumber. QCOMPARE treats two NaN doubles as equal,
    // which lets the stored column hold NaN.
    QTest::newRow("NaN") << qnan << valid << qnan;
}

void tst_AnalysisResult::notClottedRule()
{
    QFETCH(double, input);
    QFETCH(int, error);
    QFETCH(double, stored);

    // The one-argument constructor runs the same classification as `setValue(double)`, and both
    // paths are checked against the same row.
    const AnalysisResult constructed(input);
    QCOMPARE(int(constructed.error()), error);
    QCOMPARE(constructed.value(), stored);

    // setValue overwrites an earlier kind and leaves the other fields.
    AnalysisResult set(AnalysisResult::InvalidMethod, 5.0);
    set.setFlags(vy::DilutionResult);
    set.setId(3);
    // Starting from InvalidMethod proves that `setValue` replaces any earlier kind instead of only
    // upgrading a valid one.
    set.setValue(input);
    QCOMPARE(int(set.error()), error);
    QCOMPARE(set.value(), stored);
    // The flags and id set before `setValue` must survive it: only the kind and value are
    // rewritten.
    QCOMPARE(set.flags(), int(vy::DilutionResult));
    QCOMPARE(set.id(), 3);
}

void tst_AnalysisResult::copyOnWrite()
{
    AnalysisResult a(12.5);
    a.setId(1);
    AnalysisResult b;
    // Assignment into an existing default result, not copy construction, must also share the
    // record.
    b = a;
    QVERIFY(b.isCopyOf(a));

    // The first write on a shared record detaches `b`, so `a` keeps id 1.
    b.setId(7);
    QCOMPARE(a.id(), 1);
    QCOMPARE(b.id(), 7);
    QVERIFY(!a.isCopyOf(b));
    // The copy took every field along.
    QCOMPARE(b.value(), 12.5);

    // A record with one owner is written in place: a second write keeps the copy apart.
    const AnalysisResult c = b;
    // `b` is shared with `c` again at this point, so this write must detach once more even though
    // `b` detached earlier.
    b.setId(8);
    QCOMPARE(c.id(), 7);
    AnalysisResult d = b;
    // `d` shares with `b`, so `setCh` must copy before writing. Otherwise `b.ch()` would read 2.
    d.setCh(2);
    QCOMPARE(b.ch(), 0);
}

void tst_AnalysisResult::settersDetach_data()
{
    QTest::addColumn<Change>("change");
    QTest::addColumn<QString>("changed");

    const QString base = QStringLiteral("id %1 value %2 od %3 flags %4 error %5 ch %6 version %7 "
                                        "record %8 qc %9 curve %10/%11");
    // The nine-argument `arg` fills %1 to %9 and leaves %10 and %11. The second `arg` fills them
    // from the "type/size" curve string, for example "1/3" gives type 1 and size 3.
    auto expect = [&base](QString id, QString value, QString od, QString flags, QString error,
                          QString ch, QString version, QString record, QString qc, QString curve) {
        return base.arg(id, value, od, flags, error, ch, version, record, qc)
            .arg(curve.section(QLatin1Char('/'), 0, 0), curve.section(QLatin1Char('/'), 1));
    };
    // The source result: ValidNumber 5 with id 1, flags 0x2, ch 3, version 4, records 5 and 6.
    QTest::newRow("setId") << Change([](AnalysisResult &r) { r.setId(9); })
                           << expect("9", "5", "0.5", "2", "9", "3", "4", "5", "6", "0/2");
    QTest::newRow("setFlags") << Change([](AnalysisResult &r) { r.setFlags(0x40008); })
                              << expect("1", "5", "0.5", "40008", "9", "3", "4", "5", "6", "0/2");
    QTest::newRow("setFlag on") << Change([](AnalysisResult &r) {
        // Expected flags 10002 minus the existing 0x2 shows that NoHighlight is bit 0x10000.
        r.setFlag(vy::NoHighlight, true);
    }) << expect("1", "5", "0.5", "10002", "9", "3", "4", "5", "6", "0/2");
    QTest::newRow("setFlag off") << Change([](AnalysisResult &r) {
        r.setFlag(vy::DilutionResult, false);
    }) << expect("1", "5", "0.5", "0", "9", "3", "4", "5", "6", "0/2");
    // The flag is already set, yet the row still expects the copy to detach. Setters detach before
    // looking at the old value.
    QTest::newRow("setFlag unchanged")
        << Change([](AnalysisResult &r) { r.setFlag(vy::DilutionResult, true); })
        << expect("1", "5", "0.5", "2", "9", "3", "4", "5", "6", "0/2");
    // The manual-test switch shows up as flag bit 0x1000.
    QTest::newRow("setManualTest")
        << Change([](AnalysisResult &r) { r.setManualTest(true); })
        << expect("1", "5", "0.5", "1002", "9", "3", "4", "5", "6", "0/2");
    QTest::newRow("setCh") << Change([](AnalysisResult &r) { r.setCh(-1); })
                           << expect("1", "5", "0.5", "2", "9", "-1", "4", "5", "6", "0/2");
    QTest::newRow("setVersion") << Change([](AnalysisResult &r) { r.setVersion(40); })
                                << expect("1", "5", "0.5", "2", "9", "3", "40", "5", "6", "0/2");
    QTest::newRow("setRecordId") << Change([](AnalysisResult &r) {
        // 2^40 = 1099511627776 checks that record ids hold more than 32 bits.
        r.setRecordId(1LL << 40);
    }) << expect("1", "5", "0.5", "2", "9", "3", "4", "1099511627776", "6", "0/2");
    QTest::newRow("setQcRecordId") << Change([](AnalysisResult &r) { r.setQcRecordId(-6); })
                                   << expect("1", "5", "0.5", "2", "9", "3", "4", "5", "-6", "0/2");
    QTest::newRow("setOD") << Change([](AnalysisResult &r) { r.setOD(1.25); })
                           << expect("1", "5", "1.25", "2", "9", "3", "4", "5", "6", "0/2");
    QTest::newRow("setCurve") << Change([](AnalysisResult &r) {
        ClotCurve curve;
        curve.setType(ClotCurve::OpticalDensity);
        curve.append(0.0, 1.0, {1.0, 2.0, 3.0});
        r.setCurve(curve);
    }) << expect("1", "5", "0.5", "2", "9", "3", "4", "5", "6", "1/3");
    // 999.9 reclassifies the ValidNumber as NotClotted, so error 9 becomes 8.
    QTest::newRow("setValue(double)")
        << Change([](AnalysisResult &r) { r.setValue(999.9); })
        << expect("1", "999.89999999999998", "0.5", "2", "8", "3", "4", "5", "6", "0/2");
    // The explicit-kind overload stores 12 as NotClotted without snapping it to 999.9.
    QTest::newRow("setValue(code, value)")
        << Change([](AnalysisResult &r) { r.setValue(AnalysisResult::NotClotted, 12.0); })
        << expect("1", "12", "0.5", "2", "8", "3", "4", "5", "6", "0/2");
    QTest::newRow("setError") << Change([](AnalysisResult &r) {
        r.setError(AnalysisResult::InvalidMethod);
    }) << expect("1", "5", "0.5", "2", "6", "3", "4", "5", "6", "0/2");
    // Setting error text turns the kind into UnknownError (code 2) while the value 5 stays.
    QTest::newRow("setErrorText") << Change([](AnalysisResult &r) {
        r.setErrorText(QStringLiteral("lamp"));
    }) << expect("1", "5", "0.5", "2", "2", "3", "4", "5", "6", "0/2");
    // No text was ever set, so the kind stays 9, but this row still expects a detach.
    QTest::newRow("clearErrorText") << Change([](AnalysisResult &r) { r.clearErrorText(); })
                                    << expect("1", "5", "0.5", "2", "9", "3", "4", "5", "6", "0/2");
    // Kind 9 with only flag 0x2 has neither 0x4 nor 0x8, so the kind is unchanged. The copy still
    // detaches because the result has a usable value.
    QTest::newRow("flagsToError") << Change([](AnalysisResult &r) { r.flagsToError(); })
                                  << expect("1", "5", "0.5", "2", "9", "3", "4", "5", "6", "0/2");
}

void tst_AnalysisResult::settersDetach()
{
    QFETCH(Change, change);
    QFETCH(QString, changed);

    ClotCurve curve;
    // Source curve: default type 0, two values, which is where the "0/2" in every expected row
    // comes from.
    curve.append(0.0, 0.1, {1.0, 2.0});
    AnalysisResult source(5.0);
    source.setId(1);
    source.setOD(0.5);
    source.setFlags(vy::DilutionResult);
    source.setCh(3);
    source.setVersion(4);
    source.setRecordId(5);
    source.setQcRecordId(6);
    source.setCurve(curve);
    const QString before = fields(source);

    // The copy must share before the change, so that the later `!isCopyOf` proves the change, not
    // the setup, caused the detach.
    AnalysisResult copy = source;
    QVERIFY(copy.isCopyOf(source));
    change(copy);
    QVERIFY(!copy.isCopyOf(source));
    // The source string is compared in full to prove that no setter wrote through to the shared
    // record.
    QCOMPARE(fields(source), before);
    QCOMPARE(fields(copy), changed);
}

// Modifying a default-constructed result must leave every other null result untouched.
void tst_AnalysisResult::sharedNullStaysClean()
{
    AnalysisResult a;
    a.setId(3);
    a.setValue(7.0);
    // -1 sets all flag bits, the most distant state from the shared null.
    a.setFlags(-1);
    // Writing to a default result must detach it from the shared null record.
    QVERIFY(!a.isCopyOf(AnalysisResult()));

    const AnalysisResult fresh;
    QVERIFY(fresh.isCopyOf(AnalysisResult()));
    // A new default result still reads all zeros, the same fields as an explicit NullResult, which
    // has its own record.
    QCOMPARE(fields(fresh), fields(AnalysisResult(AnalysisResult::NullResult)));

    // Non-modifying calls keep the sharing.
    AnalysisResult b;
    // On a NullResult `flagsToError` makes no change and keeps the sharing, unlike on valid kinds.
    b.flagsToError();
    QVERIFY(b.isCopyOf(fresh));
}

void tst_AnalysisResult::assignment()
{
    AnalysisResult a(4.0);
    a.setId(4);

    AnalysisResult &alias = a;
    // Self-assignment through a reference must keep the fields; releasing the old record before
    // taking the new would destroy the data it is about to share.
    a = alias;
    QCOMPARE(a.id(), 4);
    QCOMPARE(a.value(), 4.0);

    AnalysisResult b(1.0);
    const AnalysisResult keep = b;
    // `b` drops its reference, while `keep` still holds the old record with value 1.
    b = a;
    QVERIFY(b.isCopyOf(a));
    QCOMPARE(keep.value(), 1.0);

    // Assigning drops the only reference of the old record (leak checkers watch this).
    AnalysisResult c(2.0);
    c = a;
    QVERIFY(c.isCopyOf(a));

    AnalysisResult d(3.0);
    // Move assignment hands over the shared record of `a`, and `d`'s own record, with value 3, is
    // released.
    d = std::move(c);
    QVERIFY(d.isCopyOf(a));

    AnalysisResult e;
    e = a;
    // Assigning a temporary default result must put `e` back on the shared null record.
    e = AnalysisResult();
    QVERIFY(e.isNull());
    QVERIFY(e.isCopyOf(AnalysisResult()));
}

void tst_AnalysisResult::flagsAndKinds()
{
    AnalysisResult r(8.0);
    // 0x40000 is a bit with no name here. It checks that unknown bits are kept through `setFlag`
    // and `setManualTest`.
    r.setFlags(0x40000 | vy::ManualInput | vy::LowerMarkLimit);
    QVERIFY(r.testFlag(vy::ManualInput));
    QVERIFY(r.testFlag(vy::LowerMarkLimit));
    QVERIFY(!r.testFlag(vy::UpperMarkLimit));
    // ManualInput and ManualTest are distinct bits: having the first does not make the result a
    // manual test.
    QVERIFY(!r.isManualTest());

    r.setManualTest(true);
    QVERIFY(r.isManualTest());
    QVERIFY(r.testFlag(vy::ManualTest));
    r.setFlag(vy::ManualInput, false);
    // Only ManualInput was cleared, so the unnamed bit, ManualTest and LowerMarkLimit remain.
    QCOMPARE(r.flags(), 0x40000 | int(vy::ManualTest) | int(vy::LowerMarkLimit));
    r.setManualTest(false);
    QCOMPARE(r.flags(), 0x40000 | int(vy::LowerMarkLimit));

    // A caller's error text makes any result an unknown error; the value stays.
    r.setErrorText(QStringLiteral("lamp failure"));
    QCOMPARE(r.error(), AnalysisResult::UnknownError);
    QCOMPARE(r.value(), 8.0);
    QVERIFY(!r.isValid());
    // An explicit `setError` replaces the UnknownError that the text caused, and the value still
    // stays 8.
    r.setError(AnalysisResult::InvalidMethod);
    QCOMPARE(r.error(), AnalysisResult::InvalidMethod);
    QCOMPARE(r.value(), 8.0);
    r.clearErrorText();
    // Clearing the text does not undo a kind set after it.
    QCOMPARE(r.error(), AnalysisResult::InvalidMethod);

    // The loop assumes kind codes run without gaps from NullResult (0) to GreaterThan. ValidNumber
    // is 9, so only ValidNumber, LessThan and GreaterThan count as valid, and only kind 9 is a
    // plain number.
    for (int kind = AnalysisResult::NullResult; kind <= AnalysisResult::GreaterThan; ++kind) {
        const AnalysisResult k(AnalysisResult::ErrorCode(kind), 1.0);
        QCOMPARE(k.isValid(), kind >= 9);
        QCOMPARE(k.isValidNumber(), kind == 9);
        QCOMPARE(k.isNull(), kind == 0);
    }
}

void tst_AnalysisResult::flagsToError_data()
{
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("flags");
    QTest::addColumn<int>("expected");

    using R = AnalysisResult;
    // With both bits set, 0x8 wins and the result is GreaterThan.
    QTest::newRow("ValidNumber 0x4|0x8") << int(R::ValidNumber) << 0xC << int(R::GreaterThan);
    QTest::newRow("ValidNumber 0x4") << int(R::ValidNumber) << 0x4 << int(R::LessThan);
    QTest::newRow("ValidNumber 0x8") << int(R::ValidNumber) << 0x8 << int(R::GreaterThan);
    // 0x30 holds neither 0x4 nor 0x8, so the kind stays ValidNumber.
    QTest::newRow("ValidNumber none") << int(R::ValidNumber) << 0x30 << int(R::ValidNumber);
    // A LessThan result without its bit goes back to ValidNumber: the flags alone decide among the
    // three valid kinds.
    QTest::newRow("LessThan none") << int(R::LessThan) << 0 << int(R::ValidNumber);
    QTest::newRow("GreaterThan 0x4") << int(R::GreaterThan) << 0x4 << int(R::LessThan);
    // Kinds below ValidNumber ignore the flags entirely.
    QTest::newRow("NotClotted 0x8") << int(R::NotClotted) << 0x8 << int(R::NotClotted);
    QTest::newRow("NullResult 0x4") << int(R::NullResult) << 0x4 << int(R::NullResult);
    QTest::newRow("InvalidMethod 0xC") << int(R::InvalidMethod) << 0xC << int(R::InvalidMethod);
}

void tst_AnalysisResult::flagsToError()
{
    QFETCH(int, error);
    QFETCH(int, flags);
    QFETCH(int, expected);

    // The flags go in through `make`, so `flagsToError` sees them exactly as stored.
    AnalysisResult r = make(AnalysisResult::ErrorCode(error), 42.0, flags);
    const AnalysisResult copy = r;
    r.flagsToError();
    QCOMPARE(int(r.error()), expected);
    QCOMPARE(r.value(), 42.0);
    // Only the kind changes; the flags that drove the decision stay set.
    QCOMPARE(r.flags(), flags);
    QCOMPARE(int(copy.error()), error);
    // Results without a usable value are left alone, sharing included.
    QCOMPARE(r.isCopyOf(copy), error < AnalysisResult::ValidNumber);
}

void tst_AnalysisResult::isNullValue_data()
{
    QTest::addColumn<double>("x");
    QTest::addColumn<bool>("expected");

    QTest::newRow("0") << 0.0 << true;
    // Negative zero is as null as zero.
    QTest::newRow("-0") << -0.0 << true;
    QTest::newRow("1e-16") << 1e-16 << true;
    QTest::newRow("-1e-16") << -1e-16 << true;
    // Null means |x| < 2^-52, strictly. The next double below epsilon is inside and epsilon itself
    // is outside.
    QTest::newRow("just below 2^-52") << std::nextafter(epsilon, 0.0) << true;
    QTest::newRow("2^-52") << epsilon << false;
    QTest::newRow("-2^-52") << -epsilon << false;
    QTest::newRow("1e-15") << 1e-15 << false;
    // NaN fails any ordered test, so it is never null.
    QTest::newRow("NaN") << qnan << false;
    QTest::newRow("inf") << infinity << false;
}

void tst_AnalysisResult::isNullValue()
{
    QFETCH(double, x);
    QFETCH(bool, expected);

    QCOMPARE(AnalysisResult::isNullValue(x), expected);
    // The OD-invalid test uses the same boundary as the null test. `invalidOD` and `nullValue` are
    // both 0.0.
    QCOMPARE(AnalysisResult::isInvalidODValue(x), expected);
}

void tst_AnalysisResult::isNotClottedValue_data()
{
    QTest::addColumn<double>("x");
    QTest::addColumn<bool>("expected");

    QTest::newRow("999.9") << 999.9 << true;
    // The same inclusive window of about ±0.001 around 999.9 as in notClottedRule.
    QTest::newRow("999.9009") << 999.9009 << true;
    QTest::newRow("999.8991") << 999.8991 << true;
    QTest::newRow("999.90101") << 999.90101 << false;
    QTest::newRow("999.89899") << 999.89899 << false;
    // Only the positive marker counts, so -999.9 is far outside.
    QTest::newRow("-999.9") << -999.9 << false;
    QTest::newRow("NaN") << qnan << false;
    QTest::newRow("inf") << infinity << false;
}

void tst_AnalysisResult::isNotClottedValue()
{
    QFETCH(double, x);
    QFETCH(bool, expected);

    QCOMPARE(AnalysisResult::isNotClottedValue(x), expected);
}

void tst_AnalysisResult::staticHelpers_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("flags");
    QTest::addColumn<int>("opposite");

    // `addRow` formats names like "kind 3". The loop assumes every kind from NullResult to
    // NotClotted has no flags and is its own opposite.
    for (int code = AnalysisResult::NullResult; code <= AnalysisResult::NotClotted; ++code)
        QTest::addRow("kind %d", code) << code << 0 << code;
    QTest::newRow("ValidNumber") << int(AnalysisResult::ValidNumber) << 0
                                 << int(AnalysisResult::ValidNumber);
    // LessThan and GreaterThan each map to a report-limit flag and swap with each other under
    // `opposite`.
    QTest::newRow("LessThan") << int(AnalysisResult::LessThan) << int(vy::LowerReportLimit)
                              << int(AnalysisResult::GreaterThan);
    QTest::newRow("GreaterThan") << int(AnalysisResult::GreaterThan) << int(vy::UpperReportLimit)
                                 << int(AnalysisResult::LessThan);
}

void tst_AnalysisResult::staticHelpers()
{
    QFETCH(int, code);
    QFETCH(int, flags);
    QFETCH(int, opposite);

    const auto kind = AnalysisResult::ErrorCode(code);
    QCOMPARE(int(AnalysisResult::errorFlags(kind)), flags);
    // The member `errorFlags()` must agree with the static one for the same kind.
    QCOMPARE(int(AnalysisResult(kind, 1.0).errorFlags()), flags);
    QCOMPARE(int(AnalysisResult::opposite(kind)), opposite);
}

void tst_AnalysisResult::equality_data()
{
    QTest::addColumn<AnalysisResult>("a");
    QTest::addColumn<AnalysisResult>("b");
    QTest::addColumn<bool>("equal");

    using R = AnalysisResult;
    const R nanResult(qnan);
    // One record shared by both sides compares equal even for NaN, so equality must accept a
    // shared record before comparing values.
    QTest::newRow("same record, NaN") << nanResult << nanResult << true;
    // Separate records holding NaN differ, because NaN != NaN.
    QTest::newRow("two records, NaN") << R(qnan) << R(qnan) << false;
    QTest::newRow("ValidNumber 5, 5") << R(5.0) << R(5.0) << true;
    QTest::newRow("ValidNumber 5, 6") << R(5.0) << R(6.0) << false;
    // Zero and negative zero compare equal as doubles.
    QTest::newRow("ValidNumber 0, -0") << R(0.0) << R(-0.0) << true;
    QTest::newRow("ValidNumber 5, LessThan 5") << R(5.0) << R(R::LessThan, 5.0) << false;
    // Flags play no part in equality, so 0x4 and 0x8010 still compare equal.
    QTest::newRow("LessThan 5, flags differ")
        << make(R::LessThan, 5.0, 0x4) << make(R::LessThan, 5.0, 0x8010) << true;
    QTest::newRow("GreaterThan 5, 6") << R(R::GreaterThan, 5.0) << R(R::GreaterThan, 6.0) << false;
    // For kinds without a usable value only the kind is compared; the values are ignored.
    QTest::newRow("NotClotted, values differ")
        << R(R::NotClotted, 1.0) << R(R::NotClotted, 2.0) << true;
    QTest::newRow("NullResult, values differ") << R() << R(R::NullResult, 3.0) << true;
    // The values are ignored even when one of them is NaN, so these two compare equal.
    QTest::newRow("InvalidMethod, NaN and 1")
        << R(R::InvalidMethod, qnan) << R(R::InvalidMethod, 1.0) << true;
    QTest::newRow("InvalidMethod, MissingParameter")
        << R(R::InvalidMethod, 1.0) << R(R::MissingParameter, 1.0) << false;
    QTest::newRow("NullResult, NotClotted") << R() << R(R::NotClotted) << false;
}

void tst_AnalysisResult::equality()
{
    QFETCH(AnalysisResult, a);
    QFETCH(AnalysisResult, b);
    QFETCH(bool, equal);

    QCOMPARE(a == b, equal);
    // Both orders are checked to keep the operator symmetric.
    QCOMPARE(b == a, equal);

    // Only kind and value count.
    AnalysisResult c = b;
    // Id, OD and channel must not affect equality, so `c` should compare with `a` as `b` does.
    c.setId(99);
    c.setOD(3.0);
    c.setCh(4);
    // Skipped for shared rows: `c` has detached, so the NaN row would compare two records and give
    // false.
    if (!a.isCopyOf(b))
        QCOMPARE(a == c, equal);
}

void tst_AnalysisResult::comparisons_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<double>("v");
    QTest::addColumn<double>("x");
    // result < x, result > x, x < result, x > result, result <= x, result >= x
    QTest::addColumn<bool>("lt");
    QTest::addColumn<bool>("gt");
    QTest::addColumn<bool>("xlt");
    QTest::addColumn<bool>("xgt");
    QTest::addColumn<bool>("le");
    QTest::addColumn<bool>("ge");

    const int valid = AnalysisResult::ValidNumber;
    const int less = AnalysisResult::LessThan;
    const int greater = AnalysisResult::GreaterThan;

    //                                       lt      gt     xlt    xgt     le     ge
    QTest::newRow("ValidNumber 5 vs 6")
        << valid << 5.0 << 6.0 << true << false << false << true << true << false;
    QTest::newRow("ValidNumber 5 vs 5")
        << valid << 5.0 << 5.0 << false << false << false << false << true << true;
    QTest::newRow("ValidNumber 5 vs 4")
        << valid << 5.0 << 4.0 << false << true << true << false << false << true;
    // A NaN value or NaN operand is neither below nor above. `<=` and `>=` still hold, which shows
    // they are defined as the negation of `>` and `<`.
    QTest::newRow("ValidNumber NaN vs 4")
        << valid << qnan << 4.0 << false << false << false << false << true << true;
    QTest::newRow("ValidNumber 5 vs NaN")
        << valid << 5.0 << qnan << false << false << false << false << true << true;

    // A LessThan 5 result lies below every x >= 5, so 5 vs 5 counts as less. For x below 5 it is
    // unordered.
    QTest::newRow("LessThan 5 vs 6")
        << less << 5.0 << 6.0 << true << false << false << true << true << false;
    QTest::newRow("LessThan 5 vs 5")
        << less << 5.0 << 5.0 << true << false << false << true << true << false;
    QTest::newRow("LessThan 5 vs 4.9")
        << less << 5.0 << 4.9 << false << false << false << false << true << true;
    QTest::newRow("LessThan 5 vs 1")
        << less << 5.0 << 1.0 << false << false << false << false << true << true;
    QTest::newRow("LessThan NaN vs 1")
        << less << qnan << 1.0 << false << false << false << false << true << true;
    QTest::newRow("LessThan 5 vs NaN")
        << less << 5.0 << qnan << false << false << false << false << true << true;

    // GreaterThan mirrors this: above every x <= 120, unordered for larger x.
    QTest::newRow("GreaterThan 120 vs 100")
        << greater << 120.0 << 100.0 << false << true << true << false << false << true;
    QTest::newRow("GreaterThan 120 vs 120")
        << greater << 120.0 << 120.0 << false << true << true << false << false << true;
    QTest::newRow("GreaterThan 120 vs 200")
        << greater << 120.0 << 200.0 << false << false << false << false << true << true;
    QTest::newRow("GreaterThan NaN vs 1")
        << greater << qnan << 1.0 << false << false << false << false << true << true;
    QTest::newRow("GreaterThan 120 vs NaN")
        << greater << 120.0 << qnan << false << false << false << false << true << true;

    // No usable value: neither below nor above, yet <= and >= everything.
    for (int kind = AnalysisResult::NullResult; kind <= AnalysisResult::NotClotted; ++kind) {
        // Each kind below ValidNumber is paired with a negative, zero, ordinary, not-clotted and
        // NaN operand, and all must give the same unordered answer.
        for (double x : {-1e9, 0.0, 5.0, 999.9, qnan}) {
            QTest::addRow("kind %d, 5 vs %g", kind, x)
                << kind << 5.0 << x << false << false << false << false << true << true;
        }
    }
}

void tst_AnalysisResult::comparisons()
{
    QFETCH(int, kind);
    QFETCH(double, v);
    QFETCH(double, x);
    QFETCH(bool, lt);
    QFETCH(bool, gt);
    QFETCH(bool, xlt);
    QFETCH(bool, xgt);
    QFETCH(bool, le);
    QFETCH(bool, ge);

    // Every row builds its result with an explicit kind, so the stored value 5 is never
    // reclassified.
    const AnalysisResult r(AnalysisResult::ErrorCode(kind), v);
    QCOMPARE(r < x, lt);
    QCOMPARE(r > x, gt);
    QCOMPARE(x < r, xlt);
    QCOMPARE(x > r, xgt);
    QCOMPARE(r <= x, le);
    QCOMPARE(r >= x, ge);
}

void tst_AnalysisResult::toVariant_data()
{
    QTest::addColumn<AnalysisResult>("result");
    QTest::addColumn<QVariant>("expected");

    using R = AnalysisResult;
    // 999.9 makes a NotClotted result, and no usable value gives an invalid QVariant.
    QTest::newRow("NotClotted") << R(999.9) << QVariant();
    QTest::newRow("NullResult") << R() << QVariant();
    QTest::newRow("InvalidValue 3") << R(R::InvalidValue, 3.0) << QVariant();
    // LessThan and GreaterThan export their bare bound as a double. The direction is lost.
    QTest::newRow("GreaterThan 120") << R(R::GreaterThan, 120.0) << QVariant(120.0);
    QTest::newRow("LessThan 5 with 0x4") << make(R::LessThan, 5.0, 0x4) << QVariant(5.0);
    QTest::newRow("ValidNumber -2.5") << R(-2.5) << QVariant(-2.5);
}

void tst_AnalysisResult::toVariant()
{
    QFETCH(AnalysisResult, result);
    QFETCH(QVariant, expected);

    const QVariant actual = result.toVariant();
    // Invalid rows are compared by validity only, since an invalid QVariant carries no type to
    // check.
    QCOMPARE(actual.isValid(), expected.isValid());
    if (expected.isValid()) {
        // The variant must hold a plain double, not a stringified or custom-typed value.
        QCOMPARE(actual.userType(), int(QMetaType::Double));
        QCOMPARE(actual.toDouble(), expected.toDouble());
    }
}

void tst_AnalysisResult::variant()
{
    AnalysisResult r(AnalysisResult::LessThan, 5.0);
    r.setId(11);
    // The result is stored in a QVariant as its own meta type.
    const QVariant v = QVariant::fromValue(r);
    QCOMPARE(v.userType(), qMetaTypeId<AnalysisResult>());
    // Extracting the value gives a result that still shares the original record, with no deep copy
    // along the way.
    QVERIFY(v.value<AnalysisResult>().isCopyOf(r));
}

// Copies of one record used and dropped in several threads at once; the last drop, in whichever
// thread it happens, deletes the record exactly once. The witness shares the values of the record's
// curve, so it is alone again only once the record is gone.
void tst_AnalysisResult::concurrentCopies()
{
    constexpr int threadCount = 4;
    constexpr int rounds = 20000;

    // QVector is implicitly shared, so once the curve holds these values the witness is not
    // detached until every reference to them is dropped.
    QVector<double> witness{1.0, 2.0, 3.0};
    // One slot per thread, so no two threads touch the same object.
    std::vector<AnalysisResult> handed;
    {
        ClotCurve curve;
        curve.append(0.0, 1.0, witness);
        AnalysisResult original(42.5);
        original.setId(9);
        original.setCurve(curve);
        // All slots share the one record. `original` and `curve` go out of scope here, leaving the
        // four slots as the only owners.
        handed.assign(threadCount, original);
    }
    // The curve inside the shared record still holds the witness data.
    QVERIFY(!witness.isDetached());

    std::atomic<int> mismatches{0};
    std::vector<std::unique_ptr<QThread>> threads;
    for (int t = 0; t < threadCount; ++t) {
        // The lambda captures by reference; the vector and counter outlive the threads because of
        // the wait loop below.
        threads.emplace_back(QThread::create([&handed, &mismatches, t] {
            AnalysisResult mine;
            // Swapping moves the slot's reference into the thread and leaves the slot on the
            // shared null record. The vector then holds none of the record, and the last release
            // happens inside a thread.
            mine.swap(handed[t]);
            for (int i = 0; i < rounds; ++i) {
                AnalysisResult copy = mine;
                AnalysisResult other;
                other = copy;
                const AnalysisResult null;
                // Every 64th round detaches a copy so that detaching also races with the other
                // threads' reference counting.
                if (i % 64 == 0) {
                    AnalysisResult changed = copy;
                    changed.setId(i);
                    if (changed.id() != i)
                        ++mismatches;
                }
                // Any corruption of the shared record or of the shared null shows up as a counted
                // mismatch instead of an assertion raised off the main thread.
                if (other.id() != 9 || other.value() != 42.5 || other.curve().size() != 3
                    || !null.isNull())
                    ++mismatches;
            }
            // The thread's last reference goes here, concurrently with the others.
        }));
    }
    for (auto &thread : threads)
        thread->start();
    // All threads must finish before the checks, and the reference-capturing lambdas must not
    // outlive `handed` and `mismatches`.
    for (auto &thread : threads)
        thread->wait();

    QCOMPARE(mismatches.load(), 0);
    // A detached witness means the record and its curve were destroyed, so the last thread
    // released it.
    QVERIFY(witness.isDetached());
    QVERIFY(AnalysisResult().isNull());
    // The shared null record must survive many concurrent acquisitions and releases.
    QVERIFY(AnalysisResult().isCopyOf(AnalysisResult()));
}

// Runs the tests under a QCoreApplication, which QThread needs, without creating any GUI.
QTEST_GUILESS_MAIN(tst_AnalysisResult)
#include "tst_analysisresult.moc"
