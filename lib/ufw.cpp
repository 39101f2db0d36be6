#include "ufw.h"

#include <iostream>

#include "address.h"
#include "host_lock.h"
#include "sentrel/exec.h"

namespace orvane {
namespace detail {

namespace {

// Runs one firewall command line; the runner's error is printed as one line.
bool run_firewall(const std::string& cmd, std::string& output) {
    try {
        output = exec(cmd);
        return true;
    } catch (const std::string& error) {
        std::cout << error << std::endl;
        return false;
    }
}

bool is_insert_answer(const std::string& out) {
    return out == "Rule added\n" || out == "Rule inserted\n" || out == "Rule added (v6)\n" ||
           out == "Rule inserted (v6)\n";
}

bool is_delete_answer(const std::string& out) {
    return out == "Rule deleted\n" || out == "Rule deleted (v6)\n";
}

}  // namespace

bool ufw_insert(const std::string& ip) {
    if (!is_rule_source(ip)) return false;
    host_lock host_wide;
    std::string out;
    if (!run_firewall("sudo ufw insert 1 deny from " + ip + " to any", out)) return false;
    // ufw refuses position 1 (an error on stderr only) on an empty rule list and
    // for IPv6 while rule 1 is IPv4; prepend goes first in the address family.
    if (out.empty() && !run_firewall("sudo ufw prepend deny from " + ip + " to any", out)) return false;
    return is_insert_answer(out);
}

bool ufw_delete(const std::string& ip) {
    if (!is_rule_source(ip)) return false;
    host_lock host_wide;
    std::string out;
    return run_firewall("sudo ufw delete deny from " + ip + " to any", out) && is_delete_answer(out);
}

}  // namespace detail
}  // namespace orvane
