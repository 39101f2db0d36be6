/*
 * Runs a private redis-server for a test and talks to it over its Unix socket. The constructor
 * fills a fresh directory with the configuration and calls start(), which spawns the server and
 * polls answers() until a PING gets a reply; the destructor kills the server and deletes the
 * directory. `pid` is the state the control methods share: above zero a server is running and
 * still has to be reaped, -1 means there is none. command() starts a separate redis-cli for each
 * call and collects its output through a pipe.
 */
#include "redis_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testing_support {

namespace {

// The real clock and real sleeps, through the kernel: a test process may
// have libfaketime preloaded, and it does not wrap syscall(2).
std::int64_t real_ms() {
    timespec ts{};
    ::syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &ts);
    // 12 s and 345678901 ns give 12345 ms.
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void real_sleep_ms(long ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000};
    ::syscall(SYS_nanosleep, &ts, nullptr);
}

// This process's environment without the preloaded clock.
std::vector<std::string> clean_environment() {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string v = *e;
        // No "=" after FAKETIME, so variables whose names merely begin with it are dropped too.
        if (v.rfind("LD_PRELOAD=", 0) == 0 || v.rfind("FAKETIME", 0) == 0) continue;
        out.push_back(v);
    }
    return out;
}

// The pointers lead into `strings`, which must outlive them and stay unchanged. execve() needs the
// null at the end.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (auto& s : strings) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// Forks and execs `args` with the clean environment; stdout to `out_fd`,
// stderr to `err_fd` (this process's stderr when -1), stdin from /dev/null.
pid_t spawn(std::vector<std::string> args, int out_fd, int err_fd, bool die_with_parent) {
    // Everything that allocates is done before the fork: in a process with several threads the
    // child could find the heap locked by a thread it does not have.
    auto env = clean_environment();
    auto argv = pointers(args);
    auto envp = pointers(env);
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (die_with_parent) ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(out_fd, 1);
    if (err_fd >= 0) ::dup2(err_fd, 2);
    ::execve("/usr/bin/env", argv.data(), envp.data());
    // Reached only when execve() fails. _Exit() skips the exit handlers and stdio buffers copied
    // from the test process.
    std::_Exit(127);
}

std::string random_password() {
    std::random_device rd;
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string s;
    // `sizeof alphabet` counts the closing zero byte, so the remainder is taken by 36.
    for (int i = 0; i < 24; ++i) s += alphabet[rd() % (sizeof alphabet - 1)];
    return s;
}

// Trailing newlines do not count as lines. For "a\nb\nc\n" and 2 the scan passes the last newline,
// meets the one before "c", then the one before "b", and returns "b\nc\n". A text with fewer lines
// comes back whole.
std::string tail(const std::string& text, std::size_t lines) {
    std::size_t at = text.size();
    while (at > 0 && (text[at - 1] == '\n')) --at;
    for (std::size_t n = 0; at > 0; --at) {
        if (text[at - 1] == '\n' && ++n == lines) break;
    }
    return text.substr(at);
}

}  // namespace

redis_server::redis_server() : redis_server(config{}) {}

redis_server::redis_server(const config& c) {
    char tmpl[] = "/tmp/sentrel-redis.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    dir = tmpl;
    // Others may enter, so a registry run as another user reaches the socket.
    ::chmod(dir.c_str(), 0755);
    with_acl = !c.acl_lines.empty();
    port = c.port;
    sentinel = c.sentinel;
    bind = c.bind;
    netns = c.netns;
    {
        // A sentinel rewrites its file: it is the server's own.
        std::ofstream conf(dir + "/redis.conf");
        // start() gives a sentinel no settings on its command line, so they must stand in the
        // file.
        if (sentinel) {
            conf << "port " << port << "\ndir " << dir << "\nunixsocket " << socket()
                 << "\nunixsocketperm 777\n";
        }
        for (const auto& line : c.lines) conf << line << "\n";
        if (!conf.flush()) {
            // The destructor does not run when a constructor throws, so the directory has to be
            // removed by hand here and below.
            std::filesystem::remove_all(dir);
            throw std::runtime_error("cannot write " + dir + "/redis.conf");
        }
    }
    if (with_acl) {
        admin_password = random_password();
        std::ofstream acl(dir + "/users.acl");
        acl << "user default on >" << admin_password << " ~* &* +@all\n";
        for (const auto& line : c.acl_lines) acl << line << "\n";
        if (!acl.flush()) {
            std::filesystem::remove_all(dir);
            throw std::runtime_error("cannot write " + dir + "/users.acl");
        }
    }
    try {
        start();
    } catch (...) {
        std::filesystem::remove_all(dir);
        throw;
    }
}

redis_server::~redis_server() {
    // The server goes first, so that it cannot write into the directory while it is being removed.
    // The error_code form keeps the destructor from throwing.
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

std::string redis_server::address() const {
    if (sentinel) return "127.0.0.1:" + std::to_string(port);
    return "unix:" + socket();
}

std::string redis_server::socket() const {
    return dir + "/redis.sock";
}

bool redis_server::running() const {
    return pid > 0;
}

void redis_server::pause() {
    // The check matters: kill() with -1 would signal every process this user may signal.
    if (pid > 0) ::kill(pid, SIGSTOP);
}

void redis_server::resume() {
    if (pid > 0) ::kill(pid, SIGCONT);
}

// SIGKILL also ends a paused server. waitpid() reaps it, and a signal that interrupts the wait
// only repeats it.
void redis_server::stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
}

void redis_server::start() {
    if (pid > 0) return;
    ::unlink(socket().c_str());
    // Opened for appending, so the log survives a stop() and start().
    const int log_fd = ::open((dir + "/redis.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log_fd < 0) throw std::runtime_error("cannot open " + dir + "/redis.log");
    std::vector<std::string> args = {"env",
                                     "redis-server",
                                     dir + "/redis.conf",
                                     "--port",
                                     std::to_string(port),
                                     "--unixsocket",
                                     socket(),
                                     "--unixsocketperm",
                                     "777",
                                     "--save",
                                     "",
                                     "--appendonly",
                                     "no",
                                     "--dir",
                                     dir,
                                     "--daemonize",
                                     "no"};
    if (port != 0) {
        args.push_back("--bind");
        args.push_back(bind);
    }
    // Replaces the whole list. The namespace prefix then goes in right after "env", and the ACL
    // file at the end, so both fit either form.
    if (sentinel) args = {"env", "redis-server", dir + "/redis.conf", "--sentinel", "--daemonize", "no"};
    if (!netns.empty()) args.insert(args.begin() + 1, {"ip", "netns", "exec", netns});
    if (with_acl) {
        args.push_back("--aclfile");
        args.push_back(dir + "/users.acl");
    }
    // Dies with this thread: a test that crashes leaves no server behind.
    pid = spawn(args, log_fd, log_fd, true);
    ::close(log_fd);
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    const auto until = real_ms() + 10000;
    while (!answers()) {
        int status = 0;
        // Zero means the server still runs. Its pid means it has ended and is now reaped, so `pid`
        // is reset before stop() could signal or wait for it again.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            throw std::runtime_error("redis-server exited: " + tail(log(), 3));
        }
        if (real_ms() > until) {
            stop();
            throw std::runtime_error("redis-server did not answer within 10 s: " + tail(log(), 3));
        }
        real_sleep_ms(20);
    }
}

// One PING straight on the socket: "+PONG", or "-NOAUTH" when the admin has
// a password; either way the server is up.
bool redis_server::answers() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    const std::string path = socket();
    // Copies one byte less than the field holds; the zeroed struct supplies the closing zero.
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    // A server that accepts but stays silent costs one second, not the whole wait.
    timeval wait{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        const char ping[] = "PING\r\n";
        char buf[64] = {};
        if (::write(fd, ping, sizeof ping - 1) == static_cast<ssize_t>(sizeof ping - 1)) {
            const ssize_t n = ::read(fd, buf, sizeof buf - 1);
            ok = n > 0 && (std::strncmp(buf, "+PONG", 5) == 0 || std::strncmp(buf, "-NOAUTH", 7) == 0);
        }
    }
    ::close(fd);
    return ok;
}

std::string redis_server::command(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"env", "redis-cli", "-s", socket(), "--no-auth-warning"};
    if (with_acl) {
        argv.push_back("--user");
        argv.push_back("default");
        argv.push_back("--pass");
        argv.push_back(admin_password);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "";
    const pid_t child = spawn(argv, fds[1], -1, false);
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    // Reads to the end before waiting for the child, which would block on a full pipe otherwise.
    // The end comes only because this process has closed its own writing end. If the fork failed,
    // the output is simply empty.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (child > 0) {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
    return out;
}

std::string redis_server::log() const {
    std::ifstream in(dir + "/redis.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which makes bind() pick a free one; getsockname() then tells which.
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof in;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &size) == 0) {
        port = ntohs(in.sin_port);
    }
    if (fd >= 0) ::close(fd);
    if (port == 0) throw std::runtime_error("no free port");
    return port;
}

}  // namespace testing_support
