#ifndef DESKTOPPROGRAM_H
#define DESKTOPPROGRAM_H

#include <QString>

// The desktop example's program: its command line, the start-up a program over the library goes
// through (codec, translators, the profile found from the current directory) and the window.
// In the kit rather than in the example, so that the tests start the very program the example
// builds.
namespace DesktopProgram {

// Runs the program as main() would, and returns its exit code. `translationsDir`: where the
// package's translations are installed, looked at first for the demo's English.
// `simulatorProgram`: the package's vysim, started for the modules page's default device "sim"
// when there is none beside the program.
int run(int argc, char **argv, const QString &translationsDir = QString(),
        const QString &simulatorProgram = QString());

} // namespace DesktopProgram

#endif // DESKTOPPROGRAM_H
