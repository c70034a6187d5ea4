#ifndef VYCTL_PARSING_H
#define VYCTL_PARSING_H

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

// What --device (or VYCTL_DEVICE) names.
struct Device
{
    enum Kind { Serial, Tcp, Simulator };
    Kind kind = Serial;
    QString address; // for the library's driver: a serial port text, or socks://HOST:PORT?...
    QString configuration; // Simulator: the tree's JSON file; empty for the embedded one
};

// Device address: "sim" or "sim:CONFIG.json" for the built-in simulator; tcp://HOST:PORT,
// socks://HOST:PORT or HOST:PORT for TCP, with an optional ?connecttimeout=MS; otherwise a
// serial port path with optional query items baudrate, parity, databits, stopbits and
// flowcontrol. Either way the link carries RTU frames with their frame check.
bool device(const QString &text, Device *device, QString *error);

// "W,R,I": write, read and read interval timeouts in milliseconds.
bool timeouts(const QString &text, int values[3], QString *error);

// --output or --capture (named by `option`): a file that exists and is writable, or a new one,
// in a writable directory. Output is written only after a successful command, whole or not at
// all; whether it can be is checked before anything is sent.
bool outputFile(const QString &option, const QString &fileName, QString *error);

} // namespace Parsing

#endif // VYCTL_PARSING_H
