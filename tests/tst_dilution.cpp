/*
 * Checks the dilution and volume helpers from vyglobal.h against tables of rows:
 * normalizedDilution turns a typed ratio into canonical "a/b" text or a null string, and fraction
 * pulls the first number pair out of free text as a double. dilutionList's entries must survive
 * both readers unchanged, and humanReadableVolume formats microlitre counts with a unit. The whole
 * run uses a German default locale, so output that followed the locale would show a decimal comma.
 * One test calls fraction from two threads at once to show that calls share no match state.
 */
#include <QtTest>

#include "vyglobal.h"

#include <atomic>
#include <limits>
#include <memory>

class tst_Dilution : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void normalized_data();
    void normalized();
    void fractionValue_data();
    void fractionValue();
    void fractionWithoutFlag();
    void fractionFromTwoThreads();
    void list();
    void volume_data();
    void volume();
    void liquidVolume_data();
    void liquidVolume();

private:
    // Holds the default locale from before initTestCase so that cleanupTestCase can put it back;
    // otherwise the German default would outlast this test object.
    QLocale m_savedLocale;
};

void tst_Dilution::initTestCase()
{
    // Texts carry a decimal point whatever the user's locale says.
    m_savedLocale = QLocale();
    // German uses a comma as the decimal separator, so rows such as "1.5 mL" or "0.25" pass only
    // if the helpers ignore the default locale.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
}

void tst_Dilution::cleanupTestCase()
{
    QLocale::setDefault(m_savedLocale);
}

void tst_Dilution::normalized_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    // Accepted rows trim surrounding whitespace, turn ':' into '/' and keep leading zeros as
    // typed. Zero parts, signs, decimals, a third part, other text and values beyond int are
    // rejected, but 2147483647 itself is accepted.
    QTest::newRow("1/10") << "1/10"
                          << "1/10";
    QTest::newRow("' 1 : 20 '") << " 1 : 20 "
                                << "1/20";
    QTest::newRow("1:4") << "1:4"
                         << "1/4";
    QTest::newRow("tab and line feed") << "\t3/4\n"
                                       << "3/4";
    QTest::newRow("'007 : 10' keeps zeros") << "007 : 10"
                                            << "007/10";
    QTest::newRow("2/010 keeps zeros") << "2/010"
                                       << "2/010";
    QTest::newRow("1/0") << "1/0" << QString();
    QTest::newRow("0/5") << "0/5" << QString();
    QTest::newRow("00/5") << "00/5" << QString();
    QTest::newRow("1/2/3") << "1/2/3" << QString();
    QTest::newRow("1.5/2") << "1.5/2" << QString();
    QTest::newRow("-1/2") << "-1/2" << QString();
    QTest::newRow("+1/2") << "+1/2" << QString();
    QTest::newRow("1 2/3") << "1 2/3" << QString();
    QTest::newRow("ratio 1/2") << "ratio 1/2" << QString();
    QTest::newRow("1-2") << "1-2" << QString();
    QTest::newRow("empty") << "" << QString();
    QTest::newRow("null") << QString() << QString();
    QTest::newRow("numerator beyond int") << "99999999999/2" << QString();
    QTest::newRow("denominator beyond int") << "2/99999999999" << QString();
    QTest::newRow("largest int") << "2147483647/1"
                                 << "2147483647/1";
}

void tst_Dilution::normalized()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);

    const QString result = normalizedDilution(text);
    QCOMPARE(result, expected);
    // QCOMPARE counts a null and an empty QString as equal, so this line is what demands a null
    // result, not an empty one, for rejected text.
    QCOMPARE(result.isNull(), expected.isNull());
}

void tst_Dilution::fractionValue_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("expected");
    QTest::addColumn<bool>("expectedOk");

    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();

    // fraction takes the first pair anywhere in the text, with signs and decimals allowed. ".5/2"
    // gives 2.5 because the match starts at the 5, and "2:3:4" reads only 2/3.
    QTest::newRow("1:4") << "1:4" << 0.25 << true;
    QTest::newRow("1/8") << "1/8" << 0.125 << true;
    QTest::newRow("x") << "x" << 0.0 << false;
    QTest::newRow("empty") << "" << 0.0 << false;
    QTest::newRow("ratio 3/4 of") << "ratio 3/4 of" << 0.75 << true;
    QTest::newRow("2:3:4 reads 2:3") << "2:3:4" << 2.0 / 3.0 << true;
    QTest::newRow("-1.5/3") << "-1.5/3" << -0.5 << true;
    QTest::newRow("+2 / -8") << "+2 / -8" << -0.25 << true;
    QTest::newRow("1./2") << "1./2" << 0.5 << true;
    QTest::newRow("0/5") << "0/5" << 0.0 << true;
    // Division by zero still counts as read: 1/0 gives inf, -1/0 gives -inf and 0/0 gives NaN,
    // each with ok true.
    QTest::newRow("1/0") << "1/0" << inf << true;
    QTest::newRow("-1/0") << "-1/0" << -inf << true;
    QTest::newRow("0/0") << "0/0" << nan << true;
    QTest::newRow(".5/2 starts at the digit") << ".5/2" << 2.5 << true;
    QTest::newRow("1 - 2") << "1 - 2" << 0.0 << false;
}

void tst_Dilution::fractionValue()
{
    QFETCH(QString, text);
    QFETCH(double, expected);
    QFETCH(bool, expectedOk);

    // The flag starts as the opposite of the expected value, so the row passes only if fraction
    // writes it.
    bool ok = !expectedOk;
    const double result = fraction(text, &ok);
    QCOMPARE(ok, expectedOk);
    // NaN compares unequal even to itself, so a NaN row checks only that the result is NaN.
    if (qIsNaN(expected))
        QVERIFY(qIsNaN(result));
    else
        QCOMPARE(result, expected);
}

void tst_Dilution::fractionWithoutFlag()
{
    QCOMPARE(fraction(QStringLiteral("3:4")), 0.75);
    // Without a flag pointer, text with no pair still yields 0.0.
    QCOMPARE(fraction(QStringLiteral("none")), 0.0);
}

void tst_Dilution::fractionFromTwoThreads()
{
    // Each thread alternates texts whose captures differ from the other thread's, so a match
    // state shared between calls would hand one thread the other's numbers.
    struct Case
    {
        QString text;
        double value;
        bool ok;
    };
    const QVector<Case> first = {{QStringLiteral("1:4"), 0.25, true},
                                 {QStringLiteral("ratio 3/8 of"), 0.375, true},
                                 {QStringLiteral("none"), 0.0, false}};
    const QVector<Case> second = {{QStringLiteral("-12.5 / 5"), -2.5, true},
                                  {QStringLiteral("7:2:9"), 3.5, true},
                                  {QStringLiteral("x/y"), 0.0, false}};
    const int rounds = 20000;
    std::atomic<int> mismatches(0);
    std::atomic<int> ready(0);

    auto worker = [&](const QVector<Case> &cases) {
        // Each thread counts itself in, then spins until both have arrived so that their calls
        // overlap. The spin is bounded, so a thread that never starts cannot stall the other
        // forever.
        ready.fetch_add(1);
        for (int spin = 0; ready.load() < 2 && spin < 100000000; ++spin) { }
        for (int i = 0; i < rounds; ++i) {
            const Case &c = cases.at(i % cases.size());
            bool ok = !c.ok;
            const double value = fraction(c.text, &ok);
            // Exact comparison holds because each expected quotient (0.25, 0.375, -2.5, 3.5) is an
            // exact binary fraction.
            if (ok != c.ok || value != c.value)
                mismatches.fetch_add(1);
        }
    };

    std::unique_ptr<QThread> a(QThread::create(worker, first));
    std::unique_ptr<QThread> b(QThread::create(worker, second));
    a->start();
    b->start();
    // The two-minute bound turns a hung thread into a failure instead of a stuck run.
    QVERIFY(a->wait(120000));
    QVERIFY(b->wait(120000));
    QCOMPARE(mismatches.load(), 0);
}

// The offered dilutions are read back by the library's own readers as the same dilutions, each
// at most one in one and none twice: first those of one part by growing denominator, then the
// others by numerator and denominator (so not by value).
void tst_Dilution::list()
{
    QStringList list = dilutionList();
    QCOMPARE(list.size(), 19);
    QCOMPARE(list.first(), QStringLiteral("1/1"));
    QCOMPARE(list.at(14), QStringLiteral("1/320"));
    QCOMPARE(list.last(), QStringLiteral("4/5"));

    QSet<QString> seen;
    // QPair compares the first member, then the second, so entries must rise by numerator and then
    // by denominator. The start (1, 0) lies below every "1/d" with d > 0, so the first entry
    // passes.
    QPair<int, int> previous(1, 0);
    for (const QString &entry : qAsConst(list)) {
        // An entry that normalizedDilution would change is not in canonical form.
        QCOMPARE(normalizedDilution(entry), entry);
        bool ok = false;
        const double value = fraction(entry, &ok);
        QVERIFY2(ok && value > 0.0 && value <= 1.0, qPrintable(entry));
        QVERIFY2(!seen.contains(entry), qPrintable(entry));
        seen.insert(entry);

        const QStringList parts = entry.split(QLatin1Char('/'));
        const QPair<int, int> current(parts.at(0).toInt(), parts.at(1).toInt());
        QVERIFY2(previous < current, qPrintable(entry));
        previous = current;
    }

    // Every call hands out a list of its own.
    const QStringList first = list;
    // Clearing the caller's list must leave the next call's result untouched.
    list.clear();
    QCOMPARE(dilutionList(), first);
}

void tst_Dilution::volume_data()
{
    QTest::addColumn<int>("volume");
    QTest::addColumn<QString>("expected");

    // Up to 1000 the count stays in uL, up to 1000000 in mL, and above that in L, with four
    // significant digits. 12345 is 12.345 mL, which shows as "12.35 mL". 999999 stays in mL
    // because of its raw value and rounds to "1000 mL". The largest int, 2147.483647 L, shows as
    // "2147 L".
    QTest::newRow("0") << 0 << "0 uL";
    QTest::newRow("-5") << -5 << "-5 uL";
    QTest::newRow("smallest int") << std::numeric_limits<int>::min() << "-2147483648 uL";
    QTest::newRow("999") << 999 << "999 uL";
    QTest::newRow("1000 stays uL") << 1000 << "1000 uL";
    QTest::newRow("1001") << 1001 << "1.001 mL";
    QTest::newRow("1500") << 1500 << "1.5 mL";
    QTest::newRow("1234") << 1234 << "1.234 mL";
    QTest::newRow("12345 rounds to 4 digits") << 12345 << "12.35 mL";
    QTest::newRow("999999 rounds up") << 999999 << "1000 mL";
    QTest::newRow("1000000 stays mL") << 1000000 << "1000 mL";
    QTest::newRow("1000001") << 1000001 << "1 L";
    QTest::newRow("2000000") << 2000000 << "2 L";
    QTest::newRow("2500000") << 2500000 << "2.5 L";
    QTest::newRow("largest int") << std::numeric_limits<int>::max() << "2147 L";
}

void tst_Dilution::volume()
{
    QFETCH(int, volume);
    QFETCH(QString, expected);
    QCOMPARE(humanReadableVolume(volume), expected);
}

void tst_Dilution::liquidVolume_data()
{
    QTest::addColumn<int>("liquid");
    QTest::addColumn<int>("volume");
    QTest::addColumn<bool>("plain");
    QTest::addColumn<QString>("expected");

    // With liquid 4096 and plain false, volumes are shown in litres with one decimal: 1260000 is
    // 1.26 L, shown as "1.3 L". Anything under 100000 shows as "<0.1 L", including 0 and -1. With
    // plain true, or for the other liquid values, the ordinary form is used.
    QTest::newRow("4096 50000 litres") << 4096 << 50000 << false << "<0.1 L";
    QTest::newRow("4096 99999 litres") << 4096 << 99999 << false << "<0.1 L";
    QTest::newRow("4096 0 litres") << 4096 << 0 << false << "<0.1 L";
    QTest::newRow("4096 -1 litres") << 4096 << -1 << false << "<0.1 L";
    QTest::newRow("4096 100000 litres") << 4096 << 100000 << false << "0.1 L";
    QTest::newRow("4096 2500000 litres") << 4096 << 2500000 << false << "2.5 L";
    QTest::newRow("4096 1260000 litres") << 4096 << 1260000 << false << "1.3 L";
    QTest::newRow("4096 50000 plain") << 4096 << 50000 << true << "50 mL";
    QTest::newRow("4096 99999 plain") << 4096 << 99999 << true << "100 mL";
    QTest::newRow("4096 500 plain") << 4096 << 500 << true << "500 uL";
    QTest::newRow("4097 5000000") << 4097 << 5000000 << false << "5 L";
    QTest::newRow("4097 50000") << 4097 << 50000 << false << "50 mL";
    QTest::newRow("0 800") << 0 << 800 << false << "800 uL";
}

void tst_Dilution::liquidVolume()
{
    QFETCH(int, liquid);
    QFETCH(int, volume);
    QFETCH(bool, plain);
    QFETCH(QString, expected);
    QCOMPARE(humanReadableVolume(liquid, volume, plain), expected);
}

QTEST_GUILESS_MAIN(tst_Dilution)
#include "tst_dilution.moc"
