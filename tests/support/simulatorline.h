#ifndef SIMULATORLINE_H
#define SIMULATORLINE_H

#include "devicedriver.h"
#include "modbusclient.h"
#include "simulator.h"

#include <QList>
#include <QUrl>
#include <QVector>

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

// A simulator playing a module tree (its JSON configuration) and a client on a real transport
// to it, opened: "pty" or "tcp" as simulatorLineDriver() takes them. The timeouts are generous,
// for a loaded machine: only silent modules wait them out.
class SimulatedLine
{
public:
    bool start(const QByteArray &tree, const QString &line = QStringLiteral("tcp"),
               int readTimeoutMs = 3000, int readIntervalMs = 300)
    {
        if (!simulator.loadJson(tree)) {
            error = simulator.errorString();
            return false;
        }
        driver = simulatorLineDriver(simulator, line, &error);
        if (!driver)
            return false;
        driver->setReadTimeouts(readTimeoutMs);
        driver->setReadIntervalTimeouts(readIntervalMs);
        if (!driver->open()) {
            error = driver->errorString();
            return false;
        }
        client.setDriver(driver.get());
        return true;
    }

    // Function, start and count of every request the modules (or module `path`) received, in
    // order.
    QList<QVector<int>> log(const QString &path = QString()) const
    {
        QList<QVector<int>> entries;
        const auto requests = simulator.requestLog(path);
        for (const Simulator::LoggedRequest &r : requests)
            entries << QVector<int>{r.function, r.start, r.count};
        return entries;
    }

    Simulator simulator;
    std::unique_ptr<DeviceDriver> driver;
    ModbusClient client;
    QString error;
};

#endif // SIMULATORLINE_H
