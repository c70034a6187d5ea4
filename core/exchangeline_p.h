#ifndef EXCHANGELINE_P_H
#define EXCHANGELINE_P_H

//  W A R N I N G
//  -------------
// This file is not part of the vycore API. It may change from version to version.

#include "vycore_export.h"

class DeviceDriver;
class QIODevice;

// The line one exchange writes, reads and waits on: the transport's Qt device, or its
// descriptor in the calling thread where the driver allows it.
//
// The descriptor carries the same bytes with the same timeouts, without what the QIODevice
// calls add on every exchange (QSerialPort polls for room before each write; QAbstractSocket
// switches its write notifier on and off, waking the event dispatcher twice, and asks the
// kernel for a count before each read). As soon as the descriptor reports anything but data or
// "not yet" (an error, the end of the stream, a timeout), the Qt device takes the step over, so
// its state and error text end up as the QIODevice calls leave them. Qt calls run where the
// device lives (the driver's own thread for the library's drivers).
class VYCORE_AUTOTEST_EXPORT ExchangeLine
{
public:
    explicit ExchangeLine(const DeviceDriver *driver);

    // The descriptor an exchange may use in place of the driver's Qt device, or -1: the one
    // place that decides when a device may be bypassed. *socket tells whether it is a socket.
    static int bypassDescriptor(const DeviceDriver *driver, bool *socket);

    // Looked up once an attempt: the write and the reads that follow use the same line. With
    // plainOnly, the Qt device serves the whole exchange (the reference the tests compare with).
    void attach(bool plainOnly = false);

    bool write(const char *data, int size, int msecs);
    // Reads what is available, at most max bytes.
    int read(char *to, int max);
    bool waitForReadyRead(int msecs);
    // Whether the next read may come before the first wait: only through Qt, whose buffer may
    // already hold bytes; straight after a write the descriptor has nothing yet.
    bool readsBeforeWaiting() const;
    // Whether the connection has ended: a peer that hung up sends no reply however long one
    // waits, and saying so beats reporting a timeout.
    bool disconnected() const;

    bool bypassing() const { return m_fd >= 0; }

private:
    bool qtWrite(const char *data, long long size, int msecs);
    bool qtWaitForReadyRead(int msecs);

    const DeviceDriver *m_driver;
    QIODevice *m_device = nullptr;
    int m_fd = -1;
    bool m_socket = false;
};

#endif // EXCHANGELINE_P_H
