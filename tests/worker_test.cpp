// The expiry worker, on a clock sped up by libfaketime: a minute's pass takes
// a fraction of a second, and every wait below is in (fake) seconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sentrel/sentrel.h"
#include "support.h"

namespace {

using namespace testing_support;
using orvane::sentrel;

class worker : public ::testing::Test {
protected:
    temp_dir dir;
    std::string store = dir.path("bans.db");
    static std::string remove(const std::string& ip) { return "ufw delete deny from " + ip + " to any"; }

    // A ban dated 1970 whose delete is always refused marks the passes: as the
    // store's first line it is tried first in each, so its tries count them.
    // Arms the fake's answer and returns the line.
    const std::string marker = remove("192.0.2.250");
    static std::string mark_passes() {
        fake_firewall::answer("delete", "192.0.2.250", "ERROR: kept\n");
        return store_line("192.0.2.250", 100);
    }
    static int passes_begun() { return fake_firewall::count(remove("192.0.2.250")); }
    // The calls up to the marker's second try: the first pass whole.
    std::vector<std::string> calls_through_the_first_pass() const {
        EXPECT_TRUE(wait_until([] { return passes_begun() >= 2; }, 1200));
        auto calls = fake_firewall::calls();
        auto second = std::find(calls.begin(), calls.end(), marker);
        if (second != calls.end()) second = std::find(second + 1, calls.end(), marker);
        if (second != calls.end()) calls.erase(second + 1, calls.end());
        return calls;
    }
    // Waits until a whole pass has begun and ended after this call.
    static bool wait_for_a_whole_pass() {
        const int seen = passes_begun();
        return wait_until([&] { return passes_begun() >= seen + 2; }, 1200);
    }
};

TEST_F(worker, lifts_a_ban_after_its_length) {
    sentrel r(1, 30, 3, store);
    const std::time_t start = std::time(nullptr);
    ASSERT_TRUE(r.ban("192.0.2.1"));
    ASSERT_TRUE(r.ban("fd00::1"));
    ASSERT_TRUE(wait_until([&] { return !r.is_banned("192.0.2.1") && !r.is_banned("fd00::1"); }, 1200));
    EXPECT_GE(std::time(nullptr) - start, 60);
    EXPECT_EQ(fake_firewall::count(remove("192.0.2.1")), 1);
    EXPECT_EQ(fake_firewall::count(remove("fd00::1")), 1);
    EXPECT_TRUE(file_exists(store));
    EXPECT_EQ(stored(store), "");
}

// Minutes times 60 in 32 bits would wrap: a ban meant for 136 years would be
// lifted within a minute, and a failure record dropped as fast.
TEST_F(worker, long_lengths_do_not_wrap) {
    constexpr unsigned wraps_to_44_seconds = 71582789;
    sentrel r(wraps_to_44_seconds, wraps_to_44_seconds, 2, store);
    ASSERT_TRUE(r.ban("192.0.2.1"));
    ASSERT_TRUE(r.fail("192.0.2.2"));
    ::sleep(200);  // three passes
    EXPECT_TRUE(r.is_banned("192.0.2.1"));
    EXPECT_TRUE(r.fail("192.0.2.2"));  // the record is still open: this one bans
    EXPECT_TRUE(r.is_banned("192.0.2.2"));
    EXPECT_EQ(fake_firewall::count("ufw delete"), 0);
}

struct delete_case {
    const char* name;
    const char* answer;
    bool lifted;
};
void PrintTo(const delete_case& c, std::ostream* os) {
    *os << c.name;
}

class delete_answers : public worker, public ::testing::WithParamInterface<delete_case> {};

// A delete that is not confirmed keeps the entry, and the next pass retries it.
TEST_P(delete_answers, decide_whether_the_ban_is_lifted) {
    const auto& c = GetParam();
    fake_firewall::answer("delete", c.answer);
    write_file(store, store_line("192.0.2.9", 1000));
    sentrel r(1, 30, 3, store);
    if (c.lifted) {
        ASSERT_TRUE(wait_until([&] { return !r.is_banned("192.0.2.9"); }, 1200));
        EXPECT_EQ(stored(store), "");
        EXPECT_EQ(fake_firewall::count("ufw delete"), 1);
    } else {
        ASSERT_TRUE(wait_until([] { return fake_firewall::count("ufw delete") >= 2; }, 1200));
        EXPECT_TRUE(r.is_banned("192.0.2.9"));
        EXPECT_EQ(read_file(store), store_line("192.0.2.9", 1000));
    }
}

INSTANTIATE_TEST_SUITE_P(
    worker, delete_answers,
    ::testing::Values(delete_case{"deleted", "Rule deleted\n", true},
                      delete_case{"deleted_v6", "Rule deleted (v6)\n", true},
                      delete_case{"no_line_feed", "Rule deleted", false}, delete_case{"nothing", "", false},
                      // Not there: lifted already (by hand, or by a command that outlived its caller).
                      delete_case{"non_existent", "Could not delete non-existent rule\n", true},
                      delete_case{"non_existent_v6", "Could not delete non-existent rule (v6)\n", true},
                      delete_case{"non_existent_then_more", "Could not delete non-existent rule\nERROR\n",
                                  false},
                      delete_case{"two_lines", "Rule deleted\nRule deleted\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(worker, lifts_expired_loaded_bans_at_the_first_pass_and_keeps_the_rest) {
    const long long now = std::time(nullptr);
    const std::string marked = mark_passes();
    write_file(store, marked + store_line("192.0.2.1", now - 7200) + store_line("192.0.2.2", now + 100000) +
                          store_line("192.0.2.3", now - 3600));
    sentrel r(60, 30, 3, store);
    EXPECT_EQ(calls_through_the_first_pass(),
              (std::vector<std::string>{marker, remove("192.0.2.1"), remove("192.0.2.3"), marker}));
    EXPECT_FALSE(r.is_banned("192.0.2.1"));
    EXPECT_FALSE(r.is_banned("192.0.2.3"));
    EXPECT_TRUE(r.is_banned("192.0.2.2"));
    EXPECT_EQ(stored(store), marked + store_line("192.0.2.2", now + 100000));
    EXPECT_EQ(fake_firewall::count("ufw insert"), 0);
}

// Two entries for one address stand for one rule: one delete lifts both.
TEST_F(worker, lifts_duplicate_entries_with_one_delete) {
    write_file(store,
               store_line("192.0.2.1", 100) + store_line("192.0.2.5", 150) + store_line("192.0.2.1", 200));
    sentrel r(1, 30, 3, store);
    ASSERT_TRUE(wait_until([&] { return !r.is_banned("192.0.2.1") && !r.is_banned("192.0.2.5"); }, 1200));
    EXPECT_EQ(fake_firewall::count(remove("192.0.2.1")), 1);
    EXPECT_EQ(stored(store), "");
}

TEST_F(worker, a_ban_length_of_zero_lifts_at_the_first_pass) {
    write_file(store, mark_passes());
    sentrel r(0, 0, 2, store);
    ASSERT_TRUE(r.ban("192.0.2.1"));
    r.fail("192.0.2.2");
    EXPECT_EQ(calls_through_the_first_pass(),
              (std::vector<std::string>{"ufw insert 1 deny from 192.0.2.1 to any", marker,
                                        remove("192.0.2.1"), marker}));
    EXPECT_FALSE(r.is_banned("192.0.2.1"));
    EXPECT_FALSE(r.unfail("192.0.2.2"));  // dropped by the same pass
}

TEST_F(worker, drops_failure_records_after_their_window) {
    write_file(store, mark_passes());
    sentrel r(100000, 1, 3, store);
    r.fail("192.0.2.1");
    r.fail("192.0.2.1");
    const std::time_t window_end = std::time(nullptr) + 60;
    while (std::time(nullptr) <= window_end) ::sleep(1);
    ASSERT_TRUE(wait_for_a_whole_pass());
    r.fail("192.0.2.1");
    EXPECT_FALSE(r.is_banned("192.0.2.1"));  // counting started again
    EXPECT_TRUE(r.unfail("192.0.2.1"));
}

TEST_F(worker, destruction_returns_within_about_a_second_and_a_pass) {
    const std::time_t start = std::time(nullptr);
    { sentrel r(1, 30, 3, store); }
    EXPECT_LE(std::time(nullptr) - start, 20);  // a whole minute's sleep would be 60

    // A stop during a lift waits for its command, then for no more sleep.
    fake_firewall::hold(true);
    write_file(store, store_line("192.0.2.1", 100));
    auto r = std::make_unique<sentrel>(1, 30, 3, store);
    const bool lifting = wait_until([] { return fake_firewall::count("ufw delete") == 1; }, 1200);
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        r.reset();
        stopped = true;
    });
    ::sleep(30);
    EXPECT_FALSE(stopped);  // still waiting for the command
    const std::time_t release = std::time(nullptr);
    fake_firewall::hold(false);
    const bool ended = wait_until([&] { return stopped.load(); }, 1200);
    const std::time_t end = std::time(nullptr);
    stopper.join();
    ASSERT_TRUE(lifting);
    ASSERT_TRUE(ended);
    // The rest of the command (a few processes) and scheduling margins;
    // another minute's sleep would be 60 more.
    EXPECT_LE(end - release, 50);
    EXPECT_EQ(stored(store), "");
}

// Wherever in its sleep the worker is, a stop is seen within about a second,
// and the pass that follows (nothing to lift here) is quick.
class stop_during_sleep : public worker, public ::testing::WithParamInterface<unsigned> {};

TEST_P(stop_during_sleep, returns_within_about_a_second) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto r = std::make_unique<sentrel>(1, 30, 3, store);
        if (GetParam() > 0) ::sleep(GetParam());
        const std::time_t stop = std::time(nullptr);
        r.reset();
        // One second, plus wide scheduling margins (a fake second is 8 ms):
        // below the rest of a minute's sleep, 30 s at the least here.
        EXPECT_LE(std::time(nullptr) - stop, 20);
    }
}

INSTANTIATE_TEST_SUITE_P(worker, stop_during_sleep, ::testing::Values(0u, 1u, 30u, 59u, 61u),
                         [](const auto& info) { return "after_" + std::to_string(info.param) + "_s"; });

}  // namespace
