// The desktop example: the library's GUI-facing parts in one window over an installation.
//
//     desktop --demo                       a generated installation in a temporary directory
//     desktop --installation DIR           an existing one (default: the current directory)
//     desktop --demo --screenshot out.png  save the window as a picture and quit
//
// The program is DesktopProgram::run of the desktop kit (tools/desktopkit/desktopprogram.cpp),
// which the tests start as well.

#include "desktopprogram.h"

int main(int argc, char **argv)
{
#ifdef VYCORE_TRANSLATIONS_DIR
    return DesktopProgram::run(argc, argv, QStringLiteral(VYCORE_TRANSLATIONS_DIR));
#else
    return DesktopProgram::run(argc, argv);
#endif
}
