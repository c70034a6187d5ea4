#ifndef VYCTL_INTERRUPT_H
#define VYCTL_INTERRUPT_H

#include <QString>

// SIGINT and SIGTERM while a command runs. The first one only raises a flag that transfers and
// init look at between their steps, so the request on the line is finished and what was done
// can be told; a second one of the same kind ends the program the usual way.
namespace Interrupt {

void install();
// The signal that asked to stop, or 0.
int signal();
bool requested();
QString signalName(); // "SIGINT", "SIGTERM"

} // namespace Interrupt

#endif // VYCTL_INTERRUPT_H
