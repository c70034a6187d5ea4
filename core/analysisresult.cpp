#include "analysisresult.h"
#include "analysisresult_p.h"

#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>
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
