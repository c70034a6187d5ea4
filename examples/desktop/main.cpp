// The desktop example: the library's GUI-facing parts in one window over an installation, and
// the modules of a device on a second page.
//
//     desktop --demo                       a generated installation in a temporary directory
//     desktop --installation DIR           an existing one (default: the current directory)
//     desktop --demo --screenshot out.png  save the window as a picture and quit
//     desktop --demo --page modules        the modules of the simulator program (vysim)
//     desktop --demo --page modules --device /dev/ttyUSB0?baudrate=115200
//
// The program is DesktopProgram::run of the desktop kit (tools/desktopkit/desktopprogram.cpp),
// which the tests start as well.

#include "desktopprogram.h"

// Where the package put its translations and its simulator program, as CMake found them.
#ifndef VYCORE_TRANSLATIONS_DIR
#define VYCORE_TRANSLATIONS_DIR ""
#endif
#ifndef VYCORE_SIMULATOR
#define VYCORE_SIMULATOR ""
#endif

int main(int argc, char **argv)
{
    return DesktopProgram::run(argc, argv, QStringLiteral(VYCORE_TRANSLATIONS_DIR),
                               QStringLiteral(VYCORE_SIMULATOR));
}
