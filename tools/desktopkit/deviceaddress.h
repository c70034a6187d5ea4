#ifndef DEVICEADDRESS_H
#define DEVICEADDRESS_H

#include <QString>

class DeviceDriver;
class QObject;

// A device line as a user writes it: vyctl's --device and the desktop example's modules page
// read the same texts through this one reader.
struct DeviceAddress
{
    enum Kind { Serial, Tcp, Simulator };
    Kind kind = Serial;
    QString address; // for the library's driver: a serial port text, or socks://HOST:PORT?...
    QString configuration; // Simulator: the tree's JSON file; empty for the built-in one

    // "sim" or "sim:CONFIG.json" for the simulator; tcp://HOST:PORT, socks://HOST:PORT or
    // HOST:PORT for TCP, with an optional ?connecttimeout=MS; otherwise a serial port path with
    // optional query items baudrate, parity, databits, stopbits and flowcontrol. Either way the
    // link carries RTU frames with their frame check. False with a sentence naming what was
    // wrong in `error`; nothing is opened.
    static bool parse(const QString &text, DeviceAddress *device, QString *error);

    // A closed driver for a Serial or Tcp address, owned by `parent` (or by the caller).
    DeviceDriver *createDriver(QObject *parent = nullptr) const;
};

#endif // DEVICEADDRESS_H
