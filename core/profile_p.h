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
    // Per key, the state that its latest saved change or removal leaves in the table (invalid:
    // no row), until a write takes it. Changes from other threads reach the table through queued
    // calls whose order need not be the order in which the cache took them, so a call writes
    // what is pending for its key, not its own argument; a call that finds nothing pending was
    // overtaken by one that already wrote the latest state. order numbers the changes, so what
    // is still pending when the profile ends (Qt drops undelivered queued calls then) is written
    // in the order it was made.
    struct Pending
    {
        QVariant value;
        quint64 order = 0;
    };
    QHash<QString, Pending> pending;
    quint64 changes = 0;
    // Set once changes are wired to the writes; a profile without a database writes nothing.
    bool persisting = false;
    // Guards values, pending and changes (non-recursive).
    QReadWriteLock lock;
};

#endif // PROFILE_P_H
