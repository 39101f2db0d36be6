// The host-wide firewall lock against other local users, and the bounded
// runner of the firewall commands. Every case rebuilds /run/sentrel in the
// test's own /run (tests/launch) and runs as root and, where it matters, as
// the user nobody given the lock through its group.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "host_lock.h"
#include "run.h"
#include "support.h"
#include "ufw.h"

namespace {

using namespace testing_support;
using orvane::detail::host_lock;
using orvane::detail::real_ms;
using orvane::detail::real_pause;

const std::string dir = host_lock::directory;
const std::string lock = host_lock::path;
const std::string decoy = "/run/decoy";
constexpr uid_t nobody = 65534;
constexpr uid_t stranger = 4242;    // owns nothing it should
constexpr gid_t lock_group = 4243;  // the group the lock is shared through
const std::string insert_call = "ufw insert 1 deny from 192.0.2.1 to any";

void must(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

void make_dir(const std::string& path, mode_t mode, uid_t uid = 0) {
    must(::mkdir(path.c_str(), mode) == 0 && ::chmod(path.c_str(), mode) == 0 &&
             ::chown(path.c_str(), uid, 0) == 0,
         path);
}

void make_file(const std::string& path, mode_t mode, uid_t uid = 0, gid_t gid = lock_group) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    must(fd >= 0, path);
    const bool ok = ::fchown(fd, uid, gid) == 0 && ::fchmod(fd, mode) == 0;
    ::close(fd);
    must(ok, path);
}

// What is at `path`, as the cases expect it: "file 0660 0:4243", "missing".
std::string describe(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return "missing";
    const char* kind = S_ISREG(st.st_mode)    ? "file"
                       : S_ISDIR(st.st_mode)  ? "dir"
                       : S_ISFIFO(st.st_mode) ? "fifo"
                       : S_ISLNK(st.st_mode)  ? "link"
                                              : "other";
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string(kind) + " " + mode + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
}

std::string on_disk() {
    return describe(dir) + "; " + describe(lock);
}

struct outcome {
    int answer = -1;  // 1 true, 0 false, -1 the child did not report
    std::string stderr_text;
    bool switched = true;  // false: this machine cannot run as nobody
};

// Runs `body` in a child, as nobody with the lock's group when `as_user`,
// its standard error kept. A child that outlives `seconds` is killed.
outcome in_child(bool as_user, const std::function<bool()>& body, int seconds = 100) {
    temp_dir tmp;
    const std::string err = tmp.path("stderr");
    const pid_t pid = ::fork();
    if (pid < 0) return outcome{};
    if (pid == 0) {
        const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (fd < 0 || ::dup2(fd, 2) < 0) std::_Exit(98);
        if (as_user) {
            const gid_t groups[] = {lock_group};
            if (::setgroups(1, groups) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) std::_Exit(99);
        }
        std::_Exit(body() ? 1 : 0);
    }
    int status = 0;
    const std::int64_t deadline = real_ms() + seconds * 1000;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (real_ms() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return outcome{};
        }
        real_pause(20);
    }
    outcome o;
    if (WIFEXITED(status) && WEXITSTATUS(status) <= 1) o.answer = WEXITSTATUS(status);
    o.switched = !(WIFEXITED(status) && WEXITSTATUS(status) == 99);
    o.stderr_text = read_file(err);
    return o;
}

bool insert() {
    return orvane::detail::ufw_insert("192.0.2.1");
}

// Root in a /run of the test's own; anything less and the cases would reach
// the host's /run or could not set owners.
class lock_test : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("SENTREL_PRIVATE_RUN") == nullptr) GTEST_SKIP() << "not started through tests/launch";
        if (::getuid() != 0 || read_file("/proc/self/uid_map").find("4294967295") == std::string::npos) {
            GTEST_SKIP() << "needs real root";
        }
        ASSERT_EQ(std::system(("rm -rf " + dir + " " + decoy).c_str()), 0);
        // The host's group sentrel is lock_group, in this test's mount namespace only.
        ASSERT_EQ(std::system(("grep -v '^sentrel:' /etc/group >" + group_file).c_str()), 0);
        write_file(group_file, read_file(group_file) + "sentrel:x:" + std::to_string(lock_group) + ":\n");
        ASSERT_EQ(::mount(group_file.c_str(), "/etc/group", nullptr, MS_BIND, nullptr), 0)
            << std::strerror(errno);
        mounted = true;
        // nobody runs the fake sudo and writes its log.
        const std::string fake = fake_firewall::dir();
        ASSERT_EQ(
            std::system(("chmod 0755 " + fake + "/.. " + fake + "/../bin && chmod 0777 " + fake).c_str()), 0);
    }
    void TearDown() override {
        std::system(("rm -rf " + dir + " " + decoy).c_str());
        if (mounted) ::umount2("/etc/group", MNT_DETACH);
    }
    const std::string group_file = "/run/group-with-sentrel";
    bool mounted = false;
};

// --- hostile locks ---

struct lock_case {
    const char* name;
    std::function<void()> arrange;
    const char* reason;  // in the one line; empty: the lock is fine and the ban goes through
    const char* after;   // on_disk() afterwards
    bool as_root, as_user;
};
void PrintTo(const lock_case& c, std::ostream* os) {
    *os << c.name;
}

class hostile_lock : public lock_test, public ::testing::WithParamInterface<lock_case> {};

// Each case from scratch, as root and then as nobody where each applies.
TEST_P(hostile_lock, answers_runs_and_leaves) {
    const lock_case& c = GetParam();
    for (const bool as_user : {false, true}) {
        if (!(as_user ? c.as_user : c.as_root)) continue;
        SCOPED_TRACE(as_user ? "as nobody in the lock's group" : "as root");
        fake_firewall::reset();
        ASSERT_EQ(
            std::system(("chmod 0777 " + fake_firewall::dir() + " && rm -rf " + dir + " " + decoy).c_str()),
            0);
        ASSERT_NO_THROW(c.arrange());
        const outcome o = in_child(as_user, insert);
        if (!o.switched) {
            std::cout << "cannot switch to nobody here: the user's half is left out\n";
            continue;
        }
        ASSERT_NE(o.answer, -1) << "the child hung or crashed; stderr: " << o.stderr_text;
        if (*c.reason == '\0') {
            EXPECT_EQ(o.answer, 1);
            EXPECT_EQ(o.stderr_text, "");
            EXPECT_EQ(fake_firewall::calls(), std::vector<std::string>{insert_call});
        } else {
            EXPECT_EQ(o.answer, 0);
            EXPECT_TRUE(fake_firewall::calls().empty()) << "a command ran unserialised";
            EXPECT_EQ(line_count(o.stderr_text), 1) << o.stderr_text;
            EXPECT_EQ(o.stderr_text.rfind("sentrel: cannot use the firewall lock " + lock + ": ", 0), 0u)
                << o.stderr_text;
            EXPECT_NE(o.stderr_text.find(c.reason), std::string::npos) << o.stderr_text;
            EXPECT_NE(o.stderr_text.find("; fix: "), std::string::npos) << o.stderr_text;
        }
        EXPECT_EQ(on_disk(), c.after);
        // A planted link leads nothing anywhere.
        const std::string target = describe(decoy);
        EXPECT_TRUE(target == "missing" || target == "file 0660 0:4243" || target == "dir 0755 0:0")
            << target;
        EXPECT_EQ(describe(decoy + "/firewall.lock"), "missing");
    }
}

void good_dir() {
    make_dir(dir, 0755);
}

INSTANTIATE_TEST_SUITE_P(
    lock, hostile_lock,
    ::testing::Values(
        lock_case{"as_set_up",
                  [] {
                      good_dir();
                      make_file(lock, 0660);
                  },
                  "", "dir 0755 0:0; file 0660 0:4243", true, true},
        lock_case{"a_symlink_at_the_lock",
                  [] {
                      good_dir();
                      make_file(decoy, 0660);
                      must(::symlink(decoy.c_str(), lock.c_str()) == 0, lock);
                  },
                  "symbolic link", "dir 0755 0:0; link 0777 0:0", true, true},
        lock_case{"a_fifo_at_the_lock",
                  [] {
                      good_dir();
                      must(::mkfifo(lock.c_str(), 0660) == 0 && ::chmod(lock.c_str(), 0660) == 0 &&
                               ::chown(lock.c_str(), 0, lock_group) == 0,
                           lock);
                  },
                  "not a regular file", "dir 0755 0:0; fifo 0660 0:4243", true, true},
        lock_case{"readable_by_others",
                  [] {
                      good_dir();
                      make_file(lock, 0664);
                  },
                  "readable by other users", "dir 0755 0:0; file 0664 0:4243", true, true},
        lock_case{"writable_by_others",
                  [] {
                      good_dir();
                      make_file(lock, 0662);
                  },
                  "writable by other users", "dir 0755 0:0; file 0662 0:4243", true, true},
        lock_case{"owned_by_another_user",
                  [] {
                      good_dir();
                      make_file(lock, 0660, stranger);
                  },
                  "owned by user 4242", "dir 0755 0:0; file 0660 4242:4243", true, true},
        lock_case{"a_directory_writable_by_others",
                  [] {
                      make_dir(dir, 0777);
                      make_file(lock, 0660);
                  },
                  "writable by group or other users", "dir 0777 0:0; file 0660 0:4243", true, true},
        lock_case{"a_directory_of_another_user",
                  [] {
                      make_dir(dir, 0755, stranger);
                      make_file(lock, 0660);
                  },
                  "not owned by root", "dir 0755 4242:0; file 0660 0:4243", true, true},
        lock_case{"a_symlink_for_the_directory",
                  [] {
                      make_dir(decoy, 0755);
                      must(::symlink(decoy.c_str(), dir.c_str()) == 0, dir);
                  },
                  "is not a directory", "link 0777 0:0; missing", true, true},
        lock_case{"no_lock_for_a_user", [] { good_dir(); }, "does not exist", "dir 0755 0:0; missing", false,
                  true},
        lock_case{"no_directory_for_a_user", [] {}, "does not exist", "missing; missing", false, true},
        lock_case{"a_user_outside_the_group",
                  [] {
                      good_dir();
                      make_file(lock, 0600);
                  },
                  "permission denied", "dir 0755 0:0; file 0600 0:4243", false, true},
        // Group bits give the lock to a group: only to sentrel's, made for it.
        lock_case{"readable_by_another_group",
                  [] {
                      good_dir();
                      make_file(lock, 0640, 0, 100);
                  },
                  "open to its group 100, which is not sentrel", "dir 0755 0:0; file 0640 0:100", true, true},
        lock_case{"writable_by_another_group",
                  [] {
                      good_dir();
                      make_file(lock, 0620, 0, 0);
                  },
                  "open to its group 0, which is not sentrel", "dir 0755 0:0; file 0620 0:0", true, true},
        lock_case{"the_users_own_lock_open_to_another_group",
                  [] {
                      good_dir();
                      make_file(lock, 0660, nobody, 100);
                  },
                  "open to its group 100, which is not sentrel", "dir 0755 0:0; file 0660 65534:100", false,
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- what root makes ---

// Under any umask, and with the group only when the host has one.
TEST_F(lock_test, root_creates_what_is_missing) {
    // The group database as each half needs it, in this test's mount namespace only.
    temp_dir tmp;
    const std::string without = tmp.path("without"), with = tmp.path("with");
    ASSERT_EQ(std::system(("grep -v '^sentrel:' /etc/group >" + without).c_str()), 0);
    write_file(with, read_file(without) + "sentrel:x:" + std::to_string(lock_group) + ":\n");
    struct made {
        bool banned;
        std::string disk;
        outcome user;
    };
    const auto make_with = [&](const std::string& groups) {
        must(std::system(("rm -rf " + dir).c_str()) == 0, "rm");
        must(::mount(groups.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) == 0, "mount /etc/group");
        const mode_t old = ::umask(077);
        made m{insert(), on_disk(), in_child(true, insert)};
        ::umask(old);
        ::umount2("/etc/group", MNT_DETACH);
        return m;
    };

    const made alone = make_with(without);
    EXPECT_TRUE(alone.banned);
    EXPECT_EQ(alone.disk, "dir 0755 0:0; file 0600 0:0");
    if (alone.user.switched) {
        EXPECT_EQ(alone.user.answer, 0) << "a user has no way in without the group";
    }

    const made shared = make_with(with);
    EXPECT_TRUE(shared.banned);
    EXPECT_EQ(shared.disk, "dir 0755 0:0; file 0660 0:4243");
    if (shared.user.switched) {
        EXPECT_EQ(shared.user.answer, 1) << shared.user.stderr_text;
    }
}

// A lock replaced under a running process is checked afresh, not trusted
// through the descriptor kept from before.
TEST_F(lock_test, a_replaced_lock_is_checked_again) {
    ASSERT_TRUE(insert());
    ASSERT_EQ(::unlink(lock.c_str()), 0);
    make_file(lock, 0644);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(orvane::detail::ufw_delete("192.0.2.1"));
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("readable by other users"), std::string::npos) << printed;
    EXPECT_EQ(fake_firewall::count("ufw delete"), 0);
}

// --- held by another process ---

// Holds the lock from another process, opened there (as anyone who can open
// it can), until killed.
class holder {
public:
    holder() {
        int ready[2];
        must(::pipe(ready) == 0, "pipe");
        pid = ::fork();
        must(pid >= 0, "fork");
        if (pid == 0) {
            const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) std::_Exit(1);
            if (::write(ready[1], "x", 1) != 1) std::_Exit(1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char c = 0;
        holding = ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
    }
    ~holder() { release(); }
    holder(const holder&) = delete;
    holder& operator=(const holder&) = delete;
    void release() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
    bool holding = false;

private:
    pid_t pid = -1;
};

// The wait is 30 real seconds although the test's clock runs 120 times fast;
// then the call gives up without a command, and works once the holder is gone.
void held_elsewhere(bool as_user) {
    make_dir(dir, 0755);
    make_file(lock, 0660);
    holder h;
    ASSERT_TRUE(h.holding);
    const std::int64_t start = real_ms();
    const outcome o = in_child(as_user, insert);
    const double waited = (real_ms() - start) / 1000.0;
    if (!o.switched) GTEST_SKIP() << "cannot switch to nobody here";
    EXPECT_EQ(o.answer, 0);
    EXPECT_GE(waited, 25);
    EXPECT_LE(waited, 90);
    EXPECT_TRUE(fake_firewall::calls().empty());
    EXPECT_EQ(o.stderr_text, "sentrel: cannot use the firewall lock " + lock +
                                 ": another process has held it for 30 s; fix: find it with fuser -v " +
                                 lock + " (only root and the group sentrel can open it)\n");
    EXPECT_EQ(on_disk(), "dir 0755 0:0; file 0660 0:4243");
    h.release();
    EXPECT_EQ(in_child(as_user, insert).answer, 1);
    ::testing::Test::RecordProperty("waited_ms", static_cast<int>(waited * 1000));
}

TEST_F(lock_test, a_foreign_holder_is_waited_for_30_real_seconds_as_root) {
    held_elsewhere(false);
}

TEST_F(lock_test, a_foreign_holder_is_waited_for_30_real_seconds_as_nobody) {
    held_elsewhere(true);
}

// The lock file's modification time, read past any preloaded clock library.
std::int64_t lock_mtime_ns() {
    struct statx st {};
    if (::syscall(SYS_statx, AT_FDCWD, lock.c_str(), 0, STATX_MTIME, &st) != 0) return -1;
    return static_cast<std::int64_t>(st.stx_mtime.tv_sec) * 1000000000 + st.stx_mtime.tv_nsec;
}

// The 30 s count from the last command that finished, not from the start of
// the wait: holders that keep finishing theirs (each one sets the lock's
// modification time as it lets go) are waited for however long they take
// together; one that makes no progress is given up on (held_elsewhere).
TEST_F(lock_test, holders_that_keep_finishing_commands_are_waited_for_past_30_seconds) {
    make_dir(dir, 0755);
    make_file(lock, 0660);
    // A holder of the lock's group, not its owner, shows its progress too.
    const std::int64_t before = lock_mtime_ns();
    real_pause(50);  // past the file system's clock granularity
    const outcome first = in_child(true, insert);
    if (!first.switched) GTEST_SKIP() << "cannot switch to nobody here";
    ASSERT_EQ(first.answer, 1) << first.stderr_text;
    EXPECT_NE(lock_mtime_ns(), before) << "a command's end left no mark a waiter can see";

    // Commands of 10 s, one after another for 40 s, without a moment's gap.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t busy = ::fork();
    ASSERT_GE(busy, 0);
    if (busy == 0) {
        const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(ready[1], "x", 1) != 1) std::_Exit(1);
        for (long command = 1; command <= 4; ++command) {
            real_pause(10000);
            const timespec done[2] = {{command, 0}, {command, 0}};
            if (::futimens(fd, done) != 0) std::_Exit(1);
        }
        std::_Exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    const std::int64_t start = real_ms();
    const outcome o = in_child(false, insert);
    const double waited = (real_ms() - start) / 1000.0;
    int status = 0;
    ASSERT_EQ(::waitpid(busy, &status, 0), busy);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(o.answer, 1) << "gave up after " << waited << " s: " << o.stderr_text;
    EXPECT_EQ(o.stderr_text, "");
    EXPECT_GE(waited, 35) << "ran while the lock was held";
    EXPECT_EQ(fake_firewall::calls(), (std::vector<std::string>{insert_call, insert_call}));
}

// A child forked after the parent opened the lock opens its own: sharing the
// parent's open file would share its flock, and the two would not exclude
// each other.
TEST_F(lock_test, a_forked_child_excludes_its_parent) {
    host_lock::prepare();
    ASSERT_EQ(describe(lock).substr(0, 4), "file");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        host_lock held;
        if (!held.held() || ::write(ready[1], "x", 1) != 1) std::_Exit(1);
        real_pause(2000);
        std::_Exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    const std::int64_t start = real_ms();
    EXPECT_TRUE(insert());
    EXPECT_GE(real_ms() - start, 1000) << "the parent ran while its child held the lock";
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// --- the runner ---

using orvane::detail::run;
using orvane::detail::run_options;

TEST(runner, collects_output_whole_and_reports_the_end) {
    const std::string line(100000, 'x');
    auto r = run("printf '%s\\n' " + line + "; printf tail; echo to-stderr >&2; exit 3",
                 run_options{true, std::chrono::seconds(60)});
    EXPECT_EQ(r.out, line + "\ntail");
    EXPECT_EQ(r.err, "to-stderr\n");
    EXPECT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 3);
    EXPECT_FALSE(r.timed_out);

    r = run("echo out; echo inherited >&2");  // stderr stays the process's own
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(run("cat").out, "") << "stdin is /dev/null";
}

// A descriptor of the caller's that lacks O_CLOEXEC stays the caller's.
TEST(runner, a_command_gets_no_descriptor_of_the_caller_but_its_three) {
    // Far above what the shell or a preloaded library opens of its own.
    const int leaky = ::fcntl(2, F_DUPFD, 200);
    ASSERT_GE(leaky, 200);
    const auto r = run("[ -e /dev/fd/" + std::to_string(leaky) + " ] && echo leaked; true");
    ::close(leaky);
    EXPECT_EQ(r.out, "");
}

// The firewall commands' bound: read here, not waited for.
TEST(runner, firewall_commands_are_bounded_at_120_seconds) {
    EXPECT_EQ(orvane::detail::firewall_command_bound, std::chrono::seconds(120));
    EXPECT_EQ(run_options{}.bound, std::chrono::seconds(120));
}

// Past the bound the whole group goes, the shell's children with it, and also
// when the command has closed its output and lingers.
TEST(runner, a_command_that_never_ends_is_ended_at_its_bound) {
    for (const char* cmd : {"sleep 100000 & echo $!; wait", "echo $$; exec >&-; sleep 100000"}) {
        SCOPED_TRACE(cmd);
        const std::int64_t start = real_ms();
        const auto r = run(cmd, run_options{false, std::chrono::seconds(2)});
        const std::int64_t took = real_ms() - start;
        EXPECT_TRUE(r.timed_out);
        EXPECT_GE(took, 1900);
        EXPECT_LE(took, 30000);
        ASSERT_FALSE(r.out.empty());
        const pid_t sleeper = std::stoi(r.out);
        // Killed; an orphan may take a moment to be reaped by init.
        const std::int64_t until = real_ms() + 10000;
        while (::kill(sleeper, 0) == 0 && real_ms() < until) real_pause(20);
        EXPECT_NE(::kill(sleeper, 0), 0) << "pid " << sleeper << " still runs";
    }
}

TEST(runner, throws_its_text_when_no_pipe_can_be_made) {
    rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit none = saved;
    none.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    std::string thrown;
    try {
        run("true");
    } catch (const std::string& e) {
        thrown = e;
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(thrown, "[ERROR] Cant pipe stream in execute command ");
}

// From a process with a terminal, a sudo that wants a password gets no
// terminal to ask on: it fails at once instead of waiting for an answer.
TEST_F(lock_test, a_command_that_wants_a_terminal_gets_none) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string terminal = ::ptsname(master);
    write_file(fake_firewall::dir() + "/tty", "");
    const outcome o = in_child(
        false,
        [&] {
            // A session of its own with the terminal as its controlling one.
            if (::setsid() < 0) std::_Exit(97);
            const int slave = ::open(terminal.c_str(), O_RDWR);
            if (slave < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) std::_Exit(97);
            const int tty = ::open("/dev/tty", O_RDONLY);
            if (tty < 0) std::_Exit(97);
            ::close(tty);
            return insert();
        },
        30);
    ::close(master);
    EXPECT_EQ(o.answer, 0) << "the command waited on the terminal (or the child failed): " << o.stderr_text;
    EXPECT_EQ(fake_firewall::count("ufw insert"), 1);
}

}  // namespace
