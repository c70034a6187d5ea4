#ifndef SIMULATORLINE_H
#define SIMULATORLINE_H

#include "devicedriver.h"
#include "simulator.h"

#include <QUrl>

#include <memory>

// A driver, not yet opened, onto a line of an in-process simulator: "pty" opens the
// simulator's pseudo-terminal, anything else a TCP port on 127.0.0.1. Null with *error set when
// the simulator cannot offer the line.
inline std::unique_ptr<DeviceDriver> simulatorLineDriver(Simulator &simulator, const QString &line,
                                                         QString *error)
{
    std::unique_ptr<DeviceDriver> driver;
    if (line == QLatin1String("pty")) {
        const QString slave = simulator.openPty();
        if (slave.isEmpty()) {
            *error = QStringLiteral("no pseudo-terminal");
            return driver;
        }
        driver.reset(DeviceDriver::create(QUrl(), nullptr));
        driver->setPortName(slave);
    } else {
        const quint16 port = simulator.listenTcp();
        if (port == 0) {
            *error = QStringLiteral("cannot listen on 127.0.0.1");
            return driver;
        }
        driver.reset(DeviceDriver::create(QUrl(QStringLiteral("socks://127.0.0.1")), nullptr));
        driver->setPortName(QStringLiteral("tcp://127.0.0.1:%1").arg(port));
    }
    return driver;
}

#endif // SIMULATORLINE_H
