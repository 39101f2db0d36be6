// One host of a fleet, driven line by line for the sandbox tests and the
// benchmarks. Reads "ban IP", "fail IP", "lift IP", "banned IP", "fleet"
// (is_in_fleet), "list" and "quit" on stdin; answers each with one line,
// "true T"/"false T" (T: CLOCK_REALTIME microseconds when the call returned),
// "bans A B ..." for list, "bye" once the registry is gone after quit. Every event is printed as it comes:
// "event KIND REASON ADDRESS T", T as above, so the time a ban takes to
// reach another process can be measured.
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "sentrel/sentrel.h"

namespace {

using orvane::sentrel;

// Keeps event lines and answers from mixing when they come from different threads.
std::mutex out_lock;

void say(const std::string& line) {
    std::lock_guard<std::mutex> hold(out_lock);
    // Text and newline go out in one call. The flush is needed because stdout to a pipe is fully
    // buffered, and the driving process would wait for a reply still held here.
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::int64_t now_us() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Names must stay free of blanks: the reader splits an event line on them and expects exactly five
// words. A value outside the enumeration prints "?".
const char* kind_name(sentrel::event::kind k) {
    switch (k) {
        case sentrel::event::kind::ban:
            return "ban";
        case sentrel::event::kind::lift:
            return "lift";
        case sentrel::event::kind::refused:
            return "refused";
        case sentrel::event::kind::command_failed:
            return "command_failed";
    }
    return "?";
}

const char* reason_name(sentrel::event::reason r) {
    switch (r) {
        case sentrel::event::reason::request:
            return "request";
        case sentrel::event::reason::failures:
            return "failures";
        case sentrel::event::reason::expiry:
            return "expiry";
        case sentrel::event::reason::on_demand:
            return "on_demand";
        case sentrel::event::reason::fleet:
            return "fleet";
    }
    return "?";
}

int usage() {
    std::fputs(
        "usage: sentrel-fleet-host --store PATH [--redis ADDR] [--fleet NAME] [--firewall ufw|nft]\n"
        "       [--ban-minutes N] [--fail-minutes N] [--fail-limit N] [--user U] [--password-file F]\n",
        stderr);
    // Distinct from the 1 returned when the registry can't be built.
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string store;
    unsigned ban_minutes = 60, fail_minutes = 30, fail_limit = 3;
    sentrel::options opts;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Every option takes a value, so a lone last argument is an error. The next argument is
        // consumed as the value even if it looks like an option.
        if (i + 1 >= argc) return usage();
        const std::string value = argv[++i];
        if (arg == "--store") {
            store = value;
        } else if (arg == "--redis") {
            opts.redis = value;
        } else if (arg == "--fleet") {
            opts.fleet = value;
        } else if (arg == "--firewall") {
            if (value != "ufw" && value != "nft") return usage();
            opts.backend = value == "nft" ? sentrel::firewall::nft : sentrel::firewall::ufw;
        } else if (arg == "--ban-minutes") {
            ban_minutes = static_cast<unsigned>(std::stoul(value));
        } else if (arg == "--fail-minutes") {
            fail_minutes = static_cast<unsigned>(std::stoul(value));
        } else if (arg == "--fail-limit") {
            fail_limit = static_cast<unsigned>(std::stoul(value));
        } else if (arg == "--user") {
            opts.redis_user = value;
        } else if (arg == "--password-file") {
            opts.redis_password_file = value;
        } else {
            return usage();
        }
    }
    // The store is the only option without a usable default.
    if (store.empty()) return usage();
    // Set before the registry is built, since its constructor takes opts. The time is read before
    // say() waits for the output lock, so that wait doesn't count as part of a ban's delay. The
    // callback captures nothing, so it depends on no local variable of main.
    opts.on_event = [](const sentrel::event& e) {
        say(std::string("event ") + kind_name(e.what) + " " + reason_name(e.why) + " " + e.address + " " +
            std::to_string(now_us()));
    };

    // A pointer, so the registry can be destroyed at a chosen point before "bye".
    std::unique_ptr<sentrel> registry;
    try {
        registry = std::make_unique<sentrel>(ban_minutes, fail_minutes, fail_limit, store, opts);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sentrel-fleet-host: %s\n", e.what());
        // Nothing has been answered on stdout by then: the driver sees the output end instead of a
        // reply.
        return 1;
    }
    // The call is evaluated as the argument, so the time is read only after it has returned.
    const auto answer = [](bool b) { say(std::string(b ? "true " : "false ") + std::to_string(now_us())); };
    // The end of stdin stops the loop just as "quit" does, so the host also winds down when its
    // driver closes the pipe.
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream in(line);
        // A missing address leaves ip empty, and it is passed on as such; "fleet" and "list"
        // ignore it.
        std::string verb, ip;
        in >> verb >> ip;
        if (verb == "ban") {
            answer(registry->ban(ip));
        } else if (verb == "fail") {
            answer(registry->fail(ip));
        } else if (verb == "lift") {
            answer(registry->lift(ip));
        } else if (verb == "banned") {
            answer(registry->is_banned(ip));
        } else if (verb == "fleet") {
            answer(registry->is_in_fleet());
        } else if (verb == "list") {
            // With no bans the line is the bare word "bans", which still counts as an answer.
            std::string all = "bans";
            for (const auto& b : registry->active_bans()) all += " " + b.address;
            say(all);
        } else if (verb == "quit") {
            break;
        } else {
            // Even an unknown or blank line gets one reply, which keeps requests and replies in
            // step for a driver that pairs them by order.
            say("unknown " + verb);
        }
    }
    // Destroyed before "bye" is printed, so an event raised during the shutdown still comes ahead
    // of that last line.
    registry.reset();
    say("bye");
    return 0;
}
