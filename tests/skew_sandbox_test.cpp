// A host whose clock is five minutes ahead, in a fleet on real packets:
// scripts/sandbox --hosts 3 gives each host a namespace, nftables and
// listener of its own. Hosts 1 and 2 run sentrel-fleet-host on the real
// clock, host 3 under libfaketime 300 s ahead (nftables in-process as root,
// so no sudo drops the preload), all sharing a redis-server of the test's own
// on the real clock. The shared ends of bans must end at the same moment
// everywhere, whichever host made them: the client is let in again by every
// host within seconds of the others.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fleet_host_process.h"
#include "redis_support.h"
#include "sandbox_support.h"

namespace {

using namespace fleet_sandbox;
using testing_support::redis_server;

constexpr int host_count = 3;
constexpr int skewed = 2;  // host 3
constexpr std::int64_t second_us = 1000000;
constexpr std::int64_t skew_us = 300 * second_us;
const char* const skew_faketime = "+300";
constexpr std::int64_t ban_s = 60;
const std::string fleet_name = "sandbox";

// A nft duration ("59s420ms", "1m", "1h2m3s") in microseconds; -1 when it is
// not one.
std::int64_t nft_duration_us(const std::string& text) {
    std::int64_t total = 0;
    std::size_t i = 0;
    if (text.empty()) return -1;
    while (i < text.size()) {
        std::size_t digits = i;
        while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits])) != 0) ++digits;
        if (digits == i) return -1;
        const std::int64_t n = std::stoll(text.substr(i, digits - i));
        std::size_t unit_end = digits;
        while (unit_end < text.size() && std::isalpha(static_cast<unsigned char>(text[unit_end])) != 0)
            ++unit_end;
        const std::string unit = text.substr(digits, unit_end - digits);
        if (unit == "ms") {
            total += n * 1000;
        } else if (unit == "s") {
            total += n * second_us;
        } else if (unit == "m") {
            total += n * 60 * second_us;
        } else if (unit == "h") {
            total += n * 3600 * second_us;
        } else if (unit == "d") {
            total += n * 86400 * second_us;
        } else {
            return -1;
        }
        i = unit_end;
    }
    return total;
}

// When each address of one host's IPv4 set leaves it by its kernel timeout:
// the moment of the listing plus the "expires" nft gives (realtime us).
std::map<std::string, std::int64_t> kernel_ends(const std::string& ns) {
    const std::int64_t listed = now_us();
    std::string all = output_of("ip netns exec " + ns + " nft list set inet sentrel ban4 2>/dev/null");
    std::map<std::string, std::int64_t> ends;
    const auto open = all.find("elements = {");
    if (open == std::string::npos) return ends;
    all = all.substr(open + 12, all.find('}', open) - open - 12);
    std::istringstream in(all);
    for (std::string one; std::getline(in, one, ',');) {
        const auto w = words(one);
        const auto at = std::find(w.begin(), w.end(), "expires");
        if (w.empty() || at == w.end() || at + 1 == w.end()) continue;
        const std::int64_t left = nft_duration_us(*(at + 1));
        if (left >= 0) ends[w.front()] = listed + left;
    }
    return ends;
}

// The first moment `src` connects to `dst` (realtime us, when the attempt
// returned), trying from `from_us` every half second until `until_us`; 0 if
// never. Each attempt on its own thread: a refused one takes the helper's
// whole timeout.
std::int64_t let_in_at(const std::string& src, const std::string& dst, std::int64_t from_us,
                       std::int64_t until_us) {
    const auto at = [](std::int64_t us) {
        return std::chrono::system_clock::time_point(std::chrono::microseconds(us));
    };
    std::vector<std::future<std::int64_t>> tries;
    std::int64_t first = 0;
    // A watch that fell behind (a loaded machine) goes on from now, without
    // a burst of the attempts it missed.
    for (std::int64_t next = from_us; next < until_us && first == 0;
         next = std::max(next + 500000, now_us())) {
        std::this_thread::sleep_until(at(next));
        tries.push_back(
            std::async(std::launch::async, [src, dst] { return connects(src, dst) ? now_us() : 0; }));
        // A finished future gives its value once: read each as it is done.
        for (auto it = tries.begin(); it != tries.end();) {
            if (it->wait_for(0s) != std::future_status::ready) {
                ++it;
                continue;
            }
            const std::int64_t t = it->get();
            if (t != 0 && (first == 0 || t < first)) first = t;
            it = tries.erase(it);
        }
    }
    for (auto& t : tries) {
        const std::int64_t v = t.get();
        if (v != 0 && (first == 0 || v < first)) first = v;
    }
    return first;
}

std::string seconds(std::int64_t us) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%+.2f s", static_cast<double>(us) / second_us);
    return buf;
}

class skewed_fleet : public ::testing::Test {
protected:
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        auto taken = take_hosts(host_count);
        ASSERT_EQ(taken.why, "");
        ns = std::move(taken.ns);
        host4 = std::move(taken.host4);
        client4 = env("SANDBOX_CLIENT4");
        extra4 = words(env("SANDBOX_EXTRA4"));
        ASSERT_GE(extra4.size(), 1u);
        char tmpl[] = "/tmp/sentrel-skewsb.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        redis = std::make_unique<redis_server>();
        for (int i = 0; i < host_count; ++i) {
            ASSERT_TRUE(wait_for([&] { return connects(client4, host4[i]); }, 20s))
                << "the client does not reach host " << i + 1;
        }
        hosts.resize(host_count);
        for (int i = 0; i < host_count; ++i) start_host(i);
        for (int i = 0; i < host_count; ++i) {
            ASSERT_TRUE(wait_for([&] { return hosts[i]->in_fleet(); }, 20s))
                << "host " << i + 1 << " never joined";
        }
    }

    void TearDown() override {
        hosts.clear();
        redis.reset();
        if (!dir.empty()) output_of("rm -rf " + dir);
    }

    void start_host(int i) {
        const std::vector<std::string> args{"--store",       dir + "/host" + std::to_string(i + 1) + ".db",
                                            "--redis",       redis->address(),
                                            "--fleet",       fleet_name,
                                            "--firewall",    "nft",
                                            "--ban-minutes", std::to_string(ban_s / 60)};
        if (i != skewed) {
            hosts[i] = std::make_unique<host_process>(ns[i], args);
            return;
        }
        // host_process starts its program with this process's environment:
        // the preload is in it for that moment only. No other thread of the
        // test reads the environment or starts a process meanwhile.
        ::setenv("LD_PRELOAD", SENTREL_FAKETIME_LIB, 1);
        ::setenv("FAKETIME", skew_faketime, 1);
        hosts[i] = std::make_unique<host_process>(ns[i], args);
        ::unsetenv("LD_PRELOAD");
        ::unsetenv("FAKETIME");
    }

    // A host's event times are on its own clock: the skewed one's, back on the real.
    std::int64_t real(int host, std::int64_t at_us) const { return host == skewed ? at_us - skew_us : at_us; }

    // Whether `src` reaches each host, tried at once.
    std::vector<bool> reach(const std::string& src) { return reach_each(src, host4); }

    // The end the server holds for `ip`, in its (real) seconds; 0: none.
    std::int64_t shared_end(const std::string& ip) {
        const std::string score = redis->command({"ZSCORE", fleet_name + ":bans", ip});
        return score.empty() ? 0 : std::stoll(score);
    }

    std::set<std::string> shared_bans() {
        const auto w = words(redis->command({"ZRANGE", fleet_name + ":bans", "0", "-1"}));
        return {w.begin(), w.end()};
    }

    std::vector<std::string> ns, host4, extra4;
    std::string client4, dir;
    std::unique_ptr<redis_server> redis;
    std::vector<std::unique_ptr<host_process>> hosts;
};

TEST_F(skewed_fleet, a_host_five_minutes_ahead_ends_shared_bans_with_the_others_both_ways) {
    // The skew as the host itself answers it.
    const std::int64_t asked = now_us();
    const auto [joined, its_time] = hosts[skewed]->call("fleet");
    const std::int64_t answered = now_us();
    ASSERT_TRUE(joined);
    const std::int64_t measured_skew = its_time - (asked + answered) / 2;
    std::printf("host 3's clock is %s ahead (the call took %s)\n", seconds(measured_skew).c_str(),
                milliseconds(answered - asked).c_str());
    ASSERT_NEAR(measured_skew, skew_us, second_us) << "host 3 is not on libfaketime's clock";
    ASSERT_EQ(reach(client4), (std::vector<bool>{true, true, true}));
    ASSERT_EQ(reach(extra4[0]), (std::vector<bool>{true, true, true}));

    // Two one-minute bans: one by a host on the real clock, one by the
    // skewed host; each in force at the other hosts within a couple of
    // seconds, and refusing the client there.
    struct ban_case {
        const char* name;
        int from;
        std::string ip;
        std::int64_t made_us = 0;  // realtime, when the call returned
        std::int64_t end_s = 0;    // on the server
    };
    std::vector<ban_case> bans{{"host 1's ban", 0, client4}, {"host 3's ban", skewed, extra4[0]}};
    for (auto& b : bans) {
        SCOPED_TRACE(b.name);
        const std::int64_t before = now_us();
        ASSERT_TRUE(hosts[b.from]->call("ban " + b.ip).first);
        b.made_us = now_us();
        ASSERT_TRUE(wait_for([&] { return (b.end_s = shared_end(b.ip)) != 0; }, 5s)) << "never on the server";
        // Its end on the server is the real moment of the ban plus its
        // length (whole seconds, the second of the call).
        EXPECT_GE(b.end_s, before / second_us + ban_s - 1);
        EXPECT_LE(b.end_s, b.made_us / second_us + ban_s + 1);
        for (int i = 0; i < host_count; ++i) {
            if (i == b.from) continue;
            const auto e = hosts[i]->wait_event("ban", b.ip, 10s);
            ASSERT_TRUE(e) << "host " << i + 1 << " never applied it";
            const std::int64_t delay = real(i, e->at_us) - b.made_us;
            std::printf("%s: host %d applied it %s after the ban returned\n", b.name, i + 1,
                        milliseconds(delay).c_str());
            EXPECT_LT(delay, 3 * second_us) << "host " << i + 1;
        }
        EXPECT_EQ(reach(b.ip), (std::vector<bool>{false, false, false}));
    }

    // The end each host's kernel will let the client in by, from nft's own
    // "expires": the end converted to each host's clock and back.
    for (int i = 0; i < host_count; ++i) {
        const auto ends = kernel_ends(ns[i]);
        for (const auto& b : bans) {
            const auto it = ends.find(b.ip);
            ASSERT_NE(it, ends.end()) << "host " << i + 1 << " has no timeout for " << b.name;
            const std::int64_t off = it->second - b.end_s * second_us;
            std::printf("%s: host %d's element expires %s from the shared end\n", b.name, i + 1,
                        seconds(off).c_str());
            EXPECT_GE(off, -2 * second_us) << "host " << i + 1 << ", " << b.name;
            EXPECT_LE(off, 3 * second_us) << "host " << i + 1 << ", " << b.name;
        }
    }

    // Ten seconds before the first end, as another host's worker says after
    // its pass: every worker looks at its bans, and none has ended yet.
    const std::int64_t first_end_us = std::min(bans[0].end_s, bans[1].end_s) * second_us;
    const std::int64_t last_end_us = std::max(bans[0].end_s, bans[1].end_s) * second_us;
    std::this_thread::sleep_until(
        std::chrono::system_clock::time_point(std::chrono::microseconds(first_end_us - 10 * second_us)));
    redis->command({"PUBLISH", fleet_name + ":events", "expire sandbox-test"});
    std::this_thread::sleep_for(3s);
    for (const auto& b : bans) {
        SCOPED_TRACE(b.name);
        for (int i = 0; i < host_count; ++i) {
            EXPECT_TRUE(hosts[i]->events_of("lift", b.ip).empty()) << "host " << i + 1 << " lifted early";
        }
        EXPECT_EQ(reach(b.ip), (std::vector<bool>{false, false, false})) << "let in early";
        EXPECT_NE(shared_end(b.ip), 0) << "gone from the server early";
    }

    // The ends on real packets: each host lets each client in again when the
    // shared end has come, within seconds of the others.
    std::vector<std::future<std::int64_t>> watches;
    for (const auto& b : bans) {
        for (int i = 0; i < host_count; ++i) {
            const std::int64_t end_us = b.end_s * second_us;
            watches.push_back(std::async(std::launch::async, [&, i, end_us] {
                return let_in_at(b.ip, host4[i], end_us - 4 * second_us, end_us + 30 * second_us);
            }));
        }
    }
    std::vector<std::int64_t> let_in;
    for (auto& w : watches) let_in.push_back(w.get());
    for (std::size_t k = 0; k < bans.size(); ++k) {
        const auto& b = bans[k];
        SCOPED_TRACE(b.name);
        std::int64_t earliest = INT64_MAX, latest = INT64_MIN;
        for (int i = 0; i < host_count; ++i) {
            const std::int64_t t = let_in[k * host_count + static_cast<std::size_t>(i)];
            ASSERT_NE(t, 0) << "host " << i + 1 << " never let the client in again";
            const std::int64_t off = t - b.end_s * second_us;
            std::printf("%s: host %d let the client in %s from the shared end\n", b.name, i + 1,
                        seconds(off).c_str());
            // The watch starts 4 s before the end: an early lift shows as -4 s.
            EXPECT_GE(off, -2 * second_us) << "host " << i + 1 << " let the client in early";
            EXPECT_LE(off, 10 * second_us) << "host " << i + 1 << " let the client in late";
            earliest = std::min(earliest, t);
            latest = std::max(latest, t);
        }
        std::printf("%s: the hosts let the client in within %s of each other\n", b.name,
                    milliseconds(latest - earliest).c_str());
        EXPECT_LE(latest - earliest, 5 * second_us);
    }

    // The registries' own lifts: every worker at its next look once one has
    // said it lifted expired bans (the word given again here in case none
    // has passed since the ends).
    std::this_thread::sleep_until(
        std::chrono::system_clock::time_point(std::chrono::microseconds(last_end_us + 2 * second_us)));
    redis->command({"PUBLISH", fleet_name + ":events", "expire sandbox-test"});
    for (const auto& b : bans) {
        SCOPED_TRACE(b.name);
        std::int64_t earliest = INT64_MAX, latest = INT64_MIN;
        for (int i = 0; i < host_count; ++i) {
            const auto lift = hosts[i]->wait_event("lift", b.ip, 15s);
            ASSERT_TRUE(lift) << "host " << i + 1 << " never lifted";
            EXPECT_EQ(lift->reason, "expiry") << "host " << i + 1;
            const std::int64_t t = real(i, lift->at_us);
            std::printf("%s: host %d lifted it %s from the shared end\n", b.name, i + 1,
                        seconds(t - b.end_s * second_us).c_str());
            EXPECT_GE(t, b.end_s * second_us - second_us) << "host " << i + 1 << " lifted early";
            earliest = std::min(earliest, t);
            latest = std::max(latest, t);
        }
        EXPECT_LE(latest - earliest, 5 * second_us);
    }
    for (int i = 0; i < host_count; ++i)
        EXPECT_EQ(nft_entries(ns[i]), std::set<std::string>{}) << "host " << i + 1;
    EXPECT_TRUE(wait_for([&] { return shared_bans().empty(); }, 5s))
        << shared_bans().size() << " left on the server";
    EXPECT_EQ(reach(client4), (std::vector<bool>{true, true, true}));
    EXPECT_EQ(reach(extra4[0]), (std::vector<bool>{true, true, true}));
}

}  // namespace
