// A registry on the nftables firewall, made by the public constructor (its
// path is the one this process's capabilities give), driven line by line by
// tests/nft_caps_test.cpp, which starts it as another user with or without
// CAP_NET_ADMIN. First line out: its firewall's describe(). Then reads "ban IP", "lift IP", "banned IP" and
// "quit" on stdin and answers each with "true" or "false"; "bye" once the
// registry is gone after quit (or at the end of its input).
//
// Usage: sentrel-nft-caps-host STORE
#include <exception>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "firewall.h"
#include "sentrel/sentrel.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: sentrel-nft-caps-host STORE\n";
        return 2;
    }
    try {
        orvane::sentrel::options opts;
        opts.backend = orvane::sentrel::firewall::nft;
        auto registry = std::make_unique<orvane::sentrel>(60, 30, 3, argv[1], opts);
        std::cout << orvane::detail::registry_access::firewall_of(*registry) << std::endl;
        std::string line;
        while (std::getline(std::cin, line)) {
            std::istringstream in(line);
            std::string what, ip;
            in >> what >> ip;
            if (what == "quit") break;
            bool answer = false;
            if (what == "ban") {
                answer = registry->ban(ip);
            } else if (what == "lift") {
                answer = registry->lift(ip);
            } else if (what == "banned") {
                answer = registry->is_banned(ip);
            }
            std::cout << (answer ? "true" : "false") << std::endl;
        }
        registry.reset();
        std::cout << "bye" << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "sentrel-nft-caps-host: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
