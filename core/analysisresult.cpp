/*
 * Implements a copy-on-write result value and its comparisons with numbers. Each AnalysisResult
 * holds a pointer d to a Data record with an atomic reference count. Copies share that record, and
 * every setter calls detach() before writing, so other holders keep their values. A default result
 * shares the static shared_null record, while the kind and number constructors start from a fresh
 * copy of it and so begin with its defaults. The kind in error decides whether value means
 * anything, and isValid(), operator==, toVariant() and the free comparison operators all rely on
 * that.
 */
#include "analysisresult.h"
#include "analysisresult_p.h"

#include <cmath>
#include <limits>

namespace {

// 2^-52: below it a number counts as zero.
constexpr double epsilon = std::numeric_limits<double>::epsilon();

// Values within this distance of notClottedValue count as not clotted: 999.9004 does, 999.902 does
// not.
constexpr double notClottedTolerance = 0.001;

} // namespace

const double AnalysisResult::nullValue = 0.0;
const double AnalysisResult::notClottedValue = 999.9;
const double AnalysisResult::invalidOD = 0.0;

// Holds one permanent reference, so it is never deleted through its count.
AnalysisResult::Data AnalysisResult::shared_null;

AnalysisResult::AnalysisResult()
    : d(&shared_null)
{
    // The shared record keeps its own permanent reference, so its count never falls to zero
    // through holders and the static object is never deleted.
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

// Starts as a NullResult that shares shared_null, so a text that does not match leaves it a
// NullResult.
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
    // A count of 1 means this object is the only holder, so it may write in place without copying.
    if (d->ref.loadAcquire() == 1)
        return;
    // The copy is made before this object drops its reference. If the other holders released
    // theirs meanwhile, deref reaches zero and this object deletes the old record itself.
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
    // For example, 999.9004 becomes NotClotted with a value of exactly 999.9, while 999.8 stays a
    // ValidNumber of 999.8.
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
    // NotClotted and the error kinds keep their kind and error text; only ValidNumber, LessThan
    // and GreaterThan are recomputed from the flags.
    if (!isValid())
        return;
    detach();
    d->error = errorCode(d->flags);
    d->errorText.clear();
}

bool AnalysisResult::isNullValue(double x)
{
    // For example, 1e-17 counts as null and 1e-15 does not; negative values are judged by their
    // magnitude.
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
    // The upper limit is tested first, so flags holding both report-limit bits give GreaterThan.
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
    // Results without a usable value compare equal by kind alone, so two NoStandardCurve results
    // with values 1 and 2 are equal. Valid values compare exactly, without a tolerance.
    return !isValid() || d->value == other.d->value;
}

QVariant AnalysisResult::toVariant() const
{
    // NotClotted lies below ValidNumber in the enum, so it yields an invalid variant even though
    // value holds 999.9.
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
        // LessThan 5 < 5 is true, because its true value lies below 5. LessThan 5 < 4 is false,
        // because the true value may lie between 4 and 5.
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
    // A result without a usable value is neither above nor below x, so both <= and >= return true
    // for it.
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
        // For example, 5 < GreaterThan 5 is true, while 6 < GreaterThan 5 is false.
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
