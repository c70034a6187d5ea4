#ifndef ANALYSISRESULT_P_H
#define ANALYSISRESULT_P_H

//  W A R N I N G
//  -------------
// This file is not part of the vycore API. It may change from version to version.

#include "analysisresult.h"

#include <QAtomicInt>

// The shared record of a result. A copy starts with a count of 1: it belongs to the object that
// detached.
struct AnalysisResult::Data
{
    Data() = default;
    Data(const Data &other)
        : ref(1)
        , id(other.id)
        , value(other.value)
        , od(other.od)
        , flags(other.flags)
        , error(other.error)
        , errorText(other.errorText)
        , curve(other.curve)
        , ch(other.ch)
        , version(other.version)
        , recordId(other.recordId)
        , qcRecordId(other.qcRecordId)
    { }
    Data &operator=(const Data &) = delete;

    QAtomicInt ref{1};
    int id = 0;
    double value = 0.0;
    double od = 0.0;
    int flags = 0;
    ErrorCode error = NullResult;
    QString errorText;
    ClotCurve curve;
    int ch = 0;
    int version = 0;
    qint64 recordId = 0;
    qint64 qcRecordId = 0;
};

#endif // ANALYSISRESULT_P_H
