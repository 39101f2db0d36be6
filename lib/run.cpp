#include "run.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <vector>

namespace orvane::detail {

namespace {

const char* const no_pipe = "[ERROR] Cant pipe stream in execute command ";

// Closes what it holds on every way out.
struct fd_pair {
    int fd[2] = {-1, -1};
    ~fd_pair() {
        for (int f : fd) {
            if (f >= 0) ::close(f);
        }
    }
    void close_write() {
        ::close(fd[1]);
        fd[1] = -1;
    }
};

struct spawn_setup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    spawn_setup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~spawn_setup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    spawn_setup(const spawn_setup&) = delete;
    spawn_setup& operator=(const spawn_setup&) = delete;
};

timespec to_timespec(std::int64_t ms) {
    return timespec{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
}

}  // namespace

std::int64_t real_ms() {
    timespec ts{};
    ::syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void real_pause(std::int64_t ms) {
    timespec left = to_timespec(ms);
    while (::syscall(SYS_nanosleep, &left, &left) != 0 && errno == EINTR) {
    }
}

run_result run(const std::string& cmd, const run_options& options) {
    return run_program({"/bin/sh", "-c", cmd}, options);
}

run_result run_program(const std::vector<std::string>& args, const run_options& options) {
    fd_pair out;
    fd_pair err;
    if (::pipe2(out.fd, O_CLOEXEC) != 0) throw std::string(no_pipe);
    if (options.capture_stderr && ::pipe2(err.fd, O_CLOEXEC) != 0) throw std::string(no_pipe);

    spawn_setup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, out.fd[1], 1);
    if (options.capture_stderr) posix_spawn_file_actions_adddup2(&setup.actions, err.fd[1], 2);
#ifdef __GLIBC__
#if __GLIBC_PREREQ(2, 34)
    // Nothing else of the process reaches the command, not even a descriptor
    // opened without O_CLOEXEC (the Redis connection's, or the application's
    // own listening socket): a command outlives a killed caller, and would
    // keep them from a caller started again.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
#endif
#endif
    // The caller's blocked or ignored signals must not reach the command.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    posix_spawnattr_setflags(&setup.attr,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (args.empty() || posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), environ) != 0) {
        throw std::string(no_pipe);
    }
    out.close_write();
    if (options.capture_stderr) err.close_write();

    run_result result;
    const std::int64_t deadline = real_ms() + options.bound.count();
    pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
    const nfds_t count = options.capture_stderr ? 2 : 1;
    std::string* sinks[2] = {&result.out, &result.err};
    char buffer[4096];
    for (int open = static_cast<int>(count); open > 0;) {
        const std::int64_t left = deadline - real_ms();
        if (left <= 0) {
            result.timed_out = true;
            break;
        }
        timespec wait = to_timespec(left);
        // Raw, as the clock: a sped-up clock library would shorten the wait.
        const long ready = ::syscall(SYS_ppoll, fds, count, &wait, nullptr, 0);
        if (ready < 0 && errno != EINTR) {
            result.timed_out = true;  // cannot watch it any more: end it rather than wait blind
            break;
        }
        for (nfds_t i = 0; ready > 0 && i < count; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;  // ignored by ppoll from now on
                --open;
            }
        }
    }
    // The pipes are closed; the shell may still run with them closed.
    // It usually has ended by the time the pipe closes: short pauses first.
    for (long pause_us = 50; !result.timed_out; pause_us = pause_us < 50000 ? pause_us * 2 : pause_us) {
        const pid_t done = ::waitpid(pid, &result.status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) return result;
        if (real_ms() >= deadline) {
            result.timed_out = true;
        } else {
            timespec pause{0, pause_us * 1000};
            ::syscall(SYS_nanosleep, &pause, nullptr);
        }
    }
    // Not yet reaped, so the group's id cannot have gone to anyone else.
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
    }
    return result;
}

}  // namespace orvane::detail
