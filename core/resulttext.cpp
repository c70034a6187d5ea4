#include "analysisresult.h"
#include "analysisresult_p.h"
#include "resulttext_p.h"

#include "profile.h"

#include <QBrush>
#include <QColor>
#include <QVarLengthArray>

#include <algorithm>
#include <iterator>

namespace {

// The display settings behind the text forms, with the defaults of the profile's table. Every
// call reads the profile again, so a changed setting applies from the next call; defaults are
// translated at the time of the call.

QString manualInputText()
{
    return Profile::instance().manual_input_flag(Profile::default_manual_input_flag());
}

QString dilutionText()
{
    return Profile::instance().dilution_result_flag(Profile::default_dilution_result_flag());
}

QString lowerReportText()
{
    return Profile::instance().lower_report_limit_flag(Profile::default_lower_report_limit_flag());
}

QString upperReportText()
{
    return Profile::instance().upper_report_limit_flag(Profile::default_upper_report_limit_flag());
}

QString replicationDiffText()
{
    return Profile::instance().replication_diff_flag(Profile::default_replication_diff_flag());
}

QString lowerMarkText()
{
    return Profile::instance().lower_mark_limit_flag(Profile::default_lower_mark_limit_flag());
}

QString upperMarkText()
{
    return Profile::instance().upper_mark_limit_flag(Profile::default_upper_mark_limit_flag());
}

QString notClottedText()
{
    return Profile::instance().result_not_clotted(Profile::default_result_not_clotted());
}

QString cannotBeCalculatedText()
{
    return Profile::instance().result_can_not_be_calculated(
        Profile::default_result_can_not_be_calculated());
}

QVariant solidBrush(const QColor &color)
{
    return QVariant::fromValue(QBrush(color, Qt::SolidPattern));
}

// "a|b|c" of the escaped non-empty texts.
QString alternation(std::initializer_list<QString> texts)
{
    QString result;
    for (const QString &text : texts) {
        if (text.isEmpty())
            continue;
        if (!result.isEmpty())
            result += QLatin1Char('|');
        result += QRegExp::escape(text);
    }
    return result;
}

QString resultPattern(const MarkerTexts &texts)
{
    const QString prefixes = alternation({texts.manualInput, texts.dilution, texts.lowerReport,
                                          texts.upperReport, texts.replicationDiff});
    QString values = QStringLiteral("[+-]?(?:\\d+\\.?\\d*|\\.\\d+)(?:[eE][+-]?\\d+)?");
    if (!texts.notClotted.isEmpty())
        values += QLatin1Char('|') + QRegExp::escape(texts.notClotted);
    const QString suffixes = alternation({texts.lowerMark, texts.upperMark});
    return QLatin1String("^\\s*((?:") + prefixes + QLatin1String(")*)\\s*(") + values
        + QLatin1String(")\\s*((?:") + suffixes + QLatin1String(")*)\\s*$");
}

// What the pattern's \d and \s match: QRegExp takes them from QChar::isDigit() and
// QChar::isSpace(), one UTF-16 unit at a time.
bool isNumberChar(QChar c)
{
    return c.isDigit() || c == QLatin1Char('+') || c == QLatin1Char('-') || c == QLatin1Char('.')
        || c == QLatin1Char('e') || c == QLatin1Char('E');
}

template<typename Predicate>
qsizetype skipWhile(QStringView text, qsizetype from, Predicate predicate)
{
    while (from < text.size() && predicate(text.at(from)))
        ++from;
    return from;
}

bool isSpace(QChar c)
{
    return c.isSpace();
}

// Whether the whole of v is a number of the pattern
// [+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?
bool isNumberText(QStringView v)
{
    const auto isDigit = [](QChar c) { return c.isDigit(); };
    const auto isSign = [](QChar c) { return c == QLatin1Char('+') || c == QLatin1Char('-'); };
    qsizetype i = 0;
    if (i < v.size() && isSign(v.at(i)))
        ++i;
    if (i < v.size() && v.at(i).isDigit()) {
        i = skipWhile(v, i, isDigit);
        if (i < v.size() && v.at(i) == QLatin1Char('.'))
            i = skipWhile(v, i + 1, isDigit);
    } else if (i + 1 < v.size() && v.at(i) == QLatin1Char('.') && v.at(i + 1).isDigit()) {
        i = skipWhile(v, i + 1, isDigit);
    } else {
        return false;
    }
    if (i < v.size() && (v.at(i) == QLatin1Char('e') || v.at(i) == QLatin1Char('E'))) {
        ++i;
        if (i < v.size() && isSign(v.at(i)))
            ++i;
        if (i == v.size() || !v.at(i).isDigit())
            return false;
        i = skipWhile(v, i, isDigit);
    }
    return i == v.size();
}

// Whether run is a sequence of the non-empty texts (the empty run included).
bool isMarkerRun(QStringView run, std::initializer_list<const QString *> markers)
{
    QVarLengthArray<bool, 64> reached(run.size() + 1);
    std::fill(reached.begin(), reached.end(), false);
    reached[0] = true;
    for (qsizetype i = 0; i < run.size(); ++i) {
        if (!reached[i])
            continue;
        const QStringView rest = run.mid(i);
        for (const QString *marker : markers) {
            if (!marker->isEmpty() && rest.startsWith(*marker))
                reached[i + marker->size()] = true;
        }
    }
    return reached[run.size()];
}

// The parts of text as the pattern splits it, for separable markers; false when it does not
// match.
bool splitSeparable(const MarkerTexts &t, QStringView text, ResultTextParts *parts)
{
    const auto isValueChar = [&t](QChar c) { return isNumberChar(c) || t.notClotted.contains(c); };
    const auto isMarkerChar = [&isValueChar](QChar c) { return !c.isSpace() && !isValueChar(c); };

    const qsizetype prefixStart = skipWhile(text, 0, isSpace);
    const qsizetype prefixEnd = skipWhile(text, prefixStart, isMarkerChar);
    const qsizetype valueStart = skipWhile(text, prefixEnd, isSpace);
    const qsizetype valueEnd = skipWhile(text, valueStart, isValueChar);
    const qsizetype suffixStart = skipWhile(text, valueEnd, isSpace);
    const qsizetype suffixEnd = skipWhile(text, suffixStart, isMarkerChar);
    if (skipWhile(text, suffixEnd, isSpace) != text.size())
        return false;

    parts->prefixes = text.mid(prefixStart, prefixEnd - prefixStart);
    parts->value = text.mid(valueStart, valueEnd - valueStart);
    parts->suffixes = text.mid(suffixStart, suffixEnd - suffixStart);
    if (parts->value.isEmpty())
        return false;
    if (parts->value != t.notClotted && !isNumberText(parts->value))
        return false;
    return isMarkerRun(
               parts->prefixes,
               {&t.manualInput, &t.dilution, &t.lowerReport, &t.upperReport, &t.replicationDiff})
        && isMarkerRun(parts->suffixes, {&t.lowerMark, &t.upperMark});
}

struct Marker
{
    const QString &text;
    int flag;
};

// The flags of the markers in a run, found as a search with the alternation of the markers
// finds them, without compiling it: QRegExp takes the leftmost position where a marker
// matches and the longest marker there; its flag is that of the first marker equal to the
// match. The next search starts behind the match.
template<std::size_t N>
int scanMarkers(QStringView run, const Marker (&markers)[N])
{
    int flags = 0;
    qsizetype from = 0;
    while (from < run.size()) {
        qsizetype at = -1;
        qsizetype length = 0;
        for (qsizetype i = from; i < run.size() && at < 0; ++i) {
            const QStringView rest = run.mid(i);
            for (const Marker &marker : markers) {
                if (marker.text.size() > length && rest.startsWith(marker.text)) {
                    at = i;
                    length = marker.text.size();
                }
            }
        }
        if (at < 0)
            break;
        const QStringView match = run.mid(at, length);
        for (const Marker &marker : markers) {
            if (marker.text == match) {
                flags |= marker.flag;
                break;
            }
        }
        from = at + length;
    }
    return flags;
}

} // namespace

MarkerTexts MarkerTexts::read()
{
    MarkerTexts texts;
    texts.manualInput = manualInputText();
    texts.dilution = dilutionText();
    texts.lowerReport = lowerReportText();
    texts.upperReport = upperReportText();
    texts.replicationDiff = replicationDiffText();
    texts.notClotted = notClottedText();
    texts.lowerMark = lowerMarkText();
    texts.upperMark = upperMarkText();
    return texts;
}

// Marker texts whose characters are neither blanks, nor characters of a number, nor characters
// of the not-clotted text, and a not-clotted text without blanks or number characters, leave a
// matching text exactly one way of splitting into its parts: each part is a run of its own
// class of characters. Then no backtracking matcher is needed to find the parts the pattern
// would capture.
bool hasSeparableMarkers(const MarkerTexts &t)
{
    const auto clean = [](const QString &text, const QString &others) {
        for (QChar c : text) {
            if (c.isSpace() || isNumberChar(c) || others.contains(c))
                return false;
        }
        return true;
    };
    for (const QString *marker : {&t.manualInput, &t.dilution, &t.lowerReport, &t.upperReport,
                                  &t.replicationDiff, &t.lowerMark, &t.upperMark}) {
        if (!clean(*marker, t.notClotted))
            return false;
    }
    return clean(t.notClotted, QString());
}

namespace {

// The markers of the two runs with the flags they stand for, in the order in which the first
// marker equal to a match names its flag.
struct MarkerRuns
{
    Marker prefixes[5];
    Marker suffixes[2];
};

MarkerRuns markerRuns(const MarkerTexts &t)
{
    return {{{t.manualInput, vy::ManualInput},
             {t.dilution, vy::DilutionResult},
             {t.lowerReport, vy::LowerReportLimit},
             {t.upperReport, vy::UpperReportLimit},
             {t.replicationDiff, vy::ReplicationDiff}},
            {{t.lowerMark, vy::LowerMarkLimit}, {t.upperMark, vy::UpperMarkLimit}}};
}

// The flags of the markers in a run as QRegExp finds them: a search for the alternation of
// the markers, started again behind each match.
template<std::size_t N>
int searchMarkers(QStringView run, const QString &alternatives, const Marker (&markers)[N])
{
    int flags = 0;
    if (alternatives.isEmpty() || run.isEmpty())
        return flags;
    const QString runText = run.toString();
    QRegExp search(alternatives, Qt::CaseSensitive, QRegExp::RegExp);
    int pos = 0;
    while ((pos = search.indexIn(runText, pos)) >= 0) {
        const QString match = search.cap(0);
        if (match.isEmpty())
            break;
        for (const Marker &marker : markers) {
            if (marker.text == match) {
                flags |= marker.flag;
                break;
            }
        }
        pos += match.size();
    }
    return flags;
}

} // namespace

ResultTextPattern::ResultTextPattern(const MarkerTexts &texts)
    : m_texts(texts)
{ }

bool ResultTextPattern::split(const QString &text, ResultTextParts *parts)
{
    if (!m_compiled) {
        m_pattern = QRegExp(resultPattern(m_texts), Qt::CaseSensitive, QRegExp::RegExp);
        m_compiled = true;
    }
    if (m_pattern.indexIn(text) < 0)
        return false;
    m_captures = m_pattern.capturedTexts();
    parts->prefixes = m_captures.at(1);
    parts->value = m_captures.at(2);
    parts->suffixes = m_captures.at(3);
    return true;
}

bool ResultTextPattern::read(const QString &text, ResultTextReading *reading)
{
    ResultTextParts parts;
    if (!split(text, &parts))
        return false;
    const MarkerTexts &t = m_texts;
    const MarkerRuns runs = markerRuns(t);
    reading->flags = searchMarkers(parts.prefixes,
                                   alternation({t.manualInput, t.dilution, t.lowerReport,
                                                t.upperReport, t.replicationDiff}),
                                   runs.prefixes)
        | searchMarkers(parts.suffixes, alternation({t.lowerMark, t.upperMark}), runs.suffixes);
    reading->value = parts.value;
    return true;
}

ResultTextMatcher &ResultTextMatcher::forTexts(const MarkerTexts &texts)
{
    thread_local ResultTextMatcher matcher;
    if (!matcher.m_filled || !(matcher.m_texts == texts)) {
        matcher.m_texts = texts;
        matcher.m_separable = hasSeparableMarkers(texts);
        // Compiled on its first use: separable texts never need it.
        matcher.m_pattern = ResultTextPattern(texts);
        matcher.m_filled = true;
    }
    return matcher;
}

bool ResultTextMatcher::match(const QString &text, ResultTextParts *parts)
{
    if (m_separable)
        return splitSeparable(m_texts, text, parts);
    return m_pattern.split(text, parts);
}

bool ResultTextMatcher::read(const QString &text, ResultTextReading *reading)
{
    ResultTextParts parts;
    if (!match(text, &parts))
        return false;
    const MarkerRuns runs = markerRuns(m_texts);
    reading->flags =
        scanMarkers(parts.prefixes, runs.prefixes) | scanMarkers(parts.suffixes, runs.suffixes);
    reading->value = parts.value;
    return true;
}

void AnalysisResult::setValue(const QString &text)
{
    detach();
    const MarkerTexts texts = MarkerTexts::read();
    ResultTextReading reading;
    if (!ResultTextMatcher::forTexts(texts).read(text, &reading))
        return;
    // Every other bit goes, ManualTest and NoHighlight included: the text is the whole result.
    d->flags = reading.flags;

    if (reading.value == texts.notClotted) {
        d->error = NotClotted;
        d->value = notClottedValue;
        return;
    }
    // The number pattern also admits digits of other scripts, which do not convert; such a
    // text keeps kind and value.
    bool ok = false;
    const double number = reading.value.toDouble(&ok);
    if (!ok)
        return;
    // No not-clotted snapping here: a typed 999.9 is a number.
    d->value = number;
    d->error = errorCode(reading.flags);
}

void AnalysisResult::setValue(const QVariant &value)
{
    setValue(value.toString());
}

AnalysisResult AnalysisResult::fromString(const QString &text)
{
    return AnalysisResult(text);
}

QString AnalysisResult::toString(Format format, char fmt, int precision) const
{
    if (precision < 0) {
        fmt = 'g';
        precision = 6;
    }
    if (!isValid()) {
        if (d->error == NotClotted || isNotClottedValue(d->value))
            return notClottedText();
        if (d->error == NullResult)
            return QLatin1String("");
        return cannotBeCalculatedText();
    }
    const bool display = format == DisplayFormat;
    QString text = prefix(display ? -1 : int(vy::LowerReportLimit | vy::UpperReportLimit));
    if (!text.isEmpty())
        text += QLatin1Char(' ');
    text += QString::number(d->value, fmt, precision);
    if (display) {
        const QString marker = suffix();
        if (!marker.isEmpty())
            text += QLatin1Char(' ') + marker;
    }
    return text;
}

// Only the texts of set bits are read, and the kind is not looked at.
QString AnalysisResult::prefix(int mask) const
{
    const int f = d->flags & mask;
    QString text;
    if (f & vy::ManualInput)
        text += manualInputText();
    if (f & vy::DilutionResult)
        text += dilutionText();
    if (f & vy::ReplicationDiff)
        text += replicationDiffText();
    if (f & vy::LowerReportLimit)
        text += lowerReportText();
    else if (f & vy::UpperReportLimit)
        text += upperReportText();
    return text;
}

QString AnalysisResult::suffix() const
{
    if (d->flags & vy::LowerMarkLimit)
        return lowerMarkText();
    if (d->flags & vy::UpperMarkLimit)
        return upperMarkText();
    return QString();
}

QString AnalysisResult::errorText() const
{
    if (!d->errorText.isEmpty())
        return d->errorText;
    static const char *const texts[] = {
        QT_TRANSLATE_NOOP("QObject", "结果为空"),
        QT_TRANSLATE_NOOP("QObject", "无效的值"),
        QT_TRANSLATE_NOOP("QObject", "未知错误"),
        QT_TRANSLATE_NOOP("QObject", "无标准曲线"),
        QT_TRANSLATE_NOOP("QObject", "标准曲线无效"),
        QT_TRANSLATE_NOOP("QObject", "标准曲线设置错误"),
        QT_TRANSLATE_NOOP("QObject", "无效的计算方法"),
        QT_TRANSLATE_NOOP("QObject", "计算所需的参数不存在"),
    };
    // Kinds that carry a value have no message; neither has a kind outside the enumeration.
    const int kind = d->error;
    if (kind < 0 || kind >= int(std::size(texts)))
        return QString();
    return QObject::tr(texts[kind]);
}

QVariant AnalysisResult::foregroundRole() const
{
    Profile &profile = Profile::instance();
    if (!isValid())
        return solidBrush(profile.color_of_null_result(Profile::default_color_of_null_result()));
    // With both bits of a pair set the text shows the lower marker, the colour is the upper one.
    const int f = d->flags;
    if (f & vy::NoHighlight)
        return QVariant();
    if (f & vy::UpperReportLimit)
        return solidBrush(profile.color_of_upper_report(Profile::default_color_of_upper_report()));
    if (f & vy::LowerReportLimit)
        return solidBrush(profile.color_of_lower_report(Profile::default_color_of_lower_report()));
    if (f & vy::UpperMarkLimit)
        return solidBrush(profile.color_of_upper_mark(Profile::default_color_of_upper_mark()));
    if (f & vy::LowerMarkLimit)
        return solidBrush(profile.color_of_lower_mark(Profile::default_color_of_lower_mark()));
    return QVariant();
}
