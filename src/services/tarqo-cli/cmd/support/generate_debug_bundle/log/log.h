// The debug bundle's working area and the standard logger.
//
// The working area is a private staging directory "tarqo-support-<number>"
// under TMPDIR (or "/tmp") with the file logs.txt in it; it is made when the
// debug bundle is generated, so no other command leaves one behind. The
// standard logger writes plain lines (no date or other prefix), URL
// passwords masked, to the standard error stream (std::cerr, which escapes
// them for the terminal) and, while logs.txt is open, to that file as well,
// each line as one unit. A line that cannot be written to logs.txt in full
// (a full disk) removes the file, so the archive never holds a cut log; the
// lines go on to the standard error stream.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "utils/ferrors/error.h"

namespace tarqo::support::stdlog {

// Writes text and a line break (unless it ends with one).
void Print(std::string_view text);
// Writes the operands joined by single blanks, and a line break.
void Println(std::initializer_list<std::string_view> operands);

// Creates the staging directory (mode 0700) and opens logs.txt in it
// (created 0666 before the umask, every write appended and synchronous),
// then sends the standard logger's lines there too. Called once. From then
// on a signal that ends the run (SIGINT, SIGTERM, SIGHUP, SIGPIPE; see
// utils/remove_on_signal.h) first removes what RemoveWorkArea removes.
Error InitWorkArea();

// The full path of the staging directory and its last element; empty
// before InitWorkArea.
const std::string& StagingDir();
const std::string& StagingName();

// Removes the staging directory and everything below it; what is gone
// already is no error.
Error RemoveWorkArea();

// Closes logs.txt; later lines reach the standard error stream only.
// Closing twice does nothing.
Error CloseLogFile();

}  // namespace tarqo::support::stdlog
