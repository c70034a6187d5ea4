#ifndef VYCTL_PARSING_H
#define VYCTL_PARSING_H

#include "deviceaddress.h"

#include <QByteArray>
#include <QString>

// Readers of the command line's texts. Each returns false and sets `error` to a sentence
// naming what was wrong; nothing here touches a device.
namespace Parsing {

// Decimal, or hexadecimal with a 0x prefix, within [min, max]. `what` names the argument.
bool number(const QString &text, qint64 min, qint64 max, const QString &what, qint64 *value,
            QString *error);

// Hexadecimal digits in pairs; blanks between pairs are allowed, nothing else. Empty is an
// error.
bool hex(const QString &text, QByteArray *bytes, QString *error);

// "1/5/7": decimal addresses 1 to 255 separated by "/", the first on the line.
bool path(const QString &text, QString *normalized, QString *error);

// What --device (or VYCTL_DEVICE) names: "sim", TCP or a serial port, read by the desktop kit,
// whose modules page takes the same texts (see DeviceAddress::parse()).
using Device = DeviceAddress;

inline bool device(const QString &text, Device *device, QString *error)
{
    return DeviceAddress::parse(text, device, error);
}

// "W,R,I": write, read and read interval timeouts in milliseconds.
bool timeouts(const QString &text, int values[3], QString *error);

// --output or --capture (named by `option`): a file that exists and is writable, or a new one,
// in a writable directory. Output is written only after a successful command, whole or not at
// all; whether it can be is checked before anything is sent.
bool outputFile(const QString &option, const QString &fileName, QString *error);

} // namespace Parsing

#endif // VYCTL_PARSING_H
