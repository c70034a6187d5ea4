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
    // Guards values (non-recursive).
    QReadWriteLock lock;
};

#endif // PROFILE_P_H
