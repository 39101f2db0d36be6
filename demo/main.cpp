// Drives one registry through a ban and its expiry: bans a fixed address
// twice, prints each result, then waits for the worker to lift the ban and
// exits. With
// --fleet it is one host of a fleet: host 1 does the same, the others only
// watch the ban arrive and go. Meant for the sandbox of scripts/demo: it
// changes the firewall of whatever machine it runs on, so any other argument
// only prints what it would do.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "sentrel/sentrel.h"

// Four decimal octets from rand(), unseeded. Handy for trying the registry on
// addresses of no one in particular.
std::string generateRandomIP() {
    std::string ip;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) ip += '.';
        ip += std::to_string(std::rand() % 256);
    }
    return ip;
}

namespace {

// The client address of the firewall sandbox under scripts/.
const std::string demo_address = "10.86.0.2";
const std::string store = "sentrel.db";

struct settings {
    bool nft = false;   // the nftables firewall, else ufw
    std::string redis;  // the fleet's server; empty: alone
    int host = 0;       // this host's number in the fleet; 1 bans
};

// The fleet's events, told by the registry from any of its threads.
struct watch {
    std::mutex lock;
    bool banned = false;  // the demo's address, by any host
    bool lifted = false;  // ... and lifted again after that
};

std::mutex output;

void say(const std::string& line) {
    std::lock_guard<std::mutex> hold(output);
    std::cout << line << std::endl;
}

const char* reason_name(orvane::sentrel::event::reason why) {
    using reason = orvane::sentrel::event::reason;
    switch (why) {
        case reason::request:
            return "request";
        case reason::failures:
            return "failures";
        case reason::expiry:
            return "expiry";
        case reason::on_demand:
            return "on_demand";
        case reason::fleet:
            return "fleet";
    }
    return "unknown";
}

// Alone, the constructor without options for ufw, as before; with
// SENTREL_DEMO_SOCKET set, a control socket there for the `sentrel` command.
std::unique_ptr<orvane::sentrel> open_registry(const settings& run, watch& seen) {
    try {
        const char* socket = std::getenv("SENTREL_DEMO_SOCKET");
        const bool control = socket != nullptr && *socket != '\0';
        if (run.redis.empty() && !run.nft && !control)
            return std::make_unique<orvane::sentrel>(1, 30, 3, store);
        orvane::sentrel::options opts;
        if (control) opts.control = socket;
        if (run.nft) opts.backend = orvane::sentrel::firewall::nft;
        if (!run.redis.empty()) {
            opts.redis = run.redis;
            opts.on_event = [&seen](const orvane::sentrel::event& e) {
                using kind = orvane::sentrel::event::kind;
                if (e.what != kind::ban && e.what != kind::lift) return;
                say(std::string(e.what == kind::ban ? "banned " : "lifted ") + e.address + " (" +
                    reason_name(e.why) + ")");
                if (e.address != demo_address) return;
                std::lock_guard<std::mutex> hold(seen.lock);
                if (e.what == kind::ban) seen.banned = true;
                if (e.what == kind::lift && seen.banned) seen.lifted = true;
            };
        }
        return std::make_unique<orvane::sentrel>(1, 30, 3, store, opts);
    } catch (const std::invalid_argument& e) {
        if (run.redis.empty())
            std::cerr << "sentrel-demo: cannot load \"" << store
                      << "\": a line has no number after its \"-\"\n";
        else
            std::cerr << "sentrel-demo: cannot start the registry over \"" << store << "\" in the fleet at "
                      << run.redis << ": " << e.what() << '\n';
    } catch (const std::out_of_range&) {
        std::cerr << "sentrel-demo: cannot load \"" << store << "\": a ban time does not fit in 64 bits\n";
    } catch (const std::system_error& e) {
        std::cerr << "sentrel-demo: cannot start the registry over \"" << store << "\": " << e.what() << '\n';
    }
    return nullptr;
}

// HOST:PORT, [IPV6]:PORT, unix:/PATH or sentinel://...; the registry
// checks the rest.
bool redis_address(const std::string& a) {
    if (a.rfind("unix:/", 0) == 0) return a.size() > 6;
    if (a.rfind("sentinel://", 0) == 0) return a.size() > 11;
    const auto colon = a.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == a.size() || a.size() - colon > 6)
        return false;
    for (auto c : a.substr(colon + 1))
        if (c < '0' || c > '9') return false;
    const auto port = std::stoi(a.substr(colon + 1));
    const auto host = a.substr(0, colon);
    const bool bracketed = host.front() == '[' && host.back() == ']' && host.size() > 2;
    return port > 0 && port < 65536 && (bracketed || host.find_first_of(":[]") == std::string::npos);
}

// --firewall nft, --fleet REDIS and --host N, each at most once, in any
// order; --fleet and --host only together.
bool parse(int argc, char** argv, settings& run) {
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc) return false;
        const std::string option = argv[i];
        const std::string value = argv[i + 1];
        if (option == "--firewall" && value == "nft" && !run.nft) {
            run.nft = true;
        } else if (option == "--fleet" && run.redis.empty() && redis_address(value)) {
            run.redis = value;
        } else if (option == "--host" && run.host == 0 && !value.empty() && value.size() <= 2 &&
                   value.find_first_not_of("0123456789") == std::string::npos && value[0] != '0') {
            run.host = std::stoi(value);
        } else {
            return false;
        }
    }
    return run.redis.empty() == (run.host == 0);
}

// Polls `done` every 100 ms for up to `seconds`; true when it came.
template <typename Condition>
bool wait_for(int seconds, Condition done) {
    for (int i = 0; i < seconds * 10; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

const char usage[] =
    "usage: sentrel-demo [--firewall nft]\n"
    "       sentrel-demo --fleet REDIS --host N [--firewall nft]\n"
    "Bans 10.86.0.2 in this machine's firewall through `sudo ufw`, bans it again\n"
    "5 s later, printing each result (1: banned), then exits once the registry's\n"
    "worker has lifted the ban, 1-2 minutes after it began (at most 5 minutes\n"
    "after the second ban, lifted or not). The bans are stored in\n"
    "sentrel.db in the working directory. With --firewall nft the same runs on\n"
    "nftables instead: an element of the set ban4 of the table inet sentrel\n"
    "(in-process with CAP_NET_ADMIN, as root has it, else through `sudo nft`).\n"
    "With --fleet it is host N of a fleet sharing its bans through the Redis\n"
    "server at REDIS (HOST:PORT, [IPV6]:PORT or unix:/PATH), or through the\n"
    "master that sentinels name (sentinel://HOST:PORT[,HOST:PORT...]/MASTER).\n"
    "Each host prints\n"
    "\"joined the fleet\" once it is in, then \"banned ENTRY (REASON)\" and\n"
    "\"lifted ENTRY (REASON)\" for each ban and lift, the fleet's own with the\n"
    "reason fleet. Host 1 bans as above once it has joined; the others only\n"
    "watch. Each exits once 10.86.0.2 has been banned and lifted (1-2 minutes\n"
    "after the ban), or with status 1 when it could not join within 30 s or saw\n"
    "no lift within 5 minutes.\n"
    "Run it through scripts/demo, which puts it in a throwaway network namespace\n"
    "with a firewall of its own; with any other argument it only prints this and\n"
    "changes nothing.\n";

// One host of a fleet: joins, bans (host 1), and waits for the lift.
int fleet_host(const settings& run) {
    watch seen;
    auto registry = open_registry(run, seen);
    if (!registry) return 1;
    const std::string host = "sentrel-demo: host " + std::to_string(run.host) + ": ";
    if (!wait_for(30, [&] { return registry->is_in_fleet(); })) {
        std::cerr << host << "not in the fleet at " << run.redis << " after 30 s\n";
        return 1;
    }
    say("joined the fleet");
    if (run.host == 1) {
        say(std::to_string(registry->ban(demo_address)));
        std::this_thread::sleep_for(std::chrono::seconds(5));
        say(std::to_string(registry->ban(demo_address)));
    }
    if (!wait_for(300, [&] {
            std::lock_guard<std::mutex> hold(seen.lock);
            return seen.lifted;
        })) {
        std::cerr << host << "no lift of " << demo_address << " within 5 minutes\n";
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    settings run;
    if (!parse(argc, argv, run)) {
        const bool help =
            argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
        (help ? std::cout : std::cerr) << usage;
        return help ? 0 : 2;
    }
    if (!run.redis.empty()) return fleet_host(run);
    watch unused;
    auto registry = open_registry(run, unused);
    if (!registry) return 1;
    std::cout << registry->ban(demo_address) << std::endl;
    sleep(5);
    std::cout << registry->ban(demo_address) << std::endl;
    // Over once the worker has lifted it; a ban that stays (its lift failed)
    // is scripts/demo's to judge.
    wait_for(300, [&] { return !registry->is_banned(demo_address); });
    return 0;
}
