// Links the installed (or embedded) library and drives a registry over a
// temporary store through calls that run no firewall command. Prints
// "consumer: ok" and exits 0 when every check held.
#include <sentrel/exec.h>
#include <sentrel/sentrel.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>

namespace {

int failures = 0;

void check(bool ok, const char* what) {
    if (!ok) {
        std::printf("FAIL %s\n", what);
        ++failures;
    }
}

}  // namespace

int main() {
    char dir[] = "/tmp/sentrel-consumer.XXXXXX";
    if (::mkdtemp(dir) == nullptr) return 1;
    const std::string store = std::string(dir) + "/bans.db";
    {
        // Banned now, for an hour: the worker's pass at destruction lifts nothing.
        std::ofstream(store) << "203.0.113.7-" << std::time(nullptr) << "\n";
        orvane::sentrel registry(60, 10, 3, store);
        check(registry.is_banned("203.0.113.7"), "a ban loaded from the store is listed");
        registry.add_white_list("127.0.0.1");
        check(registry.is_in_white_list("127.0.0.1"), "white-listed");
        check(!registry.ban("127.0.0.1"), "a white-listed address is refused");
        check(!registry.ban("not an address"), "text that is no address is refused");
        check(registry.fail("198.51.100.1"), "a first failure is counted");
        check(registry.unfail("198.51.100.1"), "and forgotten");
        check(orvane::exec("echo hi") == "hi\n", "exec returns what the command printed");
    }
    // The registry leaves its lock file beside the store on purpose; anything
    // else left there would keep the directory from going.
    ::unlink(store.c_str());
    ::unlink((store + ".lock").c_str());
    check(::rmdir(dir) == 0, "the store's directory holds nothing but the store and its lock");
    if (failures == 0) std::printf("consumer: ok\n");
    return failures == 0 ? 0 : 1;
}
