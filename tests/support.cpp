#include "support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "store.h"

namespace testing_support {

namespace {

// Empty until SetUp runs; the fake firewall's paths are built from it, so they mean nothing
// earlier.
std::string fake_root;

void run(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

// Puts the fake `sudo` first on PATH for the whole test process.
class fake_sudo_environment : public ::testing::Environment {
public:
    void SetUp() override {
        char tmpl[] = "/tmp/sentrel-fake.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
        fake_root = tmpl;
        run("mkdir -p " + fake_root + "/bin");
        // Needs fake_root set, and creates the `fw` link that SENTREL_FAKE_DIR names below. That
        // variable holds the link's path, not a numbered directory, so it stays valid across
        // resets.
        fake_firewall::reset();
        run("cp " SENTREL_FAKE_SUDO " " + fake_root + "/bin/sudo");
        setenv("PATH", (fake_root + "/bin:" + std::getenv("PATH")).c_str(), 1);
        setenv("SENTREL_FAKE_DIR", (fake_root + "/fw").c_str(), 1);
    }
    void TearDown() override { run("rm -rf " + fake_root); }
};

// Each test begins with a working fake firewall and an empty log.
class reset_listener : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { fake_firewall::reset(); }
};

// The initialiser runs for its side effects, before RUN_ALL_TESTS, as a global environment
// requires. GoogleTest takes ownership of both objects.
const bool registered = [] {
    ::testing::AddGlobalTestEnvironment(new fake_sudo_environment);
    ::testing::UnitTest::GetInstance()->listeners().Append(new reset_listener);
    return true;
}();

}  // namespace

// A file that cannot be opened reads as an empty string, so a log not yet written counts as no
// calls.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string stored(const std::string& store) {
    using namespace orvane::detail;
    return format_store(read_lifted_store(store, beside(store, ".lifted"), store));
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool file_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Counts newlines, so an unterminated last line is left out: "a\nb" gives 1.
long line_count(const std::string& text) {
    return std::count(text.begin(), text.end(), '\n');
}

std::string fake_firewall::dir() {
    return fake_root + "/fw";
}

void fake_firewall::answer(const std::string& verb, const std::string& text) {
    write_file(dir() + "/reply." + verb, text);
}

void fake_firewall::answer(const std::string& verb, const std::string& ip, const std::string& text) {
    write_file(dir() + "/reply." + verb + "." + ip, text);
}

void fake_firewall::stderr_text(const std::string& text) {
    write_file(dir() + "/stderr", text);
}

void fake_firewall::exit_status(int status) {
    write_file(dir() + "/status", std::to_string(status));
}

void fake_firewall::delay(double seconds) {
    write_file(dir() + "/delay", std::to_string(seconds));
}

void fake_firewall::hold(bool on) {
    if (on) {
        write_file(dir() + "/hold", "");
    } else {
        ::unlink((dir() + "/hold").c_str());
    }
}

std::vector<std::string> fake_firewall::calls() {
    std::istringstream in(read_file(dir() + "/log"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

int fake_firewall::count(const std::string& prefix) {
    int n = 0;
    // rfind from position 0 matches only at the start of the line.
    for (const auto& line : calls()) n += line.rfind(prefix, 0) == 0;
    return n;
}

// A new directory each time, swapped in by renaming a link over the old one:
// a call under way when a test resets (the worker's, say) finishes against the
// directory it started with, logged there, instead of half in each.
void fake_firewall::reset() {
    static int generation = 0;
    const std::string name = "fw." + std::to_string(++generation);
    const std::string link = fake_root + "/fw.link";
    const std::string old = fake_root + "/fw." + std::to_string(generation - 1);
    run("mkdir " + fake_root + "/" + name);
    // The link target is relative, so it resolves inside fake_root. On the second reset fw.2
    // replaces fw.1; rename swaps the link itself in one step, so dir() never goes missing in
    // between.
    if (::symlink(name.c_str(), link.c_str()) != 0 || ::rename(link.c_str(), dir().c_str()) != 0) {
        throw std::runtime_error("cannot swap in " + name);
    }
    ::unlink((old + "/hold").c_str());  // a call held there goes on
}

temp_dir::temp_dir() {
    char tmpl[] = "/tmp/sentrel-test.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    root = tmpl;
}

temp_dir::~temp_dir() {
    // rm comes last and decides the status, so a failed chmod is ignored. The chmod lets rm empty
    // directories a test made read-only.
    run("chmod -R u+w " + root + " 2>/dev/null; rm -rf " + root);
}

std::string temp_dir::path(const std::string& name) const {
    return name.empty() ? root : root + "/" + name;
}

bool wait_until(const std::function<bool()>& done, unsigned seconds) {
    const std::time_t start = std::time(nullptr);
    while (!done()) {
        // Whole seconds and a strict comparison: a limit of 2 gives up once the difference reaches
        // 3. The condition is tried at least once, even with a limit of 0.
        if (std::time(nullptr) - start > static_cast<std::time_t>(seconds)) return false;
        ::usleep(200 * 1000);
    }
    return true;
}

std::string store_line(const std::string& ip, long long at) {
    return ip + "-" + std::to_string(at) + "\n";
}

}  // namespace testing_support
