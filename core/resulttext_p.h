#ifndef RESULTTEXT_P_H
#define RESULTTEXT_P_H

//  W A R N I N G
//  -------------
// This file is not part of the vycore API. It may change from version to version.

#include "vycore_export.h"

#include <QRegExp>
#include <QString>
#include <QStringList>
#include <QStringView>

// The texts one parse works with, read once per call; the same snapshot builds the pattern
// and names the flags, so a setting changed meanwhile cannot split the two.
struct MarkerTexts
{
    QString manualInput;
    QString dilution;
    QString lowerReport;
    QString upperReport;
    QString replicationDiff;
    QString notClotted;
    QString lowerMark;
    QString upperMark;

    // The texts the profile holds now, defaults translated at the time of the call.
    VYCORE_AUTOTEST_EXPORT static MarkerTexts read();

    bool operator==(const MarkerTexts &other) const
    {
        return manualInput == other.manualInput && dilution == other.dilution
            && lowerReport == other.lowerReport && upperReport == other.upperReport
            && replicationDiff == other.replicationDiff && notClotted == other.notClotted
            && lowerMark == other.lowerMark && upperMark == other.upperMark;
    }
};

// The three parts of a matching text: the run of prefix markers, the value, the run of
// suffix markers.
struct ResultTextParts
{
    QStringView prefixes;
    QStringView value;
    QStringView suffixes;
};

// What a matching text says: the flags of its markers and its value, a number or the
// not-clotted text.
struct ResultTextReading
{
    int flags = 0;
    QStringView value;
};

// The reference reading of the grammar: one QRegExp for the whole text, and each run of
// markers searched with the alternation of its markers. The library's own reading
// (ResultTextMatcher) must give exactly what this gives.
class VYCORE_AUTOTEST_EXPORT ResultTextPattern
{
public:
    ResultTextPattern() = default;
    explicit ResultTextPattern(const MarkerTexts &texts);

    // The parts point into text, or into this object until its next call.
    bool split(const QString &text, ResultTextParts *parts);
    // The value points into text, or into this object until its next call.
    bool read(const QString &text, ResultTextReading *reading);

private:
    MarkerTexts m_texts;
    QRegExp m_pattern;
    QStringList m_captures;
    bool m_compiled = false;
};

// Whether the hand split applies: marker texts whose characters are neither blanks, nor
// characters of a number, nor characters of the not-clotted text, and a not-clotted text
// without blanks or number characters.
VYCORE_AUTOTEST_EXPORT bool hasSeparableMarkers(const MarkerTexts &texts);

// The library's reading. What a thread knows about the marker texts it saw last: whether they
// are separable, so that the text splits by hand, and otherwise the compiled pattern. Marker
// runs are scanned by hand either way. QRegExp keeps its match state in the object, so every
// thread holds its own and never shares it; a thread that reads other texts than last time
// starts again.
class VYCORE_AUTOTEST_EXPORT ResultTextMatcher
{
public:
    static ResultTextMatcher &forTexts(const MarkerTexts &texts);

    // The value points into text, or into a copy that lives until the next call.
    bool read(const QString &text, ResultTextReading *reading);

private:
    ResultTextMatcher() = default;
    bool match(const QString &text, ResultTextParts *parts);

    MarkerTexts m_texts;
    ResultTextPattern m_pattern;
    bool m_separable = false;
    bool m_filled = false;
};

#endif // RESULTTEXT_P_H
