// The registry over the nftables firewall, against the real nftables of
// scripts/sandbox's server namespace, with real packets from its client
// namespace. Most cases run through both paths: the public constructor
// (libnftables in-process, as root here) and `sudo nft`; the sudoers case
// runs as the user nobody. Which clock each case runs on: firewall.cmake.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "firewall.h"
#include "nft.h"
#include "sandbox_support.h"
#include "sentrel/sentrel.h"

namespace {

using namespace sandbox_support;

using orvane::sentrel;
using orvane::detail::nft_path;

int run(const std::string& cmd) {
    return std::system(real_clock(cmd).c_str());
}

// The addresses in one of the firewall's sets, without their timeouts.
std::set<std::string> set_addresses(const std::string& set) {
    std::string all = output_of("nft list set inet sentrel " + set + " 2>/dev/null");
    const auto open = all.find("elements = {");
    if (open == std::string::npos) return {};
    all = all.substr(open + 12, all.find('}', open) - open - 12);
    std::set<std::string> found;
    std::string one;
    std::istringstream in(all);
    while (std::getline(in, one, ',')) {
        const auto w = words(one);
        if (!w.empty()) found.insert(w.front());
    }
    return found;
}

bool in_set(const std::string& address) {
    return set_addresses(address.find(':') == std::string::npos ? "ban4" : "ban6").count(address) != 0;
}

std::size_t set_size() {
    return set_addresses("ban4").size() + set_addresses("ban6").size();
}

const char* path_name(nft_path p) {
    return p == nft_path::in_process ? "in_process" : "sudo";
}

class sandbox : public ::testing::Test {
protected:
    void SetUp() override {
        if (env("SANDBOX_SERVER_NS").empty()) GTEST_SKIP() << "not inside scripts/sandbox";
        ASSERT_EQ(output_of("ip netns identify"), env("SANDBOX_SERVER_NS") + "\n")
            << "refusing to touch nftables outside the sandbox";
        ASSERT_TRUE(orvane::detail::nft_in_process_available()) << "built without libnftables";
        // One sandbox may serve several cases: start from no table at all.
        run("nft delete table inet sentrel 2>/dev/null");
        char tmpl[] = "/tmp/sentrel-nftreg.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        store = dir + "/bans.db";
        client4 = env("SANDBOX_CLIENT4");
        client6 = env("SANDBOX_CLIENT6");
        extra4 = words(env("SANDBOX_EXTRA4"));
        extra6 = words(env("SANDBOX_EXTRA6"));
        ASSERT_GE(extra4.size(), 21u);
        ASSERT_GE(extra6.size(), 21u);
        // Just after the sandbox starts, IPv6 may not reach the server yet.
        for (int i = 0; i < 40 && !(connects(client4) && connects(client6)); ++i) ::usleep(500000);
    }
    void TearDown() override {
        if (!dir.empty()) run("rm -rf " + dir);
    }

    std::string dir, store, client4, client6;
    std::vector<std::string> extra4, extra6;
};

// A registry over `store` on the nftables firewall of `path`: the public
// constructor for in_process (this process is root), the sudo path by hand.
std::unique_ptr<sentrel> open_registry(nft_path path, unsigned ban_minutes, const std::string& store) {
    if (path == nft_path::in_process) {
        sentrel::options opts;
        opts.backend = sentrel::firewall::nft;
        return std::make_unique<sentrel>(ban_minutes, 30, 3, store, opts);
    }
    return orvane::detail::registry_access::make(ban_minutes, 30, 3, store,
                                                 orvane::detail::make_nft(nft_path::sudo));
}

class nft_registry : public sandbox, public ::testing::WithParamInterface<nft_path> {
protected:
    std::unique_ptr<sentrel> open(unsigned ban_minutes) {
        return open_registry(GetParam(), ban_minutes, store);
    }
};

TEST_P(nft_registry, bans_of_both_families_refuse_their_connections_only) {
    ASSERT_TRUE(connects(client4));
    ASSERT_TRUE(connects(client6));
    auto registry = open(60);
    EXPECT_TRUE(registry->ban(client4));
    EXPECT_TRUE(registry->ban(client6));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(registry->fail(extra6[1]));
    EXPECT_TRUE(registry->is_banned(extra6[1])) << "the limit-th failure did not ban";
    EXPECT_TRUE(in_set(client4));
    EXPECT_TRUE(in_set(client6));
    EXPECT_TRUE(in_set(extra6[1]));
    EXPECT_EQ(set_size(), 3u);
    EXPECT_EQ(stored_addresses(store), (std::multiset<std::string>{client4, client6, extra6[1]}));

    const auto reach = connects_all({client4, client6, extra6[1], extra4[0], extra6[0]});
    EXPECT_FALSE(reach[0]) << client4 << " still connects";
    EXPECT_FALSE(reach[1]) << client6 << " still connects";
    EXPECT_FALSE(reach[2]) << extra6[1] << " still connects";
    EXPECT_TRUE(reach[3]) << "a neighbour of " << client4 << " is blocked";
    EXPECT_TRUE(reach[4]) << "a neighbour of " << client6 << " is blocked";
}

// Unlike a ufw ban, this one drops the packets of a connection already open.
TEST_P(nft_registry, a_ban_cuts_a_connection_already_open) {
    auto registry = open(60);
    for (const auto& pair :
         {std::make_pair(client4, env("SANDBOX_SERVER4")), std::make_pair(client6, env("SANDBOX_SERVER6"))}) {
        SCOPED_TRACE(pair.first);
        open_connection c(pair.first, pair.second, dir);
        ASSERT_TRUE(c.open());
        ASSERT_TRUE(c.say("before\n"));
        ASSERT_EQ(c.receive(7, 10), "before\n");
        ASSERT_TRUE(registry->ban(pair.first));
        ASSERT_TRUE(c.say("during\n"));
        EXPECT_EQ(c.receive(7, 3), "") << "bytes of an open connection passed the ban";
    }
}

// On the 10x clock: the worker lifts a one-minute ban within two passes
// (about twelve real seconds), long before the kernel's timeout of a real
// minute would.
TEST_P(nft_registry, expired_bans_are_lifted_by_the_worker_and_packets_pass_again) {
    auto registry = open(1);
    ASSERT_TRUE(registry->ban(client4));
    ASSERT_TRUE(registry->ban(client6));
    const auto banned = connects_all({client4, client6});
    ASSERT_FALSE(banned[0]);
    ASSERT_FALSE(banned[1]);

    // 600 faked seconds: a real minute at most.
    EXPECT_TRUE(
        wait_until([&] { return !registry->is_banned(client4) && !registry->is_banned(client6); }, 600));
    EXPECT_FALSE(in_set(client4));
    EXPECT_FALSE(in_set(client6));
    EXPECT_EQ(stored_addresses(store), std::multiset<std::string>{});
    const auto reach = connects_all({client4, client6});
    EXPECT_TRUE(reach[0]) << client4 << " still refused";
    EXPECT_TRUE(reach[1]) << client6 << " still refused";
}

// What a reboot or an operator's `nft flush ruleset` leaves: no table. A new
// registry over the store puts every ban back as it starts; a running one
// within its next pass (on the 10x clock: six real seconds apart).
TEST_P(nft_registry, bans_come_back_after_a_flushed_ruleset) {
    const std::vector<std::string> listed = {client4, client6, extra4[0]};
    {
        auto first = open(60);
        for (const auto& ip : listed) ASSERT_TRUE(first->ban(ip));
    }
    ASSERT_EQ(run("nft flush ruleset"), 0);
    ASSERT_EQ(set_size(), 0u);
    ASSERT_TRUE(connects(client4));

    auto second = open(60);
    for (const auto& ip : listed) EXPECT_TRUE(in_set(ip)) << ip << " not back at construction";
    auto reach = connects_all({client4, client6, extra4[0], extra4[1]});
    EXPECT_FALSE(reach[0]);
    EXPECT_FALSE(reach[1]);
    EXPECT_FALSE(reach[2]);
    EXPECT_TRUE(reach[3]);

    ASSERT_EQ(run("nft flush ruleset"), 0);
    ASSERT_EQ(set_size(), 0u);
    // A pass is 60 faked seconds apart; 150 leave room for a slow one.
    EXPECT_TRUE(wait_until([&] { return set_size() == listed.size(); }, 150)) << "not repaired by a pass";
    for (const auto& ip : listed) EXPECT_TRUE(in_set(ip)) << ip;
    reach = connects_all({client4, client6, extra4[0], extra4[1]});
    EXPECT_FALSE(reach[0]);
    EXPECT_FALSE(reach[1]);
    EXPECT_FALSE(reach[2]);
    EXPECT_TRUE(reach[3]);
    EXPECT_EQ(stored_addresses(store), std::multiset<std::string>(listed.begin(), listed.end()));
}

// The bans of one process: its share of targets, from `threads` threads.
int ban_share(nft_path path, const std::string& store, const std::vector<std::string>& targets,
              std::size_t first, std::size_t step, std::size_t threads) {
    auto registry = open_registry(path, 60, store);
    return ban_in_threads(*registry, targets, first, step, threads);
}

// Four processes with two banning threads each share one table and its sets:
// no element is lost, and each process stores its own share.
TEST_P(nft_registry, concurrent_bans_from_four_processes_are_all_in_force) {
    std::vector<std::string> targets;
    for (int i = 2; i < 22; ++i) {
        targets.push_back(extra4[i]);
        targets.push_back(extra6[i]);
    }
    constexpr std::size_t processes = 4;
    constexpr std::size_t threads = 2;
    const auto statuses = in_processes(processes, [&](std::size_t p) {
        return ban_share(GetParam(), store + std::to_string(p), targets, p, processes, threads);
    });
    for (std::size_t p = 0; p < processes; ++p)
        EXPECT_EQ(statuses[p], 0) << "bans refused, unlisted or a crash in process " << p;

    EXPECT_EQ(set_size(), targets.size());
    for (const auto& ip : targets) EXPECT_TRUE(in_set(ip)) << "element lost for " << ip;
    std::multiset<std::string> stored;
    for (std::size_t p = 0; p < processes; ++p) {
        const auto one = stored_addresses(store + std::to_string(p));
        EXPECT_EQ(one.size(), targets.size() / processes) << "store of process " << p;
        stored.insert(one.begin(), one.end());
    }
    EXPECT_EQ(stored, std::multiset<std::string>(targets.begin(), targets.end()));

    auto sources = targets;
    sources.push_back(extra4.back());  // never banned
    sources.push_back(extra6.back());
    const auto reach = connects_all(sources);
    for (std::size_t i = 0; i < targets.size(); ++i)
        EXPECT_FALSE(reach[i]) << targets[i] << " still connects";
    EXPECT_TRUE(reach[targets.size()]);
    EXPECT_TRUE(reach[targets.size() + 1]);
}

INSTANTIATE_TEST_SUITE_P(paths, nft_registry, ::testing::Values(nft_path::in_process, nft_path::sudo),
                         [](const ::testing::TestParamInfo<nft_path>& p) { return path_name(p.param); });

using nft_registry_gone = sandbox;

// On the real clock. A server killed outright leaves no registry to lift its
// bans: the kernel ends each by the time it had left, a fresh one-minute ban
// after a minute, one loaded from the store with seconds left after those.
TEST_F(nft_registry_gone, bans_of_a_killed_process_end_by_the_kernels_timeout) {
    const auto stored_at = static_cast<long long>(std::time(nullptr)) - 50;
    { std::ofstream(store) << extra4[0] << '-' << stored_at << '\n'; }
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        sentrel::options opts;
        opts.backend = sentrel::firewall::nft;
        sentrel registry(1, 30, 3, store, opts);
        const char ok = registry.ban(client4) && registry.ban(client6) ? '1' : '0';
        (void)!::write(ready[1], &ok, 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = 0;
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    const auto banned = std::chrono::steady_clock::now();
    ::kill(pid, SIGKILL);
    EXPECT_EQ(exit_status(pid), -1);
    ASSERT_EQ(ok, '1') << "the bans were refused";

    auto reach = connects_all({client4, client6, extra4[0]});
    EXPECT_FALSE(reach[0]);
    EXPECT_FALSE(reach[1]);
    // Ten seconds left at most when loaded: gone well before the fresh bans.
    std::this_thread::sleep_until(banned + std::chrono::seconds(25));
    EXPECT_FALSE(in_set(extra4[0]));
    EXPECT_TRUE(in_set(client4));
    EXPECT_TRUE(in_set(client6));
    reach = connects_all({client4, client6, extra4[0]});
    EXPECT_FALSE(reach[0]);
    EXPECT_FALSE(reach[1]);
    EXPECT_TRUE(reach[2]) << extra4[0] << " still dropped after its time left";

    // A minute after the ban; polled, since the kernel's garbage collection
    // of timed-out elements runs on its own schedule.
    std::this_thread::sleep_until(banned + std::chrono::seconds(60));
    for (int i = 0; i < 60 && set_size() != 0; ++i) ::sleep(1);
    EXPECT_EQ(set_size(), 0u);
    reach = connects_all({client4, client6});
    EXPECT_TRUE(reach[0]) << client4 << " still dropped after its timeout";
    EXPECT_TRUE(reach[1]) << client6 << " still dropped after its timeout";
    // The store still names them, for the next registry to lift.
    EXPECT_EQ(stored_addresses(store), (std::multiset<std::string>{extra4[0], client4, client6}));
}

// On the 10x clock. A service that is not root needs only the rule and a
// directory of its own for the store (no host lock: nft serialises its own
// transactions): its registry sets up and bans through sudo, and the next
// one over the store, with a ban length of 0, lifts at its first pass.
TEST_F(nft_registry_gone, an_unprivileged_user_bans_and_lifts_through_the_sudoers_rule) {
    sudoers_rule rule(dir, SENTREL_NFT_SUDOERS, "sentrel-nft");
    ASSERT_TRUE(rule.mounted);
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    sentrel::options opts;
    opts.backend = sentrel::firewall::nft;

    // Exit status: one bit per step that failed.
    EXPECT_EQ(as_nobody([&] {
                  sentrel registry(60, 30, 3, store, opts);
                  return (registry.ban(client4) ? 0 : 1) | (registry.ban(client6) ? 0 : 2);
              }),
              0);
    EXPECT_TRUE(in_set(client4));
    EXPECT_TRUE(in_set(client6));
    EXPECT_EQ(stored_addresses(store), (std::multiset<std::string>{client4, client6}));
    auto reach = connects_all({client4, client6, extra4[0]});
    EXPECT_FALSE(reach[0]);
    EXPECT_FALSE(reach[1]);
    EXPECT_TRUE(reach[2]);

    ASSERT_EQ(run("nft flush ruleset"), 0);
    EXPECT_EQ(as_nobody([&] {
                  sentrel registry(0, 30, 3, store, opts);
                  // Listed from the store, then lifted by the first pass.
                  int failed = registry.is_banned(client4) && registry.is_banned(client6) ? 0 : 1;
                  failed |=
                      wait_until([&] { return !registry.is_banned(client4) && !registry.is_banned(client6); },
                                 600)
                          ? 0
                          : 2;
                  return failed;
              }),
              0);
    EXPECT_EQ(set_size(), 0u);
    EXPECT_NE(output_of("nft list chain inet sentrel input").find("@ban4 drop"), std::string::npos)
        << "the table was not set up again through the rule";
    EXPECT_EQ(stored_addresses(store), std::multiset<std::string>{});
    reach = connects_all({client4, client6});
    EXPECT_TRUE(reach[0]);
    EXPECT_TRUE(reach[1]);
}

#ifdef SENTREL_CLI
// `sentrel check` against the sets of the table: agreement, an element
// deleted by hand and one added by hand, each seen in real packets too.
using nft_check = sandbox;

std::pair<int, std::string> check_store(const std::string& args) {
    FILE* pipe = ::popen((std::string(SENTREL_CLI) + " check " + args).c_str(), "r");
    std::string out;
    char buf[512];
    while (pipe != nullptr && std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
    const int status = pipe == nullptr ? -1 : ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST_F(nft_check, the_operator_command_compares_the_sets_with_the_store) {
    auto registry = open_registry(nft_path::in_process, 60, store);
    ASSERT_TRUE(registry->ban(client4));
    ASSERT_TRUE(registry->ban(client6));
    ASSERT_TRUE(registry->ban(extra4[0]));
    EXPECT_EQ(check_store("--firewall nft " + store), std::make_pair(0, std::string("agree: 3 bans\n")));
    EXPECT_EQ(check_store(store), std::make_pair(0, std::string("agree: 3 bans\n")));  // the table is there

    run("nft delete element inet sentrel ban4 { " + client4 + " }");
    run("nft add element inet sentrel ban4 { " + extra4[5] + " }");
    EXPECT_TRUE(connects(client4));
    EXPECT_FALSE(connects(extra4[5]));
    EXPECT_EQ(check_store("--firewall nft " + store),
              std::make_pair(1, "not-in-set\t" + client4 + "\nnot-stored\t" + extra4[5] + "\n"));
}

// The running registry through its control socket, on both paths: what the
// command says, and what the client's packets meet.
class nft_control : public sandbox, public ::testing::WithParamInterface<nft_path> {};

std::pair<int, std::string> sentrel_command(const std::string& args) {
    FILE* pipe = ::popen((std::string(SENTREL_CLI) + " " + args + " 2>&1").c_str(), "r");
    std::string out;
    char buf[512];
    while (pipe != nullptr && std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
    const int status = pipe == nullptr ? -1 : ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST_P(nft_control, ban_lift_and_status_through_the_socket) {
    sentrel::options opts;
    opts.backend = sentrel::firewall::nft;
    opts.control = dir + "/control.sock";
    auto registry =
        orvane::detail::registry_access::make(60, 30, 3, store, opts, orvane::detail::make_nft(GetParam()));
    const std::string socket = "--socket " + opts.control + " ";
    const auto status = sentrel_command(socket + "status");
    EXPECT_EQ(status.first, 0);
    EXPECT_NE(
        status.second.find(GetParam() == nft_path::in_process ? "firewall:        nftables in-process\n"
                                                              : "firewall:        nftables through sudo\n"),
        std::string::npos)
        << status.second;

    EXPECT_EQ(sentrel_command(socket + "ban " + client4 + " " + client6),
              std::make_pair(0, "banned " + client4 + "\nbanned " + client6 + "\n"));
    EXPECT_TRUE(in_set(client4));
    EXPECT_FALSE(connects(client4));
    EXPECT_FALSE(connects(client6));
    EXPECT_TRUE(connects(extra4[0]));
    const auto listed = sentrel_command(socket + "list");
    EXPECT_EQ(listed.first, 0);
    EXPECT_EQ(listed.second.rfind(client4 + "\t", 0), 0u) << listed.second;

    EXPECT_EQ(sentrel_command(socket + "lift " + client4), std::make_pair(0, "lifted " + client4 + "\n"));
    EXPECT_FALSE(in_set(client4));
    EXPECT_TRUE(connects(client4));
    EXPECT_FALSE(connects(client6));
    EXPECT_EQ(check_store("--firewall nft " + store), std::make_pair(0, std::string("agree: 1 bans\n")));
}

INSTANTIATE_TEST_SUITE_P(paths, nft_control, ::testing::Values(nft_path::in_process, nft_path::sudo),
                         [](const auto& info) { return std::string(path_name(info.param)); });
#endif

}  // namespace
