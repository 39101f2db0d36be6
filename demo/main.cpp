// Drives one registry through a ban and its expiry: bans a fixed address
// twice, prints each result, then waits for the worker to lift the ban.
#include <unistd.h>

#include <cstdlib>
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

std::unique_ptr<orvane::sentrel> open_registry() {
    try {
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

}  // namespace

int main() {
    auto registry = open_registry();
    if (!registry) return 1;
    std::cout << registry->ban(demo_address) << std::endl;
    sleep(5);
    std::cout << registry->ban(demo_address) << std::endl;
    sleep(200);
    sleep(100);
    return 0;
}
