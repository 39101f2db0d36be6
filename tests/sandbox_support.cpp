/*
 * Helpers for tests that work on real network namespaces, with the sandbox's layout read from
 * SANDBOX_ environment variables. Shell commands pass through real_clock, which unsets LD_PRELOAD
 * and FAKETIME before the command starts. take_hosts must accept the sandbox before it deletes any
 * table, and a non-empty why in its result means nothing was touched. sudoers_rule and
 * open_connection hold system state, a mount or a child process with its descriptors, and give it
 * back in their destructors.
 */
#include "sandbox_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <sstream>

namespace sandbox_support {

std::string env(const char* name) {
    // A null pointer must not reach the std::string constructor, so an unset variable reads the
    // same as an empty one.
    const char* v = std::getenv(name);
    return v ? v : "";
}

int exit_status(pid_t pid) {
    int status = 0;
    // A failed fork, a failed wait and a death by signal all give -1, which no normal exit can:
    // exit(3) gives 3, SIGKILL gives -1.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

sudoers_rule::sudoers_rule(const std::string& dir, const std::string& file, const std::string& name,
                           const std::string& edit) {
    const std::string d = dir + "/sudoers.d";
    // The edit goes between single quotes, so it must not contain one. It runs before the user is
    // renamed, so its patterns still see "myserver".
    const std::string first = edit.empty() ? std::string() : " -e '" + edit + "'";
    const std::string cmd = "mkdir -m 0755 " + d + " && sed" + first + " -e 's/^myserver /nobody /' " + file +
                            " >" + d + "/" + name + " && chmod 0440 " + d + "/" + name + " && visudo -cqf " +
                            d + "/" + name + " && mount --bind " + d + " /etc/sudoers.d";
    // The mount is the last link of the && chain, so mounted is true only if each earlier step,
    // the visudo syntax check included, succeeded. The destructor then unmounts nothing it did not
    // mount.
    mounted = std::system(real_clock(cmd).c_str()) == 0;
}

sudoers_rule::~sudoers_rule() {
    if (mounted) std::system(real_clock("umount /etc/sudoers.d").c_str());
}

std::string real_clock(const std::string& cmd) {
    return "env -u LD_PRELOAD -u FAKETIME " + cmd;
}

std::string output_of(const std::string& cmd) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(real_clock(cmd).c_str(), "r"), ::pclose);
    // A command that cannot be started looks the same as one that prints nothing; the exit status
    // is dropped too.
    if (!pipe) return "";
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe.get()) != nullptr) out += buf;
    return out;
}

bool connects(const std::string& src, const std::string& dst) {
    return std::system(real_clock(env("SANDBOX_CONNECT") + " " + src + " " + dst).c_str()) == 0;
}

std::vector<bool> connects_all(const std::vector<std::string>& sources) {
    std::vector<std::future<bool>> tries;
    // Each task refers to an element of the caller's vector, which stays valid because every
    // result is collected before the return. Results keep the order of the sources.
    for (const auto& s : sources)
        tries.push_back(std::async(std::launch::async, [&s] { return connects(s); }));
    std::vector<bool> result;
    for (auto& t : tries) result.push_back(t.get());
    return result;
}

sandbox_hosts take_hosts(int count, const std::vector<std::string>& tables) {
    sandbox_hosts h;
    const std::string hint = "run inside scripts/sandbox --hosts " + std::to_string(count);
    if (env("SANDBOX_HOSTS") != std::to_string(count)) {
        h.why = hint;
    } else if (output_of("ip netns identify") != env("SANDBOX_HOST_NS_1") + "\n") {
        h.why = "refusing to touch nftables outside the sandbox";
    }
    // Leaves before the loop that deletes tables, with no hosts filled in.
    if (!h.why.empty()) return h;
    for (int i = 1; i <= count; ++i) {
        const auto n = std::to_string(i);
        h.ns.push_back(env(("SANDBOX_HOST_NS_" + n).c_str()));
        h.host4.push_back(env(("SANDBOX_HOST4_" + n).c_str()));
        for (const auto& t : tables)
            output_of("ip netns exec " + h.ns.back() + " nft delete table " + t + " 2>/dev/null");
    }
    return h;
}

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    return w;
}

std::multiset<std::string> stored_addresses(const std::string& path) {
    // Less the lifts recorded beside the store ("ENTRY TIME SIZE" lines after
    // a first line naming the store file's device and inode): a line of that
    // entry and time ending by SIZE is lifted.
    std::map<std::string, long long> lifted;
    struct stat st;
    std::ifstream lifts(path + ".lifted");
    std::string line;
    // The space after the inode ends the number, so inode 12 does not match a record for 123.
    // Lifts recorded for a store since replaced by another file are ignored.
    if (::stat(path.c_str(), &st) == 0 && std::getline(lifts, line) &&
        line.rfind("sentrel-lifts " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " ", 0) ==
            0) {
        while (std::getline(lifts, line)) {
            std::istringstream fields(line);
            std::string entry;
            std::string at;
            long long size = 0;
            if (fields >> entry >> at >> size)
                lifted[entry + "-" + at] = std::max(lifted[entry + "-" + at], size);
        }
    }
    std::ifstream in(path);
    std::multiset<std::string> a;
    long long end = 0;
    while (std::getline(in, line)) {
        end += static_cast<long long>(line.size()) + 1;
        const auto it = lifted.find(line);
        if (it == lifted.end() || end > it->second) a.insert(line.substr(0, line.find('-')));
    }
    return a;
}

open_connection::open_connection(const std::string& src, const std::string& dst, const std::string& dir) {
    const bool v6 = src.find(':') != std::string::npos;
    listener = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        ::inet_pton(AF_INET6, dst.c_str(), &a->sin6_addr);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        ::inet_pton(AF_INET, dst.c_str(), &a->sin_addr);
        len = sizeof *a;
    }
    // Listening starts before the fork, so the client cannot connect too early.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(listener, 1) != 0) return;
    fifo = dir + "/to-" + src;
    if (::mkfifo(fifo.c_str(), 0600) != 0) return;
    // Read and write: opening never waits for nc, and nc never sees EOF.
    writer = ::open(fifo.c_str(), O_RDWR);
    nc = ::fork();
    if (nc == 0) {
        ::dup2(writer, 0);
        ::execlp("ip", "ip", "netns", "exec", env("SANDBOX_CLIENT_NS").c_str(), "nc", "-s", src.c_str(),
                 dst.c_str(), std::to_string(port).c_str(), static_cast<char*>(nullptr));
        // Reached only if exec fails; _Exit skips the exit handlers and stdio buffers copied from
        // the test process.
        std::_Exit(127);
    }
    // The receive timeout also bounds accept: a client that never connects costs ten seconds, not
    // a hang.
    timeval wait{10, 0};
    ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    conn = ::accept(listener, nullptr, nullptr);
}

open_connection::~open_connection() {
    // A failed fork leaves -1, and kill with -1 would signal every process it may reach.
    if (nc > 0) {
        ::kill(nc, SIGKILL);
        ::waitpid(nc, nullptr, 0);
    }
    for (int fd : {conn, writer, listener}) {
        if (fd >= 0) ::close(fd);
    }
    if (!fifo.empty()) ::unlink(fifo.c_str());
}

bool open_connection::say(const std::string& text) {
    // True means the FIFO took the whole text, not that nc has sent it on.
    return ::write(writer, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::string open_connection::receive(std::size_t size, int seconds) {
    timeval wait{seconds, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string got;
    char buf[64];
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // Size is a minimum to wait for: up to 64 bytes arrive at once, so asking for 5 may return
    // more. A timeout or a closed connection returns what came so far.
    while (got.size() < size && std::chrono::steady_clock::now() < until) {
        const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

}  // namespace sandbox_support
