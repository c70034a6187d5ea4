#ifndef VYCTL_INSTALLATION_H
#define VYCTL_INSTALLATION_H

#include "exitcodes.h"

#include <QSize>
#include <QString>
#include <QStringList>
#include <QVector>

// The commands that work on an installation directory rather than a device: the profile's
// settings, result texts, stored clotting curves, sample numbers, and creating an
// installation to try them on.
namespace Installation {

struct Options
{
    QString directory; // empty: the current directory
    bool json = false;
    QString output; // curves export / plot
    int precision = -1; // result format: decimals, -1 for 'g' with 6 digits
    QSize size = QSize(800, 500); // curves plot
};

struct HelpLine
{
    const char *usage;
    const char *summary;
};

// The command words handled here ("profile", "result", "curves", "sample", "init").
bool isCommand(const QString &name);
// One line per sub-command, for --help.
QVector<HelpLine> helpLines();
// Whether the command line asks for a plot, which draws text and so needs a QGuiApplication.
bool needsGui(int argc, char **argv);

// Checks the arguments, then the installation, then runs; returns the exit code. Messages go
// to standard error, results to standard output (as JSON with --json).
int run(const QString &name, const QStringList &args, const Options &options);

} // namespace Installation

#endif // VYCTL_INSTALLATION_H
