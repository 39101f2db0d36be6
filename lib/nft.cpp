#include "nft.h"

#include <arpa/inet.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#ifdef SENTREL_HAVE_LIBNFTABLES
#include <nftables/libnftables.h>
#endif

#include "address.h"
#include "run.h"

namespace orvane::detail {

namespace {

// One argument of `nft` holds one command; 1,000 IPv6 addresses with their
// timeouts make about 60 KiB of it, well under the kernel's 128 KiB limit.
constexpr std::size_t max_batch = 1000;
// nft refuses longer timeouts; a longer ban has none, and the worker lifts it.
constexpr std::int64_t longest_timeout = 99999999;
constexpr int command_seconds = 120;

const char* const table = "inet sentrel";

// The commands of one nft transaction: all of them take effect, or none.
using transaction = std::vector<std::string>;

struct outcome {
    bool ok = false;
    std::string out;
    std::string error;  // nft's message, or why it did not run to the end
};

// The text nft gets for an address, canonical (so that the sudoers rule can
// be narrow and one address has one element), and its family. An
// IPv4-mapped IPv6 text stands for the IPv4 address, whose packets are IPv4.
bool element_of(const std::string& ip, std::string& text, bool& v4) {
    if (!is_address(ip)) return false;
    char buf[INET6_ADDRSTRLEN];
    in_addr a4;
    in6_addr a6;
    if (inet_pton(AF_INET, ip.c_str(), &a4) == 1) {
        v4 = true;
    } else {
        if (inet_pton(AF_INET6, ip.c_str(), &a6) != 1) return false;
        v4 = IN6_IS_ADDR_V4MAPPED(&a6);
        if (v4) std::copy(a6.s6_addr + 12, a6.s6_addr + 16, reinterpret_cast<unsigned char*>(&a4));
    }
    const char* done =
        v4 ? inet_ntop(AF_INET, &a4, buf, sizeof buf) : inet_ntop(AF_INET6, &a6, buf, sizeof buf);
    if (done == nullptr) return false;
    text = buf;
    return true;
}

// Element text → seconds of ban left (unused for lifts).
using elements = std::map<std::string, std::int64_t>;

enum class change {
    create,   // fails when any element is there already
    lift,     // add, then delete: succeeds whether or not it was there
    replace,  // lift, then add: the element takes this ban's timeout
};

// A lift of an address that is not banned has happened, so a lift must not
// fail on it. A ban creates its elements: a delete makes the kernel wait for
// an RCU grace period when nft closes its socket, tens of milliseconds on a
// busy host, so only a ban that meets a leftover element (with an earlier
// ban's timeout, or none) pays for replacing it.
void update(transaction& t, const char* set, const elements& e, change how) {
    if (e.empty()) return;
    std::string bare;
    std::string timed;
    for (const auto& kv : e) {
        if (!bare.empty()) {
            bare += ", ";
            timed += ", ";
        }
        bare += kv.first;
        timed += kv.first;
        if (kv.second <= longest_timeout)
            timed += " timeout " + std::to_string(std::max<std::int64_t>(kv.second, 1)) + "s";
    }
    const std::string prefix = std::string(" element ") + table + " " + set + " { ";
    if (how == change::create) {
        t.push_back("create" + prefix + timed + " }");
        return;
    }
    t.push_back("add" + prefix + bare + " }");
    t.push_back("delete" + prefix + bare + " }");
    if (how == change::replace) t.push_back("add" + prefix + timed + " }");
}

const transaction& setup() {
    static const transaction t = {
        "add table inet sentrel",
        "add set inet sentrel ban4 { type ipv4_addr ; flags timeout ; }",
        "add set inet sentrel ban6 { type ipv6_addr ; flags timeout ; }",
        // Before ufw's chains (iptables-nft, priority 0), and whatever their
        // verdict would be: packets of open connections are dropped too.
        "add chain inet sentrel input { type filter hook input priority -10 ; policy accept ; }",
        "flush chain inet sentrel input",
        "add rule inet sentrel input ip saddr @ban4 drop",
        "add rule inet sentrel input ip6 saddr @ban6 drop",
    };
    return t;
}

// Lists the rules alone, never the elements: cheap at any number of bans.
const transaction check = {"list chain inet sentrel input"};
const transaction tables = {"list tables"};

std::string first_line(const std::string& text) {
    const auto start = text.find_first_not_of(" \n");
    if (start == std::string::npos) return "";
    return text.substr(start, text.find('\n', start) - start);
}

// Runs argv without a shell, its standard input /dev/null, in a session of
// its own (no terminal for sudo to prompt on); killed after `seconds`.
outcome run_process(const std::vector<std::string>& args, int seconds) {
    outcome r;
    run_result done;
    try {
        done = run_program(args, run_options{true, std::chrono::seconds(seconds)});
    } catch (const std::string&) {
        r.error = "cannot run " + args[0];
        return r;
    }
    r.out = std::move(done.out);
    r.error = std::move(done.err);
    if (done.timed_out) {
        r.error = "killed after " + std::to_string(seconds) + " s";
    } else if (!WIFEXITED(done.status)) {
        r.error = "killed by signal " + std::to_string(WTERMSIG(done.status));
    } else {
        // nft says nothing on success and explains a failure on stderr.
        r.ok = WEXITSTATUS(done.status) == 0;
        if (!r.ok && first_line(r.error).empty())
            r.error = "exit status " + std::to_string(WEXITSTATUS(done.status));
    }
    return r;
}

outcome run_sudo(const transaction& t) {
    // One argument per command, ";" between them: nft joins its arguments
    // with spaces, and so does sudo before matching its rules.
    std::vector<std::string> args = {"sudo", "-n", "nft"};
    for (const auto& cmd : t) {
        if (args.size() > 3) args.emplace_back(";");
        args.push_back(cmd);
    }
    return run_process(args, command_seconds);
}

#ifdef SENTREL_HAVE_LIBNFTABLES
// One libnftables context for the process: its parser and cache are not
// meant for two threads at once.
class library {
public:
    static library& get() {
        static library the_one;
        return the_one;
    }
    outcome run(const transaction& t) {
        std::string text;
        for (const auto& cmd : t) text += cmd + "\n";
        outcome r;
        std::lock_guard<std::mutex> hold(lock);
        if (ctx == nullptr) {
            r.error = "cannot make a libnftables context";
            return r;
        }
        r.ok = nft_run_cmd_from_buffer(ctx, text.c_str()) == 0;
        r.out = nft_ctx_get_output_buffer(ctx);
        r.error = nft_ctx_get_error_buffer(ctx);
        if (!r.ok && first_line(r.error).empty()) r.error = "libnftables refused the commands";
        return r;
    }

private:
    library() : ctx(nft_ctx_new(NFT_CTX_DEFAULT)) {
        if (ctx == nullptr) return;
        nft_ctx_buffer_output(ctx);
        nft_ctx_buffer_error(ctx);
    }
    ~library() {
        if (ctx != nullptr) nft_ctx_free(ctx);
    }
    std::mutex lock;
    nft_ctx* ctx;
};
#endif

class nft_firewall final : public firewall {
public:
    explicit nft_firewall(nft_path path)
        : in_process(path == nft_path::in_process && nft_in_process_available()) {}

    std::size_t batch_limit() const override { return max_batch; }

    std::string describe() const override {
        return in_process ? "nftables in-process" : "nftables through sudo";
    }

    bool ensure(const std::vector<ban_request>& in_force) override {
        if (!stale.load() && chain_in_place()) return true;
        // Cleared first: a ban that meets a flush during the repair sets it again.
        stale.store(false);
        if (!run_ok(setup(), "setting up table inet sentrel")) {
            stale.store(true);
            return false;
        }
        bool ok = true;
        std::vector<ban_request> part;
        for (std::size_t i = 0; i < in_force.size(); ++i) {
            if (is_address(in_force[i].address)) part.push_back(in_force[i]);
            if (part.size() < max_batch && i + 1 < in_force.size()) continue;
            if (part.empty()) break;
            const outcome r = ban_now(part);
            if (!r.ok) report(banning(part), r);
            ok = r.ok && ok;
            part.clear();
        }
        if (!ok) stale.store(true);
        return ok;
    }

    bool ban(const std::vector<ban_request>& batch) override {
        if (batch.empty() || batch.size() > max_batch) return false;
        for (const auto& b : batch) {
            if (!is_address(b.address)) return false;
        }
        outcome r = ban_now(batch);
        if (r.ok) return true;
        if (chain_in_place()) {
            report(banning(batch), r);
            return false;
        }
        // Flushed since the last pass: set up again, and have the next
        // ensure() put back the bans that the flush took.
        if (!run_ok(setup(), "setting up table inet sentrel")) return false;
        stale.store(true);
        r = ban_now(batch);
        if (!r.ok) report(banning(batch), r);
        return r.ok;
    }

    std::vector<bool> lift(const std::vector<std::string>& batch) override {
        std::vector<bool> lifted(batch.size(), false);
        elements v4;
        elements v6;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            std::string text;
            bool is_v4 = false;
            if (!element_of(batch[i], text, is_v4)) continue;
            (is_v4 ? v4 : v6)[text] = 0;
            lifted[i] = true;
        }
        if (v4.empty() && v6.empty()) return lifted;
        transaction t;
        update(t, "ban4", v4, change::lift);
        update(t, "ban6", v6, change::lift);
        const outcome r = run(t);
        // With no table (a flushed ruleset) no address is banned either.
        if (!r.ok && !table_gone()) {
            report("lifting " + std::to_string(v4.size() + v6.size()) + " addresses", r);
            lifted.assign(batch.size(), false);
        }
        return lifted;
    }

private:
    outcome run(const transaction& t) const {
#ifdef SENTREL_HAVE_LIBNFTABLES
        if (in_process) return library::get().run(t);
#endif
        return run_sudo(t);
    }

    static void report(const std::string& what, const outcome& r) {
        std::cerr << "sentrel: nft " << what << " failed: " << first_line(r.error) << std::endl;
    }

    bool run_ok(const transaction& t, const std::string& what) {
        const outcome r = run(t);
        if (!r.ok) report(what, r);
        return r.ok;
    }

    bool chain_in_place() {
        const outcome r = run(check);
        return r.ok && r.out.find("ip saddr @ban4 drop") != std::string::npos &&
               r.out.find("ip6 saddr @ban6 drop") != std::string::npos;
    }

    bool table_gone() {
        const outcome r = run(tables);
        return r.ok && r.out.find("table inet sentrel\n") == std::string::npos;
    }

    static std::string banning(const std::vector<ban_request>& batch) {
        return "banning " + std::to_string(batch.size()) + (batch.size() == 1 ? " address" : " addresses");
    }

    // One transaction, or two when an element is there already; nothing
    // changed when it fails. The caller reports a failure.
    outcome ban_now(const std::vector<ban_request>& batch) const {
        elements v4;
        elements v6;
        for (const auto& b : batch) {
            std::string text;
            bool is_v4 = false;
            if (!element_of(b.address, text, is_v4)) {
                outcome refused;
                refused.error = "not an address: " + b.address;
                return refused;
            }
            auto& side = is_v4 ? v4 : v6;
            const auto it = side.find(text);
            side[text] = it == side.end() ? b.seconds_left : std::max(it->second, b.seconds_left);
        }
        transaction created;
        transaction replaced;
        update(created, "ban4", v4, change::create);
        update(created, "ban6", v6, change::create);
        outcome r = run(created);
        if (r.ok) return r;
        update(replaced, "ban4", v4, change::replace);
        update(replaced, "ban6", v6, change::replace);
        return run(replaced);
    }

    const bool in_process;
    // Set up again by ban() after a flush: the bans listed before are missing.
    // Stale at first too: a process killed between its store's line and its
    // command left a ban listed that the set may lack, so the first ensure()
    // (at construction) puts every listed ban in force.
    std::atomic<bool> stale{true};
};

}  // namespace

bool nft_in_process_available() {
#ifdef SENTREL_HAVE_LIBNFTABLES
    return true;
#else
    return false;
#endif
}

bool has_net_admin() {
    // The raw system call: no libcap for one bit. Version 3 has two words per
    // set; CAP_NET_ADMIN (12) is in the first.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    return (data[CAP_TO_INDEX(CAP_NET_ADMIN)].effective & CAP_TO_MASK(CAP_NET_ADMIN)) != 0;
}

std::unique_ptr<firewall> make_nft(nft_path path) {
    return std::make_unique<nft_firewall>(path);
}

// Whoever may change the ruleset itself does so; sudo is for a process that
// may not. A service under NoNewPrivileges= could not use sudo anyway.
std::unique_ptr<firewall> make_nft() {
    return make_nft(has_net_admin() ? nft_path::in_process : nft_path::sudo);
}

}  // namespace orvane::detail
