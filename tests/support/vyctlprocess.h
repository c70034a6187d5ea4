#ifndef VYCTLPROCESS_H
#define VYCTLPROCESS_H

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

// What one run of vyctl printed and how it ended. exitCode is -2 for a crash, -1 when vyctl
// did not finish within two minutes (err then says so).
struct VyctlRun
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    QJsonObject json() const;
};

// Runs the vyctl built beside the test executable. stderrFile, when given, receives standard
// error (appended) instead of `err`.
VyctlRun runVyctl(const QStringList &arguments, const QString &workingDirectory = QString(),
                  const QString &stderrFile = QString());

#endif // VYCTLPROCESS_H
