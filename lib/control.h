// Internal: the registry's control socket. A Unix stream socket, a thread
// that accepts on it and one thread per client (at most max_clients), each
// answering request lines through the registry's public calls alone, so no
// registry lock is ever held while a client is read or written.
//
// The protocol, version 1. The server speaks first, one line:
//   "sentrel 1"                      (this protocol's version)
// or, to a peer that may not speak, "error refused: WHY" and the connection
// closes. Then the client sends request lines (at most 4096 bytes with the
// line feed; words separated by single spaces) and gets one reply each:
//   "ok N" and N lines               the request was done; what it says
//   "error WHY"                      the request was not understood
// Requests:
//   ban ADDRESS...      one line each: "banned ADDRESS", or
//                       "refused ADDRESS WHY"
//   lift ADDRESS...     one line each: "lifted ADDRESS", "not-banned ADDRESS"
//                       or "kept ADDRESS" (the firewall kept the rule)
//   list                one line per ban: "ADDRESS<TAB>BANNED_AT<TAB>ENDS_AT"
//                       (seconds since the epoch), oldest first
//   status              "KEY<TAB>VALUE" lines
//   metrics             the Prometheus text exposition, one line each
//   quit                the server closes the connection
// A longer line gets "error line longer than 4096 bytes" and the connection
// closes; so does a client silent for 5 s, without a word.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "metrics.h"
#include "sentrel/sentrel.h"

namespace orvane {
namespace detail {

constexpr int control_version = 1;

class control_server {
public:
    static constexpr std::size_t max_clients = 16;
    static constexpr std::size_t max_line = 4096;
    static constexpr int silence_ms = 5000;

    // The reply to one request line, whole; `close` set to end the connection after it.
    using handler = std::function<std::string(const std::string& request, bool& close)>;

    // Makes the socket at `path` (see make_control) and starts accepting.
    control_server(const std::string& path, handler answer, metrics& counters);
    // Stops accepting, ends every client's connection, waits for their threads
    // (a client's request that is running finishes first) and removes the socket.
    ~control_server();
    control_server(const control_server&) = delete;
    control_server& operator=(const control_server&) = delete;

private:
    struct client {
        int fd = -1;
        bool done = false;  // under clients_lock
        std::thread thread;
    };

    void accept_loop();
    void serve(client& c);
    bool allowed(int fd, std::string& why) const;
    void reap(bool all);

    std::string path;
    handler answer;
    metrics& counters;
    int listen_fd = -1;
    int wake[2] = {-1, -1};  // the write end is closed to stop every thread
    unsigned gid = 0;        // the socket file's group: its members may speak
    dev_t socket_dev = 0;
    ino_t socket_ino = 0;
    // A leaf: held only to add, mark or reap clients, never while one is served.
    std::mutex clients_lock;
    std::list<client> clients;
    std::thread acceptor;  // last: started once the rest is set
};

// The control socket of `owner` at `path`: created 0660, owned by this
// process's user and by the group "sentrel" when there is one (else this
// user's group), in a directory that only its owner or root can write.
// A socket there that nobody answers on, owned by this user, is replaced.
// Throws std::system_error naming the path when anything else is there (a
// live socket, a file, a symlink, a directory), when the directory is not
// safe, or when the socket cannot be made.
std::unique_ptr<control_server> make_control(sentrel& owner, const std::string& path, metrics& counters);

}  // namespace detail
}  // namespace orvane
