#include "sentrel/sentrel.h"
#include "ufw.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support.h"

namespace {

using namespace testing_support;
using orvane::sentrel;

// Minutes: over a century, so no worker pass lifts even bans dated 1970 (and
// still within the 32-bit product of minutes and 60).
constexpr unsigned long_time = 70000000;

class registry : public ::testing::Test {
protected:
    temp_dir dir;
    std::string store = dir.path("bans.db");

    std::unique_ptr<sentrel> make(unsigned limit = 3) {
        return std::make_unique<sentrel>(long_time, long_time, limit, store);
    }
    static std::string insert(const std::string& ip) { return "ufw insert 1 deny from " + ip + " to any"; }
    static std::string prepend(const std::string& ip) { return "ufw prepend deny from " + ip + " to any"; }
};

TEST_F(registry, ban_inserts_the_rule_and_records_it) {
    auto r = make();
    const std::time_t before = std::time(nullptr);
    EXPECT_TRUE(r->ban("203.0.113.7"));
    EXPECT_TRUE(r->is_banned("203.0.113.7"));
    EXPECT_FALSE(r->is_banned("203.0.113.8"));
    EXPECT_EQ(fake_firewall::calls(), std::vector<std::string>{insert("203.0.113.7")});

    std::smatch m;
    const std::string content = read_file(store);
    ASSERT_TRUE(std::regex_match(content, m, std::regex("203\\.0\\.113\\.7-([0-9]+)\n"))) << content;
    const long long at = std::stoll(m[1]);
    EXPECT_GE(at, before);
    EXPECT_LE(at, std::time(nullptr));
}

TEST_F(registry, banning_a_listed_address_runs_nothing_and_keeps_its_time) {
    auto r = make();
    ASSERT_TRUE(r->ban("fd00::1"));
    const std::string first = read_file(store);
    ::sleep(3);  // a new ban time would differ
    EXPECT_TRUE(r->ban("fd00::1"));
    EXPECT_EQ(fake_firewall::count("ufw insert"), 1);
    EXPECT_EQ(read_file(store), first);
}

TEST_F(registry, addresses_are_compared_byte_for_byte) {
    auto r = make();
    EXPECT_TRUE(r->ban("fd00::1"));
    EXPECT_TRUE(r->ban("fd00:0:0::1"));
    EXPECT_EQ(fake_firewall::count("ufw insert"), 2);
    EXPECT_FALSE(r->is_banned("fd00:0::1"));
}

TEST_F(registry, white_listed_addresses_are_never_banned) {
    auto r = make();
    r->add_white_list(std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.1"});
    r->add_white_list("10.0.0.2");
    EXPECT_TRUE(r->is_in_white_list("10.0.0.1"));
    EXPECT_FALSE(r->is_in_white_list("10.0.0.3"));
    EXPECT_FALSE(r->ban("10.0.0.1"));
    EXPECT_FALSE(r->is_banned("10.0.0.1"));
    EXPECT_TRUE(fake_firewall::calls().empty());
    EXPECT_FALSE(file_exists(store));
}

// Whether thread `tid` sleeps on a futex that lies inside `object`: one of
// its mutexes (a contended std::mutex sleeps on its own address).
bool sleeps_on_a_lock_of(pid_t tid, const void* object, std::size_t size) {
    std::istringstream in(read_file("/proc/self/task/" + std::to_string(tid) + "/syscall"));
    long number = -1;
    std::string first_arg;
    if (!(in >> number >> first_arg) || number != SYS_futex) return false;
    const auto at = std::stoull(first_arg, nullptr, 16);
    const auto begin = reinterpret_cast<std::uintptr_t>(object);
    return at >= begin && at < begin + size;
}

// A ban that waits for another ban's command is still refused if its address
// is white-listed meanwhile: only a command already running may land.
TEST_F(registry, listing_an_address_refuses_the_ban_still_waiting_for_its_turn) {
    fake_firewall::hold(true);
    auto r = make();
    std::thread running([&] { EXPECT_TRUE(r->ban("192.0.2.1")); });
    const bool started = wait_until([] { return fake_firewall::count("ufw insert") == 1; }, 1200);
    std::atomic<pid_t> tid{0};
    bool waiting_result = true;
    std::thread waiting([&] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        waiting_result = r->ban("192.0.2.2");
    });
    // The running ban holds the registry's change lock, and no one holds its
    // white-list lock: a sleep on a registry lock comes after the first check.
    const bool blocked =
        started && wait_until([&] { return tid != 0 && sleeps_on_a_lock_of(tid, r.get(), sizeof *r); }, 1200);
    r->add_white_list("192.0.2.2");
    fake_firewall::hold(false);
    running.join();
    waiting.join();
    ASSERT_TRUE(started);
    ASSERT_TRUE(blocked) << "the second ban never waited for the first";
    EXPECT_FALSE(waiting_result);
    EXPECT_FALSE(r->is_banned("192.0.2.2"));
    EXPECT_EQ(fake_firewall::count("ufw insert 1 deny from 192.0.2.2 "), 0);
    EXPECT_EQ(line_count(read_file(store)), 1);
}

TEST_F(registry, white_listing_a_banned_address_keeps_its_ban) {
    auto r = make();
    ASSERT_TRUE(r->ban("10.0.0.9"));
    r->add_white_list("10.0.0.9");
    EXPECT_TRUE(r->is_banned("10.0.0.9"));
    EXPECT_FALSE(r->ban("10.0.0.9"));
}

// What the firewall prints decides the ban. An insert that prints nothing on
// stdout (ufw refusing position 1) is retried once as a prepend.
struct insert_case {
    const char* name;
    const char* insert_out;
    const char* prepend_out;  // nullptr: the prepend must not run
    bool banned;
};
void PrintTo(const insert_case& c, std::ostream* os) {
    *os << c.name;
}

class insert_answers : public registry, public ::testing::WithParamInterface<insert_case> {};

TEST_P(insert_answers, decide_the_result) {
    const auto& c = GetParam();
    fake_firewall::answer("insert", c.insert_out);
    if (c.prepend_out != nullptr) fake_firewall::answer("prepend", c.prepend_out);
    auto r = make();
    EXPECT_EQ(r->ban("192.0.2.1"), c.banned);
    EXPECT_EQ(r->is_banned("192.0.2.1"), c.banned);
    std::vector<std::string> expected{insert("192.0.2.1")};
    if (c.prepend_out != nullptr) expected.push_back(prepend("192.0.2.1"));
    EXPECT_EQ(fake_firewall::calls(), expected);
    EXPECT_EQ(read_file(store).empty(), !c.banned);
}

INSTANTIATE_TEST_SUITE_P(
    registry, insert_answers,
    ::testing::Values(insert_case{"added", "Rule added\n", nullptr, true},
                      insert_case{"inserted", "Rule inserted\n", nullptr, true},
                      insert_case{"added_v6", "Rule added (v6)\n", nullptr, true},
                      insert_case{"inserted_v6", "Rule inserted (v6)\n", nullptr, true},
                      insert_case{"no_line_feed", "Rule inserted", nullptr, false},
                      insert_case{"second_line", "Rule inserted\nRule inserted\n", nullptr, false},
                      insert_case{"text_before", "WARN: x\nRule added\n", nullptr, false},
                      insert_case{"leading_space", " Rule added\n", nullptr, false},
                      insert_case{"existing_rule", "Skipping inserting existing rule\n", nullptr, false},
                      insert_case{"inactive_ufw", "Rules updated\n", nullptr, false},
                      insert_case{"silent_then_prepended", "", "Rule inserted\n", true},
                      insert_case{"silent_then_prepended_v6", "", "Rule inserted (v6)\n", true},
                      insert_case{"silent_twice", "", "", false},
                      insert_case{"silent_then_refused", "", "ERROR: bad\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(registry, a_failing_command_reads_as_a_refusal) {
    fake_firewall::answer("insert", "");
    fake_firewall::answer("prepend", "");
    fake_firewall::stderr_text("ERROR: Invalid position '1'\n");
    fake_firewall::exit_status(1);
    auto r = make();
    EXPECT_FALSE(r->ban("198.51.100.4"));
    EXPECT_EQ(fake_firewall::count("ufw"), 2);
    EXPECT_FALSE(file_exists(store));
}

// Only whole IPv4 or IPv6 texts reach a command line, whichever operation a
// text comes through; the white list, in memory only, holds any text.
struct input_case {
    const char* name;
    std::string text;
    bool address;             // a plain address: banned with exactly the fixed command
    std::string rule = text;  // the address its rule names
};
void PrintTo(const input_case& c, std::ostream* os) {
    *os << c.name;
}

class hostile_inputs : public registry, public ::testing::WithParamInterface<input_case> {};

TEST_P(hostile_inputs, reach_no_command_and_no_store_line) {
    const auto& c = GetParam();
    auto r = make(2);
    // A text that is no address is never counted: it takes no record.
    EXPECT_FALSE(r->unfail(c.text));
    EXPECT_EQ(r->fail(c.text), c.address);
    EXPECT_EQ(r->unfail(c.text), c.address);
    EXPECT_EQ(r->fail(c.text), c.address);
    EXPECT_EQ(r->fail(c.text), c.address);  // the limit: bans, and drops the record
    EXPECT_FALSE(r->unfail(c.text));
    EXPECT_EQ(r->is_banned(c.text), c.address);
    EXPECT_EQ(r->ban(c.text), c.address);
    EXPECT_EQ(r->is_banned(c.text), c.address);
    EXPECT_EQ(orvane::detail::ufw_insert(c.text), c.address);
    EXPECT_EQ(orvane::detail::ufw_delete(c.text), c.address);

    std::vector<std::string> expected;
    if (c.address) {
        expected = {insert(c.rule), insert(c.rule), "ufw delete deny from " + c.rule + " to any"};
        EXPECT_EQ(read_file(store),
                  store_line(c.text, std::stoll(read_file(store).substr(c.text.size() + 1))));
    } else {
        EXPECT_FALSE(file_exists(store));
    }
    EXPECT_EQ(fake_firewall::calls(), expected);

    EXPECT_FALSE(r->is_in_white_list(c.text));
    r->add_white_list(std::vector<std::string>{c.text, "192.0.2.200", c.text});
    r->add_white_list(c.text);
    EXPECT_TRUE(r->is_in_white_list(c.text));
    EXPECT_FALSE(r->is_in_white_list(c.text + "x"));
    EXPECT_FALSE(r->fail(c.text));
    EXPECT_FALSE(r->ban(c.text));
    EXPECT_EQ(fake_firewall::calls(), expected);

    // A later rewrite carries only well-formed lines.
    ASSERT_TRUE(r->ban("198.51.100.1"));
    const std::string content = read_file(store);
    EXPECT_TRUE(std::regex_match(content, std::regex("(([0-9a-fA-F.:]+)-[0-9]+\n)+"))) << content;
    EXPECT_EQ(line_count(content), c.address ? 2 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    registry, hostile_inputs,
    ::testing::Values(
        input_case{"empty", "", false}, input_case{"dash", "-", false},
        input_case{"double_dash_option", "--help", false}, input_case{"negative", "-1.2.3.4", false},
        input_case{"dash_inside", "1.2.3.4-5", false}, input_case{"trailing_space", "1.2.3.4 ", false},
        input_case{"leading_space", " 1.2.3.4", false}, input_case{"tab", "1.2.3.4\t", false},
        input_case{"semicolon", "1.2.3.4;id", false},
        input_case{"rest_of_the_rule", "1.2.3.4 to any; id #", false},
        input_case{"command_substitution", "$(id)", false}, input_case{"backticks", "`id`", false},
        input_case{"pipe", "1.2.3.4|id", false}, input_case{"ampersand", "1.2.3.4&id", false},
        input_case{"redirection", "1.2.3.4>/tmp/x", false}, input_case{"quote", "1.2.3.4'", false},
        input_case{"glob", "1.2.3.*", false}, input_case{"line_feed", "1.2.3.4\n", false},
        input_case{"line_feed_command", "1.2.3.4\nid", false},
        input_case{"carriage_return", "1.2.3.4\r", false},
        input_case{"nul_then_command", std::string("1.2.3.4\0; touch /tmp/x", 22), false},
        input_case{"trailing_nul", std::string("fd00::1\0", 8), false},
        input_case{"scoped_v6_name", "fe80::1%eth0", false},
        input_case{"scoped_v6_index", "fe80::1%1", false}, input_case{"leading_zero", "01.2.3.4", false},
        input_case{"leading_zeros_last", "1.2.3.004", false}, input_case{"hex_v4", "0x7f.0.0.1", false},
        input_case{"three_fields", "1.2.3", false}, input_case{"octet_over_255", "1.2.3.256", false},
        input_case{"prefix", "1.2.3.4/24", false}, input_case{"name", "localhost", false},
        input_case{"very_long_digits", std::string(5000, '1'), false},
        input_case{"very_long_padding", "1.2.3.4" + std::string(5000, ' '), false},
        input_case{"mapped_leading_zero", "::ffff:01.2.3.4", false},
        input_case{"two_gaps", "fd00::1::2", false}, input_case{"bracketed", "[fd00::1]", false},
        input_case{"v4", "1.2.3.4", true}, input_case{"v6", "fd00::1", true},
        input_case{"v6_upper_case", "FD00::1", true}, input_case{"all_zeros_v6", "::", true},
        // What a dual-stack socket reports for an IPv4 client: its rule must
        // meet IPv4 packets. The entry keeps the caller's text.
        input_case{"mapped_v4", "::ffff:1.2.3.4", true, "1.2.3.4"},
        input_case{"mapped_v4_hex", "::FFFF:102:304", true, "1.2.3.4"},
        input_case{"full_v6", "2001:db8:0:0:0:0:0:1", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(registry, no_pipe_prints_the_error_line_and_then_recovers) {
    auto r = make();
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit none = saved;
    none.rlim_cur = 0;
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    const bool banned = r->ban("192.0.2.50");
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[ERROR] Cant pipe stream in execute command \n");
    EXPECT_FALSE(banned);
    EXPECT_FALSE(r->is_banned("192.0.2.50"));
    EXPECT_TRUE(r->ban("192.0.2.50"));
}

// The insert outlives a caller that is killed while it runs, so the store must
// name the address before the rule can exist: one appended line, whose time
// is then put right to the clock after the command, as the entry's. A
// refused insert puts the store back byte for byte.
TEST_F(registry, the_store_names_an_address_before_its_rule_can_exist) {
    const std::string old = store_line("192.0.2.1", 1000) + store_line("fd00::1", 1001);
    write_file(store, old);
    auto r = make();
    fake_firewall::delay(60);
    std::thread t([&] { EXPECT_TRUE(r->ban("192.0.2.2")); });
    ASSERT_TRUE(wait_until([] { return fake_firewall::count("ufw insert") == 1; }, 600));
    const std::string ahead = read_file(store);
    EXPECT_EQ(ahead.compare(0, old.size(), old), 0);
    EXPECT_TRUE(std::regex_match(ahead.substr(old.size()), std::regex("192\\.0\\.2\\.2-[0-9]+\n"))) << ahead;
    EXPECT_FALSE(r->is_banned("192.0.2.2"));  // not before the firewall has answered
    t.join();
    const std::string after = read_file(store);
    EXPECT_EQ(line_count(after), 3);
    EXPECT_EQ(after.size(), ahead.size());
    const long long ahead_at = std::stoll(ahead.substr(old.size() + 10));
    const long long after_at = std::stoll(after.substr(old.size() + 10));
    EXPECT_GE(after_at, ahead_at + 50);  // the command's 60 (fast) seconds
    EXPECT_EQ(r->active_bans().back().banned_at, after_at);

    // A refusal rewrites the store from the list: the entry's time is the line's.
    fake_firewall::delay(0);
    for (const char* refusal : {"ERROR: Bad source address\n", "Skipping inserting existing rule\n"}) {
        fake_firewall::answer("insert", refusal);
        EXPECT_FALSE(r->ban("192.0.2.3"));
        EXPECT_EQ(read_file(store), after) << refusal;
    }
}

// The rule is in force, so the address stays listed; the store catches up at
// the next successful rewrite.
TEST_F(registry, an_unwritable_store_fails_the_ban_but_lists_it) {
    for (const auto& path : {dir.path("missing/bans.db"), dir.path()}) {
        SCOPED_TRACE(path);
        fake_firewall::reset();
        sentrel r(long_time, long_time, 3, path);
        EXPECT_FALSE(r.ban("192.0.2.7"));
        EXPECT_TRUE(r.is_banned("192.0.2.7"));
        EXPECT_TRUE(r.ban("192.0.2.7"));
        EXPECT_EQ(fake_firewall::count("ufw insert"), 1);
    }
}

// A write that fails halfway (a full disk, a file size limit) must leave the
// previous store whole.
TEST_F(registry, a_failed_rewrite_keeps_the_previous_store) {
    std::string old;
    for (int i = 1; i <= 12; ++i) old += store_line("192.0.2." + std::to_string(i), 1000 + i);
    write_file(store, old);
    auto r = make();

    signal(SIGXFSZ, SIG_IGN);
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 100;  // the store is over 200 bytes; the fake's log stays below
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool banned = r->ban("198.51.100.1");
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);

    EXPECT_FALSE(banned);
    EXPECT_EQ(read_file(store), old);
    EXPECT_TRUE(r->is_banned("198.51.100.1"));

    ASSERT_TRUE(r->ban("198.51.100.2"));
    const std::string now = read_file(store);
    EXPECT_EQ(now.rfind(old, 0), 0u);
    EXPECT_NE(now.find("\n198.51.100.1-"), std::string::npos);
    EXPECT_NE(now.find("\n198.51.100.2-"), std::string::npos);
    EXPECT_THROW(make(), std::system_error);  // the store is still in use
    r.reset();
    EXPECT_TRUE(make()->is_banned("198.51.100.1"));
}

// An append that stops halfway (here at the file size limit) is cut back off:
// a torn line would load as an address of its own. The list catches up whole.
TEST_F(registry, a_torn_append_is_cut_back_off) {
    std::string old;
    for (int i = 1; i <= 6; ++i) old += store_line("192.0.2." + std::to_string(i), 1000);
    ASSERT_EQ(old.size(), 90u);
    write_file(store, old);
    auto r = make();

    signal(SIGXFSZ, SIG_IGN);
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 100;  // room for ten bytes of the new line
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool banned = r->ban("198.51.100.1");
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);

    EXPECT_FALSE(banned);
    EXPECT_TRUE(r->is_banned("198.51.100.1"));
    EXPECT_EQ(read_file(store), old);
    ASSERT_TRUE(r->ban("198.51.100.2"));
    const std::string now = read_file(store);
    EXPECT_EQ(now.rfind(old + "198.51.100.1-", 0), 0u) << now;
    EXPECT_EQ(line_count(now), 8);
}

TEST_F(registry, a_symlinked_store_keeps_its_link_and_mode) {
    write_file(dir.path("real.db"), "");
    ASSERT_EQ(::chmod(dir.path("real.db").c_str(), 0640), 0);
    ASSERT_EQ(::symlink("real.db", store.c_str()), 0);
    auto r = make();
    ASSERT_TRUE(r->ban("192.0.2.1"));
    struct stat link, real;
    ASSERT_EQ(::lstat(store.c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    ASSERT_EQ(::stat(dir.path("real.db").c_str(), &real), 0);
    EXPECT_EQ(real.st_mode & 07777, 0640u);
    EXPECT_EQ(read_file(dir.path("real.db")).rfind("192.0.2.1-", 0), 0u);
}

TEST_F(registry, a_missing_store_starts_empty_and_the_first_ban_creates_it) {
    auto r = make();
    EXPECT_FALSE(file_exists(store));
    ASSERT_TRUE(r->ban("192.0.2.1"));
    EXPECT_EQ(line_count(read_file(store)), 1);
}

// The store as loaded, seen through the rewrite that a new ban makes.
struct load_case {
    const char* name;
    const char* content;
    const char* rewritten;  // the loaded list as update_db writes it
};
void PrintTo(const load_case& c, std::ostream* os) {
    *os << c.name;
}

class store_loading : public registry, public ::testing::WithParamInterface<load_case> {};

TEST_P(store_loading, reads_lines_as_they_stand) {
    write_file(store, GetParam().content);
    auto r = make();
    ASSERT_TRUE(r->ban("198.51.100.99"));
    const std::string content = read_file(store);
    const std::string rewritten = GetParam().rewritten;
    EXPECT_EQ(content.substr(0, rewritten.size()), rewritten);
    EXPECT_EQ(content.compare(rewritten.size(), 14, "198.51.100.99-"), 0) << content;
    EXPECT_TRUE(fake_firewall::count("ufw insert") == 1);
}

INSTANTIATE_TEST_SUITE_P(
    registry, store_loading,
    ::testing::Values(load_case{"empty", "", ""},
                      load_case{"two_lines", "192.0.2.1-100\nfd00::1-200\n", "192.0.2.1-100\nfd00::1-200\n"},
                      load_case{"trailing_junk", "1.2.3.4-12x\n", "1.2.3.4-12\n"},
                      // An append in flight, or cut short: "10.0.0.3" banned at second
                      // 17, or a truncated address, were it read.
                      load_case{"unterminated_last_line", "1.2.3.4-5", ""},
                      load_case{"torn_last_line", "192.0.2.1-100\n10.0.0.3-17", "192.0.2.1-100\n"},
                      load_case{"torn_address", "192.0.2.1-100\n10.0.", "192.0.2.1-100\n"},
                      load_case{"carriage_return", "1.2.3.4-7\r\n", "1.2.3.4-7\n"},
                      load_case{"space_and_sign", "1.2.3.4- -7\n", "1.2.3.4--7\n"},
                      load_case{"duplicates_kept", "1.2.3.4-1\n1.2.3.4-2\n", "1.2.3.4-1\n1.2.3.4-2\n"},
                      load_case{"no_dash", "12345\n", "12345-12345\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(registry, a_loaded_ban_is_in_force_without_a_command) {
    write_file(store, store_line("192.0.2.1", std::time(nullptr)));
    auto r = make();
    EXPECT_TRUE(r->is_banned("192.0.2.1"));
    EXPECT_TRUE(r->ban("192.0.2.1"));
    EXPECT_TRUE(fake_firewall::calls().empty());
}

TEST_F(registry, a_malformed_store_fails_construction) {
    write_file(store, "1.2.3.4-1\n\n");
    EXPECT_THROW(make(), std::invalid_argument);
    write_file(store, "1.2.3.4-x\n");
    EXPECT_THROW(make(), std::invalid_argument);
    write_file(store, "1.2.3.4-99999999999999999999\n");
    EXPECT_THROW(make(), std::out_of_range);
}

TEST_F(registry, what_it_writes_it_reads_back) {
    const std::vector<std::string> ips{
        "192.0.2.1",        "0.0.0.0", "255.255.255.255", "fd00::1", "2001:db8:0:0:0:0:0:1",
        "::ffff:192.0.2.1", "::"};
    std::string written;
    {
        auto r = make();
        for (const auto& ip : ips) ASSERT_TRUE(r->ban(ip));
        written = read_file(store);
    }
    auto again = make();
    for (const auto& ip : ips) EXPECT_TRUE(again->is_banned(ip)) << ip;
    ASSERT_TRUE(again->ban("198.51.100.1"));
    EXPECT_EQ(read_file(store).rfind(written, 0), 0u);
}

// --- failure counting ---

TEST_F(registry, the_limit_th_failure_bans_and_starts_a_new_record) {
    auto r = make(3);
    EXPECT_TRUE(r->fail("192.0.2.5"));
    EXPECT_TRUE(r->fail("192.0.2.5"));
    EXPECT_FALSE(r->is_banned("192.0.2.5"));
    EXPECT_TRUE(r->fail("192.0.2.5"));
    EXPECT_TRUE(r->is_banned("192.0.2.5"));
    EXPECT_FALSE(r->unfail("192.0.2.5"));  // dropped at the ban
    EXPECT_TRUE(r->fail("192.0.2.5"));     // a new record, already banned
    EXPECT_TRUE(r->fail("192.0.2.5"));
    EXPECT_TRUE(r->fail("192.0.2.5"));
    EXPECT_EQ(fake_firewall::count("ufw insert"), 1);
}

TEST_F(registry, the_first_failure_only_opens_the_record) {
    for (unsigned limit : {0u, 1u, 2u}) {
        SCOPED_TRACE(limit);
        const std::string ip = "192.0.2." + std::to_string(10 + limit);
        auto r = make(limit);
        EXPECT_TRUE(r->fail(ip));
        EXPECT_FALSE(r->is_banned(ip));
        EXPECT_TRUE(r->fail(ip));
        EXPECT_TRUE(r->is_banned(ip));
    }
}

TEST_F(registry, a_refused_ban_still_drops_the_record) {
    fake_firewall::answer("insert", "ERROR\n");
    auto r = make(2);
    r->fail("192.0.2.5");
    r->fail("192.0.2.5");
    EXPECT_FALSE(r->is_banned("192.0.2.5"));
    EXPECT_FALSE(r->unfail("192.0.2.5"));
}

TEST_F(registry, white_listed_failures_are_not_counted) {
    auto r = make(2);
    r->add_white_list("192.0.2.5");
    EXPECT_FALSE(r->fail("192.0.2.5"));
    EXPECT_FALSE(r->fail("192.0.2.5"));
    EXPECT_FALSE(r->unfail("192.0.2.5"));
    EXPECT_FALSE(r->is_banned("192.0.2.5"));
    EXPECT_TRUE(fake_firewall::calls().empty());
}

TEST_F(registry, unfail_forgets_the_record) {
    auto r = make(2);
    EXPECT_FALSE(r->unfail("192.0.2.5"));
    r->fail("192.0.2.5");
    EXPECT_TRUE(r->unfail("192.0.2.5"));
    EXPECT_FALSE(r->unfail("192.0.2.5"));
    r->fail("192.0.2.5");  // opens a new record: no ban yet
    EXPECT_FALSE(r->is_banned("192.0.2.5"));
}

// --- concurrency ---

TEST_F(registry, concurrent_bans_of_one_address_insert_once) {
    fake_firewall::delay(2);
    auto r = make();
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { ok += r->ban("192.0.2.77"); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, 8);
    EXPECT_EQ(fake_firewall::count("ufw insert"), 1);
    EXPECT_EQ(line_count(read_file(store)), 1);
}

TEST_F(registry, firewall_commands_never_overlap) {
    fake_firewall::delay(1);
    auto a = make();
    sentrel b(long_time, long_time, 3, dir.path("other.db"));
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([&, i] { ok += (i % 2 ? *a : b).ban("192.0.2." + std::to_string(i + 1)); });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, 16);
    EXPECT_EQ(fake_firewall::count("ufw insert"), 16);
    EXPECT_EQ(fake_firewall::count("OVERLAP"), 0);
}

// Another process holding the host-wide lock (here: another open of the same
// file, made by the registry as root in this test's own /run) holds every
// command back.
TEST_F(registry, the_host_wide_lock_holds_commands_back) {
    auto r = make();
    const int fd = ::open("/run/sentrel/firewall.lock", O_RDONLY | O_CLOEXEC);
    if (fd < 0) GTEST_SKIP() << "no /run/sentrel/firewall.lock: " << std::strerror(errno);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    std::atomic<bool> done{false};
    std::thread t([&] {
        EXPECT_TRUE(r->ban("192.0.2.1"));
        done = true;
    });
    ::sleep(30);
    EXPECT_FALSE(done);
    EXPECT_TRUE(fake_firewall::calls().empty());
    EXPECT_FALSE(r->is_banned("192.0.2.1"));
    ::close(fd);
    t.join();
    EXPECT_TRUE(r->is_banned("192.0.2.1"));
}

TEST_F(registry, lookups_never_wait_for_a_running_command) {
    fake_firewall::hold(true);  // until the lookups are done, however slow the machine
    auto r = make();
    std::atomic<bool> done{false};
    std::thread t([&] {
        r->ban("192.0.2.1");
        done = true;
    });
    EXPECT_TRUE(wait_until([] { return fake_firewall::count("ufw insert") == 1; }, 1200));
    EXPECT_FALSE(r->is_banned("192.0.2.1"));
    r->add_white_list("192.0.2.2");
    EXPECT_TRUE(r->is_in_white_list("192.0.2.2"));
    EXPECT_FALSE(done);  // the command was still running all along
    fake_firewall::hold(false);
    t.join();
}

}  // namespace
