#ifndef VYLOGGING_P_H
#define VYLOGGING_P_H

//  W A R N I N G
//  -------------
// This file is not part of the vycore API. It may change from version to version.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcModbus)
Q_DECLARE_LOGGING_CATEGORY(lcModbusTraffic)
Q_DECLARE_LOGGING_CATEGORY(lcProfile)
Q_DECLARE_LOGGING_CATEGORY(lcTranslation)

#endif // VYLOGGING_P_H
