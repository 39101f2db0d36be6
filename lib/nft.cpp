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
#include <cstring>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#ifdef SENTREL_HAVE_LIBNFTABLES
#include <nftables/libnftables.h>
#endif

#include "address.h"
#include "nft_netlink.h"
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
    if (is_network(ip)) {
        // Canonical already: as the registry keeps it.
        text = ip;
        v4 = ip.find(':') == std::string::npos;
        return true;
    }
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

// The set an element goes to: single addresses in hash sets, networks in
// interval sets beside them (an interval set costs more per element).
const char* set_of(const std::string& text, bool v4) {
    const bool net = text.find('/') != std::string::npos;
    return v4 ? (net ? "net4" : "ban4") : (net ? "net6" : "ban6");
}

// The elements of one command, by set.
struct by_set {
    elements sets[4];
    static constexpr const char* names[4] = {"ban4", "ban6", "net4", "net6"};
    elements& of(const std::string& text, bool v4) {
        const std::string name = set_of(text, v4);
        for (int i = 0; i < 4; ++i) {
            if (name == names[i]) return sets[i];
        }
        return sets[0];
    }
    bool empty() const {
        return std::all_of(std::begin(sets), std::end(sets), [](const elements& e) { return e.empty(); });
    }
    std::size_t size() const {
        std::size_t n = 0;
        for (const auto& e : sets) n += e.size();
        return n;
    }
};

enum class change {
    create,    // fails when any element is there already
    put_back,  // add: an element there already keeps its timeout
    lift,      // add, then delete: succeeds whether or not it was there
    replace,   // lift, then add: the element takes this ban's timeout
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
    if (how == change::create || how == change::put_back) {
        t.push_back((how == change::create ? "create" : "add") + prefix + timed + " }");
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
        "add set inet sentrel net4 { type ipv4_addr ; flags interval, timeout ; }",
        "add set inet sentrel net6 { type ipv6_addr ; flags interval, timeout ; }",
        // Before ufw's chains (iptables-nft, priority 0), and whatever their
        // verdict would be: packets of open connections are dropped too.
        "add chain inet sentrel input { type filter hook input priority -10 ; policy accept ; }",
        "flush chain inet sentrel input",
        // This host's own traffic, whatever the sets hold.
        "add rule inet sentrel input iif lo accept",
        "add rule inet sentrel input ip saddr @ban4 drop",
        "add rule inet sentrel input ip6 saddr @ban6 drop",
        "add rule inet sentrel input ip saddr @net4 drop",
        "add rule inet sentrel input ip6 saddr @net6 drop",
    };
    return t;
}

// Lists the chains of the inet family, never a set's elements (as listing a
// chain that names the sets would): cheap at any number of bans.
const transaction check = {"list chains inet"};
// Made once every listed ban has been put back into a new table: a table
// without it (new, or made by a process killed while filling it) lacks bans.
const transaction mark_filled = {"add chain inet sentrel filled"};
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

    bool intact() override {
        if (stale.load() || first.load()) return false;
        const bool filled = table_filled();
        // The set-up is idempotent and touches no element: it mends the
        // chain's rules every pass.
        return run_ok(setup(), "setting up table inet sentrel") && filled;
    }

    bool ensure(const std::vector<ban_request>& in_force) override {
        const bool filled = table_filled();
        // Cleared first: a ban that meets a flush during the repair sets it again.
        const bool was_stale = stale.exchange(false);
        const bool at_start = first.exchange(false);
        if (!run_ok(setup(), "setting up table inet sentrel")) {
            stale.store(true);
            return false;
        }
        // A table filled by an earlier registry holds its bans (their
        // timeouts kept by the kernel) but perhaps not the last batch of one
        // killed between its store's lines and its command: only that tail is
        // put back. Otherwise every ban is, and elements there already keep
        // their timeouts.
        const bool all = !filled || was_stale;
        if (!all && !at_start) return true;
        const std::size_t from = all || in_force.size() < max_batch ? 0 : in_force.size() - max_batch;
        const std::size_t step = in_process ? 10 * max_batch : max_batch;
        bool ok = true;
        std::vector<ban_request> part;
        for (std::size_t i = from; i < in_force.size(); ++i) {
            if (is_rule_source(in_force[i].address)) part.push_back(in_force[i]);
            if (part.size() < step && i + 1 < in_force.size()) continue;
            const outcome r = put_back(part);
            if (!r.ok) report(banning(part), r);
            ok = r.ok && ok;
            part.clear();
        }
        if (ok && all) ok = run_ok(mark_filled, "marking table inet sentrel filled");
        if (!ok) stale.store(true);
        return ok;
    }

    bool ban(const std::vector<ban_request>& batch) override {
        if (batch.empty() || batch.size() > max_batch) return false;
        for (const auto& b : batch) {
            if (!is_rule_source(b.address)) return false;
        }
        outcome r = ban_now(batch);
        if (r.ok) return true;
        if (table_filled()) {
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
        by_set e;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            std::string text;
            bool is_v4 = false;
            if (!element_of(batch[i], text, is_v4)) continue;
            e.of(text, is_v4)[text] = 0;
            lifted[i] = true;
        }
        if (e.empty()) return lifted;
        transaction t;
        for (int i = 0; i < 4; ++i) update(t, by_set::names[i], e.sets[i], change::lift);
        const outcome r = run(t);
        // With no table (a flushed ruleset) no address is banned either.
        if (!r.ok && !table_gone()) {
            report("lifting " + std::to_string(e.size()) + " addresses", r);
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

    // The table is there with its chain, and was filled: its sets hold the
    // bans put in them. Its rules are not seen here; the set-up mends them.
    bool table_filled() {
        const outcome r = run(check);
        const auto table_at = r.out.find("table inet sentrel {");
        if (!r.ok || table_at == std::string::npos) return false;
        const auto end = r.out.find("\n}", table_at);
        const std::string ours = r.out.substr(table_at, end == std::string::npos ? end : end - table_at);
        return ours.find("chain input {") != std::string::npos &&
               ours.find("chain filled {") != std::string::npos;
    }

    bool table_gone() {
        const outcome r = run(tables);
        return r.ok && r.out.find("table inet sentrel\n") == std::string::npos;
    }

    static std::string banning(const std::vector<ban_request>& batch) {
        return "banning " + std::to_string(batch.size()) + (batch.size() == 1 ? " address" : " addresses");
    }

    // Adds the elements of `batch` that are missing: in-process, the single
    // addresses straight over netlink (one transaction a set) and the
    // networks through nft's commands; else all of them in one transaction.
    outcome put_back(const std::vector<ban_request>& batch) const {
        if (!in_process) return put_back_texts(batch);
        std::vector<ban_request> rest;
        put_back_addresses(batch, rest);
        return put_back_texts(rest);
    }

    // The single addresses of `batch` into ban4 and ban6 over netlink; the
    // rest (networks, and anything netlink could not take) is left in `rest`
    // for nft's commands.
    static void put_back_addresses(const std::vector<ban_request>& batch, std::vector<ban_request>& rest) {
        std::vector<set_element> elements[2];  // ban4, ban6
        std::vector<const ban_request*> from[2];
        for (const auto& b : batch) {
            set_element e{};
            bool v4 = false;
            if (!key_of(b.address, e, v4)) {
                rest.push_back(b);
                continue;
            }
            const std::int64_t seconds = std::max<std::int64_t>(b.seconds_left, 1);
            e.timeout_ms = seconds > longest_timeout ? -1 : seconds * 1000;
            elements[v4 ? 0 : 1].push_back(e);
            from[v4 ? 0 : 1].push_back(&b);
        }
        for (int i = 0; i < 2; ++i) {
            const char* set = i == 0 ? "ban4" : "ban6";
            const std::size_t key_length = i == 0 ? 4 : 16;
            one_per_key(elements[i], key_length);
            std::string error;
            if (add_set_elements(set, key_length, elements[i], error)) continue;
            // Not lost: nft's commands get them, and report what they refuse.
            say_once("netlink refused " + std::to_string(elements[i].size()) + " elements of " + set + " (" +
                     error + "); putting them back through libnftables");
            for (const auto* b : from[i]) rest.push_back(*b);
        }
    }

    // The key of a single address in network order, as element_of() makes
    // its text: an IPv4-mapped address is its IPv4 one. False for a network.
    static bool key_of(const std::string& ip, set_element& e, bool& v4) {
        // inet_pton would stop at a NUL that the text goes on past.
        if (ip.find_first_of(std::string("/\0", 2)) != std::string::npos) return false;
        v4 = inet_pton(AF_INET, ip.c_str(), e.key) == 1;
        if (v4) return true;
        in6_addr a6;
        if (inet_pton(AF_INET6, ip.c_str(), &a6) != 1) return false;
        v4 = IN6_IS_ADDR_V4MAPPED(&a6);
        std::copy(a6.s6_addr + (v4 ? 12 : 0), a6.s6_addr + 16, e.key);
        return true;
    }

    // One element per key, with the longest of its timeouts (none is the
    // longest), as put_back_texts keeps them.
    static void one_per_key(std::vector<set_element>& elements, std::size_t key_length) {
        const auto rank = [](std::int64_t ms) {
            return ms < 0 ? std::numeric_limits<std::int64_t>::max() : ms;
        };
        std::sort(elements.begin(), elements.end(), [&](const set_element& a, const set_element& b) {
            const int c = std::memcmp(a.key, b.key, key_length);
            return c < 0 || (c == 0 && rank(a.timeout_ms) > rank(b.timeout_ms));
        });
        const auto same = [key_length](const set_element& a, const set_element& b) {
            return std::memcmp(a.key, b.key, key_length) == 0;
        };
        elements.erase(std::unique(elements.begin(), elements.end(), same), elements.end());
    }

    static void say_once(const std::string& what) {
        static std::atomic<bool> said{false};
        if (!said.exchange(true)) std::cerr << "sentrel: nft " << what << std::endl;
    }

    // Adds the elements of `batch` that are missing, in one transaction.
    outcome put_back_texts(const std::vector<ban_request>& batch) const {
        by_set e;
        for (const auto& b : batch) {
            std::string text;
            bool is_v4 = false;
            if (!element_of(b.address, text, is_v4)) continue;
            auto& side = e.of(text, is_v4);
            const auto it = side.find(text);
            side[text] = it == side.end() ? b.seconds_left : std::max(it->second, b.seconds_left);
        }
        outcome r;
        r.ok = true;
        if (e.empty()) return r;
        transaction t;
        for (int i = 0; i < 4; ++i) update(t, by_set::names[i], e.sets[i], change::put_back);
        return run(t);
    }

    // One transaction, or two when an element is there already; nothing
    // changed when it fails. The caller reports a failure.
    outcome ban_now(const std::vector<ban_request>& batch) const {
        by_set e;
        for (const auto& b : batch) {
            std::string text;
            bool is_v4 = false;
            if (!element_of(b.address, text, is_v4)) {
                outcome refused;
                refused.error = "not an address: " + b.address;
                return refused;
            }
            auto& side = e.of(text, is_v4);
            const auto it = side.find(text);
            side[text] = it == side.end() ? b.seconds_left : std::max(it->second, b.seconds_left);
        }
        transaction created;
        transaction replaced;
        for (int i = 0; i < 4; ++i) update(created, by_set::names[i], e.sets[i], change::create);
        outcome r = run(created);
        if (r.ok) return r;
        for (int i = 0; i < 4; ++i) update(replaced, by_set::names[i], e.sets[i], change::replace);
        return run(replaced);
    }

    const bool in_process;
    // Set up again by ban() after a flush: the bans listed before are
    // missing, and the next ensure() puts every one back. The first ensure()
    // (at construction) puts back the tail that a killed process may have
    // left listed without elements, or every ban into a table not filled.
    std::atomic<bool> stale{false};
    std::atomic<bool> first{true};  // the first ensure() has not run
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
