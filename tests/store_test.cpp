// The store file on a shared host: who may read, write, own and point at it,
// what a crash leaves beside it, and that it never has two writers.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "history.h"
#include "run.h"
#include "sentrel/sentrel.h"
#include "store.h"
#include "support.h"

namespace {

// Every directory sync the process makes, with what the store held then:
// the only way to see that the rename is made durable, and after the fact.
struct directory_sync {
    dev_t dev;
    ino_t ino;
    std::string store;
};
std::mutex syncs_lock;
std::vector<directory_sync> syncs;
std::string watched_store;

}  // namespace

// Replaces the C library's fsync for this program (the sanitizers' own
// wrappers are weak); the kernel still does the work.
extern "C" int fsync(int fd) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        std::lock_guard<std::mutex> guard(syncs_lock);
        if (!watched_store.empty())
            syncs.push_back({st.st_dev, st.st_ino, testing_support::read_file(watched_store)});
    }
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace {

using namespace testing_support;
using orvane::sentrel;
using orvane::detail::store_file;

constexpr unsigned long_time = 70000000;  // minutes: no pass lifts anything
const std::string old_text = "198.51.100.1-100\n";
const std::string new_text = "192.0.2.1-200\n";
const std::string planted = "198.51.100.7-9999999999\n192.0.2.99-1\n";

struct file_state {
    bool exists = false;
    bool link = false;
    mode_t mode = 0;  // permission and set-ID bits
    uid_t uid = 0;
    gid_t gid = 0;
};

file_state state_of(const std::string& path) {
    file_state s;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return s;
    s.exists = true;
    s.link = S_ISLNK(st.st_mode);
    s.mode = st.st_mode & 07777;
    s.uid = st.st_uid;
    s.gid = st.st_gid;
    return s;
}

// The users of a case: root, and `nobody` standing in for a service user.
struct users {
    uid_t nobody = 65534;
    gid_t nogroup = 65534;
    uid_t stranger = 12345;  // owns nothing; no process of its own
    gid_t strangers = 12345;
};

// Runs `body` in a child process, as `nobody` when asked, and returns its
// exit status: the child's results travel back that way.
int in_child(bool as_nobody, const users& u, mode_t mask, const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        ::umask(mask);
        if (as_nobody &&
            (::setgroups(0, nullptr) != 0 || ::setgid(u.nogroup) != 0 || ::setuid(u.nobody) != 0)) {
            ::_exit(99);
        }
        ::_exit(body());
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The directory of a case's store: owned by nobody, reachable by everyone.
// Public: the case table arranges and checks through it.
class store_files : public ::testing::Test {
public:
    void SetUp() override {
        if (const passwd* pw = ::getpwnam("nobody")) {
            u.nobody = pw->pw_uid;
            u.nogroup = pw->pw_gid;
        }
        ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
        ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
        if (::geteuid() != 0 || ::chown(d.c_str(), u.nobody, u.nogroup) != 0) {
            GTEST_SKIP() << "needs root, and a user nobody to hand files to";
        }
        ASSERT_EQ(::chown(d.c_str(), 0, 0), 0);  // root's; a case as nobody hands it over
    }

    std::string path(const std::string& name) const { return d + "/" + name; }
    void put(const std::string& name, const std::string& text, mode_t mode, uid_t uid = 0,
             gid_t gid = 0) const {
        write_file(path(name), text);
        ASSERT_EQ(::chown(path(name).c_str(), uid, gid), 0);
        ASSERT_EQ(::chmod(path(name).c_str(), mode), 0);
    }
    void link(const std::string& name, const std::string& to, uid_t uid = 0) const {
        ASSERT_EQ(::symlink(to.c_str(), path(name).c_str()), 0);
        ASSERT_EQ(::lchown(path(name).c_str(), uid, static_cast<gid_t>(-1)), 0);
    }
    // Names in the directory beyond those given.
    std::set<std::string> others(std::set<std::string> known) const {
        std::set<std::string> out;
        if (DIR* dd = ::opendir(d.c_str())) {
            while (const dirent* e = ::readdir(dd)) {
                const std::string n = e->d_name;
                if (n != "." && n != ".." && known.count(n) == 0) out.insert(n);
            }
            ::closedir(dd);
        }
        return out;
    }

    temp_dir dir;
    std::string d = dir.path("d");
    std::string store = path("bans.db");
    users u;
};

// --- one table: what is tried, what the call answers, what stays on disk ---

// The call: a store over "bans.db" is made, loaded and rewritten once.
enum answer : int {
    constructed = 1,  // construction and loading went through
    refused = 2,      // construction threw std::system_error naming `names`
    rewritten = 4,    // the rewrite answered true
};

struct store_case {
    const char* name;
    bool as_nobody;
    mode_t umask;
    std::function<void(const store_files&)> arrange;
    int answers;
    const char* names;  // the file the refusal names, in the case's directory
    std::function<void(const store_files&)> on_disk;
    const char* at = "bans.db";  // the store's path in the case's directory
};
void PrintTo(const store_case& c, std::ostream* os) {
    *os << c.name;
}

class store_cases : public store_files, public ::testing::WithParamInterface<store_case> {};

TEST_P(store_cases, answer_and_leave_the_disk_as_expected) {
    const store_case& c = GetParam();
    // The directory is the user's own, as a service's state directory is.
    if (c.as_nobody) {
        ASSERT_EQ(::chown(d.c_str(), u.nobody, u.nogroup), 0);
    }
    c.arrange(*this);
    const std::string named = c.names == nullptr ? std::string() : path(c.names);
    const int got = in_child(c.as_nobody, u, c.umask, [&] {
        try {
            store_file file(path(c.at));
            file.load();
            return constructed | (file.replace(new_text) ? rewritten : 0);
        } catch (const std::system_error& e) {
            return std::string(e.what()).find(named) != std::string::npos && !named.empty() ? int(refused)
                                                                                            : 64;
        } catch (...) {
            return 65;
        }
    });
    EXPECT_EQ(got, c.answers);
    c.on_disk(*this);
}

// Shorthands for the disk checks.
void expect_file(const store_files& f, const std::string& name, const std::string& text, mode_t mode,
                 uid_t uid, gid_t gid) {
    const std::string p = f.d + "/" + name;
    const file_state s = state_of(p);
    EXPECT_TRUE(s.exists && !s.link) << p;
    EXPECT_EQ(read_file(p), text) << p;
    EXPECT_EQ(s.mode, mode) << p;
    EXPECT_EQ(s.uid, uid) << p;
    EXPECT_EQ(s.gid, gid) << p;
}
void expect_link(const store_files& f, const std::string& name, const std::string& to) {
    const std::string p = f.d + "/" + name;
    EXPECT_TRUE(state_of(p).link) << p;
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n < 0 ? 0 : static_cast<std::size_t>(n)), to) << p;
}

INSTANTIATE_TEST_SUITE_P(
    store_files, store_cases,
    ::testing::Values(
        // Creation follows the umask, as open(O_CREAT) does.
        store_case{"new_store_under_umask_027", false, 027, [](const store_files&) {},
                   constructed | rewritten, nullptr,
                   [](const store_files& f) {
                       expect_file(f, "bans.db", new_text, 0640, 0, 0);
                       EXPECT_EQ(f.others({"bans.db", "bans.db.lock"}), std::set<std::string>{});
                       EXPECT_EQ(state_of(f.path("bans.db.lock")).mode, 0600u);
                   }},
        store_case{"new_store_under_umask_0", false, 0, [](const store_files&) {}, constructed | rewritten,
                   nullptr, [](const store_files& f) { expect_file(f, "bans.db", new_text, 0666, 0, 0); }},
        store_case{
            "new_store_of_nobody", true, 022, [](const store_files&) {}, constructed | rewritten, nullptr,
            [](const store_files& f) { expect_file(f, "bans.db", new_text, 0644, f.u.nobody, f.u.nogroup); }},
        // A file without write permission is not replaced, by root either.
        store_case{"read_only_for_root", false, 022,
                   [](const store_files& f) { f.put("bans.db", old_text, 0444); }, constructed, nullptr,
                   [](const store_files& f) { expect_file(f, "bans.db", old_text, 0444, 0, 0); }},
        store_case{
            "read_only_for_nobody", true, 022,
            [](const store_files& f) { f.put("bans.db", old_text, 0444, f.u.nobody, f.u.nogroup); },
            constructed, nullptr,
            [](const store_files& f) { expect_file(f, "bans.db", old_text, 0444, f.u.nobody, f.u.nogroup); }},
        // Owner, group and mode stay; set-ID and sticky bits go.
        store_case{"root_rewrites_its_store_for_a_group", false, 077,
                   [](const store_files& f) { f.put("bans.db", old_text, 0640, 0, f.u.nogroup); },
                   constructed | rewritten, nullptr,
                   [](const store_files& f) {
                       expect_file(f, "bans.db", new_text, 0640, 0, f.u.nogroup);
                       EXPECT_EQ(state_of(f.path("bans.db.lock")).mode, 0600u);
                   }},
        store_case{"set_id_and_sticky_bits_dropped", false, 022,
                   [](const store_files& f) { f.put("bans.db", old_text, 07764, 0, f.u.nogroup); },
                   constructed | rewritten, nullptr,
                   [](const store_files& f) { expect_file(f, "bans.db", new_text, 0764, 0, f.u.nogroup); }},
        // Writable by nobody, but owned by root: nobody could not keep the
        // owner, so the file is not replaced.
        store_case{"nobody_cannot_keep_roots_ownership", true, 022,
                   [](const store_files& f) { f.put("bans.db", old_text, 0666); }, constructed, nullptr,
                   [](const store_files& f) { expect_file(f, "bans.db", old_text, 0666, 0, 0); }},
        // Unreadable: refused, and left exactly as it was.
        store_case{"unreadable_for_nobody", true, 022,
                   [](const store_files& f) { f.put("bans.db", old_text, 0600); }, refused, "bans.db",
                   [](const store_files& f) {
                       expect_file(f, "bans.db", old_text, 0600, 0, 0);
                       EXPECT_EQ(f.others({"bans.db", "bans.db.lock"}), std::set<std::string>{});
                   }},
        // No regular file: no bans, no rewrite, nothing made beside it.
        store_case{"a_directory", false, 022,
                   [](const store_files& f) { ASSERT_EQ(::mkdir(f.path("bans.db").c_str(), 0755), 0); },
                   constructed, nullptr,
                   [](const store_files& f) {
                       struct stat st;
                       EXPECT_EQ(::stat(f.path("bans.db").c_str(), &st), 0);
                       EXPECT_TRUE(S_ISDIR(st.st_mode));
                       EXPECT_EQ(f.others({"bans.db"}), std::set<std::string>{});
                   }},
        // A directory nobody may not write: no lock, no rewrite, nothing lost.
        store_case{"unwritable_directory", true, 022,
                   [](const store_files& f) {
                       f.put("bans.db", old_text, 0644, f.u.nobody, f.u.nogroup);
                       ASSERT_EQ(::chown(f.d.c_str(), 0, 0), 0);
                   },
                   constructed, nullptr,
                   [](const store_files& f) {
                       expect_file(f, "bans.db", old_text, 0644, f.u.nobody, f.u.nogroup);
                       EXPECT_EQ(f.others({"bans.db"}), std::set<std::string>{});
                   }},
        // A temporary file left by a crash, even root's, goes.
        store_case{"roots_leftover_temporary_file", true, 022,
                   [](const store_files& f) {
                       f.put("bans.db", old_text, 0644, f.u.nobody, f.u.nogroup);
                       f.put("bans.db.tmp", "half a li", 0600);
                   },
                   constructed | rewritten, nullptr,
                   [](const store_files& f) {
                       expect_file(f, "bans.db", new_text, 0644, f.u.nobody, f.u.nogroup);
                       EXPECT_EQ(f.others({"bans.db", "bans.db.lock"}), std::set<std::string>{});
                   }},
        // Symlinks of root or of the process's user are followed, every hop;
        // the link stays a link, and the file behind it keeps its mode.
        store_case{"own_relative_link", false, 022,
                   [](const store_files& f) {
                       f.put("real.db", old_text, 0640, 0, f.u.nogroup);
                       f.link("bans.db", "real.db");
                   },
                   constructed | rewritten, nullptr,
                   [](const store_files& f) {
                       expect_link(f, "bans.db", "real.db");
                       expect_file(f, "real.db", new_text, 0640, 0, f.u.nogroup);
                       EXPECT_EQ(f.others({"bans.db", "real.db", "real.db.lock"}), std::set<std::string>{});
                   }},
        store_case{"own_chain_of_links_for_nobody", true, 022,
                   [](const store_files& f) {
                       f.put("real.db", old_text, 0600, f.u.nobody, f.u.nogroup);
                       f.link("hop", f.path("real.db"), f.u.nobody);
                       f.link("bans.db", "hop");  // root's
                   },
                   constructed | rewritten, nullptr,
                   [](const store_files& f) {
                       expect_link(f, "bans.db", "hop");
                       expect_link(f, "hop", f.path("real.db"));
                       expect_file(f, "real.db", new_text, 0600, f.u.nobody, f.u.nogroup);
                   }},
        store_case{"own_dangling_link_creates_its_target", false, 022,
                   [](const store_files& f) { f.link("bans.db", "new.db"); }, constructed | rewritten,
                   nullptr,
                   [](const store_files& f) {
                       expect_link(f, "bans.db", "new.db");
                       expect_file(f, "new.db", new_text, 0644, 0, 0);
                   }},
        store_case{"link_of_nobody_refused_to_root", false, 022,
                   [](const store_files& f) {
                       f.put("real.db", old_text, 0644);
                       f.link("bans.db", "real.db", f.u.nobody);
                   },
                   refused, "bans.db",
                   [](const store_files& f) {
                       expect_file(f, "real.db", old_text, 0644, 0, 0);
                       EXPECT_EQ(f.others({"bans.db", "real.db"}), std::set<std::string>{});
                   }},
        store_case{
            "link_of_a_stranger_refused_to_nobody", true, 022,
            [](const store_files& f) {
                f.put("real.db", old_text, 0644, f.u.nobody, f.u.nogroup);
                f.link("bans.db", "real.db", f.u.stranger);
            },
            refused, "bans.db",
            [](const store_files& f) { expect_file(f, "real.db", old_text, 0644, f.u.nobody, f.u.nogroup); }},
        store_case{"foreign_second_hop_refused", false, 022,
                   [](const store_files& f) {
                       f.put("real.db", old_text, 0644);
                       f.link("hop", "real.db", f.u.nobody);
                       f.link("bans.db", "hop");
                   },
                   refused, "hop",
                   [](const store_files& f) { expect_file(f, "real.db", old_text, 0644, 0, 0); }},
        store_case{"foreign_dangling_link_creates_nothing", false, 022,
                   [](const store_files& f) { f.link("bans.db", "new.db", f.u.nobody); }, refused, "bans.db",
                   [](const store_files& f) { EXPECT_EQ(f.others({"bans.db"}), std::set<std::string>{}); }},
        // A lock file that is no regular file: refused at once, never waited on.
        store_case{"lock_file_a_symlink", false, 022,
                   [](const store_files& f) {
                       f.put("bans.db", old_text, 0644);
                       f.put("elsewhere", "", 0644);
                       f.link("bans.db.lock", "elsewhere");
                   },
                   refused, "bans.db.lock",
                   [](const store_files& f) {
                       expect_file(f, "bans.db", old_text, 0644, 0, 0);
                       expect_link(f, "bans.db.lock", "elsewhere");
                   }},
        store_case{"lock_file_a_directory", false, 022,
                   [](const store_files& f) {
                       f.put("bans.db", old_text, 0644);
                       ASSERT_EQ(::mkdir(f.path("bans.db.lock").c_str(), 0755), 0);
                   },
                   refused, "bans.db.lock",
                   [](const store_files& f) { expect_file(f, "bans.db", old_text, 0644, 0, 0); }},
        store_case{"lock_file_a_fifo", false, 022,
                   [](const store_files& f) {
                       f.put("bans.db", old_text, 0644);
                       ASSERT_EQ(::mkfifo(f.path("bans.db.lock").c_str(), 0666), 0);
                   },
                   refused, "bans.db.lock",
                   [](const store_files& f) { expect_file(f, "bans.db", old_text, 0644, 0, 0); }},
        // Planted by another user: never loaded, never written, nothing made.
        store_case{"a_store_of_another_user_refused_to_root", false, 022,
                   [](const store_files& f) { f.put("bans.db", planted, 0644, f.u.nobody, f.u.nogroup); },
                   refused, "bans.db",
                   [](const store_files& f) {
                       expect_file(f, "bans.db", planted, 0644, f.u.nobody, f.u.nogroup);
                       EXPECT_EQ(f.others({"bans.db"}), std::set<std::string>{});
                   }},
        store_case{"a_store_of_a_stranger_refused_to_nobody", true, 022,
                   [](const store_files& f) { f.put("bans.db", planted, 0666, f.u.stranger, f.u.strangers); },
                   refused, "bans.db",
                   [](const store_files& f) {
                       expect_file(f, "bans.db", planted, 0666, f.u.stranger, f.u.strangers);
                       EXPECT_EQ(f.others({"bans.db"}), std::set<std::string>{});
                   }},
        // Every directory on the way is root's or the user's, and writable by
        // no one else unless sticky.
        store_case{"a_directory_writable_by_others", false, 022,
                   [](const store_files& f) { ASSERT_EQ(::chmod(f.d.c_str(), 0777), 0); }, refused, "",
                   [](const store_files& f) { EXPECT_EQ(f.others({}), std::set<std::string>{}); }},
        store_case{"a_directory_writable_by_its_group", false, 022,
                   [](const store_files& f) { ASSERT_EQ(::chmod(f.d.c_str(), 0775), 0); }, refused, "",
                   [](const store_files& f) { EXPECT_EQ(f.others({}), std::set<std::string>{}); }},
        store_case{"a_directory_of_another_user_refused_to_root", false, 022,
                   [](const store_files& f) { ASSERT_EQ(::chown(f.d.c_str(), f.u.nobody, f.u.nogroup), 0); },
                   refused, "",
                   [](const store_files& f) { EXPECT_EQ(f.others({}), std::set<std::string>{}); }},
        store_case{"a_directory_of_another_user_behind_an_own_link", false, 022,
                   [](const store_files& f) {
                       ASSERT_EQ(::mkdir(f.path("theirs").c_str(), 0755), 0);
                       ASSERT_EQ(::chown(f.path("theirs").c_str(), f.u.nobody, f.u.nogroup), 0);
                       f.link("sub", "theirs");
                   },
                   refused, "theirs",
                   [](const store_files& f) {
                       EXPECT_EQ(f.others({"theirs", "sub"}), std::set<std::string>{});
                       EXPECT_EQ(state_of(f.path("theirs/bans.db")).exists, false);
                   },
                   "sub/bans.db"},
        store_case{"an_own_store_in_a_sticky_directory", false, 022,
                   [](const store_files& f) {
                       ASSERT_EQ(::chmod(f.d.c_str(), 01777), 0);
                       f.put("bans.db", old_text, 0644);
                   },
                   constructed | rewritten, nullptr,
                   [](const store_files& f) { expect_file(f, "bans.db", new_text, 0644, 0, 0); }},
        store_case{"a_planted_store_in_a_sticky_directory", true, 022,
                   [](const store_files& f) {
                       ASSERT_EQ(::chown(f.d.c_str(), 0, 0), 0);
                       ASSERT_EQ(::chmod(f.d.c_str(), 01777), 0);
                       f.put("bans.db", planted, 0666, f.u.stranger, f.u.strangers);
                   },
                   refused, "bans.db",
                   [](const store_files& f) {
                       expect_file(f, "bans.db", planted, 0666, f.u.stranger, f.u.strangers);
                       EXPECT_EQ(f.others({"bans.db"}), std::set<std::string>{});
                   }},
        // Another user's link to a directory of theirs, planted in a sticky
        // one: root makes nothing there.
        store_case{"a_link_of_another_user_to_their_directory_in_a_sticky_directory", false, 022,
                   [](const store_files& f) {
                       ASSERT_EQ(::chmod(f.d.c_str(), 01777), 0);
                       ASSERT_EQ(::mkdir(f.path("theirs").c_str(), 0755), 0);
                       ASSERT_EQ(::chown(f.path("theirs").c_str(), f.u.nobody, f.u.nogroup), 0);
                       f.link("sub", "theirs", f.u.nobody);
                   },
                   refused, "sub",
                   [](const store_files& f) {
                       EXPECT_EQ(f.others({"theirs", "sub"}), std::set<std::string>{});
                       EXPECT_EQ(state_of(f.path("theirs/bans.db")).exists, false);
                       EXPECT_EQ(state_of(f.path("theirs/bans.db.lock")).exists, false);
                   },
                   "sub/bans.db"},
        // What held before the rule, kept: a FIFO store is no store, and a
        // planted temporary link is removed, never written through.
        store_case{"a_fifo_store", false, 022,
                   [](const store_files& f) { ASSERT_EQ(::mkfifo(f.path("bans.db").c_str(), 0644), 0); },
                   constructed, nullptr,
                   [](const store_files& f) {
                       struct stat st;
                       EXPECT_EQ(::lstat(f.path("bans.db").c_str(), &st), 0);
                       EXPECT_TRUE(S_ISFIFO(st.st_mode));
                   }},
        store_case{"a_planted_temporary_link_in_a_sticky_directory", false, 022,
                   [](const store_files& f) {
                       ASSERT_EQ(::chmod(f.d.c_str(), 01777), 0);
                       f.put("bans.db", old_text, 0644);
                       f.put("victim", "", 0644);
                       f.link("bans.db.tmp", f.path("victim"), f.u.nobody);
                   },
                   constructed | rewritten, nullptr,
                   [](const store_files& f) {
                       expect_file(f, "victim", "", 0644, 0, 0);
                       expect_file(f, "bans.db", new_text, 0644, 0, 0);
                       EXPECT_FALSE(state_of(f.path("bans.db.tmp")).exists);
                   }},
        store_case{"a_strangers_temporary_link_stops_nobodys_rewrite", true, 022,
                   [](const store_files& f) {
                       ASSERT_EQ(::chown(f.d.c_str(), 0, 0), 0);
                       ASSERT_EQ(::chmod(f.d.c_str(), 01777), 0);
                       f.put("bans.db", old_text, 0644, f.u.nobody, f.u.nogroup);
                       f.put("victim", "", 0666);
                       f.link("bans.db.tmp", f.path("victim"), f.u.stranger);
                   },
                   constructed, nullptr,
                   [](const store_files& f) {
                       expect_file(f, "victim", "", 0666, 0, 0);
                       expect_file(f, "bans.db", old_text, 0644, f.u.nobody, f.u.nogroup);
                   }},
        // The lock file: only one of root's or the user's own, with one name,
        // and 0600 from then on.
        store_case{"a_lock_file_hard_linked_to_a_file_of_root", false, 022,
                   [](const store_files& f) {
                       ASSERT_EQ(::chmod(f.d.c_str(), 01777), 0);
                       f.put("bans.db", old_text, 0644);
                       f.put("victim", "", 0666);
                       ASSERT_EQ(::link(f.path("victim").c_str(), f.path("bans.db.lock").c_str()), 0);
                   },
                   refused, "bans.db.lock",
                   [](const store_files& f) {
                       expect_file(f, "victim", "", 0666, 0, 0);
                       expect_file(f, "bans.db", old_text, 0644, 0, 0);
                   }},
        store_case{"a_lock_file_of_another_user", false, 022,
                   [](const store_files& f) {
                       f.put("bans.db", old_text, 0644);
                       f.put("bans.db.lock", "", 0600, f.u.nobody, f.u.nogroup);
                   },
                   refused, "bans.db.lock",
                   [](const store_files& f) {
                       expect_file(f, "bans.db", old_text, 0644, 0, 0);
                       expect_file(f, "bans.db.lock", "", 0600, f.u.nobody, f.u.nogroup);
                   }},
        store_case{"a_lock_file_of_root_that_others_may_open", true, 022,
                   [](const store_files& f) {
                       f.put("bans.db", old_text, 0644, f.u.nobody, f.u.nogroup);
                       f.put("bans.db.lock", "", 0644);
                   },
                   refused, "bans.db.lock",
                   [](const store_files& f) { expect_file(f, "bans.db.lock", "", 0644, 0, 0); }},
        store_case{"an_own_lock_file_others_may_open_becomes_0600", false, 022,
                   [](const store_files& f) {
                       f.put("bans.db", old_text, 0644);
                       f.put("bans.db.lock", "", 0666);
                   },
                   constructed | rewritten, nullptr,
                   [](const store_files& f) { expect_file(f, "bans.db.lock", "", 0600, 0, 0); }},
        store_case{"a_lock_link_of_another_user_in_a_sticky_directory", false, 022,
                   [](const store_files& f) {
                       ASSERT_EQ(::chmod(f.d.c_str(), 01777), 0);
                       f.put("bans.db", old_text, 0644);
                       f.link("bans.db.lock", "elsewhere", f.u.nobody);
                   },
                   refused, "bans.db.lock",
                   [](const store_files& f) {
                       expect_link(f, "bans.db.lock", "elsewhere");
                       EXPECT_FALSE(state_of(f.path("elsewhere")).exists);
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the history beside the store ---

// "STORE.history" is opened as the store is: what is tried, what loading
// answers (how many of the file's bans are remembered, or a refusal naming
// it), and that it never blocks.
struct history_case {
    const char* name;
    std::function<void(const store_files&)> arrange;  // makes "bans.db.history"
    int remembered;                                   // -1: construction throws std::system_error naming it
};

TEST_F(store_files, the_history_is_opened_as_the_store_is) {
    const std::string line = "192.0.2.1 1000 60\n", other = "192.0.2.2 1000 60\n";
    const std::vector<history_case> cases = {
        {"an_own_file", [&](const store_files& f) { f.put("bans.db.history", line + other, 0644); }, 2},
        {"an_own_link",
         [&](const store_files& f) {
             f.put("real", line + other, 0644);
             f.link("bans.db.history", "real");
         },
         2},
        {"a_link_of_another_user",
         [&](const store_files& f) {
             f.put("real", line + other, 0600);
             f.link("bans.db.history", "real", f.u.nobody);
         },
         -1},
        {"a_file_of_another_user",
         [&](const store_files& f) { f.put("bans.db.history", line, 0644, f.u.nobody, f.u.nogroup); }, -1},
        {"a_fifo",
         [](const store_files& f) { ASSERT_EQ(::mkfifo(f.path("bans.db.history").c_str(), 0600), 0); }, 0},
        // Reading stops at a line over the store's cap: what came before stays.
        {"an_endless_line",
         [&](const store_files& f) {
             f.put("bans.db.history", line + std::string(1 << 20, '7') + "\n" + other, 0644);
         },
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(std::system(("rm -rf " + d + "/*").c_str()), 0);
        c.arrange(*this);
        const std::string history = path("bans.db.history");
        // A reader blocked in the open is let go after 10 real seconds.
        std::atomic<bool> loaded{false}, blocked{false};
        std::thread watchdog([&] {
            const std::int64_t until = orvane::detail::real_ms() + 10000;
            while (!loaded && orvane::detail::real_ms() < until) orvane::detail::real_pause(20);
            if (loaded) return;
            blocked = true;
            const int fd = ::open(history.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        });
        int got = -2;
        std::string what;
        try {
            orvane::detail::history h(history, 60, 2, 300);
            h.load();
            got = (h.length_of("192.0.2.1", 1000) > 0 ? 1 : 0) + (h.length_of("192.0.2.2", 1000) > 0 ? 1 : 0);
        } catch (const std::system_error& e) {
            got = -1;
            what = e.what();
        }
        loaded = true;
        watchdog.join();
        EXPECT_FALSE(blocked) << "loading blocked on the file";
        EXPECT_EQ(got, c.remembered) << what;
        if (got == -1) {
            EXPECT_NE(what.find(history), std::string::npos) << what;
        }
    }
}

// Through the registry: a history planted by another user fails construction.
TEST_F(store_files, a_planted_history_fails_construction) {
    put("bans.db.history", "192.0.2.1 1000 60\n", 0644, u.nobody, u.nogroup);
    sentrel::options opts;
    opts.repeat_factor = 2;
    opts.max_ban_minutes = 5;
    try {
        sentrel r(1, long_time, 3, store, opts);
        ADD_FAILURE() << "constructed over another user's history";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find(path("bans.db.history")), std::string::npos) << e.what();
    }
}

// Through the registry: a lifts file that is a symlink, another user's or a
// hard link fails construction, naming it, and is left as it is.
TEST_F(store_files, a_planted_lifts_file_fails_construction) {
    put("real", "sentrel-lifts 1 2\n", 0600);
    const std::vector<std::function<void()>> plants = {
        [&] { link("bans.db.lifted", path("real")); },
        [&] { put("bans.db.lifted", "sentrel-lifts 1 2\n", 0600, u.nobody, u.nogroup); },
        [&] { ASSERT_EQ(::link(path("real").c_str(), path("bans.db.lifted").c_str()), 0); },
    };
    for (std::size_t i = 0; i < plants.size(); ++i) {
        SCOPED_TRACE(i);
        put("bans.db", "192.0.2.1-1000\n", 0600);
        plants[i]();
        const file_state before = state_of(path("bans.db.lifted"));
        try {
            sentrel r(1, long_time, 3, store);
            ADD_FAILURE() << "constructed over a planted lifts file";
        } catch (const std::system_error& e) {
            EXPECT_NE(std::string(e.what()).find(path("bans.db.lifted")), std::string::npos) << e.what();
        }
        const file_state after = state_of(path("bans.db.lifted"));
        EXPECT_EQ(after.link, before.link);
        EXPECT_EQ(after.uid, before.uid);
        EXPECT_EQ(read_file(path("real")), "sentrel-lifts 1 2\n");
        ASSERT_EQ(::unlink(path("bans.db.lifted").c_str()), 0);
    }
}

// --- names ---

// The fixed names fit a directory entry however long the store's name is,
// and a crash's leftover is removed by the next store over it.
TEST_F(store_files, long_names_get_short_fixed_neighbours) {
    for (std::size_t length : {249u, 250u, 251u, 252u, 255u}) {
        SCOPED_TRACE(length);
        const std::string name(length, 'b');
        std::string tmp, lock;
        {
            store_file file(path(name));
            EXPECT_TRUE(file.replace(new_text));
            tmp = file.temporary_path();
            lock = file.lock_path();
            write_file(tmp, "left by a crash");
        }
        EXPECT_NE(tmp, lock);
        for (const std::string& p : {tmp, lock}) {
            EXPECT_EQ(p.rfind(d + "/", 0), 0u) << p;
            EXPECT_LE(p.size() - d.size() - 1, static_cast<std::size_t>(NAME_MAX)) << p;
        }
        {
            store_file again(path(name));
            EXPECT_FALSE(file_exists(tmp));
            EXPECT_EQ(again.load().size(), 1u);
        }
        EXPECT_EQ(read_file(path(name)), new_text);
        EXPECT_EQ(others({name, lock.substr(d.size() + 1)}), std::set<std::string>{});
        ::unlink(lock.c_str());
        ::unlink(path(name).c_str());
    }
}

// --- one writer ---

TEST_F(store_files, a_second_registry_in_the_same_process_is_refused_while_the_first_lives) {
    auto first = std::make_unique<sentrel>(long_time, long_time, 3, store);
    ASSERT_TRUE(first->ban("192.0.2.1"));
    try {
        sentrel second(long_time, long_time, 3, store);
        ADD_FAILURE() << "a second registry over a store in use";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find(store), std::string::npos) << e.what();
    }
    // Through another path to the same file, too.
    link("alias.db", "bans.db");
    EXPECT_THROW(sentrel(long_time, long_time, 3, path("alias.db")), std::system_error);
    EXPECT_TRUE(first->ban("192.0.2.2"));
    first.reset();
    sentrel second(long_time, long_time, 3, store);
    EXPECT_TRUE(second.is_banned("192.0.2.1"));
    EXPECT_TRUE(second.is_banned("192.0.2.2"));
}

TEST_F(store_files, a_registry_of_another_process_is_refused_while_the_first_lives) {
    const auto other = [&] {
        return in_child(false, u, 022, [&] {
            try {
                sentrel r(long_time, long_time, 3, store);
                return r.is_banned("192.0.2.1") ? 0 : 1;
            } catch (const std::system_error& e) {
                return std::string(e.what()).find(store) != std::string::npos ? 2 : 3;
            }
        });
    };
    auto first = std::make_unique<sentrel>(long_time, long_time, 3, store);
    ASSERT_TRUE(first->ban("192.0.2.1"));
    EXPECT_EQ(other(), 2);
    first.reset();
    EXPECT_EQ(other(), 0);
}

// A holder killed while it starts a command leaves that command's process,
// until its exec, with a copy of the lock's descriptor: a registry started
// at once over the store waits for it rather than refuse it.
TEST_F(store_files, a_lock_kept_for_a_moment_by_a_dead_holders_child_is_waited_for) {
    const std::string lock = store + ".lock";
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        const int fd = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
        if (::fork() == 0) {
            orvane::detail::real_pause(700);  // the real clock, whatever the test's
            ::_exit(0);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    ASSERT_EQ(status, 0);
    const int probe = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    const bool still_held = ::flock(probe, LOCK_EX | LOCK_NB) != 0;
    ::close(probe);
    ASSERT_TRUE(still_held) << "the child let the lock go before the registry started";
    sentrel back(long_time, long_time, 3, store);
    EXPECT_TRUE(back.ban("192.0.2.1"));
}

// Removing the lock file under a live registry lets a new one take a new
// lock, but never makes two writers: the first one's rewrites fail from then.
TEST_F(store_files, a_removed_lock_file_moves_the_right_to_write) {
    store_file first(store);
    ASSERT_TRUE(first.replace(old_text));
    ASSERT_EQ(::unlink(first.lock_path().c_str()), 0);
    store_file second(store);
    EXPECT_FALSE(first.replace(new_text));
    EXPECT_EQ(read_file(store), old_text);
    EXPECT_TRUE(second.replace(new_text));
    EXPECT_EQ(read_file(store), new_text);
}

// --- through the registry ---

TEST_F(store_files, a_read_only_store_fails_the_ban_and_stays) {
    put("bans.db", old_text, 0444);
    sentrel r(long_time, long_time, 3, store);
    EXPECT_TRUE(r.is_banned("198.51.100.1"));
    EXPECT_FALSE(r.ban("192.0.2.1"));
    EXPECT_TRUE(r.is_banned("192.0.2.1"));  // the rule is in force
    EXPECT_EQ(read_file(store), old_text);
    EXPECT_EQ(state_of(store).mode, 0444u);
}

TEST_F(store_files, an_unreadable_store_fails_construction_naming_it) {
    put("bans.db", old_text, 0600);
    const int got = in_child(true, u, 022, [&] {
        try {
            sentrel r(long_time, long_time, 3, store);
            return 1;
        } catch (const std::system_error& e) {
            return std::string(e.what()).find(store) != std::string::npos ? 0 : 2;
        }
    });
    EXPECT_EQ(got, 0);
    EXPECT_EQ(read_file(store), old_text);
}

// The size of a store is only a guess at its bans: a 1 TB hole is refused as
// a malformed line after reading at most one line's worth, with no attempt to
// make room for the bans such a size would hold.
TEST_F(store_files, a_huge_sparse_store_is_refused_without_running_out_of_memory) {
    put("bans.db", old_text, 0644);
    const int fd = ::open(store.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const bool grown = ::ftruncate(fd, off_t{1} << 40) == 0;
    ::close(fd);
    if (!grown) GTEST_SKIP() << "the filesystem refuses a 1 TB file: " << std::strerror(errno);
    EXPECT_THROW(sentrel(long_time, long_time, 3, store), std::invalid_argument);
}

// A rename is durable only once its directory is synced.
TEST_F(store_files, the_directory_is_synced_after_the_rename) {
    struct stat dir_st;
    ASSERT_EQ(::stat(d.c_str(), &dir_st), 0);
    store_file file(store);
    {
        std::lock_guard<std::mutex> guard(syncs_lock);
        syncs.clear();
        watched_store = store;
    }
    ASSERT_TRUE(file.replace(new_text));
    std::lock_guard<std::mutex> guard(syncs_lock);
    watched_store.clear();
    bool synced = false;
    for (const auto& s : syncs)
        synced |= s.dev == dir_st.st_dev && s.ino == dir_st.st_ino && s.store == new_text;
    EXPECT_TRUE(synced) << syncs.size() << " directory syncs, none of the store's after the rename";
}

}  // namespace
