#ifndef VYCTL_DEVICECOMMANDS_H
#define VYCTL_DEVICECOMMANDS_H

class QJsonObject;
struct Command;
class Context;
struct Outcome;
struct Request;

// Opens the line at --device (or starts the built-in simulator), runs a device command on the
// module at --path and closes the line again. `document` gets the device, the path and the
// command beside what the command puts there.
Outcome runOnDevice(const Command &command, Context &context, const Request &request,
                    QJsonObject *document);

#endif // VYCTL_DEVICECOMMANDS_H
