#pragma once
// The program's command line, read before the toolkit looks for a display: --help and
// --version answered, a mistake named, Qt's own options left for Qt.
#include <string>

// The displays that the command line and the environment ask for, as the lines about them
// name them.
struct TDisplaysAsked {
    std::string X;       // -display, or else DISPLAY
    std::string Wayland; // WAYLAND_DISPLAY, or the compositor's default
};

// Answers --help and --version on standard output and ends the process with exit code 0,
// or with one line on standard error and exit code 1 where the answer cannot be written;
// a mistake ends it with one line on standard error and exit code 2.
TDisplaysAsked ReadCommandLine(int Argc, char** Argv);
