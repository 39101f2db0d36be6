// A sentrel-fleet-host (SENTREL_FLEET_HOST) started in one network namespace
// of scripts/sandbox and driven through its stdin and stdout (the process is
// fleet_faults.h's), with the helpers of the sandbox tests that run fleets
// of them. On the real clock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fleet_faults.h"
#include "sandbox_support.h"

namespace fleet_sandbox {

using namespace sandbox_support;
using namespace std::chrono_literals;

using fleet_faults::event_line;
using fleet_faults::now_us;

// A sentrel-fleet-host in one namespace, whose calls fail the test when it
// gives no answer, and answer when the call returned too.
class host_process : public fleet_faults::host_process {
public:
    host_process(const std::string& ns, const std::vector<std::string>& args)
        : fleet_faults::host_process(SENTREL_FLEET_HOST, ns, args) {}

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
