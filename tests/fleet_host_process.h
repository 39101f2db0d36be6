// A sentrel-fleet-host (SENTREL_FLEET_HOST) started in one network namespace
// of scripts/sandbox and driven through its stdin and stdout, with the
// helpers of the sandbox tests that run fleets of them. On the real clock.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sandbox_support.h"

namespace fleet_sandbox {

using namespace sandbox_support;
using namespace std::chrono_literals;

inline std::int64_t now_us() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// One line of a host's "event KIND REASON ADDRESS T".
struct event_line {
    std::string kind, reason, address;
    std::int64_t at_us = 0;
};

// A sentrel-fleet-host in one namespace, with its output read as it comes.
class host_process {
public:
    host_process(const std::string& ns, const std::vector<std::string>& args) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> argv = {"ip", "netns", "exec", ns, SENTREL_FLEET_HOST};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> p;
        for (auto& a : argv) p.push_back(a.data());
        p.push_back(nullptr);
        pid = ::fork();
        if (pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execvp("ip", p.data());
            std::_Exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to = in[1];
        from = out[0];
        reader = std::thread([this] { read_lines(); });
    }

    ~host_process() {
        if (pid > 0 && !gone()) {
            send("quit");
            std::unique_lock<std::mutex> hold(lock);
            changed.wait_for(hold, 30s, [&] { return ended; });
        }
        kill();
        if (to >= 0) ::close(to);
        if (reader.joinable()) reader.join();
        if (from >= 0) ::close(from);
    }

    host_process(const host_process&) = delete;
    host_process& operator=(const host_process&) = delete;

    void send(const std::string& line) {
        const std::string l = line + "\n";
        if (::write(to, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return;
    }

    // Kills it outright (SIGKILL) and reaps it.
    void kill() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }

    // The reply to `line`: its truth and when the call returned (realtime us).
    std::pair<bool, std::int64_t> call(const std::string& line) {
        const auto r = request(line);
        const auto w = words(r);
        if (w.size() != 2 || (w[0] != "true" && w[0] != "false")) {
            ADD_FAILURE() << "\"" << line << "\" answered \"" << r << "\"";
            return {false, 0};
        }
        return {w[0] == "true", std::stoll(w[1])};
    }

    std::set<std::string> list() {
        auto w = words(request("list"));
        if (w.empty() || w[0] != "bans") {
            ADD_FAILURE() << "list answered no bans line";
            return {};
        }
        return {w.begin() + 1, w.end()};
    }

    bool in_fleet() { return call("fleet").first; }

    // The first event matching, waiting up to `wait` for it.
    std::optional<event_line> wait_event(const std::string& kind, const std::string& address,
                                         std::chrono::milliseconds wait) {
        std::unique_lock<std::mutex> hold(lock);
        std::optional<event_line> found;
        changed.wait_for(hold, wait, [&] {
            for (const auto& e : events)
                if (e.kind == kind && e.address == address) return found = e, true;
            return ended;
        });
        return found;
    }

    std::vector<event_line> events_of(const std::string& kind, const std::string& address) {
        std::lock_guard<std::mutex> hold(lock);
        std::vector<event_line> out;
        for (const auto& e : events)
            if (e.kind == kind && e.address == address) out.push_back(e);
        return out;
    }

private:
    bool gone() {
        std::lock_guard<std::mutex> hold(lock);
        return ended;
    }

    std::string request(const std::string& line) {
        send(line);
        std::unique_lock<std::mutex> hold(lock);
        // Generous: a loaded machine may hold a ban's command for seconds.
        if (!changed.wait_for(hold, 30s, [&] { return !replies.empty() || ended; }) || replies.empty()) {
            return "";
        }
        auto r = replies.front();
        replies.pop_front();
        return r;
    }

    void read_lines() {
        std::string pending;
        char buf[4096];
        for (ssize_t n; (n = ::read(from, buf, sizeof buf)) != 0;) {
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            pending.append(buf, static_cast<std::size_t>(n));
            for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                take(pending.substr(0, nl));
                pending.erase(0, nl + 1);
            }
        }
        std::lock_guard<std::mutex> hold(lock);
        ended = true;
        changed.notify_all();
    }

    void take(const std::string& line) {
        const auto w = words(line);
        std::lock_guard<std::mutex> hold(lock);
        if (w.size() == 5 && w[0] == "event") {
            events.push_back({w[1], w[2], w[3], std::stoll(w[4])});
        } else if (line != "bye") {
            replies.push_back(line);
        }
        changed.notify_all();
    }

    pid_t pid = -1;
    int to = -1, from = -1;
    std::thread reader;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::string> replies;
    std::vector<event_line> events;
    bool ended = false;
};

// The addresses in one host's nftables sets, without their timeouts.
inline std::set<std::string> nft_entries(const std::string& ns) {
    std::set<std::string> found;
    for (const char* set : {"ban4", "ban6"}) {
        std::string all =
            output_of("ip netns exec " + ns + " nft list set inet sentrel " + set + " 2>/dev/null");
        const auto open = all.find("elements = {");
        if (open == std::string::npos) continue;
        all = all.substr(open + 12, all.find('}', open) - open - 12);
        std::istringstream in(all);
        for (std::string one; std::getline(in, one, ',');) {
            const auto w = words(one);
            if (!w.empty()) found.insert(w.front());
        }
    }
    return found;
}

// Whether `src` reaches each of `hosts`, tried at once.
inline std::vector<bool> reach_each(const std::string& src, const std::vector<std::string>& hosts) {
    std::vector<std::future<bool>> tries;
    for (const auto& dst : hosts) {
        tries.push_back(std::async(std::launch::async, [src, dst] { return connects(src, dst); }));
    }
    std::vector<bool> r;
    for (auto& t : tries) r.push_back(t.get());
    return r;
}

template <class F>
bool wait_for(F done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

inline std::string milliseconds(std::int64_t us) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f ms", static_cast<double>(us) / 1000);
    return buf;
}

}  // namespace fleet_sandbox
