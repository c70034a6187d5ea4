#ifndef VYSQL_P_H
#define VYSQL_P_H

//  W A R N I N G
//  -------------
// This file is not part of the vycore API. It may change from version to version.

#include "vylogging_p.h"

#include <QDebug>
#include <QSqlError>

// Logs a failed statement as "file(line): QSqlError(...)". The build maps the source tree to
// relative paths, so the position reads like core/clotcurve.cpp(57): at the statement.
#define VY_SQL_WARNING(sqlError) \
    qCWarning(lcProfile) << __FILE__ "(" QT_STRINGIFY(__LINE__) "):" << (sqlError)

#endif // VYSQL_P_H
