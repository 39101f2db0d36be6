// A randomized schedule of bans, lifts, failures and faults over a fleet of
// three hosts (tests/fleet_faults.h: nftables in each host's namespace,
// Redis over TCP on the sandbox's bridge), then the invariants once the
// faults stop:
//   - every host, every firewall and the server agree on each address;
//   - one whose last operation was a lift (or that was never banned) is
//     banned nowhere;
//   - one whose last operation was a ban still within its length is banned
//     everywhere, each firewall holding that ban's end;
//   - nothing is left anywhere after the longest ban.
// The faults: silent and loud partitions of a host, a host SIGKILLed (and
// started again over its store, cut off or not), Redis paused (SIGSTOP) and
// restarted empty. An operation counts when the host made it: a lift that
// answered true, a ban or a failure that made a ban event there (a ban of
// an address the host already lists is no operation).
//
// Usage: sentrel-fleet-faults SEED [SECONDS [BAN_MINUTES]]   (180, 2)
// Inside scripts/sandbox --hosts 3, in a /run of its own (tests/launch).
// Prints what it did and "= faults ..." figures; on a broken invariant, the
// history of the address and the seed, and exits 1.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fleet_faults.h"

namespace {

using namespace std::chrono_literals;
using fleet_faults::cluster;
using fleet_faults::now_us;
using steady = std::chrono::steady_clock;

std::int64_t start_us = 0;

double since_start() {
    return static_cast<double>(now_us() - start_us) / 1e6;
}

// "  12.34 WHAT": seconds since the schedule began.
std::string stamped(const std::string& what) {
    char at[32];
    std::snprintf(at, sizeof at, "%7.2f ", since_start());
    return at + what;
}

// The last operation made on one address, and what happened to it.
struct address_state {
    bool banned = false;   // the last operation was a ban
    std::int64_t end = 0;  // its end, seconds since the epoch
    std::vector<std::string> history;
};

class schedule {
public:
    schedule(cluster& fleet, std::uint64_t seed, int seconds, unsigned ban_minutes)
        : fleet(fleet), random(seed), seconds(seconds), length(static_cast<std::int64_t>(ban_minutes) * 60) {
        // Few addresses, so that operations and faults meet on each.
        pool.assign(fleet.extra4.begin(), fleet.extra4.begin() + 16);
        for (const auto& a : pool) states[a];
    }

    void run() {
        const auto until = steady::now() + std::chrono::seconds(seconds);
        while (steady::now() < until) {
            due();
            act();
            std::this_thread::sleep_for(std::chrono::milliseconds(pick(100, 400)));
        }
        note("faults stop");
        for (int i = 0; i < cluster::size; ++i) {
            if (fleet.is_cut(i)) fleet.heal(i);
            if (dead[i]) restart(i);
        }
        if (paused) fleet.server().resume();
        paused = false;
        if (!fleet.server().running()) fleet.server().start();
        timers.clear();
    }

    // Waits for the fleet to settle and checks every invariant: the number
    // broken.
    int check() {
        int broken = 0;
        for (int i = 0; i < cluster::size; ++i) {
            if (!fleet.wait_in_fleet(i, true, 60s)) {
                std::printf("host %d never joined again\n", i + 1);
                ++broken;
            }
        }
        const auto settled = [&] {
            for (const auto& a : pool)
                if (!fault_of(a).empty()) return false;
            return true;
        };
        const auto t0 = steady::now();
        fleet_faults::wait_for(settled, 60s);
        std::printf("= faults settled %.1f s after every host was back\n",
                    std::chrono::duration<double>(steady::now() - t0).count());
        // Settled for good: nothing still on its way undoes it.
        std::this_thread::sleep_for(5s);
        int in_force = 0, lifted = 0, ended = 0;
        const std::int64_t now_s = now_us() / 1000000;
        for (const auto& [a, s] : states) {
            if (!s.banned) {
                ++lifted;
            } else {
                ++(now_s < s.end ? in_force : ended);
            }
        }
        std::printf(
            "= faults checked: %d banned last and in force, %d lifted last or never banned, %d ended\n",
            in_force, lifted, ended);
        for (const auto& a : pool) {
            const auto why = fault_of(a);
            if (!why.empty()) broken += report(a, why);
        }
        broken += check_packets();
        // After the longest ban, and a worker's pass (once a minute).
        std::int64_t last = 0;
        for (const auto& [a, s] : states) last = std::max(last, s.end);
        const std::int64_t wait_s = std::max<std::int64_t>(0, last + 70 - now_us() / 1000000);
        std::printf("waiting %lld s for the last ban's end\n", static_cast<long long>(wait_s));
        std::this_thread::sleep_for(std::chrono::seconds(wait_s));
        fleet_faults::wait_for([&] { return left_over().empty(); }, 60s);
        for (const auto& l : left_over()) {
            std::printf("BROKEN: left after the longest ban: %s\n", l.c_str());
            ++broken;
        }
        return broken;
    }

    void summary() const {
        std::printf("= faults ops %d bans %d lifts %d fails %d (%d banned) no-op bans %d\n", ops, bans, lifts,
                    fails, fail_bans, noop_bans);
        std::printf("= faults silent %d loud %d kills %d kills-while-cut %d pauses %d redis-restarts %d\n",
                    silent, loud, kills, kills_cut, pauses, restarts);
    }

private:
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); }

    void note(const std::string& what) { std::printf("%s\n", stamped(what).c_str()); }

    void record(const std::string& a, const std::string& what) {
        states[a].history.push_back(stamped(what));
        note(what);
    }

    // A fault's end, or a host's restart, at its time.
    void later(int ms, std::function<void()> f) {
        timers.emplace(steady::now() + std::chrono::milliseconds(ms), std::move(f));
    }
    void due() {
        while (!timers.empty() && timers.begin()->first <= steady::now()) {
            auto f = std::move(timers.begin()->second);
            timers.erase(timers.begin());
            f();
        }
    }

    void restart(int i) {
        fleet.start(i);
        dead[i] = false;
        note("host " + std::to_string(i + 1) + " started again" + (fleet.is_cut(i) ? " (cut off)" : ""));
    }

    // Every fault in progress, said into every address's history.
    void fault(const std::string& what) {
        for (auto& [a, s] : states) s.history.push_back(stamped(what));
        note(what);
    }

    void act() {
        const int r = pick(0, 999);
        const int h = pick(0, cluster::size - 1);
        const std::string host = "host " + std::to_string(h + 1);
        if (r < 700) {
            if (dead[h]) return;
            operate(h, r);
        } else if (r < 740) {
            if (fleet.is_cut(h) || dead[h]) return;
            const bool is_loud = r >= 728;
            fleet.cut(h, is_loud);
            ++(is_loud ? loud : silent);
            fault(host + (is_loud ? " cut off loudly" : " cut off silently"));
            later(pick(2000, 12000), [this, h, host] {
                fleet.heal(h);
                fault(host + " healed");
            });
        } else if (r < 755) {
            if (dead[h]) return;
            fleet.kill(h);
            dead[h] = true;
            ++kills;
            kills_cut += fleet.is_cut(h);
            fault(host + " killed" + (fleet.is_cut(h) ? " while cut off" : ""));
            later(pick(1000, 6000), [this, h] { restart(h); });
        } else if (r < 765) {
            if (paused || !fleet.server().running()) return;
            fleet.server().pause();
            paused = true;
            ++pauses;
            fault("redis paused");
            later(pick(2000, 6000), [this] {
                if (paused) fleet.server().resume();
                paused = false;
                fault("redis resumed");
            });
        } else if (r < 770) {
            if (steady::now() < next_restart || !fleet.server().running()) return;
            next_restart = steady::now() + 40s;
            fleet.server().stop();
            paused = false;
            ++restarts;
            fault("redis killed");
            later(pick(500, 3000), [this] {
                fleet.server().start();
                fault("redis started again, empty");
            });
        }
    }

    // One operation at host h, and its effect on the record of its address.
    void operate(int h, int r) {
        auto& target = fleet.host(h);
        std::string a = pool[static_cast<std::size_t>(pick(0, static_cast<int>(pool.size()) - 1))];
        const std::string host = "host " + std::to_string(h + 1);
        if (r < 300) {
            const auto before = made_here(h, a, "request");
            const auto ok = target.call("ban " + a);
            const auto after = made_here(h, a, "request");
            if (after.size() > before.size()) {
                ++ops, ++bans;
                made_ban(a, after.back().at_us, host + " bans " + a);
            } else {
                ++noop_bans;
                record(a,
                       host + " bans " + a + (ok == true ? " (listed already: no operation)" : " (refused)"));
            }
        } else if (r < 560) {
            // Mostly an address this host lists, so that lifts happen.
            const auto listed = target.list();
            if (listed && !listed->empty() && pick(0, 3) != 0) {
                auto it = listed->begin();
                std::advance(it, pick(0, static_cast<int>(listed->size()) - 1));
                if (std::find(pool.begin(), pool.end(), *it) != pool.end()) a = *it;
            }
            if (target.call("lift " + a) == true) {
                ++ops, ++lifts;
                auto& s = states[a];
                s.banned = false;
                s.end = std::max(s.end, now_us() / 1000000);
                record(a, host + " lifts " + a);
            } else {
                record(a, host + " lifts " + a + " (not listed: no operation)");
            }
        } else {
            const auto before = made_here(h, a, "failures");
            target.call("fail " + a);
            ++fails;
            const auto after = made_here(h, a, "failures");
            if (after.size() > before.size()) {
                ++ops, ++fail_bans;
                made_ban(a, after.back().at_us, host + " fails " + a + ": banned");
            } else {
                record(a, host + " fails " + a);
            }
        }
    }

    // The bans host h made itself of `a`, for `reason`.
    std::vector<fleet_faults::event_line> made_here(int h, const std::string& a, const std::string& reason) {
        auto all = fleet.host(h).events_of("ban", a);
        all.erase(std::remove_if(all.begin(), all.end(), [&](const auto& e) { return e.reason != reason; }),
                  all.end());
        return all;
    }

    void made_ban(const std::string& a, std::int64_t at_us, const std::string& what) {
        auto& s = states[a];
        s.banned = true;
        s.end = at_us / 1000000 + length;
        record(a, what + " until +" + std::to_string(s.end - start_us / 1000000));
    }

    // What breaks an invariant on address a now, or "".
    std::string fault_of(const std::string& a) {
        const auto it = states.find(a);
        const bool banned = it != states.end() && it->second.banned;
        const std::int64_t end = it == states.end() ? 0 : it->second.end;
        const std::int64_t now_s = now_us() / 1000000;
        // Too near an end to say (a whole second's rounding, a loaded machine).
        if (banned && now_s >= end - 3 && now_s <= end + 3) return "";
        const bool in_force = banned && now_s < end;
        const bool lists_lag = banned && now_s <= end + 70;  // the worker's pass
        std::string why;
        for (int i = 0; i < cluster::size; ++i) {
            const std::string host = "host " + std::to_string(i + 1);
            const auto l = fleet.host(i).list();
            const bool listed = l && l->count(a) == 1;
            if (listed != in_force && !(listed && lists_lag && !in_force)) {
                why += host + (listed ? " lists it; " : " does not list it; ");
            }
            const auto fw = fleet.firewall(i);
            const auto e = fw.find(a);
            if ((e != fw.end()) != in_force) {
                why += host + (e != fw.end() ? " enforces it; " : " does not enforce it; ");
            } else if (in_force && e->second >= 0) {
                const std::int64_t want = (end - now_s) * 1000;
                if (e->second < want - 5000 || e->second > want + 5000) {
                    why += host + " ends it in " + std::to_string(e->second / 1000) + " s, not " +
                           std::to_string(want / 1000) + " s; ";
                }
            }
        }
        if ((fleet.server_bans().count(a) == 1) != in_force) {
            why += in_force ? "the server does not hold it; " : "the server holds it; ";
        }
        return why;
    }

    int report(const std::string& a, const std::string& why) {
        const auto it = states.find(a);
        const bool banned = it != states.end() && it->second.banned;
        std::printf("BROKEN: %s, last operation %s: %s\n", a.c_str(), banned ? "a ban" : "a lift or none",
                    why.c_str());
        if (it != states.end())
            for (const auto& line : it->second.history) std::printf("    %s\n", line.c_str());
        return 1;
    }

    // Packets from every address, at once: refused where banned.
    int check_packets() {
        std::vector<std::future<std::vector<bool>>> tries;
        for (const auto& a : pool)
            tries.push_back(std::async(std::launch::async, [this, a] { return fleet.reach(a); }));
        int broken = 0;
        const std::int64_t now_s = now_us() / 1000000;
        for (std::size_t k = 0; k < pool.size(); ++k) {
            const auto got = tries[k].get();
            const auto it = states.find(pool[k]);
            if (it != states.end() && it->second.banned && now_s >= it->second.end - 5 &&
                now_s <= it->second.end + 5) {
                continue;
            }
            const bool in_force = it != states.end() && it->second.banned && now_s < it->second.end;
            for (int i = 0; i < cluster::size; ++i) {
                if (got[static_cast<std::size_t>(i)] == in_force) {
                    std::printf("BROKEN: host %d %s %s\n", i + 1, in_force ? "lets in the banned" : "refuses",
                                pool[k].c_str());
                    ++broken;
                }
            }
        }
        return broken;
    }

    std::vector<std::string> left_over() {
        std::vector<std::string> out;
        for (int i = 0; i < cluster::size; ++i) {
            const auto l = fleet.host(i).list();
            for (const auto& a : l.value_or(std::set<std::string>{}))
                out.push_back("host " + std::to_string(i + 1) + " lists " + a);
            for (const auto& [a, left] : fleet.firewall(i))
                out.push_back("host " + std::to_string(i + 1) + " enforces " + a);
        }
        for (const auto& a : fleet.server_bans()) out.push_back("the server holds " + a);
        return out;
    }

    cluster& fleet;
    std::mt19937_64 random;
    int seconds;
    std::int64_t length;
    std::vector<std::string> pool;
    std::map<std::string, address_state> states;
    std::multimap<steady::time_point, std::function<void()>> timers;
    bool dead[cluster::size] = {false, false, false};
    bool paused = false;
    steady::time_point next_restart = steady::now() + 20s;
    int ops = 0, bans = 0, lifts = 0, fails = 0, fail_bans = 0, noop_bans = 0;
    int silent = 0, loud = 0, kills = 0, kills_cut = 0, pauses = 0, restarts = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        std::fputs("usage: sentrel-fleet-faults SEED [SECONDS [BAN_MINUTES]]\n", stderr);
        return 2;
    }
    const std::uint64_t seed = std::strtoull(argv[1], nullptr, 10);
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 180;
    const unsigned ban_minutes = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 2;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        cluster fleet(cluster::settings{SENTREL_FLEET_HOST, ban_minutes});
        if (!fleet.start_all(30s)) {
            std::printf("seed %llu: a host never joined\n", static_cast<unsigned long long>(seed));
            return 2;
        }
        start_us = now_us();
        std::printf("seed %llu: %d s of faults, %u-minute bans\n", static_cast<unsigned long long>(seed),
                    seconds, ban_minutes);
        schedule s(fleet, seed, seconds, ban_minutes);
        s.run();
        const int broken = s.check();
        s.summary();
        std::printf("= faults seed %llu broken %d\n", static_cast<unsigned long long>(seed), broken);
        if (broken != 0) {
            std::printf("seed %llu: %d invariants broken\n", static_cast<unsigned long long>(seed), broken);
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        std::printf("seed %llu: %s\n", static_cast<unsigned long long>(seed), e.what());
        return 2;
    }
}
