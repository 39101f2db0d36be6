// Drives one registry through a ban and its expiry: bans a fixed address
// twice, prints each result, then waits for the worker to lift the ban.
// Meant for the sandbox of scripts/demo: it changes the firewall of whatever
// machine it runs on, so any argument but "--firewall nft" only prints what
// it would do.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "sentrel/sentrel.h"

// Four decimal octets from rand(), unseeded. Handy for trying the registry on
// addresses of no one in particular.
std::string generateRandomIP() {
    std::string ip;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) ip += '.';
        ip += std::to_string(std::rand() % 256);
    }
    return ip;
}

namespace {

// The client address of the firewall sandbox under scripts/.
const std::string demo_address = "10.86.0.2";
const std::string store = "sentrel.db";

// `nft`: the nftables firewall, else the default (ufw) through the
// constructor that takes no options.
std::unique_ptr<orvane::sentrel> open_registry(bool nft) {
    try {
        if (nft) {
            orvane::sentrel::options opts;
            opts.backend = orvane::sentrel::firewall::nft;
            return std::make_unique<orvane::sentrel>(1, 30, 3, store, opts);
        }
        return std::make_unique<orvane::sentrel>(1, 30, 3, store);
    } catch (const std::invalid_argument&) {
        std::cerr << "sentrel-demo: cannot load \"" << store << "\": a line has no number after its \"-\"\n";
    } catch (const std::out_of_range&) {
        std::cerr << "sentrel-demo: cannot load \"" << store << "\": a ban time does not fit in 64 bits\n";
    } catch (const std::system_error& e) {
        std::cerr << "sentrel-demo: cannot start the registry over \"" << store << "\": " << e.what() << '\n';
    }
    return nullptr;
}

const char usage[] =
    "usage: sentrel-demo [--firewall nft]\n"
    "Bans 10.86.0.2 in this machine's firewall through `sudo ufw`, bans it again\n"
    "5 s later, printing each result (1: banned), then sleeps 5 minutes while the\n"
    "registry's worker lifts the ban after 1-2 minutes. The bans are stored in\n"
    "sentrel.db in the working directory. With --firewall nft the same runs on\n"
    "nftables instead: an element of the set ban4 of the table inet sentrel\n"
    "(in-process as root, else through `sudo nft`). Run it through scripts/demo,\n"
    "which puts it in a throwaway network namespace with a firewall of its own;\n"
    "with any other argument it only prints this and changes nothing.\n";

}  // namespace

int main(int argc, char** argv) {
    const bool nft = argc == 3 && std::strcmp(argv[1], "--firewall") == 0 && std::strcmp(argv[2], "nft") == 0;
    if (argc > 1 && !nft) {
        const bool help = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
        (help ? std::cout : std::cerr) << usage;
        return help ? 0 : 2;
    }
    auto registry = open_registry(nft);
    if (!registry) return 1;
    std::cout << registry->ban(demo_address) << std::endl;
    sleep(5);
    std::cout << registry->ban(demo_address) << std::endl;
    sleep(200);
    sleep(100);
    return 0;
}
