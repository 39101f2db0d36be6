// What operators ask for, on the fake firewall and the sped-up clock: network
// white lists, lifting on demand, listing the bans, IPv6 prefixes, events and
// longer bans for repeat offenders.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sentrel/sentrel.h"
#include "support.h"

namespace {

using namespace testing_support;
using orvane::sentrel;
using kind = sentrel::event::kind;
using reason = sentrel::event::reason;

// Seventy million minutes are 4.2 billion seconds, about 133 years, so a store line stamped 100,
// in 1970, is still in force when a test loads it.
constexpr unsigned long_time = 70000000;

// ufw obeys the first rule that matches, so position 1 puts the ban ahead of rules that would let
// the address in. Tests compare this text with the recorded commands letter by letter.
std::string insert(const std::string& ip) {
    return "ufw insert 1 deny from " + ip + " to any";
}
std::string remove(const std::string& ip) {
    return "ufw delete deny from " + ip + " to any";
}

class options_fixture : public ::testing::Test {
protected:
    // Declared before `store`, whose initializer calls it: members are built in this order.
    temp_dir dir;
    std::string store = dir.path("bans.db");
    sentrel::options opts;

    // With the defaults no ban runs out during a test, and the third failure bans. `opts` is read
    // here, so a test sets it before the call.
    std::unique_ptr<sentrel> make(unsigned ban_minutes = long_time, unsigned limit = 3) {
        return std::make_unique<sentrel>(ban_minutes, long_time, limit, store, opts);
    }
};

// --- the white list compares addresses ---

struct white_case {
    // Becomes the end of the test's name, where gtest takes only letters, digits and underscores
    // and wants no duplicates.
    const char* name;
    const char* listed;
    const char* asked;
    bool white;
};
void PrintTo(const white_case& c, std::ostream* os) {
    *os << c.name;
}

class white_list : public options_fixture, public ::testing::WithParamInterface<white_case> {};

// A white-listed address gets false from fail() and ban() and no rule; any other is banned by its
// second failure, as the limit is 2.
TEST_P(white_list, matches_any_spelling_and_any_address_inside_a_network) {
    const auto& c = GetParam();
    auto r = make(long_time, 2);
    r->add_white_list(c.listed);
    EXPECT_EQ(r->is_in_white_list(c.asked), c.white);
    EXPECT_EQ(r->fail(c.asked), !c.white);
    EXPECT_EQ(r->fail(c.asked), !c.white);  // the limit
    EXPECT_EQ(r->is_banned(c.asked), !c.white);
    // An address already banned gets true again without a second rule, so the count below is 1 and
    // not 2.
    EXPECT_EQ(r->ban(c.asked), !c.white);
    EXPECT_EQ(fake_firewall::count("ufw insert"), c.white ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    registry, white_list,
    ::testing::Values(white_case{"upper_case_v6", "fd86::2", "FD86::2", true},
                      white_case{"zeros_written_out", "fd86::2", "fd86:0:0:0::2", true},
                      white_case{"mapped_asked", "10.0.0.1", "::ffff:10.0.0.1", true},
                      white_case{"mapped_listed", "::ffff:10.0.0.1", "10.0.0.1", true},
                      white_case{"v4_network", "10.0.0.0/8", "10.200.3.4", true},
                      white_case{"v4_network_mapped", "10.0.0.0/8", "::ffff:10.1.2.3", true},
                      white_case{"v4_outside", "10.0.0.0/8", "11.0.0.1", false},
                      white_case{"v6_network", "2001:db8::/32", "2001:db8:ffff::1", true},
                      white_case{"v6_outside", "2001:db8::/32", "2001:db9::1", false},
                      white_case{"host_bits_set", "192.0.2.77/24", "192.0.2.1", true},
                      white_case{"other_family", "10.0.0.0/8", "fd00::a00:1", false},
                      white_case{"other_address", "192.0.2.1", "192.0.2.2", false},
                      white_case{"prefix_too_long", "192.0.2.1/33", "192.0.2.1", false},
                      white_case{"name_is_no_address", "localhost", "192.0.2.1", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(options_fixture, a_white_list_entry_that_is_no_address_keeps_its_text) {
    auto r = make();
    r->add_white_list("localhost");
    r->add_white_list("10.0.0.0/8");
    EXPECT_TRUE(r->is_in_white_list("localhost"));
    EXPECT_TRUE(r->is_in_white_list("10.0.0.0/8"));
    // Letter case is ignored for addresses, as with FD86::2 above, but not for plain text.
    EXPECT_FALSE(r->is_in_white_list("LOCALHOST"));
    EXPECT_FALSE(r->is_in_white_list("10.0.0.0/16"));  // texts, not networks, are asked about
}

// --- lift and active_bans ---

TEST_F(options_fixture, lift_deletes_the_rule_the_entry_and_the_failure_record) {
    auto r = make();
    ASSERT_TRUE(r->ban("192.0.2.1"));
    ASSERT_TRUE(r->ban("192.0.2.2"));
    // Failures short of the limit of 3, so that lift() has a record to clear; unfail() below
    // returns false because none is left.
    r->fail("192.0.2.1");
    r->fail("192.0.2.1");
    EXPECT_TRUE(r->lift("192.0.2.1"));
    EXPECT_FALSE(r->is_banned("192.0.2.1"));
    EXPECT_TRUE(r->is_banned("192.0.2.2"));
    EXPECT_EQ(fake_firewall::count(remove("192.0.2.1")), 1);
    EXPECT_EQ(stored(store).rfind("192.0.2.2-", 0), 0u);
    EXPECT_EQ(line_count(stored(store)), 1);
    EXPECT_FALSE(r->unfail("192.0.2.1"));
    // Lifted for good: a later registry over the store does not bring it back.
    r.reset();
    EXPECT_FALSE(make()->is_banned("192.0.2.1"));
}

TEST_F(options_fixture, lift_of_an_address_not_banned_runs_nothing) {
    auto r = make();
    ASSERT_TRUE(r->ban("fd00::1"));
    EXPECT_FALSE(r->lift("192.0.2.9"));
    EXPECT_FALSE(r->lift("FD00::1"));  // ban entries stay compared as text
    EXPECT_FALSE(r->lift("1.2.3.4; id"));
    EXPECT_EQ(fake_firewall::count("ufw delete"), 0);
    EXPECT_TRUE(r->is_banned("fd00::1"));
}

TEST_F(options_fixture, a_lift_the_firewall_refuses_keeps_the_ban) {
    auto r = make();
    ASSERT_TRUE(r->ban("192.0.2.1"));
    const std::string before = read_file(store);
    fake_firewall::answer("delete", "ERROR: no\n");
    EXPECT_FALSE(r->lift("192.0.2.1"));
    EXPECT_TRUE(r->is_banned("192.0.2.1"));
    EXPECT_EQ(read_file(store), before);
}

TEST_F(options_fixture, lift_takes_loaded_duplicates_with_one_delete) {
    write_file(store,
               store_line("192.0.2.1", 100) + store_line("192.0.2.5", 150) + store_line("192.0.2.1", 200));
    auto r = make();
    EXPECT_TRUE(r->lift("192.0.2.1"));
    EXPECT_EQ(fake_firewall::count("ufw delete"), 1);
    EXPECT_EQ(stored(store), store_line("192.0.2.5", 150));
}

// Three loaded lines, the duplicate included, and one new ban make 4. Writing them back through
// store_line() must give the file byte for byte, which checks order, addresses and times at once.
TEST_F(options_fixture, active_bans_lists_the_store_in_order) {
    write_file(store,
               store_line("192.0.2.1", 100) + store_line("fd00::1", 150) + store_line("192.0.2.1", 200));
    auto r = make();
    ASSERT_TRUE(r->ban("198.51.100.1"));
    const auto bans = r->active_bans();
    ASSERT_EQ(bans.size(), 4u);
    std::string listed;
    for (const auto& b : bans) listed += store_line(b.address, b.banned_at);
    EXPECT_EQ(listed, read_file(store));
}

// The delayed insert holds ban() in its thread while this one asks for the list. The address is
// listed only once its command has ended: no entry before the join, one after it.
TEST_F(options_fixture, active_bans_and_lift_of_others_never_wait_for_a_running_command) {
    fake_firewall::delay(60);
    auto r = make();
    std::thread t([&] { r->ban("192.0.2.1"); });
    // Without this wait the list could be read before ban() had started its command, and an empty
    // one would prove nothing.
    ASSERT_TRUE(wait_until([] { return fake_firewall::count("ufw insert") == 1; }, 1200));
    EXPECT_TRUE(r->active_bans().empty());
    EXPECT_EQ(fake_firewall::calls().size(), 1u);  // still the one command
    t.join();
    EXPECT_EQ(r->active_bans().size(), 1u);
}

// --- IPv6 prefixes ---

TEST_F(options_fixture, under_a_prefix_an_ipv6_address_stands_for_its_network) {
    opts.ipv6_prefix = 64;
    auto r = make();
    const std::string net = "2001:db8:1:2::/64";
    EXPECT_TRUE(r->fail("2001:db8:1:2::1"));
    // Upper case and other low bits make no difference: the first 64 bits, 2001:db8:1:2, are the
    // same, so this is the network's second failure.
    EXPECT_TRUE(r->fail("2001:DB8:1:2:aaaa::5"));
    EXPECT_TRUE(r->unfail("2001:db8:1:2::7"));  // the network's record
    // After unfail() the count starts again from zero, so it takes three more failures to ban.
    EXPECT_TRUE(r->fail("2001:db8:1:2::1"));
    EXPECT_TRUE(r->fail("2001:db8:1:2::2"));
    EXPECT_TRUE(r->fail("2001:db8:1:2:ffff:ffff:ffff:ffff"));  // the third of the network
    EXPECT_EQ(fake_firewall::calls(), std::vector<std::string>{insert(net)});
    EXPECT_TRUE(r->is_banned("2001:db8:1:2::9"));
    EXPECT_FALSE(r->is_banned("2001:db8:1:3::1"));
    EXPECT_EQ(read_file(store).rfind(net + "-", 0), 0u) << read_file(store);
    EXPECT_TRUE(r->ban("2001:db8:1:2::abc"));  // already banned
    EXPECT_EQ(fake_firewall::count("ufw insert"), 1);

    // IPv4 and IPv4-mapped addresses stay per address.
    ASSERT_TRUE(r->ban("192.0.2.1"));
    // The mapped form counts as 192.0.2.2. Cut to 64 bits as an IPv6 address it would become
    // ::/64, which holds the mapped form of every IPv4 address.
    ASSERT_TRUE(r->ban("::ffff:192.0.2.2"));
    EXPECT_FALSE(r->is_banned("192.0.2.3"));
    EXPECT_EQ(fake_firewall::count(insert("192.0.2.2")), 1);  // its rule names the IPv4 address

    EXPECT_TRUE(r->lift("2001:db8:1:2::5"));
    EXPECT_EQ(fake_firewall::count(remove(net)), 1);
    EXPECT_FALSE(r->is_banned("2001:db8:1:2::1"));

    // What it stored loads back as the network.
    ASSERT_TRUE(r->ban("2001:db8:1:2::1"));
    r.reset();
    EXPECT_TRUE(make()->is_banned("2001:db8:1:2::77"));
}

// Overlap counts in both directions. fd00:1:2::1 stands for fd00:1:2::/48, which lies inside the
// listed fd00:1::/32, while fd00:5:5::9 stands for fd00:5:5::/48, which holds the listed
// fd00:5:5:1::/64. A rule for either network would shut out listed addresses.
TEST_F(options_fixture, a_network_holding_a_white_listed_address_is_never_banned) {
    opts.ipv6_prefix = 48;
    auto r = make(long_time, 2);
    r->add_white_list("2001:db8:5:9::1");
    r->add_white_list("fd00:1::/32");      // holds the /48
    r->add_white_list("fd00:5:5:1::/64");  // inside the /48
    for (const std::string ip : {"2001:db8:5::1", "fd00:1:2::1", "fd00:5:5::9"}) {
        SCOPED_TRACE(ip);
        EXPECT_FALSE(r->ban(ip));
        EXPECT_FALSE(r->fail(ip));
        EXPECT_FALSE(r->is_banned(ip));
    }
    EXPECT_TRUE(r->ban("2001:db8:6::1"));
    EXPECT_EQ(fake_firewall::calls(), std::vector<std::string>{insert("2001:db8:6::/48")});
}

// Lines written under another prefix, or none, are lifted as they stand.
TEST_F(options_fixture, lines_of_another_prefix_load_and_lift_as_they_are) {
    // The two lines stamped 100 are long past a one-minute ban. The third is stamped 100000
    // seconds ahead, so the sped-up clock does not run it out during the test.
    write_file(store, store_line("2001:db8::/48", 100) + store_line("2001:db8:7::5", 100) +
                          store_line("2001:db8:9::/64", std::time(nullptr) + 100000));
    opts.ipv6_prefix = 64;
    sentrel r(1, 30, 3, store, opts);
    EXPECT_TRUE(r.is_banned("2001:db8:9::1"));
    ASSERT_TRUE(wait_until([] { return fake_firewall::count("ufw delete") == 2; }, 1200));
    EXPECT_EQ(fake_firewall::count(remove("2001:db8::/48")), 1);
    EXPECT_EQ(fake_firewall::count(remove("2001:db8:7::5")), 1);
    // The address is cut to 2001:db8:9::/64, the same text as the stored entry, and so finds it.
    EXPECT_TRUE(r.lift("2001:db8:9::abcd"));
    EXPECT_EQ(fake_firewall::count(remove("2001:db8:9::/64")), 1);
}

TEST_F(options_fixture, a_prefix_out_of_range_fails_construction) {
    for (unsigned prefix : {0u, 129u, 1000u}) {
        opts.ipv6_prefix = prefix;
        EXPECT_THROW(make(), std::invalid_argument) << prefix;
    }
    opts.ipv6_prefix = 128;
    auto r = make();
    ASSERT_TRUE(r->ban("2001:db8::1"));
    EXPECT_FALSE(r->is_banned("2001:db8::2"));
}

// --- events ---

struct recorded {
    // Events come from the test's thread and from the registry's worker, so the list is locked;
    // all() returns a copy that can be read without the lock.
    std::mutex lock;
    std::vector<sentrel::event> events;
    std::vector<sentrel::event> all() {
        std::lock_guard<std::mutex> g(lock);
        return events;
    }
};

TEST_F(options_fixture, events_tell_of_every_ban_lift_refusal_and_failed_command) {
    recorded seen;
    // The worker may report the expiry before make_unique has returned, so the callback waits
    // until this pointer is stored.
    std::atomic<sentrel*> made{nullptr};  // set while the worker may already run
    opts.on_event = [&](const sentrel::event& e) {
        sentrel* registry = nullptr;
        while ((registry = made.load()) == nullptr) std::this_thread::yield();
        // Every lock of the registry is free: each of these would deadlock.
        registry->is_banned(e.address);
        registry->active_bans();
        registry->unfail(e.address);
        registry->is_in_white_list(e.address);
        std::lock_guard<std::mutex> g(seen.lock);
        seen.events.push_back(e);
    };
    // Stamped in 1970, under one-minute bans, this line has already run out when it is loaded and
    // gives the first event.
    write_file(store, store_line("192.0.2.99", 100));
    const std::time_t start = std::time(nullptr);
    auto r = std::make_unique<sentrel>(1, long_time, 2, store, opts);
    made = r.get();
    r->add_white_list("192.0.2.200");

    // The expiry is reported from the worker; waiting for it here fixes its place ahead of the
    // events of the calls below.
    ASSERT_TRUE(wait_until([&] { return seen.all().size() == 1; }, 1200));  // the expiry
    ASSERT_TRUE(r->ban("192.0.2.1"));
    r->fail("192.0.2.2");
    r->fail("192.0.2.2");
    EXPECT_FALSE(r->ban("192.0.2.200"));
    EXPECT_FALSE(r->fail("192.0.2.200"));
    EXPECT_FALSE(r->ban("not an address"));
    ASSERT_TRUE(r->lift("192.0.2.1"));
    fake_firewall::answer("insert", "ERROR\n");
    EXPECT_FALSE(r->ban("192.0.2.3"));
    fake_firewall::answer("delete", "ERROR\n");
    EXPECT_FALSE(r->lift("192.0.2.2"));

    struct expected {
        kind what;
        reason why;
        std::string address;
        bool command;
    };
    const std::vector<expected> table = {
        {kind::lift, reason::expiry, "192.0.2.99", true},
        {kind::ban, reason::request, "192.0.2.1", true},
        {kind::ban, reason::failures, "192.0.2.2", true},
        {kind::refused, reason::request, "192.0.2.200", false},
        {kind::refused, reason::failures, "192.0.2.200", false},
        {kind::refused, reason::request, "not an address", false},
        {kind::lift, reason::on_demand, "192.0.2.1", true},
        {kind::command_failed, reason::request, "192.0.2.3", true},
        {kind::command_failed, reason::on_demand, "192.0.2.2", true},
    };
    const auto events = seen.all();
    ASSERT_EQ(events.size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i].what, table[i].what);
        EXPECT_EQ(events[i].why, table[i].why);
        EXPECT_EQ(events[i].address, table[i].address);
        EXPECT_EQ(events[i].command.count() > 0, table[i].command);
        EXPECT_GE(events[i].at, start);
        EXPECT_LE(events[i].at, std::time(nullptr));
    }
}

TEST_F(options_fixture, what_the_callback_throws_is_ignored) {
    int calls = 0;
    opts.on_event = [&](const sentrel::event&) {
        ++calls;
        throw std::runtime_error("logger down");
    };
    auto r = make(long_time, 2);
    EXPECT_TRUE(r->ban("192.0.2.1"));
    EXPECT_TRUE(r->fail("192.0.2.2"));
    EXPECT_TRUE(r->fail("192.0.2.2"));
    EXPECT_TRUE(r->lift("192.0.2.1"));
    EXPECT_TRUE(r->is_banned("192.0.2.2"));
    // One for the ban, one for the second failure and one for the lift; the first failure gives
    // none.
    EXPECT_EQ(calls, 3);
}

// --- repeat offenders ---

class repeat_offenders : public options_fixture {
protected:
    std::string past = store + ".history";
    void SetUp() override {
        // Each repeat doubles the ban, up to 5 minutes. SetUp() runs before the test body, so
        // make() sees both values.
        opts.repeat_factor = 2;
        opts.max_ban_minutes = 5;
    }
    // The length the history remembers for `entry`, in seconds; -1 if none.
    long long remembered(const std::string& entry) {
        std::istringstream in(read_file(past));
        // Takes three words at a time: the entry, the time of its ban and the length. A last group
        // with fewer words ends the loop.
        for (std::string e, at, length; in >> e >> at >> length;) {
            if (e == entry) return std::stoll(length);
        }
        return -1;
    }
};

// Lifting does not clear the history, so each round builds on the last length: 60 seconds, 120,
// 240, then 480 cut to the maximum of 300.
TEST_F(repeat_offenders, each_ban_again_lasts_longer_up_to_the_maximum) {
    auto r = make(1);
    std::vector<long long> lengths;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(r->ban("192.0.2.1"));
        lengths.push_back(remembered("192.0.2.1"));
        ASSERT_TRUE(r->lift("192.0.2.1"));
    }
    EXPECT_EQ(lengths, (std::vector<long long>{60, 120, 240, 300}));
    ASSERT_TRUE(r->ban("192.0.2.2"));
    EXPECT_EQ(remembered("192.0.2.2"), 60);
    // The store's format is as without them.
    EXPECT_EQ(stored(store).rfind("192.0.2.2-", 0), 0u);
    EXPECT_EQ(line_count(stored(store)), 1);
}

// The worker lifts each ban after its own length, also for bans loaded back.
TEST_F(repeat_offenders, the_worker_honours_each_bans_length_across_a_restart) {
    const long long now = std::time(nullptr);
    write_file(store, store_line("192.0.2.1", now - 30) + store_line("192.0.2.2", now - 30));
    write_file(past, "192.0.2.1 " + std::to_string(now - 30) + " 240\n");
    auto r = make(1);
    ASSERT_TRUE(wait_until([&] { return !r->is_banned("192.0.2.2"); }, 1200));
    EXPECT_TRUE(r->is_banned("192.0.2.1"));
    ::sleep(90);  // past its first minute and more
    EXPECT_TRUE(r->is_banned("192.0.2.1"));
    ASSERT_TRUE(wait_until([&] { return !r->is_banned("192.0.2.1"); }, 1200));
    EXPECT_GE(std::time(nullptr) - (now - 30), 240);
}

TEST_F(repeat_offenders, a_ban_long_past_is_forgotten) {
    const long long now = std::time(nullptr);
    // Ended more than the maximum ago, and one recent; a malformed line.
    write_file(past, "192.0.2.1 1000 240\n192.0.2.2 " + std::to_string(now - 10) + " 120\nnonsense\n");
    auto r = make(1);
    ASSERT_TRUE(r->ban("192.0.2.1"));
    ASSERT_TRUE(r->ban("192.0.2.2"));
    EXPECT_EQ(remembered("192.0.2.1"), 60);
    EXPECT_EQ(remembered("192.0.2.2"), 240);
    EXPECT_EQ(line_count(read_file(past)), 2);
}

TEST_F(repeat_offenders, the_history_stays_bounded) {
    const long long now = std::time(nullptr);
    std::string lines;
    for (int i = 0; i < 12000; ++i) {
        lines += "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                 std::to_string(i % 256) + " " + std::to_string(now - 12000 + i) + " 60\n";
    }
    write_file(past, lines);
    auto r = make(1);
    ASSERT_TRUE(r->ban("192.0.2.1"));
    EXPECT_LE(line_count(read_file(past)), 10000);
    EXPECT_EQ(remembered("192.0.2.1"), 60);
}

TEST_F(repeat_offenders, are_off_by_default) {
    // Two ways of being off: the defaults, and a factor with the maximum left at its default. In
    // both cases a ban and a lift leave no history file.
    for (const auto& o : {sentrel::options{}, [] {
                              sentrel::options x;
                              x.repeat_factor = 2;  // no maximum above the length
                              return x;
                          }()}) {
        opts = o;
        auto r = make(1);
        ASSERT_TRUE(r->ban("192.0.2.1"));
        ASSERT_TRUE(r->lift("192.0.2.1"));
        EXPECT_FALSE(file_exists(past));
    }
}

}  // namespace
