// readWord of 10,000 holding registers from modules behind 0 to 4 gates, against the simulator
// over a pty: the requests the transfer sends, read back from the simulator's request log and
// checked against the split the per-request limits give (50, 48, 47, 45 and 44 registers), the
// data checked against the simulator's registers, and the time per register: unpaced (what the
// client and the simulator cost) and, unless --smoke, on a line paced at 115200 baud beside
// that line's own limit for the same requests.
//
// Usage: bench_transfer [--smoke]

#include "abstractdevicemodule.h"
#include "benchsupport.h"
#include "devicedriver.h"
#include "modbusclient.h"
#include "simulator.h"

#include <QCoreApplication>
#include <QMap>
#include <QStringList>
#include <QUrl>

#include <cstdio>
#include <memory>

using namespace bench;

namespace {

constexpr int registerCount = 10000;
constexpr int maxGates = 4;
constexpr int baud = 115200;

// A chain of five modules, 1 on the line and each next one behind the one before, every one
// with 10,000 holding registers.
QByteArray chainConfiguration()
{
    QByteArray module;
    for (int address = maxGates + 1; address >= 1; --address) {
        const QByteArray children =
            module.isEmpty() ? QByteArray() : ", \"children\": [" + module + "]";
        module = "{\"address\": " + QByteArray::number(address) + ", \"name\": \"chain "
            + QByteArray::number(address) + "\", \"holdingRegisters\": {\"size\": "
            + QByteArray::number(registerCount) + "}" + children + "}";
    }
    return "{\"name\": \"gate chain\", \"frameSize\": 256, \"modules\": [" + module + "]}";
}

QString chainPath(int gates)
{
    QString path = QStringLiteral("1");
    for (int g = 1; g <= gates; ++g)
        path += QLatin1Char('/') + QString::number(g + 1);
    return path;
}

int expectedLimit(int gates)
{
    return 50 - (3 * gates + 1) / 2;
}

struct Result
{
    bool splitOk = false;
    bool dataOk = false;
    int requests = 0;
    QString split;
    double usPerRegister = 0;
};

// The requests of one transfer as the simulator logged them, judged against the limit. A
// request repeated at once is a retry of the same exchange (after a stall of the machine, say),
// counted apart; the distinct requests must be exactly the split.
bool checkSplit(const QVector<Simulator::LoggedRequest> &log, int limit, QString *text)
{
    const int expectedRequests = (registerCount + limit - 1) / limit;
    bool ok = true;
    int start = 0;
    int requests = 0;
    int retries = 0;
    QMap<int, int> counts; // registers per request -> requests
    for (int i = 0; i < log.size(); ++i) {
        const Simulator::LoggedRequest &r = log.at(i);
        if (i > 0 && r.start == log.at(i - 1).start && r.count == log.at(i - 1).count) {
            ++retries;
            continue;
        }
        const int n = qMin(limit, registerCount - start);
        ok = ok && r.function == 3 && r.start == start && r.count == n;
        counts[r.count] += 1;
        start += r.count;
        ++requests;
    }
    QStringList parts;
    for (auto it = counts.constEnd(); it != counts.constBegin();) {
        --it;
        parts.append(QStringLiteral("%1 x %2").arg(it.value()).arg(it.key()));
    }
    *text = QStringLiteral("%1 requests: %2").arg(requests).arg(parts.join(QStringLiteral(" + ")));
    if (retries > 0)
        *text += QStringLiteral(" (and %1 retried)").arg(retries);
    return ok && requests == expectedRequests && start == registerCount;
}

Result transfer(Simulator &simulator, const Modbus::AbstractDeviceModule &module, int gates,
                const QVector<quint16> &values)
{
    Result result;
    QVector<unsigned char> words(2 * registerCount);
    simulator.clearRequestLog();
    Modbus::ModuleStatus status;
    const qint64 w0 = nowNs();
    const int read = module.readWord(0, registerCount, words.data(), &status);
    result.usPerRegister = double(nowNs() - w0) / registerCount / 1000.0;
    const QVector<Simulator::LoggedRequest> log = simulator.requestLog(chainPath(gates));
    result.requests = log.size();
    result.splitOk =
        read == registerCount && status && checkSplit(log, expectedLimit(gates), &result.split);
    if (read != registerCount || !status)
        result.split = QStringLiteral("%1 registers read, status 0x%2 after %3 requests")
                           .arg(read)
                           .arg(quint32(status.data()), 8, 16, QLatin1Char('0'))
                           .arg(log.size());
    result.dataOk = read == registerCount;
    for (int i = 0; i < registerCount && result.dataOk; ++i)
        result.dataOk = (words[2 * i] << 8 | words[2 * i + 1]) == values[i];
    return result;
}

// The wire time of one transfer at the baud rate: each request and its reply, the silence
// before the reply, 10 bits a character.
double wireUsPerRegister(int gates)
{
    const int limit = expectedLimit(gates);
    double chars = 0;
    for (int start = 0; start < registerCount; start += limit) {
        const int n = qMin(limit, registerCount - start);
        chars += (8 + 3 * gates) + 3.5 + (5 + 3 * gates + 2 * n);
    }
    return chars * 10.0 / baud * 1e6 / registerCount;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const Options options = parseOptions(argc, argv);

    Simulator simulator;
    if (!simulator.loadJson(chainConfiguration())) {
        std::printf("simulator configuration: %s\n", qPrintable(simulator.errorString()));
        return 1;
    }
    QVector<QVector<quint16>> values(maxGates + 1);
    for (int g = 0; g <= maxGates; ++g) {
        values[g].resize(registerCount);
        for (int i = 0; i < registerCount; ++i)
            values[g][i] = quint16(i * 7 + g * 1000);
        if (!simulator.setHoldingRegisters(chainPath(g), 0, values[g])) {
            std::printf("could not fill the registers of %s\n", qPrintable(chainPath(g)));
            return 1;
        }
    }
    const QString pty = simulator.openPty();
    std::unique_ptr<DeviceDriver> driver(DeviceDriver::create(QUrl(QStringLiteral("serial:"))));
    driver->setPortName(pty);
    if (pty.isEmpty() || !driver->open()) {
        std::printf("could not open the simulator's line\n");
        return 1;
    }
    // Generous timeouts: on a shared machine the simulator's thread can stall for tens of
    // milliseconds, and a transfer that retries still sends the same split.
    driver->setReadTimeouts(2000);
    driver->setReadIntervalTimeouts(500);
    ModbusClient client;
    client.setDriver(driver.get());

    bool failed = false;
    std::printf("readWord of %d registers through 0 to %d gates\n", registerCount, maxGates);
    for (int g = 0; g <= maxGates; ++g) {
        const Modbus::AbstractDeviceModule module(chainPath(g), &client);
        simulator.setPacing(0);
        const Result unpaced = transfer(simulator, module, g, values[g]);
        Result paced;
        if (!options.smoke) {
            simulator.setPacing(baud);
            paced = transfer(simulator, module, g, values[g]);
        }
        const bool ok =
            unpaced.splitOk && unpaced.dataOk && (options.smoke || (paced.splitOk && paced.dataOk));
        failed = failed || !ok;
        std::printf("  %d gates (%-9s) limit %d: %s%s; %.2f us a register unpaced", g,
                    qPrintable(chainPath(g)), expectedLimit(g), qPrintable(unpaced.split),
                    ok ? "" : "  WRONG", unpaced.usPerRegister);
        if (!options.smoke)
            std::printf(", %.1f us paced (wire %.1f us, %.1f %%)%s", paced.usPerRegister,
                        wireUsPerRegister(g), 100.0 * wireUsPerRegister(g) / paced.usPerRegister,
                        paced.splitOk && paced.dataOk
                            ? ""
                            : qPrintable(QStringLiteral("; paced: %1 WRONG").arg(paced.split)));
        std::printf("\n");
        figure(QStringLiteral("transfer of 10,000 registers"),
               QStringLiteral("%1 gates (path %2)").arg(g).arg(chainPath(g)),
               QStringLiteral("%1; %2 a register unpaced%3")
                   .arg(unpaced.split, us(unpaced.usPerRegister),
                        options.smoke ? QString()
                                      : QStringLiteral(", %1 paced at 115200 baud")
                                            .arg(us(paced.usPerRegister))),
               QStringLiteral("split %1 (limit %2)%3")
                   .arg(ok ? QStringLiteral("exact") : QStringLiteral("WRONG"))
                   .arg(expectedLimit(g))
                   .arg(options.smoke ? QString()
                                      : QStringLiteral("; paced %1 % of the wire limit")
                                            .arg(100.0 * wireUsPerRegister(g) / paced.usPerRegister,
                                                 0, 'f', 1)));
    }
    driver->close();
    return failed ? 1 : 0;
}
