#pragma once

// What main() needs of the window, whichever toolkit draws it: Qt on Linux
// (window_qt.cpp), Win32 on Windows (window_win32.cpp).

#include <string>
#include <vector>

#include "app/options.h"
#include "db/settings.h"
#include "replication/run_window.h"

// Caption of the error box for failures the run does not catch.
inline constexpr const char* kAppName = "ReplicadorMarivel";

// Whether there is a screen to show the window on (on Linux, a display).
bool haveDisplay(const Options& options);

// Opens the window on the settings of `options` and runs it until closed:
// the exit status.
int runWindow(const Options& options, char* program);

// Refuses, before a click's run, settings that the ticked branches would use
// unsafely (db::checkEndpointSettings): checked at every click, so that the
// operator can fix the file and click again without restarting.
inline void checkTickedSettings(const std::string& settingsFile, replication::RunWindow& window) {
  std::vector<std::string> groups;
  if (window.branchTicked()) groups.push_back("juazeiro");
  for (db::Endpoints* b : window.otherBranches()) groups.push_back(b->Juazeiro.group());
  db::checkEndpointSettings(settingsFile, groups);
}
