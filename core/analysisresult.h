#ifndef ANALYSISRESULT_H
#define ANALYSISRESULT_H

#include "vycore_export.h"
#include "vyglobal.h"

#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <QVariant>
#include <QVector>

// The signal a sample records while it clots: a point type and runs of evenly spaced points.
class VYCORE_EXPORT ClotCurve
{
public:
    // Fixed underlying type: blobs may carry any 32-bit type value, and it is kept as it came.
    enum PointType : int { RawSignal = 0, OpticalDensity = 1 };

    struct Segment
    {
        double start = 0.0;
        double step = 0.0;
        QVector<double> values;
    };

    ClotCurve();

    void swap(ClotCurve &other) noexcept
    {
        qSwap(m_type, other.m_type);
        m_segments.swap(other.m_segments);
    }

    PointType type() const;
    void setType(PointType type);

    bool isEmpty() const;
    int size() const;
    double x(int index) const;
    double y(int index) const;

    void append(const Segment &segment);
    void append(double start, double step, const QVector<double> &values);
    QVector<Segment> segments() const;
    void setSegments(const QVector<Segment> &segments);
    void remove(int index, int count);

    ClotCurve simplified() const;
    ClotCurve toType(PointType type) const;

    static ClotCurve fromBuffer(const QByteArray &buffer);
    QByteArray toBuffer() const;

    // Inserts the curve as a new row of table curve in the profile's data database, on the
    // thread that opened it. A curve without segments writes nothing. Failures are only logged.
    void save(qint64 patientId, const QString &item, int version) const;

private:
    PointType m_type;
    QVector<Segment> m_segments;
};

Q_DECLARE_TYPEINFO(ClotCurve::Segment, Q_MOVABLE_TYPE);
Q_DECLARE_SHARED(ClotCurve)

// One test result: its kind, number, flags, optical density, curve and identifiers. A value is
// one pointer to a shared record; the first change to a shared record copies it.
class VYCORE_EXPORT AnalysisResult
{
public:
    // The order matters: every kind from ValidNumber on carries a usable value.
    enum ErrorCode : int {
        NullResult = 0,
        InvalidValue = 1,
        UnknownError = 2,
        NoStandardCurve = 3,
        InvalidStandardCurve = 4,
        StandardCurveError = 5,
        InvalidMethod = 6,
        MissingParameter = 7,
        NotClotted = 8,
        ValidNumber = 9,
        LessThan = 10,
        GreaterThan = 11
    };

    // DisplayFormat writes every marker; any other value writes only the report-limit marker.
    enum Format : int { DisplayFormat = 0, PlainFormat = 1 };

    static const double nullValue;
    static const double notClottedValue;
    static const double invalidOD;

    // The kind and number constructors are implicit on purpose: callers hand numbers and kinds
    // to functions that take a result.
    AnalysisResult();
    AnalysisResult(ErrorCode code);
    AnalysisResult(ErrorCode code, double value);
    AnalysisResult(double value);
    // Implicit like the number constructor, for texts handed to functions that take a result.
    AnalysisResult(const QString &text);
    AnalysisResult(const AnalysisResult &other);
    AnalysisResult &operator=(const AnalysisResult &other);
    AnalysisResult &operator=(AnalysisResult &&other) noexcept
    {
        swap(other);
        return *this;
    }
    ~AnalysisResult();

    void swap(AnalysisResult &other) noexcept { qSwap(d, other.d); }

    int id() const;
    double value() const;
    double od() const;
    int flags() const;
    ErrorCode error() const;
    ClotCurve curve() const;
    int ch() const;
    int version() const;
    qint64 recordId() const;
    qint64 qcRecordId() const;

    bool testFlag(vy::ResultFlag flag) const;
    bool isManualTest() const;
    bool isNull() const;
    bool isValid() const;
    bool isValidNumber() const;
    bool isCopyOf(const AnalysisResult &other) const;
    vy::ResultFlags errorFlags() const;

    void setId(int id);
    void setFlags(int flags);
    void setFlag(vy::ResultFlag flag, bool on);
    void setManualTest(bool on);
    void setCh(int ch);
    void setVersion(int version);
    void setRecordId(qint64 id);
    void setQcRecordId(qint64 id);
    void setOD(double od);
    void setCurve(const ClotCurve &curve);
    void setValue(double value);
    void setValue(ErrorCode code, double value);
    // Parses text such as "M< 5 ↓" with the marker texts configured in the profile: prefix
    // markers, a number or the not-clotted text, suffix markers. A text that does not match
    // leaves kind, value and flags as they were; one that matches replaces the flags.
    void setValue(const QString &text);
    void setValue(const QVariant &value);
    void setError(ErrorCode code);
    void setErrorText(const QString &text);
    void clearErrorText();
    void flagsToError();

    static bool isNullValue(double x);
    static bool isInvalidODValue(double x);
    static bool isNotClottedValue(double x);
    static ErrorCode errorCode(int flags);
    static vy::ResultFlags errorFlags(ErrorCode code);
    static ErrorCode opposite(ErrorCode code);
    static AnalysisResult fromString(const QString &text);

    // fmt and precision as for QString::number(); a negative precision writes 'g' with 6.
    QString toString(Format format = DisplayFormat, char fmt = 'g', int precision = -1) const;
    // The prefix markers of the flags set both here and in mask, in their fixed order.
    QString prefix(int mask) const;
    QString suffix() const;
    // The own error text if there is one, else the text of the kind (null for kinds that
    // carry a value).
    QString errorText() const;
    // The brush for the result's text in item views, or an invalid variant for no colour.
    QVariant foregroundRole() const;

    bool operator==(const AnalysisResult &other) const;

    QVariant toVariant() const;

private:
    struct Data;

    void detach();

    Data *d;

    static Data shared_null;
};

Q_DECLARE_SHARED(AnalysisResult)

VYCORE_EXPORT bool operator<(const AnalysisResult &result, double x);
VYCORE_EXPORT bool operator>(const AnalysisResult &result, double x);
VYCORE_EXPORT bool operator<=(const AnalysisResult &result, double x);
VYCORE_EXPORT bool operator>=(const AnalysisResult &result, double x);
VYCORE_EXPORT bool operator<(double x, const AnalysisResult &result);
VYCORE_EXPORT bool operator>(double x, const AnalysisResult &result);

Q_DECLARE_METATYPE(ClotCurve::Segment)
Q_DECLARE_METATYPE(ClotCurve::PointType)
Q_DECLARE_METATYPE(ClotCurve)
Q_DECLARE_METATYPE(AnalysisResult::ErrorCode)
Q_DECLARE_METATYPE(AnalysisResult::Format)
Q_DECLARE_METATYPE(AnalysisResult)

#endif // ANALYSISRESULT_H
