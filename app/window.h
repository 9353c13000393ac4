#pragma once

// What main() needs of the window, whichever toolkit draws it: Qt on Linux
// (window_qt.cpp), Win32 on Windows (window_win32.cpp).

#include "app/options.h"

// Caption of the error box for failures the run does not catch.
inline constexpr const char* kAppName = "ReplicadorMarivel";

// Whether there is a screen to show the window on (on Linux, a display).
bool haveDisplay(const Options& options);

// Opens the window on the settings of `options` and runs it until closed:
// the exit status.
int runWindow(const Options& options, char* program);
