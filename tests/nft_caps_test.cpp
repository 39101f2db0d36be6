// A service that is not root, with CAP_NET_ADMIN alone (what a systemd
// unit's AmbientCapabilities= gives it), bans in-process and never calls
// sudo; without the capability the same user goes through sudo. Each
// registry is a sentrel-nft-caps-host started through setpriv as the user
// nobody, against the real nftables of scripts/sandbox's server namespace,
// with real packets from its client namespace. On the 10x clock
// (firewall.cmake): the worker's pass, which repairs a flushed ruleset,
// comes every six real seconds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox_support.h"

namespace {

using namespace sandbox_support;

constexpr uid_t nobody = 65534;

int run(const std::string& cmd) {
    return std::system(real_clock(cmd).c_str());
}

bool in_set(const std::string& address) {
    const std::string set = address.find(':') == std::string::npos ? "ban4" : "ban6";
    const std::string all = output_of("nft list set inet sentrel " + set + " 2>/dev/null");
    const auto open = all.find("elements = {");
    if (open == std::string::npos) return false;
    std::istringstream in(all.substr(open + 12, all.find('}', open) - open - 12));
    std::string one;
    while (std::getline(in, one, ',')) {
        const auto w = words(one);
        if (!w.empty() && w.front() == address) return true;
    }
    return false;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// One sentrel-nft-caps-host as nobody, spoken to through two pipes.
class host {
public:
    // `setpriv` holds the switch to nobody and the capabilities; `path` is
    // the host's PATH, with the test's sudo first.
    host(const std::vector<std::string>& setpriv, const std::string& path, const std::string& store) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> args = setpriv;
        for (const std::string& a : {std::string("--"), std::string("env"), "PATH=" + path,
                                     std::string(SENTREL_NFT_CAPS_HOST), store})
            args.push_back(a);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid = ::fork();
        if (pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execvp(argv[0], argv.data());
            std::_Exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to = in[1];
        from = out[0];
    }
    ~host() {
        if (to >= 0) ::close(to);
        if (from >= 0) ::close(from);
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    host(const host&) = delete;
    host& operator=(const host&) = delete;

    // The next line the host prints; "" when none comes within 300 s of the
    // test's clock (30 real seconds on the 10x clock; answers take milliseconds).
    std::string line() {
        for (;;) {
            const auto end = buffer.find('\n');
            if (end != std::string::npos) {
                std::string one = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                return one;
            }
            pollfd p{from, POLLIN, 0};
            if (::poll(&p, 1, 300000) != 1) return "";
            char chunk[256];
            const ssize_t n = ::read(from, chunk, sizeof chunk);
            if (n <= 0) return "";
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    std::string ask(const std::string& request) {
        const std::string text = request + "\n";
        if (::write(to, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
        return line();
    }

    // Quits, and the host's exit status (-1 when it did not exit by itself).
    int finish() {
        const std::string bye = ask("quit");
        ::close(to);
        to = -1;
        const int status = exit_status(pid);
        pid = -1;
        return bye == "bye" ? status : -1;
    }

private:
    pid_t pid = -1;
    int to = -1, from = -1;
    std::string buffer;
};

class nft_caps : public ::testing::Test {
protected:
    void SetUp() override {
        if (env("SANDBOX_SERVER_NS").empty()) GTEST_SKIP() << "not inside scripts/sandbox";
        ASSERT_EQ(output_of("ip netns identify"), env("SANDBOX_SERVER_NS") + "\n")
            << "refusing to touch nftables outside the sandbox";
        run("nft delete table inet sentrel 2>/dev/null");
        char tmpl[] = "/tmp/sentrel-nftcaps.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
        // The store's directory is the service's own, as StateDirectory= makes it.
        ASSERT_EQ(::mkdir((dir + "/state").c_str(), 0700), 0);
        ASSERT_EQ(::chown((dir + "/state").c_str(), nobody, nobody), 0);
        store = dir + "/state/bans.db";
        ASSERT_EQ(::mkdir((dir + "/bin").c_str(), 0755), 0);
        log = dir + "/sudo.log";
        { std::ofstream(log.c_str()); }
        ASSERT_EQ(::chmod(log.c_str(), 0666), 0);
        client4 = env("SANDBOX_CLIENT4");
        client6 = env("SANDBOX_CLIENT6");
        extra4 = words(env("SANDBOX_EXTRA4"));
        ASSERT_GE(extra4.size(), 2u);
        for (int i = 0; i < 40 && !(connects(client4) && connects(client6)); ++i) ::usleep(500000);
    }
    void TearDown() override {
        if (!dir.empty()) run("rm -rf " + dir);
    }

    // The test's sudo: records each call, then `then` (a command line).
    void make_sudo(const std::string& then) {
        const std::string path = dir + "/bin/sudo";
        std::ofstream(path.c_str()) << "#!/bin/sh\necho \"$*\" >>" << log << "\n" << then << "\n";
        ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    }

    std::string host_path() const { return dir + "/bin:/usr/sbin:/usr/bin:/sbin:/bin"; }

    std::string dir, store, log, client4, client6;
    std::vector<std::string> extra4;
};

// setpriv's switch to nobody. With CAP_NET_ADMIN, what systemd gives the
// unit: the one capability, ambient (so that it is effective after exec) and
// the only one left in the bounding set. Without, a plain user: its bounding
// set stays whole, or the setuid sudo could not become root.
std::vector<std::string> setpriv_nobody(bool net_admin) {
    std::vector<std::string> args = {"setpriv", "--reuid=65534", "--regid=65534", "--init-groups"};
    if (!net_admin) {
        args.emplace_back("--inh-caps=-all");
        return args;
    }
    for (const char* a :
         {"--inh-caps=-all,+net_admin", "--ambient-caps=-all,+net_admin", "--bounding-set=-all,+net_admin"})
        args.emplace_back(a);
    return args;
}

TEST_F(nft_caps, net_admin_alone_bans_lifts_and_repairs_in_process_without_sudo) {
    make_sudo("exit 1");
    host h(setpriv_nobody(true), host_path(), store);
    ASSERT_EQ(h.line(), "nftables in-process");
    EXPECT_EQ(h.ask("ban " + client4), "true");
    EXPECT_EQ(h.ask("ban " + client6), "true");
    EXPECT_EQ(h.ask("ban " + extra4[0]), "true");
    EXPECT_TRUE(in_set(client4));
    EXPECT_TRUE(in_set(client6));
    auto reach = connects_all({client4, client6, extra4[1]});
    EXPECT_FALSE(reach[0]) << client4 << " still connects";
    EXPECT_FALSE(reach[1]) << client6 << " still connects";
    EXPECT_TRUE(reach[2]) << "an address never banned is refused";

    EXPECT_EQ(h.ask("lift " + client6), "true");
    EXPECT_EQ(h.ask("banned " + client6), "false");
    EXPECT_FALSE(in_set(client6));
    EXPECT_TRUE(connects(client6)) << client6 << " still refused after its lift";

    // An operator's flush: the next pass (60 faked seconds) sets up the table
    // and puts the listed bans back; 150 leave room for a slow one.
    ASSERT_EQ(run("nft flush ruleset"), 0);
    ASSERT_TRUE(connects(client4));
    EXPECT_TRUE(wait_until([&] { return in_set(client4) && in_set(extra4[0]); }, 150)) << "not repaired";
    EXPECT_FALSE(in_set(client6)) << "a lifted ban came back";
    reach = connects_all({client4, extra4[0], client6});
    EXPECT_FALSE(reach[0]);
    EXPECT_FALSE(reach[1]);
    EXPECT_TRUE(reach[2]);

    EXPECT_EQ(h.finish(), 0);
    EXPECT_EQ(slurp(log), "") << "sudo was called";
    EXPECT_EQ(stored_addresses(store), (std::multiset<std::string>{client4, extra4[0]}));
}

// As today: every nft command goes through sudo and the sudoers rule.
TEST_F(nft_caps, the_same_user_without_it_goes_through_sudo) {
    sudoers_rule rule(dir, SENTREL_NFT_SUDOERS, "sentrel-nft");
    ASSERT_TRUE(rule.mounted);
    make_sudo("exec /usr/bin/sudo \"$@\"");
    host h(setpriv_nobody(false), host_path(), store);
    ASSERT_EQ(h.line(), "nftables through sudo");
    EXPECT_EQ(h.ask("ban " + client4), "true");
    EXPECT_TRUE(in_set(client4));
    EXPECT_FALSE(connects(client4));
    EXPECT_EQ(h.ask("lift " + client4), "true");
    EXPECT_FALSE(in_set(client4));
    EXPECT_EQ(h.finish(), 0);

    const std::string calls = slurp(log);
    EXPECT_NE(calls.find("-n nft add table inet sentrel"), std::string::npos) << calls;
    EXPECT_NE(calls.find("-n nft create element inet sentrel ban4 { " + client4), std::string::npos) << calls;
    EXPECT_NE(calls.find("-n nft add element inet sentrel ban4 { " + client4 + " }"), std::string::npos)
        << calls;
}

}  // namespace
