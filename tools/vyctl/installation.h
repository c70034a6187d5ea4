#ifndef VYCTL_INSTALLATION_H
#define VYCTL_INSTALLATION_H

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <functional>

struct Options;
struct Outcome;

// What the installation commands share: opening the installation in --installation the way the
// application does, and catching what the library logs meanwhile, as the profile tells its
// problems and failed statements only that way.

// Starts the profile from inside the installation directory, after checking that its databases
// are there, so that nothing is created by the opening; `dataTables` must be in the data
// database.
Outcome openInstallation(const Options &options, const QStringList &dataTables);

// A change through the profile, which is written by its own slot that only logs a failed
// statement: what it logs is the database's refusal.
Outcome checkedWrite(const std::function<void()> &change);

// Collects the warnings the library logs while it lives; debug and info lines pass on.
class LogCollector
{
public:
    LogCollector();
    ~LogCollector();
    QStringList warnings() const { return m_warnings; }

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &text);

    static LogCollector *s_current;
    QtMessageHandler m_previous = nullptr;
    QStringList m_warnings;
};

#endif // VYCTL_INSTALLATION_H
