#include "interrupt.h"

#include <csignal>

namespace Interrupt {

namespace {

volatile std::sig_atomic_t received = 0;

void handler(int number)
{
    received = number;
}

} // namespace

void install()
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // SA_RESETHAND: the second signal finds the default action again. SA_RESTART: a wait on
    // the line goes on instead of failing with EINTR.
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    for (const int number : {SIGINT, SIGTERM}) {
        // A signal the caller had ignored (nohup, a background job) stays ignored.
        struct sigaction previous = {};
        if (sigaction(number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN)
            continue;
        sigaction(number, &action, nullptr);
    }
}

int signal()
{
    return received;
}

bool requested()
{
    return received != 0;
}

QString signalName()
{
    switch (received) {
    case SIGINT:
        return QStringLiteral("SIGINT");
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    default:
        return QStringLiteral("signal %1").arg(int(received));
    }
}

} // namespace Interrupt
