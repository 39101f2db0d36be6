// Helper for the kill test: bans 10.N.x.y for x.y counting up from 0.1, over
// the store given, and writes each address on standard output (unbuffered)
// once its ban has answered true, until it is killed. With REDIS, as a host
// of the fleet "test" there.
//
// Usage: sentrel-banner STORE N [REDIS]
#include <unistd.h>

#include <string>

#include "sentrel/sentrel.h"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) return 2;
    orvane::sentrel::options opts;
    if (argc == 4) {
        opts.redis = argv[3];
        opts.fleet = "test";
    }
    orvane::sentrel registry(70000000, 70000000, 3, argv[1], opts);
    for (unsigned i = 1; i < 65536; ++i) {
        const std::string ip =
            std::string("10.") + argv[2] + "." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        if (!registry.ban(ip)) return 1;
        const std::string line = ip + "\n";
        if (::write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
    }
    return 0;
}
