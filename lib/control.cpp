/*
 * Serves a line-based request protocol on a Unix socket and answers it from the registry's state.
 * The constructor checks the directory, clears the path, binds and starts an accepting thread,
 * which checks each peer's credentials and gives a client it admits its own thread running serve.
 * serve cuts the stream into lines and passes them to the handler, which make_control ties to
 * control_link::answer. Closing the write end of the wake pipe makes the polls return, which is
 * how the destructor gets the threads to end before it joins them. clients_lock guards the client
 * list and the done flags.
 */
#include "control.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <sstream>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "address.h"
#include "firewall.h"
#include "path_check.h"
#include "store.h"

#ifndef SENTREL_VERSION
// The fallback must stay a string literal, since status() joins it to "version\t" at compile time.
#define SENTREL_VERSION "unknown"
#endif

namespace orvane {

namespace detail {

namespace {

[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), "sentrel: control socket " + what);
}

std::int64_t now() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

// The path rule of every file the registry keeps (path_check.h), and on top
// of it the directory that holds the socket: a real directory (no symlink),
// owned by root or this user, writable by nobody else, even with the sticky
// bit, so that nobody else can put anything at the path or swap it meanwhile.
void check_directory(const std::string& path) {
    detail::trusted_path(path, "the control socket");
    const auto slash = path.rfind('/');
    // "a.sock" gives ".", "/a.sock" gives "/", and "/run/x/a.sock" gives "/run/x".
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) fail(errno, path + ": its directory " + dir);
    if (!S_ISDIR(st.st_mode)) fail(ENOTDIR, path + ": " + dir + " is not a directory");
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        fail(EPERM, path + ": " + dir + " is owned by user " + std::to_string(st.st_uid) +
                        ", neither root nor this user");
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        fail(EPERM, path + ": " + dir + " is writable by group or other users (chmod 0755 " + dir + ")");
    }
}

sockaddr_un address_of(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The terminating NUL must fit as well, hence >=: the longest path is one byte shorter than
    // sun_path.
    if (path.empty() || path.size() >= sizeof a.sun_path) fail(ENAMETOOLONG, path);
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return a;
}

// True when a server answers at `path`.
bool answered(const sockaddr_un& a) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Only a refused connection shows the socket to be dead. Any other connect error, such as a
    // missing permission, counts as live, so that clear_path leaves the file in place.
    const bool live =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 || errno != ECONNREFUSED;
    ::close(fd);
    return live;
}

// Clears the path for a new socket: nothing there, or a dead socket of ours.
void clear_path(const std::string& path, const sockaddr_un& a) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        fail(errno, path);
    }
    if (S_ISLNK(st.st_mode)) fail(ELOOP, path + " is a symbolic link");
    if (!S_ISSOCK(st.st_mode)) fail(EEXIST, path + " exists and is not a socket");
    // Ownership is settled before the connection attempt and the unlink, so that another user's
    // socket is neither contacted nor removed.
    if (st.st_uid != ::geteuid()) {
        fail(EPERM, path + " is a socket of user " + std::to_string(st.st_uid) + ", not this user's");
    }
    if (answered(a)) fail(EADDRINUSE, path + " is in use: another registry answers on it");
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail(errno, path + ": cannot remove the dead socket");
}

// Gives -1 when the lookup finds no group; the constructor then leaves the file's group as bind
// made it.
gid_t sentrel_group() {
    group entry{};
    group* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getgrnam_r("sentrel", &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return found->gr_gid;
    }
    return static_cast<gid_t>(-1);
}

// Writes all of `text` within the silence bound; false when the client does
// not take it (gone, or not reading).
bool send_all(int fd, int stop, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        // MSG_NOSIGNAL turns a vanished client into an error instead of a SIGPIPE for the whole
        // process. MSG_DONTWAIT leaves the waiting to the poll below, which also hears the stop
        // pipe.
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        pollfd p[2] = {{fd, POLLOUT, 0}, {stop, POLLIN, 0}};
        // The time bound starts again with each wait, so a slow client that keeps reading still
        // gets a long reply in full.
        if (::poll(p, 2, control_server::silence_ms) <= 0 || p[1].revents != 0) return false;
    }
    return true;
}

}  // namespace

control_server::control_server(const std::string& path, handler answer, metrics& counters)
    : path(path), answer(std::move(answer)), counters(counters) {
    check_directory(path);
    const sockaddr_un a = address_of(path);
    clear_path(path, a);
    // Non-blocking, so that accept_loop cannot hang in accept4 when a client leaves between the
    // poll and the accept.
    listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd < 0) fail(errno, path + ": socket");
    try {
        if (::bind(listen_fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
            fail(errno, path + ": bind");
        // The directory is ours alone: the path still names our socket here.
        // Peer credentials decide who may speak, whatever the mode.
        if (::chmod(path.c_str(), 0660) != 0) fail(errno, path + ": chmod");
        // Handing the file to the group is optional: a failed lchown is ignored, and gid is then
        // read back from the file. allowed() thus admits the group the socket really has, not the
        // one that was wanted.
        const gid_t wanted = sentrel_group();
        if (wanted != static_cast<gid_t>(-1)) (void)::lchown(path.c_str(), static_cast<uid_t>(-1), wanted);
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) fail(errno, path);
        gid = st.st_gid;
        socket_dev = st.st_dev;
        socket_ino = st.st_ino;
        // Connections are refused until this call, so mode, group and gid are settled before the
        // first client gets in.
        if (::listen(listen_fd, 64) != 0) fail(errno, path + ": listen");
        if (::pipe2(wake, O_CLOEXEC) != 0) fail(errno, "pipe");
        // Started last, because the new thread uses gid, listen_fd and wake without a lock.
        acceptor = std::thread(&control_server::accept_loop, this);
    } catch (...) {
        ::close(listen_fd);
        ::unlink(path.c_str());
        for (const int fd : wake) {
            if (fd >= 0) ::close(fd);
        }
        throw;
    }
}

// The order matters. Once the write end is closed, the accepting thread is joined first, so that
// no client can be added while reap(true) collects the rest. The read end stays open until the
// last thread that polls it has ended. A request already being answered is finished before its
// thread is joined.
control_server::~control_server() {
    ::close(wake[1]);  // every poll of the read end wakes
    acceptor.join();
    reap(true);
    ::close(wake[0]);
    ::close(listen_fd);
    // Only our own: a new registry may have taken the path over meanwhile.
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && st.st_dev == socket_dev && st.st_ino == socket_ino) {
        ::unlink(path.c_str());
    }
}

// splice moves list nodes without relocating them, so the client reference that a running serve
// holds stays valid in the local list. The joins come after the lock is released: serve takes
// clients_lock to set done, and joining under it would deadlock.
void control_server::reap(bool all) {
    std::list<client> finished;
    {
        std::lock_guard<std::mutex> guard(clients_lock);
        for (auto it = clients.begin(); it != clients.end();) {
            const auto next = std::next(it);
            if (all || it->done) finished.splice(finished.end(), clients, it);
            it = next;
        }
    }
    for (auto& c : finished) c.thread.join();
}

bool control_server::allowed(int fd, std::string& why) const {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        why = "no peer credentials";
        return false;
    }
    // peer.gid is only the effective group at the time of connecting; membership through a
    // supplementary group takes the second query below.
    if (peer.uid == 0 || peer.uid == ::geteuid() || peer.gid == gid) return true;
    std::vector<gid_t> groups(64);
    for (;;) {
        auto bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
            groups.resize(bytes / sizeof(gid_t));
            break;
        }
        // ERANGE means the list was too small, and bytes then holds the size needed: 100 groups of
        // 4 bytes give 400, and the list grows to 101. Any other error leaves the list empty,
        // which ends in a refusal.
        if (errno != ERANGE || groups.size() > 65536) {
            groups.clear();
            break;
        }
        groups.resize(bytes / sizeof(gid_t) + 1);
    }
    if (std::find(groups.begin(), groups.end(), static_cast<gid_t>(gid)) != groups.end()) return true;
    why = "user " + std::to_string(peer.uid) + " is neither root, this service's user nor in group " +
          std::to_string(gid);
    return false;
}

void control_server::accept_loop() {
    for (;;) {
        reap(false);
        bool full = false;
        {
            std::lock_guard<std::mutex> guard(clients_lock);
            full = clients.size() >= max_clients;
        }
        // While full, the newcomers wait in the listen backlog.
        pollfd p[2] = {{wake[0], POLLIN, 0}, {listen_fd, static_cast<short>(full ? 0 : POLLIN), 0}};
        // The timeouts bound how long a finished client goes unnoticed: 50 ms while newcomers wait
        // for its place, otherwise one second until its thread is joined.
        const int ready = ::poll(p, 2, full ? 50 : 1000);
        // After EINTR both revents still hold their initial 0, so the POLLIN test below starts a
        // new round.
        if (ready < 0 && errno != EINTR) return;
        if (p[0].revents != 0) return;
        if ((p[1].revents & POLLIN) == 0) continue;
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) continue;
        std::string why;
        if (!allowed(fd, why)) {
            counters.control_refused();
            const std::string line = "error refused: " + why + "\n";
            (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(fd);
            continue;
        }
        try {
            std::lock_guard<std::mutex> guard(clients_lock);
            // The entry is in the list before its thread starts, since serve keeps a reference to
            // it. The lock is held until c.thread is assigned; serve needs it to set done, so reap
            // cannot meet a finished client that lacks its thread.
            clients.emplace_back();
            clients.back().fd = fd;
            client& c = clients.back();
            try {
                c.thread = std::thread(&control_server::serve, this, std::ref(c));
            } catch (...) {
                // An entry without a thread must not stay: reap would join it, and joining a
                // thread that was never started throws.
                clients.pop_back();
                throw;
            }
        } catch (...) {
            ::close(fd);  // no thread (or no memory) for it: this one is dropped
        }
    }
}

// Works through the lines already in pending before it reads again, so several requests sent at
// once are answered in order. The conversation ends on silence, a closed connection, an overlong
// line, a reply not taken, quit, or the registry's stop.
void control_server::serve(client& c) {
    const int fd = c.fd;
    std::string pending;
    bool open = send_all(fd, wake[0], "sentrel " + std::to_string(control_version) + "\n");
    char buf[4096];
    while (open) {
        const auto eol = pending.find('\n');
        if (eol == std::string::npos) {
            if (pending.size() >= max_line) {
                send_all(fd, wake[0], "error line longer than " + std::to_string(max_line) + " bytes\n");
                break;
            }
            pollfd p[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
            const int ready = ::poll(p, 2, silence_ms);
            if (ready == 0 || p[1].revents != 0) break;  // silent, or the registry stops
            if (ready < 0) {
                if (errno == EINTR) continue;
                break;
            }
            // pending is shorter than max_line here, so at least 2 bytes are asked for and it
            // grows to max_line + 1 at most. The limit includes the newline: one that arrives as
            // byte max_line + 1 is caught by the check after this block.
            const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, max_line + 1 - pending.size()), 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) break;
            pending.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (eol + 1 > max_line) {
            send_all(fd, wake[0], "error line longer than " + std::to_string(max_line) + " bytes\n");
            break;
        }
        std::string line = pending.substr(0, eol);
        pending.erase(0, eol + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        bool close = false;
        std::string reply;
        try {
            // An exception becomes an error reply and the connection stays open; if it left the
            // thread function, it would end the process.
            reply = answer(line, close);
        } catch (const std::exception& e) {
            reply = "error " + std::string(e.what()) + "\n";
        }
        // The reply goes out before close is heeded, so quit still gets its "ok 0".
        open = send_all(fd, wake[0], reply) && !close;
    }
    ::close(fd);
    // Setting done is the last use of c: once the lock is free, reap may take the entry, join this
    // thread and destroy the client.
    std::lock_guard<std::mutex> guard(clients_lock);
    c.done = true;
}

}  // namespace detail

// The registry's side of its control socket: each request through the
// registry's own calls, its state read under one lock at a time.
struct detail::control_link {
    control_link(sentrel& owner, metrics& counters) : owner(owner), counters(counters) {}

    sentrel& owner;
    metrics& counters;
    const std::int64_t started = now();
    // When the registry was last seen to join or leave its fleet. A leaf.
    std::mutex seen_lock;
    bool seen_in_fleet = false;
    std::int64_t fleet_since = started;

    // The time kept is that of the first call to see a change, not of the change itself. The
    // registry is asked before seen_lock is taken, so that no other lock is acquired under it.
    bool in_fleet() {
        const bool in = owner.is_in_fleet();
        std::lock_guard<std::mutex> guard(seen_lock);
        if (in != seen_in_fleet) seen_in_fleet = in, fleet_since = now();
        return in;
    }

    // The locks are taken one after the other, so the two counts may stem from slightly different
    // moments.
    metrics::gauges gauges() {
        metrics::gauges g;
        {
            std::lock_guard<std::mutex> guard(owner.ban_lock);
            g.active_bans = owner.banned.size();
        }
        {
            std::lock_guard<std::mutex> guard(owner.fail_lock);
            g.failure_records = owner.failures.size();
        }
        g.fleet_connected = in_fleet();
        return g;
    }

    // Why a ban of `ip` was refused, as far as can be told afterwards.
    std::string refusal(const std::string& ip, bool repeated) {
        if (repeated) return "listed twice: its first place answers for it";
        const bool network = ip.find('/') != std::string::npos;
        // The tests go from the text to the registry's state, and the first that fits names the
        // reason; the firewall is blamed only when nothing else explains it. A "/0" has an empty
        // network_entry and so counts as no address.
        if (network ? network_entry(ip).empty() : !is_address(ip)) return "not an address";
        if (is_special(network ? network_entry(ip) : ip)) {
            return "loopback, unspecified, multicast or broadcast: never banned";
        }
        if (owner.is_in_white_list(ip)) return "white-listed";
        if (network) return "white-listed inside, or the firewall did not confirm it (see the service's log)";
        return "the firewall did not confirm it (see the service's log)";
    }

    // The leading count tells a client where the reply ends, without a closing mark; an empty list
    // gives "ok 0".
    static std::string ok(const std::vector<std::string>& lines) {
        std::string out = "ok " + std::to_string(lines.size()) + "\n";
        for (const auto& l : lines) out += l + "\n";
        return out;
    }

    std::string ban(const std::vector<std::string>& ips) {
        // One call for the list: its entries go to the firewall in batches.
        const std::vector<bool> done = owner.ban(ips);
        std::vector<std::string> lines;
        std::unordered_map<std::string, std::size_t> seen;
        for (std::size_t i = 0; i < ips.size(); ++i) {
            // The post-increment yields 0 at a text's first place and 1 or more later. Texts are
            // compared as spelled, not by value.
            const bool repeated = seen[ips[i]]++ > 0;
            lines.push_back(done[i] ? "banned " + ips[i]
                                    : "refused " + ips[i] + " " + refusal(ips[i], repeated));
        }
        return ok(lines);
    }

    std::string lift(const std::vector<std::string>& ips) {
        std::vector<std::string> lines;
        for (const auto& ip : ips) {
            // Read before the lift to sort the failures: "kept" was banned before and still is,
            // while a ban that ended in between is reported as "not-banned".
            const bool was = owner.is_banned(ip);
            if (owner.lift(ip)) {
                lines.push_back("lifted " + ip);
            } else {
                lines.push_back((was && owner.is_banned(ip) ? "kept " : "not-banned ") + ip);
            }
        }
        return ok(lines);
    }

    std::string list() {
        // Copied with the token, not ban_lock: only the token's holder changes
        // the list, and lookups go on while a long one is copied (50 ms at a
        // million under ban_lock). A ban or lift waits for the copy meanwhile.
        std::vector<_ban> bans;
        std::vector<std::int64_t> lengths;
        {
            sentrel::token_hold token(owner);
            bans = owner.bans;
            lengths.reserve(bans.size());
            for (const auto& b : bans) lengths.push_back(owner.length_of(b));
        }
        // A duplicate loaded from a store stands for the same ban: its latest line.
        std::unordered_map<std::string, std::size_t> latest;
        // Later places overwrite earlier ones: for A, B, A the map holds A = 2 and B = 1, and the
        // loop below prints B, then A.
        for (std::size_t i = 0; i < bans.size(); ++i) latest[bans[i].address] = i;
        std::vector<std::string> lines;
        lines.reserve(latest.size());
        for (std::size_t i = 0; i < bans.size(); ++i) {
            if (latest[bans[i].address] != i) continue;
            lines.push_back(bans[i].address + "\t" + std::to_string(bans[i].banned_at) + "\t" +
                            std::to_string(bans[i].banned_at + lengths[i]));
        }
        return ok(lines);
    }

    std::string status() {
        // Must come before fleet_since is read, since gauges() calls in_fleet(), which may move
        // it.
        const auto g = gauges();
        std::size_t white = 0;
        {
            std::lock_guard<std::mutex> guard(owner.white_lock);
            white = owner.white_list.size();
        }
        std::int64_t since = 0;
        {
            std::lock_guard<std::mutex> guard(seen_lock);
            since = fleet_since;
        }
        const bool nft = owner.opts.backend == sentrel::firewall::nft;
        // "nftables in-process", "ufw through sudo": the path is what follows the name.
        std::string path = owner.fw->describe();
        for (const char* name : {"nftables ", "ufw "}) {
            if (path.rfind(name, 0) == 0) path.erase(0, std::strlen(name));
        }
        // Without a Redis setting the answer is "off" whatever the connection says, and the
        // fleet_since line is left out.
        const std::string fleet = owner.opts.redis.empty() ? "off" : g.fleet_connected ? "shared" : "alone";
        std::vector<std::string> lines = {
            "protocol\t" + std::to_string(control_version),
            "firewall\t" + std::string(nft ? "nftables" : "ufw"),
            "firewall_path\t" + path,
            "active_bans\t" + std::to_string(g.active_bans),
            "failure_records\t" + std::to_string(g.failure_records),
            "white_list\t" + std::to_string(white),
            "store\t" + owner.store->path(),
            "fleet\t" + fleet,
        };
        if (fleet != "off") lines.push_back("fleet_since\t" + std::to_string(since));
        lines.push_back("started\t" + std::to_string(started));
        // Both are wall-clock times, so a clock set back could make the difference negative; it is
        // held at 0.
        lines.push_back("uptime_seconds\t" + std::to_string(std::max<std::int64_t>(0, now() - started)));
        lines.emplace_back("version\t" SENTREL_VERSION);
        return ok(lines);
    }

    std::string metrics_text() {
        std::vector<std::string> lines;
        std::istringstream in(counters.exposition(gauges()));
        for (std::string l; std::getline(in, l);) lines.push_back(std::move(l));
        return ok(lines);
    }

    std::string answer(const std::string& request, bool& close) {
        std::vector<std::string> words;
        std::istringstream in(request);
        for (std::string w; in >> w;) words.push_back(std::move(w));
        if (words.empty()) return "error empty request\n";
        const std::string verb = words.front();
        words.erase(words.begin());
        // These two verbs need at least one address and the others take none, so a bare "ban" or a
        // "list x" falls through to the error at the end.
        if (verb == "ban" && !words.empty()) return ban(words);
        if (verb == "lift" && !words.empty()) return lift(words);
        if (words.empty()) {
            if (verb == "list") return list();
            if (verb == "status") return status();
            if (verb == "metrics") return metrics_text();
            if (verb == "quit") {
                close = true;
                return "ok 0\n";
            }
        }
        // Never echoed: the request may be any bytes.
        return "error unknown request (ban ADDRESS..., lift ADDRESS..., list, status, metrics, quit)\n";
    }
};

std::unique_ptr<detail::control_server> detail::make_control(sentrel& owner, const std::string& path,
                                                             metrics& counters) {
    // The handler shares ownership of the link, which therefore lives as long as the handler does.
    // The link holds owner and counters by reference, so both must outlive the server. Client
    // threads may call the one link at the same time, which is why its changing fields sit behind
    // seen_lock.
    auto link = std::make_shared<control_link>(owner, counters);
    return std::make_unique<control_server>(
        path, [link](const std::string& request, bool& close) { return link->answer(request, close); },
        counters);
}

}  // namespace orvane
