// Result text parsing with arbitrary marker settings: AnalysisResult::setValue(const QString &)
// and toString on what it parsed, the markers set through the profile of a throw-away
// installation.
//
// Input: a mode byte (bit 0: markers drawn from a small alphabet without digits, signs, points,
// exponent letters or blanks, for which a printed result must parse back to itself; otherwise
// any UTF-8), then eight markers (a length byte and the marker: manual input, dilution,
// replication difference, lower and upper report limit, lower and upper mark limit,
// not clotted), then the text to parse as UTF-8.

#include "fuzzinput.h"
#include "tempinstallation.h"

#include "analysisresult.h"
#include "profile.h"
#include "vyglobal.h"

#include <QCoreApplication>

namespace {

const char *const markerKeys[] = {"manual_input_flag",       "dilution_result_flag",
                                  "replication_diff_flag",   "lower_report_limit_flag",
                                  "upper_report_limit_flag", "lower_mark_limit_flag",
                                  "upper_mark_limit_flag",   "result_not_clotted"};
constexpr int markerCount = 8;
constexpr int allMarkerBits = vy::ManualInput | vy::DilutionResult | vy::ReplicationDiff
    | vy::LowerReportLimit | vy::UpperReportLimit | vy::LowerMarkLimit | vy::UpperMarkLimit;

QString alphabetMarker(FuzzInput &input)
{
    static const QString alphabet = QString::fromUtf8("MXYZ!#%&*<>?@^~|()[]$\\↓↑不凝");
    QString marker;
    const int length = input.byte() % 4;
    for (int i = 0; i < length; ++i)
        marker += alphabet.at(input.byte() % alphabet.size());
    return marker;
}

// No marker of a run is equal to another or the start of another: the run then splits one way
// only. Empty markers take no part in parsing.
bool splitsOneWay(const QStringList &markers)
{
    for (int i = 0; i < markers.size(); ++i) {
        for (int j = 0; j < markers.size(); ++j) {
            if (i != j && !markers[i].isEmpty() && markers[j].startsWith(markers[i]))
                return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    // Lives as long as the process: Profile::instance() keeps its connections.
    static TempInstallation *installation = new TempInstallation;
    if (!installation->isValid() || !installation->createDatabases()) {
        std::fprintf(stderr, "no installation: %s\n", qPrintable(installation->errorString()));
        std::abort();
    }
    Profile::instance();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput input(data, size);
    const bool alphabet = input.byte() & 1;
    QStringList markers;
    for (int i = 0; i < markerCount; ++i) {
        markers.append(alphabet ? alphabetMarker(input)
                                : QString::fromUtf8(input.bytes(input.byte() % 8)));
    }
    const QString text = QString::fromUtf8(input.rest());

    Profile &profile = Profile::instance();
    for (int i = 0; i < markerCount; ++i)
        profile.setValue(QLatin1String(markerKeys[i]), markers[i], false);

    // A text that does not match leaves the result alone; one that does replaces kind, value
    // and flags with marker bits only. The error text stays either way.
    AnalysisResult result(42.0);
    result.setFlags(vy::ManualTest | vy::NoHighlight);
    result.setErrorText(QStringLiteral("kept")); // the kind becomes UnknownError
    const AnalysisResult before = result;
    result.setValue(text);
    FUZZ_CHECK(result.errorText() == QLatin1String("kept"));
    const bool matched = result.flags() != (vy::ManualTest | vy::NoHighlight);
    if (matched)
        FUZZ_CHECK((result.flags() & ~allMarkerBits) == 0);
    else
        FUZZ_CHECK(result.error() == before.error() && result.value() == before.value());

    const AnalysisResult parsed = AnalysisResult::fromString(text);
    const QString display = parsed.toString(AnalysisResult::DisplayFormat, 'g', 17);
    (void)parsed.toString(AnalysisResult::PlainFormat, 'f', 2);

    // With unambiguous markers, a printed valid result parses back to the same kind, number
    // and flags, except that of two limit markers of a pair only the lower one is printed.
    const QStringList prefixes = {markers[0], markers[1], markers[2], markers[3], markers[4]};
    const QStringList suffixes = {markers[5], markers[6]};
    if (alphabet && parsed.isValid() && splitsOneWay(prefixes) && splitsOneWay(suffixes)) {
        int flags = parsed.flags();
        if (flags & vy::LowerReportLimit)
            flags &= ~vy::UpperReportLimit;
        if (flags & vy::LowerMarkLimit)
            flags &= ~vy::UpperMarkLimit;
        const AnalysisResult again = AnalysisResult::fromString(display);
        FUZZ_CHECK(again.flags() == flags);
        FUZZ_CHECK(again.error() == AnalysisResult::errorCode(flags));
        // Equal, not bit for bit: QString::number writes -0 as "0".
        FUZZ_CHECK(again.value() == parsed.value());
    }
    return 0;
}
