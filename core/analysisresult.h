#ifndef ANALYSISRESULT_H
#define ANALYSISRESULT_H

#include "vycore_export.h"
#include "vyglobal.h"

#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <QVariant>
#include <QVector>

/// \file analysisresult.h
/// Results and clotting curves, and the comparisons of a result with a number.

/// The signal a sample records while it clots: a point type and runs of evenly spaced points.
///
/// The points are numbered across all segments: point i of a segment lies at
/// x = start + i * step with the value y. A plain value type (implicitly shared vectors); not
/// safe to change from several threads at once.
class VYCORE_EXPORT ClotCurve
{
public:
    /// What the values are. Fixed underlying type: blobs may carry any 32-bit type value, and
    /// it is kept as it came.
    enum PointType : int {
        RawSignal = 0, ///< The detector's raw light signal.
        OpticalDensity = 1 ///< Optical density, log10(baseline / signal), at most 5.
    };

    /// One run of evenly spaced points.
    struct Segment
    {
        double start = 0.0; ///< x of the first value.
        double step = 0.0; ///< Distance in x between neighbouring values.
        QVector<double> values; ///< The y values.
    };

    /// An empty RawSignal curve.
    ClotCurve();

    /// Exchanges this curve with \a other; never fails.
    void swap(ClotCurve &other) noexcept
    {
        qSwap(m_type, other.m_type);
        m_segments.swap(other.m_segments);
    }

    /// What the values are.
    PointType type() const;
    /// Sets the point type without converting the values (see toType()).
    void setType(PointType type);

    /// Whether the curve has no segments.
    bool isEmpty() const;
    /// The number of points over all segments.
    int size() const;
    /// x of point \a index; 0 for an index outside 0 .. size() - 1.
    double x(int index) const;
    /// y of point \a index; 0 for an index outside 0 .. size() - 1.
    double y(int index) const;

    /// Appends a segment.
    void append(const Segment &segment);
    /// Appends a segment of \a values from x = \a start, \a step apart.
    void append(double start, double step, const QVector<double> &values);
    /// The segments, in order.
    QVector<Segment> segments() const;
    /// Replaces all segments.
    void setSegments(const QVector<Segment> &segments);
    /// Removes \a count points from point \a index on, across segments; a segment left
    /// without values is removed. Negative indices or counts remove nothing.
    void remove(int index, int count);

    /// The curve itself (kept for the interface).
    ClotCurve simplified() const;
    /// The curve as \a type. Only RawSignal to OpticalDensity converts: the first segment
    /// becomes log10(baseline / signal), capped at 5, with the baseline averaged over one unit
    /// of x from x = 3, and the points before the window's middle set to 0. A step that is not
    /// a finite positive number, or a non-finite start, leaves the values as they are (the type
    /// still changes). Any other pair returns the curve unchanged.
    ClotCurve toType(PointType type) const;

    /// Reads a blob written by toBuffer(). Never reads beyond \a buffer: a number the buffer
    /// no longer holds reads as 0 (a missing segment count gives no segments), and a count
    /// larger than the remaining bytes takes the values that are there and stops. Memory stays
    /// bounded by the buffer's size.
    static ClotCurve fromBuffer(const QByteArray &buffer);
    /// The blob stored in table curve, big-endian as QDataStream writes it: qint32 point type,
    /// quint32 segment count, then per segment double start, double step, quint32 value count
    /// and the values as doubles. Empty for a curve too large for one QByteArray.
    QByteArray toBuffer() const;

    /// Inserts the curve as a new row of table curve in the profile's data database
    /// (Profile::dataDatabase()) for patient \a patientId, test \a item and \a version. Call
    /// it on the thread that opened the database (the thread that made the profile); blocks
    /// for the insert. A curve without segments writes nothing. Failures are only logged as
    /// warnings; nothing is returned.
    void save(qint64 patientId, const QString &item, int version) const;

private:
    PointType m_type;
    QVector<Segment> m_segments;
};

Q_DECLARE_TYPEINFO(ClotCurve::Segment, Q_MOVABLE_TYPE);
Q_DECLARE_SHARED(ClotCurve)

/// One test result: its kind, number, flags, optical density, curve and identifiers.
///
/// A value is one pointer to a shared record; copies cost one atomic increment and the first
/// change to a shared record copies it, so copies may be used and destroyed on different
/// threads (one object is not changed from two threads at once).
///
/// Texts: parsing (the text constructor, setValue(const QString &), fromString()) and
/// formatting (toString(), prefix(), suffix()) use the marker texts of the typed settings of
/// Profile::instance(), and foregroundRole() its colours. The first of these calls therefore
/// starts the profile; without an installation it warns "找不到配置文件 profile.db" and the
/// defaults apply. The not-clotted text is Chinese ("不凝") unless a translation changes it.
class VYCORE_EXPORT AnalysisResult
{
public:
    /// The result's kind. The order matters: every kind from ValidNumber on carries a usable
    /// value (isValid()).
    enum ErrorCode : int {
        NullResult = 0, ///< No result yet; formats as an empty text.
        InvalidValue = 1, ///< The value is invalid.
        UnknownError = 2, ///< A failure described by errorText() (setErrorText()).
        NoStandardCurve = 3, ///< No standard curve for the test.
        InvalidStandardCurve = 4, ///< The standard curve is invalid.
        StandardCurveError = 5, ///< The standard curve is set up wrongly.
        InvalidMethod = 6, ///< The calculation method is invalid.
        MissingParameter = 7, ///< A parameter the calculation needs is missing.
        NotClotted = 8, ///< The sample did not clot; value notClottedValue.
        ValidNumber = 9, ///< A number.
        LessThan = 10, ///< Below the lower report limit: the true value lies below value().
        GreaterThan = 11 ///< Above the upper report limit: the true value lies above value().
    };

    /// How toString() writes markers.
    enum Format : int {
        DisplayFormat = 0, ///< Every marker (prefix and suffix).
        PlainFormat = 1 ///< Only the report-limit marker; any value but DisplayFormat acts so.
    };

    /// The value of a result without a value (0).
    static const double nullValue;
    /// The value that stands for "not clotted" (999.9; values within 0.001 of it count).
    static const double notClottedValue;
    /// The optical density that stands for "none" (0).
    static const double invalidOD;

    /// A NullResult. The kind and number constructors are implicit on purpose: callers hand
    /// numbers and kinds to functions that take a result.
    AnalysisResult();
    /// A result of kind \a code with value 0.
    AnalysisResult(ErrorCode code);
    /// A result of kind \a code with \a value, taken as given.
    AnalysisResult(ErrorCode code, double value);
    /// A number, as setValue(double): NotClotted for notClottedValue, else ValidNumber.
    AnalysisResult(double value);
    /// A parsed text, as setValue(const QString &); implicit like the number constructor, for
    /// texts handed to functions that take a result. Reads the profile.
    AnalysisResult(const QString &text);
    /// Shares \a other's record.
    AnalysisResult(const AnalysisResult &other);
    /// Shares \a other's record.
    AnalysisResult &operator=(const AnalysisResult &other);
    /// Takes \a other's record (swaps).
    AnalysisResult &operator=(AnalysisResult &&other) noexcept
    {
        swap(other);
        return *this;
    }
    ~AnalysisResult();

    /// Exchanges the records of this result and \a other; never fails.
    void swap(AnalysisResult &other) noexcept { qSwap(d, other.d); }

    /// The application's identifier of the result (0 unless set).
    int id() const;
    /// The number; meaningful when isValid() (notClottedValue for NotClotted).
    double value() const;
    /// The optical density; invalidOD for none.
    double od() const;
    /// The vy::ResultFlag bits, and any other bits as stored.
    int flags() const;
    /// The kind.
    ErrorCode error() const;
    /// The clotting curve (empty unless set).
    ClotCurve curve() const;
    /// The channel the test ran on.
    int ch() const;
    /// The record version.
    int version() const;
    /// The row id of the result in the data database (0 unless set).
    qint64 recordId() const;
    /// The row id of the result in the quality-control database (0 unless set).
    qint64 qcRecordId() const;

    /// Whether \a flag is set.
    bool testFlag(vy::ResultFlag flag) const;
    /// Whether vy::ManualTest is set.
    bool isManualTest() const;
    /// Whether the kind is NullResult.
    bool isNull() const;
    /// Whether the kind carries a usable value (ValidNumber, LessThan, GreaterThan).
    bool isValid() const;
    /// Whether the kind is ValidNumber.
    bool isValidNumber() const;
    /// Whether both share one record (a copy not changed since).
    bool isCopyOf(const AnalysisResult &other) const;
    /// The report-limit flag of the kind (see errorFlags(ErrorCode)).
    vy::ResultFlags errorFlags() const;

    /// Sets id().
    void setId(int id);
    /// Replaces all flags; the kind is unchanged (see flagsToError()).
    void setFlags(int flags);
    /// Sets or clears one flag.
    void setFlag(vy::ResultFlag flag, bool on);
    /// Sets or clears vy::ManualTest.
    void setManualTest(bool on);
    /// Sets ch().
    void setCh(int ch);
    /// Sets version().
    void setVersion(int version);
    /// Sets recordId().
    void setRecordId(qint64 id);
    /// Sets qcRecordId().
    void setQcRecordId(qint64 id);
    /// Sets od().
    void setOD(double od);
    /// Sets curve().
    void setCurve(const ClotCurve &curve);
    /// A number: NotClotted (value notClottedValue) for a value within 0.001 of
    /// notClottedValue, else ValidNumber.
    void setValue(double value);
    /// Kind and value as given.
    void setValue(ErrorCode code, double value);
    /// Parses text such as "M< 5 ↓" with the marker texts configured in the profile: prefix
    /// markers, a number or the not-clotted text, suffix markers. A text that does not match
    /// leaves kind, value and flags as they were; one that matches replaces the flags and sets
    /// the kind from them (LessThan, GreaterThan, ValidNumber) or NotClotted. Reads the profile.
    void setValue(const QString &text);
    /// Parses the variant's text as setValue(const QString &).
    void setValue(const QVariant &value);
    /// Sets the kind, keeping the value, and clears the own error text.
    void setError(ErrorCode code);
    /// Sets the own error text; the kind becomes UnknownError.
    void setErrorText(const QString &text);
    /// Clears the own error text; the kind is unchanged.
    void clearErrorText();
    /// For a valid result, sets the kind from the report-limit flags (errorCode()) and clears
    /// the own error text; other results are unchanged.
    void flagsToError();

    /// Whether \a x is nullValue (within the double's epsilon).
    static bool isNullValue(double x);
    /// Whether \a x is invalidOD.
    static bool isInvalidODValue(double x);
    /// Whether \a x is within 0.001 of notClottedValue.
    static bool isNotClottedValue(double x);
    /// GreaterThan for vy::UpperReportLimit, else LessThan for vy::LowerReportLimit, else
    /// ValidNumber.
    static ErrorCode errorCode(int flags);
    /// vy::LowerReportLimit for LessThan, vy::UpperReportLimit for GreaterThan, else none.
    static vy::ResultFlags errorFlags(ErrorCode code);
    /// LessThan and GreaterThan exchanged; any other kind unchanged.
    static ErrorCode opposite(ErrorCode code);
    /// The result parsed from \a text (see setValue(const QString &)); a NullResult when the
    /// text does not match. Reads the profile.
    static AnalysisResult fromString(const QString &text);

    /// The result's text: for a valid result the prefix markers, the number and (in
    /// DisplayFormat) the suffix marker, separated by blanks; the not-clotted text for
    /// NotClotted; an empty, non-null text for NullResult; the "cannot be calculated" text
    /// ("---.-") for the other kinds. \a fmt and \a precision as for QString::number(); a
    /// negative precision writes 'g' with 6. Marker texts come from the profile.
    QString toString(Format format = DisplayFormat, char fmt = 'g', int precision = -1) const;
    /// The prefix markers of the flags set both here and in \a mask, in their fixed order:
    /// manual input, dilution, replication difference, then the lower or the upper report
    /// limit.
    QString prefix(int mask) const;
    /// The mark-limit marker: lower, else upper, else empty.
    QString suffix() const;
    /// The own error text if there is one, else the text of the kind (null for kinds that
    /// carry a value, and for NotClotted).
    QString errorText() const;
    /// The brush for the result's text in item views (from the profile's colours: the
    /// null-result colour for results without a value, else by report then mark limits), or an
    /// invalid variant for no colour (also with vy::NoHighlight).
    QVariant foregroundRole() const;

    /// Same kind and, for valid results, the same value.
    bool operator==(const AnalysisResult &other) const;

    /// The value for a valid result, else an invalid variant.
    QVariant toVariant() const;

private:
    struct Data;

    void detach();

    Data *d;

    static Data shared_null;
};

Q_DECLARE_SHARED(AnalysisResult)

/// \name Comparing a result with a number
/// A limit result bounds its true value (LessThan v lies below v, GreaterThan v above it);
/// results without a usable value are neither below (<) nor above (>) any number.
/// @{

/// Whether the result lies below \a x: a number below it, a LessThan at or below it.
VYCORE_EXPORT bool operator<(const AnalysisResult &result, double x);
/// Whether the result lies above \a x: a number above it, a GreaterThan at or above it.
VYCORE_EXPORT bool operator>(const AnalysisResult &result, double x);
/// The negation of `result > x`; so true for a result without a usable value.
VYCORE_EXPORT bool operator<=(const AnalysisResult &result, double x);
/// The negation of `result < x`; so true for a result without a usable value.
VYCORE_EXPORT bool operator>=(const AnalysisResult &result, double x);
/// Whether \a x lies below the result: below a number, at or below a GreaterThan.
VYCORE_EXPORT bool operator<(double x, const AnalysisResult &result);
/// Whether \a x lies above the result: above a number, at or above a LessThan.
VYCORE_EXPORT bool operator>(double x, const AnalysisResult &result);
/// @}

Q_DECLARE_METATYPE(ClotCurve::Segment)
Q_DECLARE_METATYPE(ClotCurve::PointType)
Q_DECLARE_METATYPE(ClotCurve)
Q_DECLARE_METATYPE(AnalysisResult::ErrorCode)
Q_DECLARE_METATYPE(AnalysisResult::Format)
Q_DECLARE_METATYPE(AnalysisResult)

#endif // ANALYSISRESULT_H
