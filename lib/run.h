// Internal: runs one firewall command with a bound on its time, on a clock
// that a sped-up test clock (libfaketime) does not reach.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace orvane {
namespace detail {

// Milliseconds of the kernel's monotonic clock and a pause on it, both through
// the raw system calls: bounds of the library stay real seconds under a
// preloaded clock library, which intercepts only the libc wrappers.
std::int64_t real_ms();
void real_pause(std::int64_t ms);

struct run_options {
    // Kept apart from the process's own standard error, for a caller that reads it.
    bool capture_stderr = false;
    std::chrono::milliseconds bound{std::chrono::seconds(120)};
};

struct run_result {
    std::string out;
    std::string err;  // empty unless captured
    int status = -1;  // as waitpid reports it
    bool timed_out = false;
};

// Runs `/bin/sh -c cmd` in a session of its own (no controlling terminal, so
// nothing can prompt), stdin from /dev/null, and returns all it wrote on
// stdout once it has ended. Past the bound the whole process group is killed
// and the result says timed_out. Throws the std::string
// "[ERROR] Cant pipe stream in execute command " when no pipe or process can
// be made. Thread-safe; blocks until the command ends or is ended.
run_result run(const std::string& cmd, const run_options& options = {});

// The same for a program and its arguments, without a shell (the program is
// looked up on PATH).
run_result run_program(const std::vector<std::string>& args, const run_options& options = {});

}  // namespace detail
}  // namespace orvane
