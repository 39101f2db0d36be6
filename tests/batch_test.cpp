// The registry over a firewall of the test's own, which records every batch,
// can be slowed and refuses batches that carry a chosen address: how bans
// share commands, what each caller learns, and what the worker lifts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "firewall.h"
#include "sentrel/sentrel.h"
#include "store.h"
#include "support.h"

namespace {

using namespace testing_support;
using orvane::sentrel;
using orvane::detail::ban_request;

constexpr unsigned long_time = 70000000;  // minutes: no pass lifts anything

// What the fake firewall saw and how it behaves; shared with the test, since
// the registry owns the firewall itself.
struct fake_state {
    std::mutex lock;
    std::size_t limit = 100000;
    unsigned delay_us = 0;         // on the test's sped-up clock
    std::set<std::string> refuse;  // a batch carrying one of these fails whole
    std::set<std::string> keep;    // lifts of these are refused
    bool gate_closed = false;      // bans wait for open_gate()
    std::condition_variable gate;
    std::vector<std::vector<std::string>> bans;  // every ban command's addresses
    std::vector<bool> outcomes;                  // and its answer
    std::vector<std::vector<std::string>> lifts;
    std::vector<std::vector<ban_request>> ensures;
    std::string store;  // when set: its lines are counted at each ban command
    std::vector<long> lines_at_ban;
    int running = 0;
    int overlaps = 0;

    void open_gate() {
        {
            std::lock_guard<std::mutex> guard(lock);
            gate_closed = false;
        }
        gate.notify_all();
    }
    std::size_t ban_commands() {
        std::lock_guard<std::mutex> guard(lock);
        return bans.size();
    }
};

class fake final : public orvane::detail::firewall {
public:
    explicit fake(std::shared_ptr<fake_state> s) : s(std::move(s)) {}
    std::size_t batch_limit() const override { return s->limit; }
    bool ensure(const std::vector<ban_request>& in_force) override {
        std::lock_guard<std::mutex> guard(s->lock);
        s->ensures.push_back(in_force);
        return true;
    }
    bool ban(const std::vector<ban_request>& batch) override {
        std::unique_lock<std::mutex> guard(s->lock);
        if (s->running++ > 0) ++s->overlaps;
        std::vector<std::string> ips;
        bool ok = batch.size() <= s->limit;
        for (const auto& b : batch) {
            ips.push_back(b.address);
            ok = ok && s->refuse.count(b.address) == 0;
        }
        s->bans.push_back(ips);
        s->outcomes.push_back(ok);
        if (!s->store.empty()) s->lines_at_ban.push_back(line_count(read_file(s->store)));
        s->gate.wait(guard, [this] { return !s->gate_closed; });
        const unsigned delay = s->delay_us;
        guard.unlock();
        if (delay > 0) ::usleep(delay);
        guard.lock();
        --s->running;
        return ok;
    }
    std::vector<bool> lift(const std::vector<std::string>& batch) override {
        std::lock_guard<std::mutex> guard(s->lock);
        s->lifts.push_back(batch);
        std::vector<bool> lifted;
        for (const auto& ip : batch) lifted.push_back(s->keep.count(ip) == 0);
        return lifted;
    }

private:
    std::shared_ptr<fake_state> s;
};

class batches : public ::testing::Test {
protected:
    temp_dir dir;
    std::string store = dir.path("bans.db");
    std::shared_ptr<fake_state> fw = std::make_shared<fake_state>();

    std::unique_ptr<sentrel> make(unsigned ban_minutes = long_time, unsigned limit = 3) {
        return orvane::detail::registry_access::make(ban_minutes, long_time, limit, store,
                                                     std::make_unique<fake>(fw));
    }
    std::multiset<std::string> stored() const {
        std::multiset<std::string> out;
        std::istringstream in(testing_support::stored(store));
        orvane::detail::read_store(in, [&](const std::string& a, std::int64_t) { out.insert(a); });
        return out;
    }
};

std::string own_address(int thread, int step) {
    return "10." + std::to_string(thread) + "." + std::to_string(step) + ".1";
}

std::string shared_address(int step) {
    return "198.51.100." + std::to_string(step);
}

// Sixteen callers and a slow command: while one command runs, the others'
// bans gather and go together in the next. Each caller gets the answer for
// its own address: white-listed ones are refused and never reach a command,
// an address that many callers ban at once goes in one command once.
TEST_F(batches, concurrent_bans_share_commands_and_get_their_own_answers) {
    constexpr int threads = 16, steps = 24;
    // 20 clock seconds, about 170 ms of real time: long beside a caller's way
    // back to the queue even on a loaded machine under a sanitizer.
    fw->delay_us = 20000000;
    auto r = make();
    for (int t = 0; t < threads; ++t) {
        for (int i = 3; i < steps; i += 7) r->add_white_list(own_address(t, i));
    }
    std::vector<std::vector<bool>> own(threads, std::vector<bool>(steps)), shared = own;
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < steps; ++i) {
                own[t][i] = r->ban(own_address(t, i));
                shared[t][i] = r->ban(shared_address((i + t) % steps));
            }
        });
    }
    for (auto& c : callers) c.join();

    std::multiset<std::string> commanded;
    std::size_t addresses = 0;
    for (const auto& b : fw->bans) {
        addresses += b.size();
        commanded.insert(b.begin(), b.end());
    }
    const double mean = static_cast<double>(addresses) / static_cast<double>(fw->bans.size());
    std::cout << addresses << " addresses in " << fw->bans.size() << " commands, " << mean << " on average:";
    for (const auto& b : fw->bans) std::cout << ' ' << b.size();
    std::cout << '\n';
    EXPECT_GE(mean, 8.0);
    EXPECT_EQ(fw->overlaps, 0);

    std::multiset<std::string> expected;
    for (int t = 0; t < threads; ++t) {
        for (int i = 0; i < steps; ++i) {
            const std::string ip = own_address(t, i);
            const bool listed = i % 7 != 3;
            EXPECT_EQ(own[t][i], listed) << ip;
            EXPECT_EQ(r->is_banned(ip), listed) << ip;
            EXPECT_EQ(commanded.count(ip), listed ? 1u : 0u) << ip;
            if (listed) expected.insert(ip);
            EXPECT_TRUE(shared[t][i]) << shared_address((i + t) % steps) << " for caller " << t;
        }
    }
    for (int i = 0; i < steps; ++i) {
        EXPECT_EQ(commanded.count(shared_address(i)), 1u) << shared_address(i);
        expected.insert(shared_address(i));
    }
    EXPECT_EQ(stored(), expected);
}

// A batch the firewall refuses fails every caller it carried and stores none
// of them; the store is what it was, and the next batch bans as usual.
TEST_F(batches, a_refused_batch_fails_each_of_its_callers_and_stores_none) {
    write_file(store, store_line("192.0.2.1", 1000));
    fw->refuse = {"10.0.0.5"};
    fw->gate_closed = true;  // the first command holds the others back
    auto r = make();
    std::thread first([&] { EXPECT_TRUE(r->ban("192.0.2.2")); });
    ASSERT_TRUE(wait_until([&] { return fw->ban_commands() == 1; }, 1200));
    constexpr int callers = 8;
    std::vector<char> answers(callers, 1);  // not vector<bool>: one byte per writer
    std::vector<std::thread> waiting;
    for (int i = 0; i < callers; ++i) {
        waiting.emplace_back([&, i] { answers[i] = r->ban("10.0.0." + std::to_string(i + 1)); });
    }
    ASSERT_TRUE(
        wait_until([&] { return orvane::detail::registry_access::waiting_bans(*r) == callers; }, 1200));
    fw->open_gate();
    first.join();
    for (auto& w : waiting) w.join();

    ASSERT_EQ(fw->bans.size(), 2u) << "the waiting callers went in more than one command";
    EXPECT_TRUE(fw->outcomes[0]);
    EXPECT_FALSE(fw->outcomes[1]);
    EXPECT_EQ(fw->bans[1].size(), static_cast<std::size_t>(callers));
    for (int i = 0; i < callers; ++i) {
        EXPECT_FALSE(answers[i]) << i;
        EXPECT_FALSE(r->is_banned("10.0.0." + std::to_string(i + 1)));
    }
    EXPECT_EQ(stored(), (std::multiset<std::string>{"192.0.2.1", "192.0.2.2"}));

    fw->refuse.clear();
    EXPECT_TRUE(r->ban("10.0.0.1"));
    EXPECT_EQ(stored(), (std::multiset<std::string>{"192.0.2.1", "192.0.2.2", "10.0.0.1"}));
}

// With repeat offenders on, the history beside the store is rewritten (and
// synced) once for each batch, not once for each of its bans: counted as
// the renames that put a new history in place.
TEST_F(batches, the_history_is_rewritten_once_a_batch) {
    sentrel::options opts;
    opts.repeat_factor = 2;
    opts.max_ban_minutes = 5;
    fw->gate_closed = true;
    auto r = orvane::detail::registry_access::make(1, long_time, 3, store, opts, std::make_unique<fake>(fw));
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // With the creations between them: the kernel merges a rename's event
    // into the same one just before it, left unread.
    ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_MOVED_TO | IN_CREATE), 0);
    std::thread first([&] { EXPECT_TRUE(r->ban("192.0.2.2")); });
    ASSERT_TRUE(wait_until([&] { return fw->ban_commands() == 1; }, 1200));
    constexpr int callers = 8;
    std::vector<std::thread> waiting;
    for (int i = 0; i < callers; ++i) {
        waiting.emplace_back([&, i] { EXPECT_TRUE(r->ban("10.0.0." + std::to_string(i + 1))); });
    }
    ASSERT_TRUE(
        wait_until([&] { return orvane::detail::registry_access::waiting_bans(*r) == callers; }, 1200));
    fw->open_gate();
    first.join();
    for (auto& w : waiting) w.join();
    // Usually two commands; fewer than one a ban is all the count needs.
    const std::size_t commands = fw->ban_commands();
    ASSERT_LT(commands, static_cast<std::size_t>(callers + 1)) << "no two bans went in one command";

    std::size_t rewrites = 0;
    alignas(inotify_event) char buffer[65536];
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
        for (char* at = buffer; at < buffer + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(at);
            if ((e->mask & IN_MOVED_TO) != 0 && e->len > 0 && std::string(e->name) == "bans.db.history")
                ++rewrites;
            at += sizeof(inotify_event) + e->len;
        }
    }
    ::close(watch);
    EXPECT_EQ(rewrites, commands);
    const std::string past = read_file(store + ".history");
    EXPECT_EQ(line_count(past), callers + 1) << past;
}

// A list is one call: answers in its order, entries in the firewall's
// batches, each batch in the store (one append) before its command. The
// white-listed, the malformed and repeats answer false and stop nothing, nor
// does a batch the firewall refuses.
TEST_F(batches, a_list_bans_in_batches_and_answers_in_order) {
    write_file(store, store_line("192.0.2.50", std::time(nullptr)));
    fw->limit = 3;
    fw->refuse = {"10.9.9.9"};
    fw->store = store;
    auto r = make();
    r->add_white_list("198.51.100.0/24");
    const std::vector<std::string> list = {
        "192.0.2.1",     "not an address", "203.0.113.7/24", "192.0.2.1",     "198.51.100.9",
        "10.0.0.2",      "10.0.0.3",       "2001:db8::/48",  "10.9.9.9",      "192.0.2.50",
        "198.51.0.0/16", "203.0.113.0/24", "10.0.0.0/0",     "2001:DB8::/48",
    };
    const std::vector<bool> expected = {true,  false, true, false, false, true,  false,
                                        false, false, true, false, false, false, false};
    EXPECT_EQ(r->ban(list), expected);
    EXPECT_EQ(fw->bans, (std::vector<std::vector<std::string>>{{"192.0.2.1", "203.0.113.0/24", "10.0.0.2"},
                                                               {"10.0.0.3", "2001:db8::/48", "10.9.9.9"}}));
    EXPECT_EQ(fw->lines_at_ban, (std::vector<long>{4, 7}));
    EXPECT_EQ(stored(),
              (std::multiset<std::string>{"192.0.2.50", "192.0.2.1", "203.0.113.0/24", "10.0.0.2"}));
    EXPECT_TRUE(r->is_banned("203.0.113.99"));
    EXPECT_FALSE(r->is_banned("10.0.0.3"));
    EXPECT_EQ(r->ban(std::vector<std::string>{}), std::vector<bool>{});
}

// A batch never carries more addresses than the firewall takes in one
// command; repeats of an address count once.
TEST_F(batches, a_batch_is_split_at_the_firewall_limit) {
    fw->limit = 4;
    fw->gate_closed = true;
    auto r = make();
    std::thread first([&] { EXPECT_TRUE(r->ban("192.0.2.1")); });
    ASSERT_TRUE(wait_until([&] { return fw->ban_commands() == 1; }, 1200));
    std::vector<std::thread> waiting;
    std::atomic<int> banned{0};
    for (int i = 0; i < 20; ++i) {
        waiting.emplace_back([&, i] { banned += r->ban("10.0.0." + std::to_string(i % 10)); });
    }
    ASSERT_TRUE(wait_until([&] { return orvane::detail::registry_access::waiting_bans(*r) == 20; }, 1200));
    fw->open_gate();
    first.join();
    for (auto& w : waiting) w.join();
    EXPECT_EQ(banned, 20);
    std::size_t addresses = 0;
    for (const auto& b : fw->bans) {
        EXPECT_LE(b.size(), 4u);
        EXPECT_EQ(std::set<std::string>(b.begin(), b.end()).size(), b.size()) << "an address twice";
        addresses += b.size();
    }
    EXPECT_EQ(addresses, 11u);
    EXPECT_EQ(stored().size(), 11u);
}

// The worker lifts a pass's expired bans in commands of the firewall's limit,
// keeps those the firewall would not lift, and tells the firewall at start
// what is in force and for how long.
TEST_F(batches, the_worker_lifts_in_batches_and_keeps_the_refused) {
    const long long now = std::time(nullptr);
    std::string content = store_line("192.0.2.100", now);  // lasts the hour
    for (int i = 1; i <= 7; ++i) content += store_line("192.0.2." + std::to_string(i), now - 7200);
    content += store_line("192.0.2.1", now - 7000);  // a duplicate: lifted with the first
    write_file(store, content);
    fw->limit = 3;
    fw->keep = {"192.0.2.5"};
    auto r = make(60);

    {
        std::lock_guard<std::mutex> guard(fw->lock);
        ASSERT_FALSE(fw->ensures.empty());
        const auto& first = fw->ensures.front();
        ASSERT_EQ(first.size(), 9u);
        EXPECT_EQ(first[0].address, "192.0.2.100");
        EXPECT_GT(first[0].seconds_left, 3000);
        EXPECT_LE(first[0].seconds_left, 3600);
        EXPECT_EQ(first[1].seconds_left, 1);  // over already: the next pass lifts it
    }
    ASSERT_TRUE(wait_until([&] { return !r->is_banned("192.0.2.7"); }, 600));
    std::lock_guard<std::mutex> guard(fw->lock);
    ASSERT_GE(fw->lifts.size(), 3u);
    EXPECT_EQ(fw->lifts[0], (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.3"}));
    EXPECT_EQ(fw->lifts[1], (std::vector<std::string>{"192.0.2.4", "192.0.2.5", "192.0.2.6"}));
    EXPECT_EQ(fw->lifts[2], (std::vector<std::string>{"192.0.2.7"}));
    EXPECT_TRUE(r->is_banned("192.0.2.5"));
    EXPECT_TRUE(r->is_banned("192.0.2.100"));
    EXPECT_FALSE(r->is_banned("192.0.2.1"));
    EXPECT_EQ(testing_support::stored(store),
              store_line("192.0.2.100", now) + store_line("192.0.2.5", now - 7200));
}

// --- failures ---

class failures : public batches {};

// The limit-th failure bans after it has let go of the failure records:
// another address's failure, and unfail, go through while that ban's command
// runs (the ufw firewall and its fake `sudo`, slowed down).
TEST_F(failures, other_calls_do_not_wait_for_a_ban_that_a_failure_triggered) {
    fake_firewall::delay(240);  // two seconds of real time
    sentrel r(long_time, long_time, 2, store);
    ASSERT_TRUE(r.fail("192.0.2.1"));
    std::atomic<bool> banned{false};
    std::thread banning([&] {
        EXPECT_TRUE(r.fail("192.0.2.1"));
        banned = true;
        EXPECT_TRUE(r.is_banned("192.0.2.1"));  // it returns after its ban
    });
    ASSERT_TRUE(wait_until([] { return fake_firewall::count("ufw insert") == 1; }, 1200));
    EXPECT_TRUE(r.fail("192.0.2.2"));
    EXPECT_TRUE(r.unfail("192.0.2.2"));
    EXPECT_FALSE(r.unfail("192.0.2.1"));  // dropped before its ban began
    EXPECT_TRUE(r.fail("192.0.2.3"));
    EXPECT_FALSE(banned) << "the calls above waited for the command";
    banning.join();
    EXPECT_FALSE(r.is_banned("192.0.2.3"));
}

std::string record_address(std::size_t i) {
    char text[32];
    std::snprintf(text, sizeof text, "fd00::%zx:%zx", i / 65536, i % 65536);
    return text;
}

// The records stop at their maximum: each new one past it drops the record
// whose first failure is the oldest, however often that one has failed since.
TEST_F(failures, the_oldest_record_goes_first_past_the_maximum) {
    constexpr std::size_t max = sentrel::max_failure_records;
    auto r = make(long_time, 1000);
    for (std::size_t i = 0; i < max; ++i) ASSERT_TRUE(r->fail(record_address(i)));
    ASSERT_TRUE(r->fail(record_address(0)));  // counted again: still the oldest
    ASSERT_TRUE(r->fail(record_address(max)));
    ASSERT_TRUE(r->fail(record_address(max + 1)));
    EXPECT_FALSE(r->unfail(record_address(0)));
    EXPECT_FALSE(r->unfail(record_address(1)));
    EXPECT_TRUE(r->unfail(record_address(2)));
    EXPECT_TRUE(r->unfail(record_address(max - 1)));
    EXPECT_TRUE(r->unfail(record_address(max + 1)));
    // Below the maximum again (three records gone): nothing more is dropped.
    ASSERT_TRUE(r->fail(record_address(max + 2)));
    EXPECT_TRUE(r->unfail(record_address(3)));
}

// --- lifts recorded beside the store ---

std::string lifts_of(const std::string& store) {
    return orvane::detail::beside(store, ".lifted");
}

ino_t inode_of(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The first line of a lifts file that belongs to the store as it is now:
// its device, inode and birth time.
std::string lifts_header(const std::string& store) {
    struct statx sx {};
    EXPECT_EQ(::statx(AT_FDCWD, store.c_str(), 0, STATX_INO | STATX_BTIME, &sx), 0);
    const std::string born = (sx.stx_mask & STATX_BTIME) == 0 ? "0.0"
                                                              : std::to_string(sx.stx_btime.tv_sec) + "." +
                                                                    std::to_string(sx.stx_btime.tv_nsec);
    return "sentrel-lifts " + std::to_string(::makedev(sx.stx_dev_major, sx.stx_dev_minor)) + " " +
           std::to_string(sx.stx_ino) + " " + born + "\n";
}

// Steps: "+A" bans A, "-A" lifts it, "|" restarts the registry. A lift
// leaves the store file as it was (no rewrite) and after the last restart
// exactly `banned` is listed and in the store.
struct lift_case {
    const char* name;
    std::vector<std::string> steps;
    std::set<std::string> banned;
};

class lift_records : public batches, public ::testing::WithParamInterface<lift_case> {};

TEST_P(lift_records, survive_a_restart_and_never_take_a_later_ban) {
    const auto& c = GetParam();
    auto r = make();
    const std::vector<std::string> all = {"192.0.2.1", "192.0.2.2", "2001:db8::/48"};
    for (const auto& step : c.steps) {
        SCOPED_TRACE(step);
        if (step == "|") {
            r.reset();
            r = make();
        } else if (step[0] == '+') {
            ASSERT_TRUE(r->ban(step.substr(1)));
        } else {
            const std::string before = read_file(store);
            const ino_t inode = inode_of(store);
            ASSERT_TRUE(r->lift(step.substr(1)));
            EXPECT_EQ(read_file(store), before) << "rewritten for a lift";
            EXPECT_EQ(inode_of(store), inode);
        }
    }
    r.reset();
    r = make();
    std::set<std::string> listed;
    for (const auto& b : r->active_bans()) listed.insert(b.address);
    EXPECT_EQ(listed, c.banned);
    for (const auto& a : all)
        EXPECT_EQ(r->is_banned(a == all[2] ? "2001:db8::1" : a), c.banned.count(a) != 0) << a;
    const auto in_store = stored();
    EXPECT_EQ(std::set<std::string>(in_store.begin(), in_store.end()), c.banned);
}

INSTANTIATE_TEST_SUITE_P(
    batches, lift_records,
    ::testing::Values(
        lift_case{"lifted_stays_lifted", {"+192.0.2.1", "+192.0.2.2", "-192.0.2.1"}, {"192.0.2.2"}},
        lift_case{"network", {"+2001:db8::/48", "+192.0.2.1", "-2001:db8::/48"}, {"192.0.2.1"}},
        // Within the same second as the lift: told apart by where the line is.
        lift_case{"banned_again", {"+192.0.2.1", "-192.0.2.1", "+192.0.2.1"}, {"192.0.2.1"}},
        lift_case{"lifted_twice", {"+192.0.2.1", "-192.0.2.1", "+192.0.2.1", "-192.0.2.1"}, {}},
        lift_case{
            "banned_again_after_a_restart", {"+192.0.2.1", "-192.0.2.1", "|", "+192.0.2.1"}, {"192.0.2.1"}},
        lift_case{"lifted_after_a_restart",
                  {"+192.0.2.1", "+192.0.2.2", "|", "-192.0.2.2", "|", "-192.0.2.1"},
                  {}}),
    [](const auto& info) { return std::string(info.param.name); });

// What a crash or an older version leaves on disk: a lifts file that names
// another store file (the store rewritten, the lifts not yet emptied, or
// rewritten by a version that knows no lifts file) lifts nothing and is begun
// anew by the next lift; a torn last record lifts nothing and the next record
// goes on a line of its own; a record lifts only lines before its length.
TEST_F(batches, a_lifts_file_left_by_a_crash_lifts_only_what_it_recorded) {
    const long long now = std::time(nullptr);
    write_file(store, store_line("192.0.2.1", now) + store_line("192.0.2.2", now));
    write_file(lifts_of(store), "sentrel-lifts 1 2 0.0\n192.0.2.1 " + std::to_string(now) + " 1000\n");
    auto r = make();
    EXPECT_TRUE(r->is_banned("192.0.2.1"));
    EXPECT_TRUE(r->is_banned("192.0.2.2"));
    ASSERT_TRUE(r->lift("192.0.2.2"));
    r.reset();
    r = make();
    EXPECT_TRUE(r->is_banned("192.0.2.1"));
    EXPECT_FALSE(r->is_banned("192.0.2.2"));
    r.reset();

    // A, B, C, D; lifted: A; B only before its own line (a later ban); C in
    // a record cut short; D with another time (its line written again by
    // hand, in place).
    const std::string a = store_line("192.0.2.1", now);
    const std::string t = " " + std::to_string(now) + " ";
    write_file(store, a + store_line("192.0.2.2", now) + store_line("192.0.2.3", now) +
                          store_line("192.0.2.4", now));
    write_file(lifts_of(store), lifts_header(store) + "192.0.2.1" + t + std::to_string(a.size()) +
                                    "\n192.0.2.2" + t + std::to_string(a.size()) + "\n192.0.2.4 " +
                                    std::to_string(now - 1) + " 1000\n192.0.2.3" + t + "99");
    r = make();
    EXPECT_FALSE(r->is_banned("192.0.2.1"));
    EXPECT_TRUE(r->is_banned("192.0.2.2"));
    EXPECT_TRUE(r->is_banned("192.0.2.3"));
    EXPECT_TRUE(r->is_banned("192.0.2.4"));
    ASSERT_TRUE(r->lift("192.0.2.3"));
    r.reset();
    r = make();
    EXPECT_FALSE(r->is_banned("192.0.2.1"));
    EXPECT_TRUE(r->is_banned("192.0.2.2"));
    EXPECT_FALSE(r->is_banned("192.0.2.3"));
    EXPECT_EQ(stored(), (std::multiset<std::string>{"192.0.2.2", "192.0.2.4"}));

    // Removed by hand between two lifts: the second makes it again, header
    // first (the first lift's record is gone with it).
    ASSERT_TRUE(r->ban("192.0.2.5"));
    ASSERT_TRUE(r->lift("192.0.2.4"));
    ASSERT_EQ(::unlink(lifts_of(store).c_str()), 0);
    ASSERT_TRUE(r->lift("192.0.2.5"));
    r.reset();
    r = make();
    EXPECT_FALSE(r->is_banned("192.0.2.5"));
    EXPECT_EQ(stored(), (std::multiset<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"}));
}

// Past a bound, a worker pass folds the lifts into the store: rewritten
// without them, and the lifts file emptied. The expiry of thousands of bans
// costs one short append per command meanwhile.
TEST_F(batches, the_worker_folds_many_lifts_into_the_store) {
    const long long now = std::time(nullptr);
    const std::string lasting = store_line("192.0.2.100", now);
    std::string content = lasting;
    const int expired = static_cast<int>(orvane::detail::lift_fold_bound) + 100;
    for (int i = 0; i < expired; ++i) {
        content += store_line("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), now - 7200);
    }
    write_file(store, content);
    fw->limit = 1000;
    auto r = make(60);
    ASSERT_TRUE(
        wait_until([&] { return read_file(store) == lasting && read_file(lifts_of(store)).empty(); }, 1800));
    EXPECT_TRUE(r->is_banned("192.0.2.100"));
    EXPECT_FALSE(r->is_banned("10.0.0.1"));
    std::lock_guard<std::mutex> guard(fw->lock);
    EXPECT_EQ(fw->lifts.size(), static_cast<std::size_t>((expired + 999) / 1000));
}

}  // namespace
