// Drives the example token server over loopback, its firewall the fake
// `sudo`. Clients bind distinct loopback addresses (127.0.0.2, ...) so that
// each is a peer of its own. Runs on the real clock: "closed at once" means
// well before the server's 10 s read timeout.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "support.h"

extern char** environ;

namespace {

using namespace testing_support;

const std::string right_token = "open sesame";

// Waits up to `ms` for `fd` to be readable.
bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
}

// Reads what arrives on `fd` until EOF, giving up after `ms` without data.
// `eof` tells whether the peer closed (EOF or reset) within that time.
std::string read_all(int fd, int ms, bool& eof) {
    std::string text;
    eof = false;
    char buf[256];
    while (readable(fd, ms)) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
            eof = true;
            break;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

// The server as a child process in a temporary working directory.
class token_server {
public:
    // `token` null: ACCESS_TOKEN unset.
    token_server(const std::vector<std::string>& args, const char* token) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::strncmp(*e, "ACCESS_TOKEN=", 13) != 0) env.emplace_back(*e);
        }
        if (token != nullptr) env.push_back(std::string("ACCESS_TOKEN=") + token);
        std::vector<std::string> argv{SENTREL_TOKEN_SERVER};
        argv.insert(argv.end(), args.begin(), args.end());

        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "server.log", O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, pointers(argv).data(),
                                     pointers(env).data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        stdout_fd = out[0];
        if (rc != 0) throw std::runtime_error("posix_spawn: " + std::string(std::strerror(rc)));
    }

    ~token_server() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            if (!exited_within(15)) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
        ::close(stdout_fd);
    }

    token_server(const token_server&) = delete;
    token_server& operator=(const token_server&) = delete;

    // The port from its "listening on 127.0.0.1:PORT" line; 0 when it printed
    // none within 10 s.
    int port() {
        std::string line;
        while (line.find('\n') == std::string::npos && readable(stdout_fd, 10000)) {
            char c = 0;
            if (::read(stdout_fd, &c, 1) != 1) break;
            line += c;
        }
        const std::string prefix = "listening on 127.0.0.1:";
        return line.rfind(prefix, 0) == 0 ? std::stoi(line.substr(prefix.size())) : 0;
    }

    // Its exit status once it has ended by itself within `seconds`, else -1.
    int exit_status(int seconds) { return exited_within(seconds) ? WEXITSTATUS(status) : -1; }

    std::string store() const { return read_file(dir.path("token-server.db")); }
    std::string log() const { return read_file(dir.path("server.log")); }

private:
    static std::vector<char*> pointers(std::vector<std::string>& texts) {
        std::vector<char*> p;
        for (auto& t : texts) p.push_back(&t[0]);
        p.push_back(nullptr);
        return p;
    }

    bool exited_within(int seconds) {
        for (int i = 0; i < seconds * 10; ++i) {
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return true;
            }
            ::usleep(100 * 1000);
        }
        return false;
    }

    temp_dir dir;
    pid_t pid = -1;
    int status = 0;
    int stdout_fd = -1;
};

// A TCP connection to the server from the loopback address `from`.
class client {
public:
    client(int port, const std::string& from) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(static_cast<std::uint16_t>(port));
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                    ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
    }
    ~client() { ::close(fd); }
    client(const client&) = delete;
    client& operator=(const client&) = delete;

    // Sends one line and returns the whole reply up to the server's close.
    std::string ask(const std::string& token) {
        const std::string line = token + "\n";
        if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
            return "";
        bool eof = false;
        return read_all(fd, 10000, eof);
    }

    // True when the server closes the connection, unasked and with no reply,
    // within 3 s: far sooner than its 10 s wait for a line.
    bool closed_at_once() {
        bool eof = false;
        const std::string text = read_all(fd, 3000, eof);
        return eof && text.empty();
    }

    bool connected = false;

private:
    int fd = -1;
};

std::string insert(const std::string& ip) {
    return "ufw insert 1 deny from " + ip + " to any";
}

TEST(token_server_test, refuses_to_start_without_a_token_or_a_port) {
    struct case_t {
        const char* name;
        std::vector<std::string> args;
        const char* token;
    };
    const case_t cases[] = {
        {"token unset", {"0"}, nullptr},
        {"token empty", {"0"}, ""},
        {"no port", {}, "secret"},
        {"port not a number", {"80x"}, "secret"},
        {"port out of range", {"65536"}, "secret"},
        {"--nft without a port", {"--nft"}, "secret"},
        {"an unknown option", {"--ufw", "0"}, "secret"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        token_server server(c.args, c.token);
        EXPECT_EQ(server.port(), 0);
        EXPECT_EQ(server.exit_status(15), 2);
    }
    EXPECT_TRUE(fake_firewall::calls().empty());
}

TEST(token_server_test, three_wrong_tokens_ban_the_client_whose_next_connection_is_closed_at_once) {
    token_server server({"0"}, right_token.c_str());
    const int port = server.port();
    ASSERT_NE(port, 0);

    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        client c(port, "127.0.0.2");
        ASSERT_TRUE(c.connected);
        EXPECT_EQ(c.ask("guess"), "denied\n");
    }
    EXPECT_EQ(fake_firewall::calls(), std::vector<std::string>{insert("127.0.0.2")});
    EXPECT_EQ(server.store().rfind("127.0.0.2-", 0), 0u) << server.store();
    EXPECT_EQ(server.log().rfind("sentrel: ban 127.0.0.2 (failures, ", 0), 0u) << server.log();

    client banned(port, "127.0.0.2");
    ASSERT_TRUE(banned.connected);
    EXPECT_TRUE(banned.closed_at_once());

    // Even the right token no longer helps; other clients are still served.
    EXPECT_EQ(client(port, "127.0.0.2").ask(right_token), "");
    EXPECT_EQ(client(port, "127.0.0.3").ask(right_token), "welcome\n");
    EXPECT_EQ(fake_firewall::calls().size(), 1u);
}

// Sequences of tokens from one client, and whether they end in a ban.
struct sequence {
    const char* name;
    std::vector<std::string> white_listed;  // the server's arguments after the port
    std::vector<std::string> tokens;        // "right" stands for the right token
    bool banned;
};

void PrintTo(const sequence& s, std::ostream* os) {
    *os << s.name;
}

class token_sequence : public ::testing::TestWithParam<sequence> {};

TEST_P(token_sequence, bans_exactly_on_the_third_counted_failure) {
    const sequence& s = GetParam();
    std::vector<std::string> args{"0"};
    args.insert(args.end(), s.white_listed.begin(), s.white_listed.end());
    token_server server(args, right_token.c_str());
    const int port = server.port();
    ASSERT_NE(port, 0);

    for (std::size_t i = 0; i < s.tokens.size(); ++i) {
        SCOPED_TRACE(i);
        const bool right = s.tokens[i] == "right";
        EXPECT_EQ(client(port, "127.0.0.2").ask(right ? right_token : s.tokens[i]),
                  right ? "welcome\n" : "denied\n");
    }
    client next(port, "127.0.0.2");
    ASSERT_TRUE(next.connected);
    if (s.banned) {
        EXPECT_TRUE(next.closed_at_once());
        EXPECT_EQ(fake_firewall::calls(), std::vector<std::string>{insert("127.0.0.2")});
    } else {
        EXPECT_EQ(next.ask(right_token), "welcome\n");
        EXPECT_TRUE(fake_firewall::calls().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    token_server_test, token_sequence,
    ::testing::Values(
        sequence{"two_wrong", {}, {"a", "b"}, false}, sequence{"three_wrong", {}, {"a", "b", "c"}, true},
        sequence{"an_empty_line_is_wrong", {}, {"", "", ""}, true},
        sequence{"a_right_token_forgets_the_failures", {}, {"a", "b", "right", "c", "d"}, false},
        sequence{
            "the_token_with_text_after_it_is_wrong", {}, {right_token + " ", right_token + "x", "a"}, true},
        sequence{"white_listed_client", {"127.0.0.9", "127.0.0.2"}, {"a", "b", "c", "d"}, false},
        sequence{"another_address_white_listed", {"127.0.0.3"}, {"a", "b", "c"}, true}),
    [](const ::testing::TestParamInfo<sequence>& info) { return std::string(info.param.name); });

}  // namespace
