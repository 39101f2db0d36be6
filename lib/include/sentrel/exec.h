// sentrel - the shell runner behind the firewall commands.
#pragma once

#include <string>

namespace orvane {

// Runs `cmd` through /bin/sh (popen) and returns everything it wrote on
// standard output, byte for byte, once it has ended. Its exit status is not
// examined and its standard error is left to the process's own.
//
// Throws a std::string, "[ERROR] Cant pipe stream in execute command ", when
// the pipe cannot be opened (no free file descriptor or process, say).
//
// Thread-safe; it blocks for as long as the command runs. The text of `cmd`
// reaches the shell unchanged: never pass it text from outside unchecked.
std::string exec(const std::string& cmd);

}  // namespace orvane
