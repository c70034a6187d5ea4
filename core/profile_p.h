#ifndef PROFILE_P_H
#define PROFILE_P_H

//  W A R N I N G
//  -------------
// This file is not part of the vycore API. It may change from version to version.

#include <QDir>
#include <QHash>
#include <QReadWriteLock>
#include <QString>
#include <QVariant>

class ProfilePrivate
{
public:
    // The current directory when start-up began.
    QDir workdir = QDir::current();
    // Where the profile database was found; empty when it was not.
    QString profileFile;
    // Setting name to value; an invalid value marks a key that is known but has none.
    QHash<QString, QVariant> values;
    // Per key, the state its latest saved change or removal leaves in the table (invalid: no
    // row). Changes from other threads reach the table through queued calls whose order need not
    // be the order in which the cache took them; each call writes this state, not its own
    // argument, so the last one to run leaves the latest change, not a stale one.
    QHash<QString, QVariant> persisted;
    // Guards values and persisted (non-recursive).
    QReadWriteLock lock;
};

#endif // PROFILE_P_H
