#include "analysisresult.h"
#include "analysisresult_p.h"

#include "profile.h"
#include "vysql_p.h"

#include <QBrush>
#include <QColor>
#include <QRegExp>
#include <QSqlQuery>
#include <QStringView>
#include <QVarLengthArray>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

namespace {

// 2^-52: below it a number counts as zero, and a non-positive signal is replaced by it.
constexpr double epsilon = std::numeric_limits<double>::epsilon();

constexpr double notClottedTolerance = 0.001;

// The optical density is clamped here; at this value 99.999% of the light is absorbed.
constexpr double maxOpticalDensity = 5.0;

// Sizes of the blob records, big-endian as QDataStream writes them.
constexpr int headerSize = 8; // point type, segment count
constexpr int segmentHeaderSize = 20; // start, step, value count
constexpr int valueSize = 8;

// Reads big-endian numbers the way QDataStream does: a number the buffer no longer fully holds
// consumes what is left and reads as 0.
class BlobReader
{
public:
    explicit BlobReader(const QByteArray &buffer)
        : m_pos(reinterpret_cast<const uchar *>(buffer.constData()))
        , m_end(m_pos + buffer.size())
    { }

    qsizetype left() const { return m_end - m_pos; }
    bool atEnd() const { return m_pos == m_end; }

    template<typename T>
    T read()
    {
        if (left() < qsizetype(sizeof(T))) {
            m_pos = m_end;
            return T(0);
        }
        const T value = qFromBigEndian<T>(m_pos);
        m_pos += sizeof(T);
        return value;
    }

    // The caller has checked that count values are there.
    void readDoubles(double *dest, int count)
    {
        qFromBigEndian<double>(m_pos, count, dest);
        m_pos += qsizetype(count) * valueSize;
    }

private:
    const uchar *m_pos;
    const uchar *m_end;
};

// The display settings behind the text forms. Every call reads the profile again, so a changed
// setting applies from the next call; defaults are translated at the time of the call.

QString manualInputText()
{
    return Profile::instance().manual_input_flag(Profile::tr("M"));
}

QString dilutionText()
{
    return Profile::instance().dilution_result_flag(Profile::tr("!"));
}

QString lowerReportText()
{
    return Profile::instance().lower_report_limit_flag(Profile::tr("<"));
}

QString upperReportText()
{
    return Profile::instance().upper_report_limit_flag(Profile::tr(">"));
}

QString replicationDiffText()
{
    return Profile::instance().replication_diff_flag(QString());
}

QString lowerMarkText()
{
    return Profile::instance().lower_mark_limit_flag(Profile::tr("↓"));
}

QString upperMarkText()
{
    return Profile::instance().upper_mark_limit_flag(Profile::tr("↑"));
}

QString notClottedText()
{
    return Profile::instance().result_not_clotted(Profile::tr("不凝"));
}

QString cannotBeCalculatedText()
{
    return Profile::instance().result_can_not_be_calculated(Profile::tr("---.-"));
}

QVariant solidBrush(const QColor &color)
{
    return QVariant::fromValue(QBrush(color, Qt::SolidPattern));
}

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

    static MarkerTexts read()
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

    bool operator==(const MarkerTexts &other) const
    {
        return manualInput == other.manualInput && dilution == other.dilution
            && lowerReport == other.lowerReport && upperReport == other.upperReport
            && replicationDiff == other.replicationDiff && notClotted == other.notClotted
            && lowerMark == other.lowerMark && upperMark == other.upperMark;
    }
};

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

// The three parts of a matching text: the run of prefix markers, the value, the run of
// suffix markers.
struct ResultTextParts
{
    QStringView prefixes;
    QStringView value;
    QStringView suffixes;
};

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

// What a thread knows about the marker texts it saw last: whether they are separable, and
// otherwise the compiled pattern. QRegExp keeps its match state in the object, so every
// thread holds its own and never shares it; a thread that reads other texts than last time
// starts again.
class ResultTextMatcher
{
public:
    static ResultTextMatcher &forTexts(const MarkerTexts &texts)
    {
        thread_local ResultTextMatcher matcher;
        if (!matcher.m_filled || !(matcher.m_texts == texts)) {
            matcher.m_texts = texts;
            matcher.m_separable = hasSeparableMarkers(texts);
            matcher.m_pattern = QRegExp();
            matcher.m_compiled = false;
            matcher.m_filled = true;
        }
        return matcher;
    }

    // The parts point into text, or into a copy that lives until the next call.
    bool match(const QString &text, ResultTextParts *parts)
    {
        if (m_separable)
            return splitSeparable(m_texts, text, parts);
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

private:
    MarkerTexts m_texts;
    QRegExp m_pattern;
    QStringList m_captures;
    bool m_separable = false;
    bool m_compiled = false;
    bool m_filled = false;
};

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

// ClotCurve

ClotCurve::ClotCurve()
    : m_type(RawSignal)
{ }

ClotCurve::PointType ClotCurve::type() const
{
    return m_type;
}

void ClotCurve::setType(PointType type)
{
    m_type = type;
}

bool ClotCurve::isEmpty() const
{
    return m_segments.isEmpty();
}

int ClotCurve::size() const
{
    int total = 0;
    for (const Segment &segment : m_segments)
        total += segment.values.size();
    return total;
}

// Negative indices lie outside the contract; they read as past the end rather than out of
// bounds.
double ClotCurve::x(int index) const
{
    if (index < 0)
        return 0.0;
    for (const Segment &segment : m_segments) {
        if (index < segment.values.size())
            return segment.start + index * segment.step;
        index -= segment.values.size();
    }
    return 0.0;
}

double ClotCurve::y(int index) const
{
    if (index < 0)
        return 0.0;
    for (const Segment &segment : m_segments) {
        if (index < segment.values.size())
            return segment.values.at(index);
        index -= segment.values.size();
    }
    return 0.0;
}

void ClotCurve::append(const Segment &segment)
{
    m_segments.append(segment);
}

void ClotCurve::append(double start, double step, const QVector<double> &values)
{
    m_segments.append(Segment{start, step, values});
}

QVector<ClotCurve::Segment> ClotCurve::segments() const
{
    return m_segments;
}

void ClotCurve::setSegments(const QVector<Segment> &segments)
{
    m_segments = segments;
}

// Negative indices and counts lie outside the contract; they remove nothing.
void ClotCurve::remove(int index, int count)
{
    if (index < 0 || count <= 0)
        return;
    int i = 0;
    while (count > 0 && i < m_segments.size()) {
        // Read through the const vector so that a call that removes nothing does not detach.
        const int n = m_segments.at(i).values.size();
        if (index < n) {
            const int removed = std::min(count, n - index);
            QVector<double> &values = m_segments[i].values;
            values.remove(index, removed);
            count -= removed;
            if (values.isEmpty()) {
                m_segments.remove(i);
                index = 0;
                continue;
            }
        }
        index -= m_segments.at(i).values.size();
        ++i;
    }
}

ClotCurve ClotCurve::simplified() const
{
    return *this;
}

ClotCurve ClotCurve::toType(PointType type) const
{
    if (type == m_type || m_type != RawSignal || type != OpticalDensity)
        return *this;

    ClotCurve curve = simplified();
    curve.m_type = OpticalDensity;
    if (curve.m_segments.isEmpty())
        return curve;

    const Segment &raw = m_segments.constFirst();
    // The window arithmetic needs a finite start and a finite positive step. Any other segment
    // (a step of 0, below 0 or NaN among them) keeps its values rather than dividing by the
    // step; the curve still becomes an optical-density curve.
    if (!(raw.step > 0.0) || !std::isfinite(raw.step) || !std::isfinite(raw.start))
        return curve;

    QVector<double> &v = curve.m_segments.first().values;
    const int n = v.size();
    const double x0 = std::max(raw.start, 3.0);
    // Clamped to n before rounding, so that tiny steps cannot overflow the conversion to int;
    // every first of n or more empties the window alike.
    const int first = std::max(0, qRound(std::min((x0 - raw.start) / raw.step, double(n))));
    int window = qRound(std::min(1.0 / raw.step, double(n)));
    window = std::min(std::max(window, 1), n - first);

    if (window <= 0) {
        std::fill(v.begin(), v.end(), 0.0);
        return curve;
    }

    double sum = 0.0;
    for (int j = first; j < first + window; ++j)
        sum += v.at(j);
    const double baseline = sum / window;
    const int mid = first + window / 2;

    double *data = v.data();
    std::fill(data, data + mid, 0.0);
    for (int j = mid; j < n; ++j) {
        const double signal = data[j] < epsilon ? epsilon : data[j];
        const double od = std::log10(baseline / signal);
        data[j] = od > maxOpticalDensity ? maxOpticalDensity : od;
    }
    return curve;
}

// The counts of a blob are not trusted: a count larger than the rest of the buffer can hold
// marks a corrupt blob, which is read as far as it goes and no further. So memory stays
// proportional to the buffer, however large a count claims to be. Numbers the buffer lacks
// still read as 0, as the stream reader did: a missing segment count gives no segments, a
// missing value count an empty segment.
ClotCurve ClotCurve::fromBuffer(const QByteArray &buffer)
{
    ClotCurve curve;
    BlobReader in(buffer);
    curve.m_type = PointType(in.read<qint32>());
    const quint32 segmentCount = in.read<quint32>();
    curve.m_segments.reserve(
        int(std::min<qint64>(segmentCount, in.left() / segmentHeaderSize + 1)));
    // A segment count the rest cannot hold ends where the bytes end.
    for (quint32 i = 0; i < segmentCount && !in.atEnd(); ++i) {
        Segment segment;
        segment.start = in.read<double>();
        segment.step = in.read<double>();
        const quint32 valueCount = in.read<quint32>();
        const qsizetype present = in.left() / valueSize;
        const bool corrupt = valueCount > quint64(present);
        const int count = int(corrupt ? present : valueCount);
        segment.values.resize(count);
        in.readDoubles(segment.values.data(), count);
        curve.m_segments.append(segment);
        if (corrupt)
            break;
    }
    return curve;
}

// Byte for byte what QDataStream with default settings writes, without its per-number calls.
// A curve too large for one QByteArray gives an empty array.
QByteArray ClotCurve::toBuffer() const
{
    qint64 size = headerSize;
    for (const Segment &segment : m_segments)
        size += segmentHeaderSize + qint64(segment.values.size()) * valueSize;
    if (size > std::numeric_limits<int>::max() - 64)
        return QByteArray();

    QByteArray buffer(int(size), Qt::Uninitialized);
    uchar *out = reinterpret_cast<uchar *>(buffer.data());
    qToBigEndian<qint32>(m_type, out);
    qToBigEndian<quint32>(quint32(m_segments.size()), out + 4);
    out += headerSize;
    for (const Segment &segment : m_segments) {
        const int count = segment.values.size();
        qToBigEndian<double>(segment.start, out);
        qToBigEndian<double>(segment.step, out + 8);
        qToBigEndian<quint32>(quint32(count), out + 16);
        out += segmentHeaderSize;
        qToBigEndian<double>(segment.values.constData(), count, out);
        out += qsizetype(count) * valueSize;
    }
    return buffer;
}

void ClotCurve::save(qint64 patientId, const QString &item, int version) const
{
    if (m_segments.isEmpty())
        return;
    QSqlQuery query(Profile::instance().dataDatabase());
    // Binding and executing go on after a failed prepare: the execution logs its own failure.
    if (!query.prepare(QStringLiteral("insert into curve (patientId, item, version, curve)"
                                      " values(:patientId, :item, :version, :curve)")))
        VY_SQL_WARNING(query.lastError());
    query.bindValue(QStringLiteral(":patientId"), patientId);
    query.bindValue(QStringLiteral(":item"), item);
    query.bindValue(QStringLiteral(":version"), version);
    query.bindValue(QStringLiteral(":curve"), toBuffer());
    if (!query.exec())
        VY_SQL_WARNING(query.lastError());
}

// AnalysisResult

const double AnalysisResult::nullValue = 0.0;
const double AnalysisResult::notClottedValue = 999.9;
const double AnalysisResult::invalidOD = 0.0;

// Holds one permanent reference, so it is never deleted through its count.
AnalysisResult::Data AnalysisResult::shared_null;

AnalysisResult::AnalysisResult()
    : d(&shared_null)
{
    d->ref.ref();
}

AnalysisResult::AnalysisResult(ErrorCode code)
    : d(new Data(shared_null))
{
    d->value = 0.0;
    d->error = code;
}

AnalysisResult::AnalysisResult(ErrorCode code, double value)
    : d(new Data(shared_null))
{
    d->value = value;
    d->error = code;
}

AnalysisResult::AnalysisResult(double value)
    : d(new Data(shared_null))
{
    setValue(value);
}

AnalysisResult::AnalysisResult(const QString &text)
    : AnalysisResult()
{
    setValue(text);
}

AnalysisResult::AnalysisResult(const AnalysisResult &other)
    : d(other.d)
{
    d->ref.ref();
}

AnalysisResult &AnalysisResult::operator=(const AnalysisResult &other)
{
    // Raise first: assigning an object to itself must not drop the record.
    other.d->ref.ref();
    if (!d->ref.deref())
        delete d;
    d = other.d;
    return *this;
}

AnalysisResult::~AnalysisResult()
{
    if (!d->ref.deref())
        delete d;
}

void AnalysisResult::detach()
{
    if (d->ref.loadAcquire() == 1)
        return;
    Data *copy = new Data(*d);
    if (!d->ref.deref())
        delete d;
    d = copy;
}

int AnalysisResult::id() const
{
    return d->id;
}

double AnalysisResult::value() const
{
    return d->value;
}

double AnalysisResult::od() const
{
    return d->od;
}

int AnalysisResult::flags() const
{
    return d->flags;
}

AnalysisResult::ErrorCode AnalysisResult::error() const
{
    return d->error;
}

ClotCurve AnalysisResult::curve() const
{
    return d->curve;
}

int AnalysisResult::ch() const
{
    return d->ch;
}

int AnalysisResult::version() const
{
    return d->version;
}

qint64 AnalysisResult::recordId() const
{
    return d->recordId;
}

qint64 AnalysisResult::qcRecordId() const
{
    return d->qcRecordId;
}

bool AnalysisResult::testFlag(vy::ResultFlag flag) const
{
    return (d->flags & flag) != 0;
}

bool AnalysisResult::isManualTest() const
{
    return testFlag(vy::ManualTest);
}

bool AnalysisResult::isNull() const
{
    return d->error == NullResult;
}

bool AnalysisResult::isValid() const
{
    return d->error >= ValidNumber;
}

bool AnalysisResult::isValidNumber() const
{
    return d->error == ValidNumber;
}

bool AnalysisResult::isCopyOf(const AnalysisResult &other) const
{
    return d == other.d;
}

vy::ResultFlags AnalysisResult::errorFlags() const
{
    return errorFlags(d->error);
}

void AnalysisResult::setId(int id)
{
    detach();
    d->id = id;
}

void AnalysisResult::setFlags(int flags)
{
    detach();
    d->flags = flags;
}

void AnalysisResult::setFlag(vy::ResultFlag flag, bool on)
{
    detach();
    if (on)
        d->flags |= flag;
    else
        d->flags &= ~int(flag);
}

void AnalysisResult::setManualTest(bool on)
{
    setFlag(vy::ManualTest, on);
}

void AnalysisResult::setCh(int ch)
{
    detach();
    d->ch = ch;
}

void AnalysisResult::setVersion(int version)
{
    detach();
    d->version = version;
}

void AnalysisResult::setRecordId(qint64 id)
{
    detach();
    d->recordId = id;
}

void AnalysisResult::setQcRecordId(qint64 id)
{
    detach();
    d->qcRecordId = id;
}

void AnalysisResult::setOD(double od)
{
    detach();
    d->od = od;
}

void AnalysisResult::setCurve(const ClotCurve &curve)
{
    detach();
    d->curve = curve;
}

void AnalysisResult::setValue(double value)
{
    detach();
    if (isNotClottedValue(value)) {
        d->value = notClottedValue;
        d->error = NotClotted;
    } else {
        d->value = value;
        d->error = ValidNumber;
    }
}

void AnalysisResult::setValue(ErrorCode code, double value)
{
    detach();
    d->value = value;
    d->error = code;
}

void AnalysisResult::setError(ErrorCode code)
{
    detach();
    d->error = code;
    d->errorText.clear();
}

void AnalysisResult::setErrorText(const QString &text)
{
    detach();
    d->errorText = text;
    d->error = UnknownError;
}

void AnalysisResult::clearErrorText()
{
    detach();
    d->errorText.clear();
}

void AnalysisResult::flagsToError()
{
    if (!isValid())
        return;
    detach();
    d->error = errorCode(d->flags);
    d->errorText.clear();
}

void AnalysisResult::setValue(const QString &text)
{
    detach();
    const MarkerTexts texts = MarkerTexts::read();
    ResultTextParts parts;
    if (!ResultTextMatcher::forTexts(texts).match(text, &parts))
        return;

    const Marker prefixes[] = {{texts.manualInput, vy::ManualInput},
                               {texts.dilution, vy::DilutionResult},
                               {texts.lowerReport, vy::LowerReportLimit},
                               {texts.upperReport, vy::UpperReportLimit},
                               {texts.replicationDiff, vy::ReplicationDiff}};
    const Marker suffixes[] = {{texts.lowerMark, vy::LowerMarkLimit},
                               {texts.upperMark, vy::UpperMarkLimit}};
    const int flags = scanMarkers(parts.prefixes, prefixes) | scanMarkers(parts.suffixes, suffixes);
    // Every other bit goes, ManualTest and NoHighlight included: the text is the whole result.
    d->flags = flags;

    if (parts.value == texts.notClotted) {
        d->error = NotClotted;
        d->value = notClottedValue;
        return;
    }
    // The number pattern also admits digits of other scripts, which do not convert; such a
    // text keeps kind and value.
    bool ok = false;
    const double number = parts.value.toDouble(&ok);
    if (!ok)
        return;
    // No not-clotted snapping here: a typed 999.9 is a number.
    d->value = number;
    d->error = errorCode(flags);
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
        return solidBrush(profile.color_of_null_result(QColor(Qt::red)));
    // With both bits of a pair set the text shows the lower marker, the colour is the upper one.
    const int f = d->flags;
    if (f & vy::NoHighlight)
        return QVariant();
    if (f & vy::UpperReportLimit)
        return solidBrush(profile.color_of_upper_report(QColor(Qt::red)));
    if (f & vy::LowerReportLimit)
        return solidBrush(profile.color_of_lower_report(QColor(Qt::red)));
    if (f & vy::UpperMarkLimit)
        return solidBrush(profile.color_of_upper_mark(QColor(255, 170, 0, 255)));
    if (f & vy::LowerMarkLimit)
        return solidBrush(profile.color_of_lower_mark(QColor(255, 170, 0, 255)));
    return QVariant();
}

bool AnalysisResult::isNullValue(double x)
{
    return std::fabs(x) < epsilon;
}

bool AnalysisResult::isInvalidODValue(double x)
{
    return isNullValue(x);
}

bool AnalysisResult::isNotClottedValue(double x)
{
    return std::fabs(x - notClottedValue) < notClottedTolerance;
}

AnalysisResult::ErrorCode AnalysisResult::errorCode(int flags)
{
    if (flags & vy::UpperReportLimit)
        return GreaterThan;
    if (flags & vy::LowerReportLimit)
        return LessThan;
    return ValidNumber;
}

vy::ResultFlags AnalysisResult::errorFlags(ErrorCode code)
{
    switch (code) {
    case LessThan:
        return vy::LowerReportLimit;
    case GreaterThan:
        return vy::UpperReportLimit;
    default:
        return {};
    }
}

AnalysisResult::ErrorCode AnalysisResult::opposite(ErrorCode code)
{
    switch (code) {
    case LessThan:
        return GreaterThan;
    case GreaterThan:
        return LessThan;
    default:
        return code;
    }
}

bool AnalysisResult::operator==(const AnalysisResult &other) const
{
    if (d == other.d)
        return true;
    if (d->error != other.d->error)
        return false;
    return !isValid() || d->value == other.d->value;
}

QVariant AnalysisResult::toVariant() const
{
    return isValid() ? QVariant(d->value) : QVariant();
}

// A limit result bounds its true value: a LessThan v lies somewhere below v, a GreaterThan v
// somewhere above it. Results without a usable value are neither below nor above any number.

bool operator<(const AnalysisResult &result, double x)
{
    switch (result.error()) {
    case AnalysisResult::ValidNumber:
        return result.value() < x;
    case AnalysisResult::LessThan:
        return result.value() <= x;
    default:
        return false;
    }
}

bool operator>(const AnalysisResult &result, double x)
{
    switch (result.error()) {
    case AnalysisResult::ValidNumber:
        return result.value() > x;
    case AnalysisResult::GreaterThan:
        return result.value() >= x;
    default:
        return false;
    }
}

bool operator<=(const AnalysisResult &result, double x)
{
    return !(result > x);
}

bool operator>=(const AnalysisResult &result, double x)
{
    return !(result < x);
}

bool operator<(double x, const AnalysisResult &result)
{
    switch (result.error()) {
    case AnalysisResult::ValidNumber:
        return x < result.value();
    case AnalysisResult::GreaterThan:
        return x <= result.value();
    default:
        return false;
    }
}

bool operator>(double x, const AnalysisResult &result)
{
    switch (result.error()) {
    case AnalysisResult::ValidNumber:
        return x > result.value();
    case AnalysisResult::LessThan:
        return x >= result.value();
    default:
        return false;
    }
}
