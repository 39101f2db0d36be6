#include "ufw.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <iostream>
#include <utility>

#include "address.h"
#include "firewall.h"
#include "host_lock.h"
#include "run.h"

namespace orvane::detail {

namespace {

// Runs one firewall command line; the runner's error is printed as one line.
bool run_firewall(const std::string& cmd, std::string& output) {
    try {
        run_result result = run(cmd, run_options{false, firewall_command_bound});
        if (result.timed_out) {
            std::cerr << "sentrel: the firewall command `" + cmd + "` took longer than " +
                             std::to_string(firewall_command_bound.count()) + " s and was ended\n";
            return false;
        }
        output = std::move(result.out);
        return true;
    } catch (const std::string& error) {
        std::cout << error << std::endl;
        return false;
    }
}

// "Skipping inserting existing rule": the same rule is there already, made
// for another spelling of the address (or by hand), and in force.
bool is_insert_answer(const std::string& out) {
    return out == "Rule added\n" || out == "Rule inserted\n" || out == "Rule added (v6)\n" ||
           out == "Rule inserted (v6)\n" || out == "Skipping inserting existing rule\n" ||
           out == "Skipping inserting existing rule (v6)\n";
}

// A rule that is not there has been lifted already: deleted by hand, or by a
// command that outlived a killed registry. Retrying it would never succeed.
bool is_delete_answer(const std::string& out) {
    return out == "Rule deleted\n" || out == "Rule deleted (v6)\n" ||
           out == "Could not delete non-existent rule\n" ||
           out == "Could not delete non-existent rule (v6)\n";
}

// ufw makes an IPv6 rule of "::ffff:10.0.0.1", and IPv4 packets never meet
// it: the rule names the IPv4 address that such a text stands for.
std::string rule_address(const std::string& ip) {
    in6_addr a6;
    if (inet_pton(AF_INET6, ip.c_str(), &a6) != 1 || !IN6_IS_ADDR_V4MAPPED(&a6)) return ip;
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a6.s6_addr[12], text, sizeof text) ? std::string(text) : ip;
}

}  // namespace

bool ufw_insert(const std::string& ip) {
    if (!is_rule_source(ip)) return false;
    const std::string from = rule_address(ip);
    host_lock host_wide;
    if (!host_wide.held()) return false;
    std::string out;
    if (!run_firewall("sudo ufw insert 1 deny from " + from + " to any", out)) return false;
    // ufw refuses position 1 (an error on stderr only) on an empty rule list and
    // for IPv6 while rule 1 is IPv4; prepend goes first in the address family.
    if (out.empty() && !run_firewall("sudo ufw prepend deny from " + from + " to any", out)) return false;
    return is_insert_answer(out);
}

bool ufw_delete(const std::string& ip) {
    if (!is_rule_source(ip)) return false;
    const std::string from = rule_address(ip);
    host_lock host_wide;
    if (!host_wide.held()) return false;
    std::string out;
    return run_firewall("sudo ufw delete deny from " + from + " to any", out) && is_delete_answer(out);
}

namespace {

// ufw rules do not expire by themselves and survive reboots: nothing to set
// up or repair, and no batch command.
class ufw_firewall final : public firewall {
public:
    std::size_t batch_limit() const override { return 1; }
    bool ends_bans() const override { return false; }
    bool ensure(const std::vector<ban_request>& /*in_force*/) override { return true; }
    bool ban(const std::vector<ban_request>& batch) override {
        bool ok = !batch.empty();
        for (const auto& b : batch) ok = ufw_insert(b.address) && ok;
        return ok;
    }
    std::vector<bool> lift(const std::vector<std::string>& batch) override {
        std::vector<bool> lifted;
        lifted.reserve(batch.size());
        for (const auto& ip : batch) lifted.push_back(ufw_delete(ip));
        return lifted;
    }
    // ufw itself needs root: never in-process.
    std::string describe() const override { return "ufw through sudo"; }
};

}  // namespace

std::unique_ptr<firewall> make_ufw() {
    return std::make_unique<ufw_firewall>();
}

}  // namespace orvane::detail
