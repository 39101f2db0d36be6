// Helpers of the tests that run inside scripts/sandbox: connections from the
// client namespace, commands on the real clock, the store's addresses.
#pragma once

#include <grp.h>
#include <sys/types.h>

#include <unistd.h>
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <future>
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

// A child's exit status, -1 when it did not exit by itself.
int exit_status(pid_t pid);

// Runs `body` as the user nobody, with the groups the group file gives it, in
// a child process; its exit status.
template <class F>
int as_nobody(F body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::initgroups("nobody", 65534) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            std::_Exit(99);
        std::_Exit(body());
    }
    return exit_status(pid);
}

// Runs body(p) for p = 0 .. count-1, each in a child process of its own, at
// the same time; their exit statuses (at most 100; -1 for a crash).
template <class F>
std::vector<int> in_processes(std::size_t count, F body) {
    std::vector<pid_t> children;
    for (std::size_t p = 0; p < count; ++p) {
        const pid_t pid = ::fork();
        if (pid == 0) std::_Exit(std::min(100, body(p)));
        children.push_back(pid);
    }
    std::vector<int> statuses;
    for (const pid_t pid : children) statuses.push_back(exit_status(pid));
    return statuses;
}

// Bans targets[first], targets[first + step], ... from `threads` threads of
// one registry; the number of bans refused or not listed afterwards.
template <class Registry>
int ban_in_threads(Registry& registry, const std::vector<std::string>& targets, std::size_t first,
                   std::size_t step, std::size_t threads) {
    std::vector<std::future<int>> workers;
    for (std::size_t t = 0; t < threads; ++t) {
        workers.push_back(std::async(std::launch::async, [&, t] {
            int refused = 0;
            for (std::size_t i = first + t * step; i < targets.size(); i += threads * step) {
                refused += !registry.ban(targets[i]) || !registry.is_banned(targets[i]);
            }
            return refused;
        }));
    }
    int refused = 0;
    for (auto& w : workers) refused += w.get();
    return refused;
}

// The hosts of scripts/sandbox --hosts N: each one's namespace and IPv4
// address, with the nftables `tables` of every namespace deleted, so that a
// case starts from none. `why` says what is wrong when this does not run
// where it may (host 1's namespace of such a sandbox), and is empty if not.
struct sandbox_hosts {
    std::vector<std::string> ns, host4;
    std::string why;
};
sandbox_hosts take_hosts(int count, const std::vector<std::string>& tables = {"inet sentrel"});

// The shipped sudoers rule in `file`, for the user nobody instead of
// myserver, as /etc/sudoers.d/NAME over a directory under `dir`, bound over
// /etc/sudoers.d in this sandbox's mount namespace only. `edit`, a sed
// script, is applied first: an operator's change, such as enabling a rule
// shipped commented out.
class sudoers_rule {
public:
    sudoers_rule(const std::string& dir, const std::string& file, const std::string& name,
                 const std::string& edit = "");
    ~sudoers_rule();
    sudoers_rule(const sudoers_rule&) = delete;
    sudoers_rule& operator=(const sudoers_rule&) = delete;
    bool mounted = false;
};

}  // namespace sandbox_support
