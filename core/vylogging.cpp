/*
 * Defines the library's four logging categories; the two Modbus ones drop debug messages unless
 * logging rules enable them.
 */
#include "vylogging_p.h"

Q_LOGGING_CATEGORY(lcModbus, "vy.modbus", QtInfoMsg)
Q_LOGGING_CATEGORY(lcModbusTraffic, "vy.modbus.traffic", QtInfoMsg)
Q_LOGGING_CATEGORY(lcProfile, "vy.profile")
Q_LOGGING_CATEGORY(lcTranslation, "vy.translation")
