// Test helpers: a fake firewall (the fake `sudo` first on PATH), temporary
// stores, and waits measured on the (sped-up) clock.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
bool file_exists(const std::string& path);
long line_count(const std::string& text);

// The fake firewall of this test process. Every test starts with a working
// ufw that answers "Rule inserted\n" and "Rule deleted\n".
struct fake_firewall {
    // What `sudo ufw VERB ...` prints ("insert", "prepend" or "delete").
    static void answer(const std::string& verb, const std::string& text);
    // The same for the rule of one address only.
    static void answer(const std::string& verb, const std::string& ip, const std::string& text);
    static void stderr_text(const std::string& text);
    static void exit_status(int status);
    static void delay(double seconds);
    // While held, every call waits (logged already) until released.
    static void hold(bool on);
    // The calls so far, one "ufw insert 1 deny from ... to any" line each.
    static std::vector<std::string> calls();
    static int count(const std::string& prefix);
    static void reset();
    static std::string dir();
};

// A fresh directory for the test's store files, removed at the end.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    std::string path(const std::string& name = "") const;

private:
    std::string root;
};

// Polls `done` once a (clock) second for at most `seconds`; true once it held.
bool wait_until(const std::function<bool()>& done, unsigned seconds);

// The store's lines as a registry reads them back: those its lifts file
// (beside it) lifts left out.
std::string stored(const std::string& store);

// Store lines for addresses with a time of ban: "ADDRESS-TIME\n" each.
std::string store_line(const std::string& ip, long long at);

}  // namespace testing_support
