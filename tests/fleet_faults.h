// Three hosts of a fleet in scripts/sandbox --hosts 3, and the faults a fleet
// meets: each host is a sentrel-fleet-host in its own namespace over
// nftables, all reaching a redis-server of their own over TCP on the
// sandbox's bridge (it runs in the client namespace, on an address no test
// bans), so that a partition is a real one: nftables in one host's namespace
// drops (silent) or resets (loud) everything between it and the server.
// A host can be SIGKILLed and started again over the same store. Needs no
// gtest: the sandbox tests and the randomized run under bench/ share it.
// On the real clock throughout.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "redis_support.h"

namespace fleet_faults {

// CLOCK_REALTIME, microseconds.
std::int64_t now_us();

// One line of a host's "event KIND REASON ADDRESS T".
struct event_line {
    std::string kind, reason, address;
    std::int64_t at_us = 0;
};

// A sentrel-fleet-host in one namespace, its output read as it comes. Calls
// answer nothing (nullopt) when the host gave no answer within 30 s or is gone.
class host_process {
public:
    host_process(const std::string& binary, const std::string& ns, const std::vector<std::string>& args);
    // Asks it to quit, waits up to 30 s, then kills it.
    ~host_process();
    host_process(const host_process&) = delete;
    host_process& operator=(const host_process&) = delete;

    // SIGKILL, and reaped.
    void kill();
    bool gone();

    // "ban IP", "lift IP", "fail IP", "banned IP", "fleet": its truth.
    std::optional<bool> call(const std::string& line);
    // What `active_bans` lists.
    std::optional<std::set<std::string>> list();
    bool in_fleet();

    std::vector<event_line> events_of(const std::string& kind, const std::string& address);
    // The first event matching, waiting up to `wait` for it.
    std::optional<event_line> wait_event(const std::string& kind, const std::string& address,
                                         std::chrono::milliseconds wait);

    // A line to it, without waiting; and a line with its reply ("" when none
    // came within 30 s, or it is gone).
    void send(const std::string& line);
    std::string request(const std::string& line);

private:
    void read_lines();
    void take(const std::string& line);

    pid_t pid = -1;
    int to = -1, from = -1;
    std::thread reader;
    std::mutex lock;  // replies, events, ended
    std::condition_variable changed;
    std::deque<std::string> replies;
    std::vector<event_line> events;
    bool ended = false;
};

// The fleet of three and its server. Construction checks that it runs where
// it may (host 1's namespace of a --hosts 3 sandbox), clears each host's
// tables and starts Redis; it throws std::runtime_error saying why it cannot.
class cluster {
public:
    static constexpr int size = 3;
    struct settings {
        std::string host_binary;  // sentrel-fleet-host
        unsigned ban_minutes = 60;
    };

    explicit cluster(const settings& s);
    ~cluster();
    cluster(const cluster&) = delete;
    cluster& operator=(const cluster&) = delete;

    // Starts host i (0 to 2) over its store, which outlives it.
    void start(int i);
    // Starts every host; true once each is in the fleet.
    bool start_all(std::chrono::milliseconds limit);
    host_process& host(int i) { return *hosts[i]; }
    // SIGKILLs host i, leaving its store and firewall as they are.
    void kill(int i);
    bool wait_in_fleet(int i, bool in, std::chrono::milliseconds limit);

    // Cuts host i off the server: nothing passes either way, dropped
    // (silent: the host learns of it only by its own timeouts) or refused
    // with a TCP reset (loud). False when nft refused.
    bool cut(int i, bool loud = false);
    bool heal(int i);
    bool is_cut(int i) const { return cut_off[i]; }

    testing_support::redis_server& server() { return *redis; }
    // Bans the server holds in force now: the one place that reads its keys.
    std::set<std::string> server_bans();

    // The addresses in host i's nftables sets, and the time left (ms) of each.
    std::map<std::string, std::int64_t> firewall(int i) const;
    // Whether a TCP connection from the client address `src` reaches each
    // host, all tried at once (a refused one takes the 2 s timeout).
    std::vector<bool> reach(const std::string& src) const;

    std::string client4;
    std::vector<std::string> extra4;  // 50 client addresses, free to ban

private:
    settings config;
    std::vector<std::string> ns, host4;
    std::string dir, password_file;
    std::unique_ptr<testing_support::redis_server> redis;
    std::vector<std::unique_ptr<host_process>> hosts;
    bool cut_off[size] = {false, false, false};
};

// Polls `done` every 50 ms for up to `limit`: true once it held.
template <class F>
bool wait_for(F done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace fleet_faults
