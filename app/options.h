#pragma once

#include <optional>
#include <string>
#include <vector>

// The command line of ReplicadorMarivel.
struct Options {
  bool run = false;                   // --run: replicate without a window
  bool preview = false;               // --preview: compare only, write nothing
  bool all = false;                   // --all: with --preview, every product listed
  bool noBranch = false;              // --no-branch: with --run, the unticked JUAZEIRO box
  bool quiet = false;                 // --quiet: with --run, warnings and the summary only
  bool json = false;                  // --json: with --run, one JSON object on standard output at the end
  bool help = false;                  // --help, -h
  bool version = false;               // --version
  std::optional<std::string> config;  // --config FILE, --config=FILE
  std::vector<std::string> branches;  // --branch NAME, repeatable: with --run, only these
  std::vector<std::string> rest;      // arguments we do not know, in order
  std::string error;                  // set when the line cannot be used
};

// Parses the arguments after the program name. Unknown arguments go to `rest`
// (in window mode Qt may still take its own, which start with one dash); with
// --run, or starting with two dashes, they are an error.
Options parseOptions(const std::vector<std::string>& args);

// The --help text.
std::string usage();
