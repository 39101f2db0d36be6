// Helpers of the tests that run inside scripts/sandbox: connections from the
// client namespace, commands on the real clock, the store's addresses.
#pragma once

#include <sys/types.h>

#include <unistd.h>
#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace sandbox_support {

// An environment variable of the sandbox's, or "".
std::string env(const char* name);

// `cmd` on the real clock: a timeout of nc or ufw must not be sped up along
// with the registry (sudo drops the preload anyway).
std::string real_clock(const std::string& cmd);

// What `cmd` prints on standard output, run on the real clock.
std::string output_of(const std::string& cmd);

// True when a TCP connection from the client address `src` succeeds: to
// `dst` when given, else to the server address of its family.
bool connects(const std::string& src, const std::string& dst = "");

// Attempts from many addresses at once: a refused one takes the helper's
// whole timeout.
std::vector<bool> connects_all(const std::vector<std::string>& sources);

std::vector<std::string> words(const std::string& line);

// The addresses a store file lists, with repeats.
std::multiset<std::string> stored_addresses(const std::string& path);

// Polls once a (possibly sped-up) second; true once `done` held.
template <class F>
bool wait_until(F done, int seconds) {
    for (int i = 0; i < seconds; ++i) {
        if (done()) return true;
        ::sleep(1);
    }
    return done();
}

// A TCP connection from `src` to a listener of the test's own, whose client
// (nc in the client namespace) sends whatever the test writes to a FIFO.
class open_connection {
public:
    open_connection(const std::string& src, const std::string& dst, const std::string& dir);
    ~open_connection();
    open_connection(const open_connection&) = delete;
    open_connection& operator=(const open_connection&) = delete;

    bool open() const { return conn >= 0; }

    // Has the client send `text`.
    bool say(const std::string& text);

    // What the server receives within `seconds`, up to `size` bytes.
    std::string receive(std::size_t size, int seconds);

private:
    // The sandbox's ufw allows it, and nothing listens there.
    static constexpr int port = 22;
    int listener = -1, conn = -1, writer = -1;
    pid_t nc = -1;
    std::string fifo;
};

}  // namespace sandbox_support
