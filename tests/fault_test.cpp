// Faults from outside: a process killed mid-write, a full or read-only disk,
// a store that moves under the registry, a firewall command that fails every
// way, and no file descriptor left for the pipe.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sentrel/sentrel.h"
#include "store.h"
#include "support.h"
#include "ufw.h"

namespace {

using namespace testing_support;
using orvane::_ban;
using orvane::sentrel;

constexpr unsigned long_time = 70000000;  // minutes: no pass lifts anything
const char* const no_pipe = "[ERROR] Cant pipe stream in execute command \n";

// The store as the loader reads it; throws as the loader would.
std::vector<_ban> parse(const std::string& text) {
    std::vector<_ban> out;
    std::istringstream in(text);
    orvane::detail::read_store(in, [&](const std::string& a, std::int64_t at) {
        out.push_back(_ban{a, at});
    });
    return out;
}

std::set<std::string> addresses(const std::vector<_ban>& bans) {
    std::set<std::string> out;
    for (const auto& b : bans) out.insert(b.address);
    return out;
}

std::string numbered_store(int lines, long long at) {
    std::string s;
    for (int i = 0; i < lines; ++i) {
        s += store_line("172.16." + std::to_string(i / 256) + "." + std::to_string(i % 256), at);
    }
    return s;
}

// A tmpfs of its own, mounted for the test and always unmounted.
class tmpfs {
public:
    explicit tmpfs(const std::string& where, const std::string& options) : dir(where) {
        if (::geteuid() != 0) {
            reason = "needs root to mount a tmpfs";
        } else if (::mount("sentrel-test", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) !=
                   0) {
            reason = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
        } else {
            mounted = true;
        }
    }
    ~tmpfs() {
        if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
    }
    tmpfs(const tmpfs&) = delete;
    tmpfs& operator=(const tmpfs&) = delete;
    bool read_only() {
        return ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                       nullptr) == 0;
    }

    std::string dir;
    std::string reason;
    bool mounted = false;
};

class faults : public ::testing::Test {
protected:
    temp_dir dir;
    std::string store = dir.path("bans.db");
};

// --- killed while banning ---

struct child {
    pid_t pid;
    int out;  // the child's acknowledgements
};

child start_banner(const std::string& store, int trial) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        ::dup2(fds[1], 1);
        const std::string n = std::to_string(trial % 256);
        ::execl(SENTREL_BANNER, SENTREL_BANNER, store.c_str(), n.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    return child{pid, fds[0]};
}

std::vector<std::string> acknowledged(int fd) {
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        all.append(buf, static_cast<std::size_t>(n));
    }
    std::vector<std::string> lines;
    std::istringstream in(all);
    // A line cut off by the kill was never acknowledged whole.
    for (std::string line; std::getline(in, line);) {
        if (!in.eof()) lines.push_back(line);
    }
    return lines;
}

// Every kill leaves a store that parses, ends with a line feed and lists every
// ban answered true before it; the list only grows, as the process only bans.
TEST_F(faults, a_kill_at_any_moment_loses_no_acknowledged_ban) {
    const long long far = std::time(nullptr) + 100000000LL;
    const std::string base = numbered_store(3000, far);
    write_file(store, base);

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // Fake seconds: 0 to 0.4 s of real time, from before the store is loaded
    // to well into the bans.
    std::uniform_int_distribution<int> delay_us(0, 48 * 1000 * 1000);

    std::set<std::string> before = addresses(parse(base));
    int trials = 0, mid_run = 0;
    const std::time_t budget_end = std::time(nullptr) + 2400;  // about 20 s of real time
    for (; trials < 60 && std::time(nullptr) < budget_end; ++trials) {
        SCOPED_TRACE("trial " + std::to_string(trials));
        child c = start_banner(store, trials);
        // Every other kill waits for a first ban, to land among the rewrites;
        // a child that has banned nothing after 30 s of real time is killed
        // all the same (and counts as a kill before any ban). libfaketime
        // shortens poll's bound too: an hour of the fast clock is 30 s.
        char first = 0;
        if (trials % 2 == 1) {
            pollfd p{c.out, POLLIN, 0};
            if (::poll(&p, 1, 3600 * 1000) != 1 || ::read(c.out, &first, 1) != 1) first = 0;
        }
        ::usleep(static_cast<useconds_t>(delay_us(random)));
        ::kill(c.pid, SIGKILL);
        std::vector<std::string> acks = acknowledged(c.out);
        if (first != 0 && !acks.empty()) acks.front().insert(0, 1, first);
        ::close(c.out);
        int status = 0;
        ASSERT_EQ(::waitpid(c.pid, &status, 0), c.pid);
        if (WIFSIGNALED(status) && !acks.empty()) ++mid_run;

        const std::string content = read_file(store);
        ASSERT_FALSE(content.empty());
        ASSERT_EQ(content.back(), '\n');
        std::vector<_ban> now;
        ASSERT_NO_THROW(now = parse(content));
        const std::set<std::string> listed = addresses(now);
        ASSERT_EQ(listed.size(), now.size()) << "an address listed twice";
        for (const auto& ip : before) ASSERT_TRUE(listed.count(ip)) << ip << " lost";
        for (const auto& ip : acks) ASSERT_TRUE(listed.count(ip)) << ip << " acknowledged but lost";
        // The fake's insert may still be running: whatever it makes, a later
        // registry finds in the store.
        const std::string insert = "ufw insert 1 deny from ";
        for (const auto& call : fake_firewall::calls()) {
            if (call.rfind(insert, 0) != 0) continue;
            const std::string ip = call.substr(insert.size(), call.size() - insert.size() - 7);
            ASSERT_TRUE(listed.count(ip)) << ip << ": a rule that no store lists";
        }
        ASSERT_EQ(content.compare(0, base.size(), base), 0);
        before = listed;
    }
    EXPECT_GT(mid_run, 0) << "no kill landed while bans were being made";
    // A kill between creating and renaming the replacement leaves it behind,
    // but only ever under its one fixed name, beside the lock file.
    std::set<std::string> beside;
    if (DIR* d = ::opendir(dir.path().c_str())) {
        while (const dirent* e = ::readdir(d)) {
            if (std::string(e->d_name).rfind("bans.db.", 0) == 0) beside.insert(e->d_name);
        }
        ::closedir(d);
    }
    beside.erase("bans.db.lock");
    const auto left = beside.erase("bans.db.tmp");
    EXPECT_EQ(beside, std::set<std::string>{}) << "litter beside the store";
    RecordProperty("kills", trials);
    RecordProperty("kills_mid_run", mid_run);
    std::cout << "kills survived: " << trials << " (" << mid_run << " after at least one acknowledged ban), "
              << before.size() - 3000 << " bans kept, " << left << " replacement left behind\n";
}

// --- the disk ---

TEST_F(faults, a_full_disk_fails_the_ban_and_keeps_the_last_complete_store) {
    const std::string mnt = dir.path("small");
    ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
    tmpfs fs(mnt, "size=16k");  // four pages: the store and its replacement
    if (!fs.mounted) GTEST_SKIP() << fs.reason;
    const std::string db = mnt + "/bans.db";
    const long long far = std::time(nullptr) + 100000000LL;
    write_file(db, numbered_store(330, far));  // a little under two pages

    std::string last;
    std::vector<std::string> acknowledged;
    int refused = 0;
    {
        sentrel r(long_time, long_time, 3, db);
        for (int i = 1; i < 1000 && refused < 3; ++i) {
            const std::string ip = "10.9." + std::to_string(i / 256) + "." + std::to_string(i % 256);
            if (r.ban(ip)) {
                ASSERT_EQ(refused, 0) << "a ban after the disk filled";
                acknowledged.push_back(ip);
                last = read_file(db);
            } else {
                ++refused;
                EXPECT_TRUE(r.is_banned(ip));  // the rule is in force
                EXPECT_EQ(read_file(db), last);
            }
        }
        ASSERT_EQ(refused, 3) << "the disk never filled";
        ASSERT_FALSE(acknowledged.empty());
    }
    const std::vector<_ban> kept = parse(last);
    EXPECT_EQ(kept.size(), 330 + acknowledged.size());
    sentrel later(long_time, long_time, 3, db);
    for (const auto& ip : acknowledged) EXPECT_TRUE(later.is_banned(ip)) << ip;
}

TEST_F(faults, a_read_only_directory_fails_the_ban_and_keeps_the_store) {
    const std::string mnt = dir.path("ro");
    ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
    tmpfs fs(mnt, "size=64k");
    if (!fs.mounted) GTEST_SKIP() << fs.reason;
    const std::string db = mnt + "/bans.db";
    const std::string old = store_line("192.0.2.1", std::time(nullptr));
    write_file(db, old);
    ASSERT_TRUE(fs.read_only()) << std::strerror(errno);

    sentrel r(long_time, long_time, 3, db);
    EXPECT_TRUE(r.is_banned("192.0.2.1"));
    EXPECT_FALSE(r.ban("192.0.2.2"));
    EXPECT_TRUE(r.is_banned("192.0.2.2"));
    EXPECT_EQ(read_file(db), old);
    EXPECT_TRUE(sentrel(long_time, long_time, 3, db).is_banned("192.0.2.1"));
}

TEST_F(faults, a_directory_as_the_store_loads_no_bans) {
    sentrel r(long_time, long_time, 3, dir.path());
    EXPECT_FALSE(r.is_banned(""));
    EXPECT_FALSE(r.ban("192.0.2.1"));
    EXPECT_TRUE(r.is_banned("192.0.2.1"));
}

// A store deleted under a running registry comes back whole at the next
// rewrite; a vanished directory fails the rewrites until it is back.
TEST_F(faults, a_vanished_store_is_rewritten_whole) {
    const std::string sub = dir.path("sub");
    ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
    const std::string db = sub + "/bans.db";
    sentrel r(long_time, long_time, 3, db);
    ASSERT_TRUE(r.ban("192.0.2.1"));
    ASSERT_EQ(::unlink(db.c_str()), 0);
    ASSERT_TRUE(r.ban("192.0.2.2"));
    EXPECT_EQ(addresses(parse(read_file(db))), (std::set<std::string>{"192.0.2.1", "192.0.2.2"}));

    ASSERT_EQ(std::system(("rm -rf " + sub).c_str()), 0);
    EXPECT_FALSE(r.ban("192.0.2.3"));
    EXPECT_TRUE(r.is_banned("192.0.2.3"));
    ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
    ASSERT_TRUE(r.ban("192.0.2.4"));
    EXPECT_EQ(addresses(parse(read_file(db))),
              (std::set<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"}));
}

// --- the firewall command ---

// Restores PATH, which one case empties of the fake `sudo`.
class saved_path {
public:
    saved_path() : value(std::getenv("PATH")) {}
    ~saved_path() { restore(); }
    void restore() { ::setenv("PATH", value.c_str(), 1); }

private:
    std::string value;
};

struct command_fault {
    const char* name;
    std::function<void(const temp_dir&)> arrange;
};
void PrintTo(const command_fault& c, std::ostream* os) {
    *os << c.name;
}

class failing_commands : public faults, public ::testing::WithParamInterface<command_fault> {};

// Neither a ban nor a lift is taken for done; the lift is retried each pass,
// and all works once the firewall does.
TEST_P(failing_commands, change_nothing_and_print_nothing) {
    saved_path path;
    const std::string old = store_line("192.0.2.9", 1000);
    write_file(store, old);
    auto r = std::make_unique<sentrel>(1, long_time, 3, store);
    GetParam().arrange(dir);
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(r->ban("192.0.2.1"));
    EXPECT_FALSE(orvane::detail::ufw_delete("192.0.2.9"));
    ::sleep(150);  // two passes or more, each trying the lift
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "");
    EXPECT_FALSE(r->is_banned("192.0.2.1"));
    EXPECT_TRUE(r->is_banned("192.0.2.9"));
    EXPECT_EQ(read_file(store), old);

    path.restore();
    fake_firewall::reset();
    EXPECT_TRUE(r->ban("192.0.2.1"));
    EXPECT_TRUE(wait_until([&] { return !r->is_banned("192.0.2.9"); }, 1200));
}

INSTANTIATE_TEST_SUITE_P(
    faults, failing_commands,
    ::testing::Values(
        command_fault{"no_sudo_on_path",
                      [](const temp_dir& d) {
                          // Empty, never the system's: a real sudo must not run.
                          const std::string empty = d.path("empty-bin");
                          ::mkdir(empty.c_str(), 0755);
                          ::setenv("PATH", empty.c_str(), 1);
                      }},
        command_fault{"stderr_only",
                      [](const temp_dir&) {
                          for (const char* verb : {"insert", "prepend", "delete"}) {
                              fake_firewall::answer(verb, "");
                          }
                          fake_firewall::stderr_text("ERROR: problem running ufw-init\n");
                      }},
        command_fault{"non_zero_exit",
                      [](const temp_dir&) {
                          for (const char* verb : {"insert", "prepend", "delete"}) {
                              fake_firewall::answer(verb, "ERROR: Could not load logging rules\n");
                          }
                          fake_firewall::exit_status(1);
                      }},
        command_fault{"partial_line",
                      [](const temp_dir&) {
                          fake_firewall::answer("insert", "Rule ins");
                          fake_firewall::answer("prepend", "Rule ins");
                          fake_firewall::answer("delete", "Rule del");
                      }},
        command_fault{"killed_mid_answer",
                      [](const temp_dir&) { write_file(fake_firewall::dir() + "/killed", "Rule "); }},
        command_fault{"killed_silent",
                      [](const temp_dir&) { write_file(fake_firewall::dir() + "/killed", ""); }}),
    [](const auto& info) { return std::string(info.param.name); });

// --- no file descriptor left ---

// Holds every free descriptor below a lowered limit, and gives them back.
class exhausted_descriptors {
public:
    exhausted_descriptors() {
        ::getrlimit(RLIMIT_NOFILE, &saved);
        rlimit low = saved;
        low.rlim_cur = 256;
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
        full = errno == EMFILE;
    }
    ~exhausted_descriptors() { release(); }
    exhausted_descriptors(const exhausted_descriptors&) = delete;
    exhausted_descriptors& operator=(const exhausted_descriptors&) = delete;
    void release() {
        for (int fd : held) ::close(fd);
        held.clear();
        ::setrlimit(RLIMIT_NOFILE, &saved);
    }
    bool full = false;

private:
    rlimit saved;
    std::vector<int> held;
};

// Every operation that needs a command fails with the runner's line, the
// worker's lift included, and nothing is lost once descriptors are free.
TEST_F(faults, no_descriptor_for_the_pipe_fails_each_command_with_one_line) {
    write_file(store, store_line("192.0.2.9", 1000));
    sentrel r(1, long_time, 2, store);
    ::testing::internal::CaptureStdout();
    exhausted_descriptors fds;
    ASSERT_TRUE(fds.full);
    const bool banned = r.ban("192.0.2.1");
    r.fail("192.0.2.2");
    r.fail("192.0.2.2");  // the limit: the ban fails, the record goes
    const bool lifted = orvane::detail::ufw_delete("192.0.2.9");
    ::sleep(400);  // the worker's lifts fail the same way, two passes at the least
    const bool still_banned = r.is_banned("192.0.2.9");
    fds.release();
    const std::string printed = ::testing::internal::GetCapturedStdout();

    EXPECT_FALSE(banned);
    EXPECT_FALSE(lifted);
    EXPECT_TRUE(still_banned);
    EXPECT_FALSE(r.is_banned("192.0.2.1"));
    EXPECT_FALSE(r.is_banned("192.0.2.2"));
    EXPECT_FALSE(r.unfail("192.0.2.2"));
    EXPECT_TRUE(fake_firewall::calls().empty());
    std::istringstream lines(printed);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) EXPECT_EQ(line + "\n", no_pipe);
    EXPECT_GE(count, 5);  // ban, fail's ban, the unban, and two passes

    EXPECT_TRUE(r.ban("192.0.2.1"));
    EXPECT_TRUE(wait_until([&] { return !r.is_banned("192.0.2.9"); }, 1200));
}

// --- hostile store lines ---

// What a store file says never reaches the shell unchecked: the worker's lift
// of a crafted address is refused without a command, and the entry stays.
TEST_F(faults, crafted_store_lines_never_reach_the_shell) {
    // No '-' in it: that would end the address on loading.
    const std::string marker = "/tmp/sentrel_crafted_" + std::to_string(::getpid());
    const std::string crafted = store_line("$(touch " + marker + ")", 100) + store_line("1.2.3.4;id", 100) +
                                store_line("1.2.3.4 to any; touch " + marker + " #", 100) +
                                store_line("192.0.2.1", 100);
    write_file(store, crafted);
    sentrel r(1, long_time, 3, store);
    ASSERT_TRUE(wait_until([&] { return !r.is_banned("192.0.2.1"); }, 1200));
    EXPECT_EQ(fake_firewall::calls(), std::vector<std::string>{"ufw delete deny from 192.0.2.1 to any"});
    EXPECT_FALSE(file_exists(marker));
    EXPECT_TRUE(r.is_banned("1.2.3.4;id"));
    EXPECT_EQ(stored(store), crafted.substr(0, crafted.size() - store_line("192.0.2.1", 100).size()));
}

}  // namespace
