// A tiny TCP service guarded by sentrel. Each connection sends one line, an
// access token: a wrong one counts as a failure of the peer's address (the
// third within ten minutes bans it for an hour), a right one forgets its
// failures. Connections from banned addresses are closed at once, unread.
//
// Usage: ACCESS_TOKEN=TOKEN token-server [--nft] PORT [WHITE-LISTED-ADDRESS...]
// It listens on 127.0.0.1 only (PORT 0 picks a free one) and keeps its bans
// in "token-server.db" in the working directory; on ufw, or on nftables with
// --nft (contrib/sentrel-example.service runs it so).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sentrel/sentrel.h>

namespace {

volatile std::sig_atomic_t stopping = 0;

// One line per registry event, e.g. "sentrel: ban 127.0.0.1 (failures, 312 ms)".
void log_event(const orvane::sentrel::event& e) {
    using kind = orvane::sentrel::event::kind;
    using reason = orvane::sentrel::event::reason;
    const char* what = e.what == kind::ban       ? "ban"
                       : e.what == kind::lift    ? "lift"
                       : e.what == kind::refused ? "refused"
                                                 : "firewall command failed";
    const char* why = e.why == reason::request     ? "request"
                      : e.why == reason::failures  ? "failures"
                      : e.why == reason::expiry    ? "expiry"
                      : e.why == reason::on_demand ? "on demand"
                                                   : "fleet";
    std::fprintf(stderr, "sentrel: %s %s (%s, %lld ms)\n", what, e.address.c_str(), why,
                 static_cast<long long>(e.command.count() / 1000));
}

// At most one short line; a client silent for 10 s gets what it sent so far.
std::string read_line(int fd) {
    const timeval patience{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    std::string line;
    char c = 0;
    while (line.size() < 256 && ::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    const char* token = std::getenv("ACCESS_TOKEN");
    const bool nft = argc > 1 && std::strcmp(argv[1], "--nft") == 0;
    const int first = nft ? 2 : 1;
    char* end = nullptr;
    const long port = argc <= first ? -1 : std::strtol(argv[first], &end, 10);
    if (token == nullptr || *token == '\0' || port < 0 || port > 65535 || *end != '\0') {
        std::fprintf(stderr,
                     "usage: ACCESS_TOKEN=TOKEN token-server [--nft] PORT [WHITE-LISTED-ADDRESS...]\n");
        return 2;
    }
    orvane::sentrel::options opts;
    opts.on_event = log_event;
    if (nft) opts.backend = orvane::sentrel::firewall::nft;
    orvane::sentrel registry(60, 10, 3, "token-server.db", opts);
    for (int i = first + 1; i < argc; ++i) registry.add_white_list(argv[i]);

    struct sigaction on_stop {};  // no SA_RESTART: accept returns on a signal
    on_stop.sa_handler = [](int) { stopping = 1; };
    ::sigaction(SIGINT, &on_stop, nullptr);
    ::sigaction(SIGTERM, &on_stop, nullptr);
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int reuse = 1;  // a restart on the same port while old connections linger
    ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    auto* any = reinterpret_cast<sockaddr*>(&addr);
    if (::bind(server, any, len) != 0 || ::listen(server, 16) != 0 || ::getsockname(server, any, &len) != 0) {
        std::perror("token-server");
        return 1;
    }
    std::printf("listening on 127.0.0.1:%d\n", ntohs(addr.sin_port));
    std::fflush(stdout);

    while (stopping == 0) {
        sockaddr_in peer{};
        socklen_t peer_len = sizeof peer;
        const int conn = ::accept4(server, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
        if (conn < 0) continue;
        char text[INET_ADDRSTRLEN] = "";
        const std::string ip = ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        if (!registry.is_banned(ip)) {
            const bool right = read_line(conn) == token;
            right ? registry.unfail(ip) : registry.fail(ip);  // the limit-th fail bans: slow
            const std::string reply = right ? "welcome\n" : "denied\n";
            ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
        ::close(conn);
    }
    ::close(server);
    return 0;  // the registry stops its worker; the bans stay for the next run
}
