// A redis-server of the test's own, on a Unix socket in a fresh directory:
// every network namespace of the machine reaches it by its path. Needs no
// gtest, so both the unit tests and the sandbox tests link it.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace testing_support {

class redis_server {
public:
    struct config {
        config() = default;
        config(std::vector<std::string> acl) : acl_lines(std::move(acl)) {}  // NOLINT: implicit, as a list
        // Lines of an ACL file ("user NAME on >PASSWORD ..."). With any, the
        // server starts from that file, plus an admin "default" user of its
        // own password, so that `command` can still speak.
        std::vector<std::string> acl_lines;
        // Also listening on 127.0.0.1:PORT when not 0 (a sentinel: only there).
        int port = 0;
        // Started as redis-sentinel, its configuration file made of `lines`.
        bool sentinel = false;
        // Lines of its configuration file ("replicaof 127.0.0.1 6380", ...).
        std::vector<std::string> lines;
        // The address it listens on with `port` (a sentinel: through `lines`).
        std::string bind = "127.0.0.1";
        // Started in this network namespace (`ip netns exec`) when not empty;
        // its socket is still reached by its path.
        std::string netns;
    };

    // Starts redis-server now, on the real clock (the test's preloaded,
    // sped-up clock is left out of its environment), and returns once it
    // answers. Throws std::runtime_error, with the tail of its log, when it
    // cannot. The server dies with the thread that started it.
    redis_server();
    explicit redis_server(const config& c);
    // Stops it and removes its directory.
    ~redis_server();
    redis_server(const redis_server&) = delete;
    redis_server& operator=(const redis_server&) = delete;

    // What the fleet's `redis` option takes: "unix:" + socket(), or
    // "127.0.0.1:PORT" for a sentinel. A sentinel has its socket too.
    std::string address() const;
    // The socket, mode 0777 in a directory others may enter: a registry
    // running as nobody reaches it too.
    std::string socket() const;

    // Kills it (SIGKILL) and waits until it is gone.
    void stop();
    // Starts it again, empty, on the same socket; returns once it answers.
    // Throws std::runtime_error as the constructor does.
    void start();
    bool running() const;
    // Stops it in place (SIGSTOP): connections stay open, nothing answers.
    void pause();
    void resume();

    // Runs redis-cli ARGS as the admin; its standard output, trimmed of
    // trailing white space. Several replies come one a line.
    std::string command(const std::vector<std::string>& args) const;

    // The server's log so far.
    std::string log() const;

private:
    bool answers() const;

    std::string dir;
    std::string admin_password;  // empty without ACL lines
    bool with_acl = false;
    int port = 0;
    bool sentinel = false;
    std::string bind, netns;
    pid_t pid = -1;
};

// A loopback TCP port that was free a moment ago.
int free_port();

}  // namespace testing_support
