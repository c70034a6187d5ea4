#include "analysisresult.h"

#include "profile.h"
#include "vysql_p.h"

#include <QSqlQuery>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// 2^-52: a non-positive signal is replaced by it before its logarithm is taken.
constexpr double epsilon = std::numeric_limits<double>::epsilon();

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
