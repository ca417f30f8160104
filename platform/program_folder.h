// The folder that holds the running program: where the console converter resolves relative paths
// and keeps its daily log, and where the server finds the files it ships with.
#pragma once

#include <string>

namespace platform {

// The program's folder, without a trailing '/' ("" when the program sits in "/" itself). The
// environment variable TABULON_PROGRAM_DIR, when set and not empty, takes the place of the folder of
// the executable (packaged installs, tests). Empty when neither can be found.
std::string ProgramFolder();

// The full path of the running program's file, from the proc file system (no override); empty when
// it cannot be read.
std::string ProgramPath();

}  // namespace platform
