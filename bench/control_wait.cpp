// How long `is_banned` waits while a client of the control socket lists every
// ban in a loop, over a firewall that does nothing (no command runs).
//
// Usage: sentrel-control-wait DIR [BANS] [SECONDS]   (defaults 1000000 and 5)
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "firewall.h"
#include "sentrel/sentrel.h"

namespace {

// Times `is_banned` on the main thread while a second thread keeps the control socket busy. `main`
// writes a store of bans, builds the registry over it with a firewall that reports success at
// once, and starts the client before its timing loop. The `stop` flag ends the client after its
// current list, and the samples are sorted once it has been joined.
class no_firewall final : public orvane::detail::firewall {
public:
    std::size_t batch_limit() const override { return 1000; }
    bool ensure(const std::vector<orvane::detail::ban_request>&) override { return true; }
    bool ban(const std::vector<orvane::detail::ban_request>&) override { return true; }
    std::vector<bool> lift(const std::vector<std::string>& batch) override {
        return std::vector<bool>(batch.size(), true);
    }
};

// One `list` over a fresh connection, read to the end.
void list_once(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // `a` is zeroed and at most size - 1 bytes are copied, so the path keeps its terminating null.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        (void)::send(fd, "list\nquit\n", 10, MSG_NOSIGNAL);
        char buf[65536];
        // The data is dropped. The loop ends on 0, when the peer closes, or on -1, an error.
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
    }
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: sentrel-control-wait DIR [BANS] [SECONDS]\n");
        return 2;
    }
    const std::string dir = argv[1];
    const long bans = argc > 2 ? std::atol(argv[2]) : 1000000;
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 5;
    {
        // The enclosing block closes the stream, so the lines are on file before the registry
        // opens the store.
        std::ofstream out(dir + "/bans.db");
        const long long now = std::time(nullptr);
        for (long i = 0; i < bans; ++i) {
            out << "10." << (i >> 16 & 255) << "." << (i >> 8 & 255) << "." << (i & 255) << "-" << now
                << "\n";
        }
    }
    orvane::sentrel::options opts;
    opts.control = dir + "/control.sock";
    auto registry = orvane::detail::registry_access::make(60, 10, 3, dir + "/bans.db", opts,
                                                          std::make_unique<no_firewall>());
    std::atomic<bool> stop{false};
    std::atomic<long> lists{0};
    std::thread client([&] {
        while (!stop) {
            list_once(opts.control);
            ++lists;
        }
    });
    std::vector<float> waits;
    // Room for 50 million floats (200 MB), so the vector does not reallocate during the run below
    // that count.
    waits.reserve(50000000);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        const auto start = std::chrono::steady_clock::now();
        registry->is_banned("10.0.0.1");
        // The argument, with its closing clock read, is evaluated before the push, so storing a
        // sample is not part of it.
        waits.push_back(
            std::chrono::duration<float, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    stop = true;
    client.join();
    std::sort(waits.begin(), waits.end());
    // In sorted order an index is a percentile: of 1,000,000 samples, the 99.99th is number
    // 999,900.
    std::printf("%ld bans, %ld lists, %zu is_banned: median %.2f us, 99.99th %.1f us, longest %.1f us\n",
                bans, lists.load(), waits.size(), waits[waits.size() / 2], waits[waits.size() * 9999 / 10000],
                waits.back());
    ::unlink((dir + "/bans.db").c_str());
    return 0;
}
