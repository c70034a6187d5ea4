#ifndef VYCTL_EXITCODES_H
#define VYCTL_EXITCODES_H

// vyctl's exit codes, one per kind of outcome so that scripts can tell them apart, with what
// each means: the --json error's kind, the name the demo tells, and the --help entry.
enum ExitCode {
    ExitOk = 0,
    ExitCommunication = 1, // no reply, invalid reply, device not open or not writable
    ExitUsage = 2, // bad input: nothing was sent, read or written
    ExitException = 3, // a module or gate answered with a Modbus exception
    ExitDevice = 4, // the module reported an error in its status word
    ExitData = 5, // data failed a check (trunk check, payload marker, stored curve), a file read
                  // ended early, or a local file could not be written
    ExitInstallation = 6, // no usable installation, or a change the profile database refused
    ExitInterrupted = 7, // SIGINT or SIGTERM stopped a transfer or init; what was done is told
    ExitBusy = 8, // wait gave up at its timeout with the module still busy
};

struct ExitCodeMeaning
{
    ExitCode code;
    const char *kind; // the "kind" member of a --json error
    const char *name;
    const char *help; // after the code in --help, continuation lines indented to match
};

inline constexpr ExitCodeMeaning exitCodeMeanings[] = {
    {ExitOk, "", "success", "success"},
    {ExitCommunication, "communication", "communication error",
     "communication error: device not opened, no reply, invalid reply"},
    {ExitUsage, "usage", "bad input", "bad input or usage: nothing was sent"},
    {ExitException, "exception", "exception",
     "exception: a module or a gate on the path answered with a Modbus\n"
     "     exception (its address and the code's name are told)"},
    {ExitDevice, "device", "device error",
     "device error: the module reported an error in its status word"},
    {ExitData, "data", "data error",
     "data error: a block failed its CRC-16 check, a reply lacked its\n"
     "     payload, a file read ended before the records asked for, a stored\n"
     "     curve is corrupt, or a local file (--output, --capture) could not\n"
     "     be written"},
    {ExitInstallation, "installation", "installation error",
     "installation error: no installation in the directory, a database\n"
     "     missing or unusable, or a change the profile database refused"},
    {ExitInterrupted, "interrupted", "interrupted",
     "interrupted: SIGINT or SIGTERM stopped a transfer after its\n"
     "     current request (what was transferred is told), or stopped init\n"
     "     before it created anything; a second signal ends vyctl at once"},
    {ExitBusy, "busy", "still busy",
     "still busy: wait gave up at its --timeout with the module still\n"
     "     reporting busy (status word 0xFFFF)"},
};

// The meaning of a code, or null for one vyctl does not use.
inline const ExitCodeMeaning *exitCodeMeaning(int code)
{
    for (const ExitCodeMeaning &meaning : exitCodeMeanings) {
        if (meaning.code == code)
            return &meaning;
    }
    return nullptr;
}

#endif // VYCTL_EXITCODES_H
