// The operator command against the fake firewall: what `sudo ufw status`
// answers is the test's, and so are the stores.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <sstream>
#include <string>

#include "sentrel/sentrel.h"
#include "support.h"

namespace {

using namespace testing_support;

// What one run of the command gave: its exit status, or -1 when it could not be started or did not
// exit by itself (a signal, say), and the output that was captured.
struct result {
    int status;
    std::string out;
};

// Runs the command with its standard output on a pipe; standard error dropped.
result run(const std::string& args) {
    // A shell splits args into words, so a path in it must hold no spaces or shell characters. The
    // redirection has to stay at the end: run_both() depends on being able to cut it off.
    FILE* pipe = ::popen((std::string(SENTREL_CLI) + " " + args + " 2>/dev/null").c_str(), "r");
    result r{-1, ""};
    if (pipe == nullptr) return r;
    char buf[512];
    // Reads to the end of the output before pclose(): a command with more to say than the pipe
    // holds would otherwise still be writing when its reader closes.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) r.out.append(buf, n);
    const int status = ::pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// The same, with standard error after standard output.
result run_both(const std::string& args) {
    // The "#" turns the redirection that run() appends into a shell comment: "list X" becomes
    // "list X 2>&1 # 2>/dev/null", so both streams reach the one pipe.
    return run(args + " 2>&1 #");
}

// The same on a terminal.
result run_on_terminal(const std::string& store) {
    // forkpty() gives the child a new terminal as its standard input, output and error, so errors
    // land in the result too, and the terminal turns each "\n" into "\r\n". Tests should look for
    // parts of the text, not compare whole lines.
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    result r{-1, ""};
    if (pid < 0) return r;
    if (pid == 0) {
        ::execl(SENTREL_CLI, SENTREL_CLI, "list", store.c_str(), static_cast<char*>(nullptr));
        // Reached when execl() fails. _Exit() ends the child at once, without running the exit
        // handlers it inherited from the test program; 127 is the shell's status for a command not
        // found.
        std::_Exit(127);
    }
    char buf[512];
    // On Linux a read from the master fails with EIO once the child's side is closed, so an error
    // ends this loop as normally as a zero does.
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;)
        r.out.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// The head of ufw's numbered listing, which tests put before their own rules. Alone it stands for
// an active firewall without rules.
constexpr const char* header =
    "Status: active\n\n"
    "     To                         Action      From\n"
    "     --                         ------      ----\n";

class cli : public ::testing::Test {
protected:
    // Declared before the store because the store's path is made from it. The store is just a path
    // at first: a test that writes nothing there runs against a missing file.
    temp_dir dir;
    std::string store = dir.path("bans.db");
};

// On a pipe the output is one line a ban, with address, time of the ban and age in seconds
// separated by tabs; on a terminal it is a padded table with a heading.
TEST_F(cli, list_prints_each_ban_with_its_age) {
    const long long now = std::time(nullptr);
    write_file(store, store_line("192.0.2.1", now - 7200) + store_line("fd00::/64", now - 5));
    const auto r = run("list " + store);
    EXPECT_EQ(r.status, 0);
    std::istringstream in(r.out);
    std::string address, at, age;
    ASSERT_TRUE(std::getline(in, address, '\t') && std::getline(in, at, '\t') && std::getline(in, age));
    EXPECT_EQ(address, "192.0.2.1");
    EXPECT_EQ(at, std::to_string(now - 7200));
    // The age depends on when the command reads the clock, after the store was written, hence a
    // margin and not an exact value.
    EXPECT_NEAR(std::stoll(age), 7200, 600);
    ASSERT_TRUE(std::getline(in, address, '\t') && std::getline(in, at, '\t') && std::getline(in, age));
    EXPECT_EQ(address, "fd00::/64");
    // Nothing follows the second ban, and listing did not ask the firewall.
    EXPECT_FALSE(std::getline(in, address));
    EXPECT_TRUE(fake_firewall::calls().empty());

    // The same store in its other form: 7200 seconds show as 2h00m.
    const auto table = run_on_terminal(store);
    EXPECT_EQ(table.status, 0);
    EXPECT_EQ(table.out.rfind("ADDRESS ", 0), 0u) << table.out;
    EXPECT_NE(table.out.find("192.0.2.1  "), std::string::npos) << table.out;
    EXPECT_NE(table.out.find(" 2h00m"), std::string::npos) << table.out;
}

// One store and one firewall answer, with what the command must make of them. Expected is 0 when
// they agree, 1 when they differ and 2 when the command cannot tell; in the last case it prints
// nothing on standard output.
struct check_case {
    // Also the suffix of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char* name;
    std::string store;
    std::string status;  // what `sudo ufw status` prints
    int exit_status;     // of the fake sudo
    int expected;
    std::string out;
};
// GoogleTest finds this by argument lookup when it prints a parameter; it would otherwise dump the
// struct's bytes.
void PrintTo(const check_case& c, std::ostream* os) {
    *os << c.name;
}

class check : public cli, public ::testing::WithParamInterface<check_case> {};

TEST_P(check, reports_what_store_and_firewall_disagree_on) {
    const auto& c = GetParam();
    write_file(store, c.store);
    // The answer and exit status have to be in place before the command runs, since it calls the
    // fake while it is running.
    fake_firewall::answer("status", c.status);
    fake_firewall::exit_status(c.exit_status);
    const auto r = run("check " + store);
    EXPECT_EQ(r.status, c.expected);
    EXPECT_EQ(r.out, c.out);
    // A store that cannot be read stops it before it asks the firewall.
    EXPECT_EQ(fake_firewall::count("ufw status"), std::string(c.name) == "malformed_store" ? 0 : 1);
}

const std::string agreeing_store = "10.0.0.1-100\nFD00:0::1-200\n2001:db8:1::/64-300\n::ffff:10.0.0.7-400\n";
// Rows 1, 2, 6 and 7 are the four bans. The others must be passed over, being rules that allow,
// concern a single port or deny outgoing traffic; counting one of them would give a "not-stored"
// line and status 1.
const std::string agreeing_rules =
    std::string(header) +
    "[ 1] Anywhere                   DENY IN     10.0.0.1\n"
    "[ 2] Anywhere                   DENY IN     10.0.0.7                   # x\n"
    "[ 3] 22/tcp                     ALLOW IN    Anywhere\n"
    "[ 4] Anywhere                   DENY IN     10.9.9.9 22/tcp\n"
    "[ 5] 22                         DENY IN     10.9.9.8\n"
    "[ 6] Anywhere (v6)              DENY IN     fd00::1\n"
    "[ 7] Anywhere (v6)              DENY IN     2001:db8:1::/64\n"
    "[ 8] Anywhere                   DENY OUT    10.9.9.7\n"
    "[ 9] Anywhere                   ALLOW IN    10.9.9.6\n"
    "[10] 22/tcp (v6)                ALLOW IN    Anywhere (v6)\n";

// An active firewall without rules agrees with an empty store, but an inactive one, an empty
// answer or a failed command gives 2. A good listing does not help if sudo's exit status is 1. In
// rule_not_stored the store lacks fd00::1 and the rules gain fd00::9, so both are reported.
INSTANTIATE_TEST_SUITE_P(
    cli, check,
    ::testing::Values(check_case{"agree", agreeing_store, agreeing_rules, 0, 0, "agree: 4 bans\n"},
                      check_case{"plain_listing", "10.0.0.1-100\nfd00::1-200\n",
                                 "Status: active\n\nTo                         Action      From\n"
                                 "--                         ------      ----\n"
                                 "Anywhere                   DENY        10.0.0.1\n"
                                 "Anywhere (v6)              DENY        fd00::1\n",
                                 0, 0, "agree: 2 bans\n"},
                      check_case{"rule_missing", agreeing_store + "192.0.2.5-500\n", agreeing_rules, 0, 1,
                                 "no-rule\t192.0.2.5\n"},
                      check_case{"rule_not_stored",
                                 "10.0.0.1-100\n2001:db8:1::/64-300\n::ffff:10.0.0.7-400\n",
                                 agreeing_rules + "[11] Anywhere (v6)              DENY IN     fd00::9\n", 0,
                                 1, "not-stored\tfd00::1\nnot-stored\tfd00::9\n"},
                      check_case{"empty_both", "", std::string(header), 0, 0, "agree: 0 bans\n"},
                      check_case{"inactive", "", "Status: inactive\n", 0, 2, ""},
                      check_case{"no_answer", "", "", 0, 2, ""}, check_case{"sudo_refused", "", "", 1, 2, ""},
                      check_case{"command_failed", "", agreeing_rules, 1, 2, ""},
                      check_case{"malformed_store", "10.0.0.1-x\n", agreeing_rules, 0, 2, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(cli, a_missing_store_or_a_wrong_call_cannot_tell) {
    // A usable answer, so that status 2 can come only from the store or the arguments.
    fake_firewall::answer("status", header);
    // Nothing has written the store, so the first two calls name a missing file. The rest are
    // wrong in form: no command, no store, an unknown command, and two stores for list, which
    // takes one.
    const std::vector<std::string> calls = {"check " + store,
                                            "list " + store,
                                            "",
                                            "list",
                                            "check",
                                            "status " + store,
                                            "list " + store + " " + store};
    for (const auto& args : calls) {
        SCOPED_TRACE(args);
        EXPECT_EQ(run(args).status, 2);
    }
    EXPECT_TRUE(fake_firewall::calls().empty());
}

// Asking for help reads nothing and runs nothing.
TEST_F(cli, help_prints_the_usage_and_runs_nothing) {
    for (const char* args : {"--help", "-h"}) {
        SCOPED_TRACE(args);
        const auto r = run(args);
        EXPECT_EQ(r.status, 0);
        // rfind() from position 0 can match only at the start, so this tests a prefix.
        EXPECT_EQ(r.out.rfind("usage: sentrel [--socket PATH] COMMAND", 0), 0u) << r.out;
    }
    EXPECT_TRUE(fake_firewall::calls().empty());
}

// Every store given counts: a rule that one of them lists is no drift.
TEST_F(cli, check_takes_several_stores) {
    write_file(store, "10.0.0.1-100\n");
    write_file(dir.path("other.db"), "10.0.0.2-100\n");
    fake_firewall::answer("status", std::string(header) + "[ 1] Anywhere   DENY IN   10.0.0.1\n" +
                                        "[ 2] Anywhere   DENY IN   10.0.0.2\n");
    EXPECT_EQ(run("check " + store + " " + dir.path("other.db")).status, 0);
    // With the second store left out, its rule becomes drift, which shows that the agreement above
    // came from reading both.
    EXPECT_EQ(run("check " + store).out, "not-stored\t10.0.0.2\n");
}

// A store that cannot be read says why, and nothing waits on a FIFO.
TEST_F(cli, list_says_why_it_cannot_read_a_store) {
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here: a
    // command that waited would hang the test.
    ASSERT_EQ(::mkfifo(dir.path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(dir.path("dir").c_str(), 0700), 0);
    struct call {
        std::string path;
        std::string says;
    };
    // /dev/zero never ends, so it has to be turned down by its type before it is read.
    const std::vector<call> calls = {
        {dir.path("missing.db"),
         "sentrel: cannot read " + dir.path("missing.db") + ": No such file or directory\n"},
        {dir.path("fifo"), "sentrel: cannot read " + dir.path("fifo") + ": not a regular file\n"},
        {dir.path("dir"), "sentrel: cannot read " + dir.path("dir") + ": not a regular file\n"},
        {"/dev/zero", "sentrel: cannot read /dev/zero: not a regular file\n"},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.path);
        // The reason goes to standard error, so both streams are captured; the exact comparison
        // below also shows that nothing was listed.
        const auto r = run_both("list " + c.path);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, c.says);
    }
}

// A line still being appended is not a ban yet.
TEST_F(cli, list_ignores_an_unterminated_last_line) {
    // The second line would parse as a ban at time 17, though it may be the start of a longer
    // number. The missing newline is what tells it apart.
    write_file(store, "192.0.2.1-100\n10.0.0.3-17");
    const auto r = run("list " + store);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("192.0.2.1\t100\t", 0), 0u) << r.out;
    EXPECT_EQ(line_count(r.out), 1);
}

// A lift recorded beside the store is left out, as a registry leaves it
// out, through a link to the store too (the lifts file is beside the file).
TEST_F(cli, list_leaves_out_the_lifts_recorded_beside_the_store) {
    {
        // The block ends the registry before the command reads what it left on disk.
        orvane::sentrel r(60, 60, 3, store);
        ASSERT_TRUE(r.ban("192.0.2.1"));
        ASSERT_TRUE(r.ban("192.0.2.2"));
        ASSERT_TRUE(r.lift("192.0.2.1"));
    }
    // The lifted ban's line is still in the store, so it would be listed if the lifts file were
    // not consulted.
    ASSERT_NE(read_file(store).find("192.0.2.1-"), std::string::npos);  // recorded beside it, not rewritten
    // The lifts file takes its name from the store, not from the link, so the link has to be
    // followed to find it.
    ASSERT_EQ(::symlink(store.c_str(), dir.path("link").c_str()), 0);
    for (const auto& name : {store, dir.path("link")}) {
        const auto r = run("list " + name);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind("192.0.2.2\t", 0), 0u) << r.out;
        EXPECT_EQ(line_count(r.out), 1);
    }
}

// Five elements in the forms a reader must cope with: timeouts after the address, a list that runs
// over two lines, a network in an interval set and a set with no elements. The chain mentions a
// set but adds no ban.
const std::string nft_table =
    "table inet sentrel {\n"
    "\tset ban4 {\n"
    "\t\ttype ipv4_addr\n"
    "\t\tflags timeout\n"
    "\t\telements = { 10.0.0.1 timeout 10m expires 9m58s, 10.0.0.7 timeout 10m expires 9m }\n"
    "\t}\n"
    "\tset ban6 {\n"
    "\t\ttype ipv6_addr\n"
    "\t\tflags timeout\n"
    "\t\telements = { fd00::1 timeout 10m expires 9m,\n"
    "\t\t\t     fd00::2 timeout 10m expires 8m }\n"
    "\t}\n"
    "\tset nets6 {\n"
    "\t\ttype ipv6_addr\n"
    "\t\tflags interval\n"
    "\t\telements = { 2001:db8:1::/64 }\n"
    "\t}\n"
    "\tset empty4 {\n"
    "\t\ttype ipv4_addr\n"
    "\t}\n"
    "\tchain input {\n"
    "\t\ttype filter hook input priority filter; policy accept;\n"
    "\t\tip saddr @ban4 drop\n"
    "\t}\n"
    "}\n";

struct nft_case {
    const char* name;
    // Ends in a space unless empty, because the store's path is appended directly.
    std::string args;  // before the store
    std::string store;
    // Empty stands for a table that does not exist.
    std::string table;  // what `sudo -n nft list table inet sentrel` prints
    int expected;
    std::string out;
};
void PrintTo(const nft_case& c, std::ostream* os) {
    *os << c.name;
}

class nft_check : public cli, public ::testing::WithParamInterface<nft_case> {};

TEST_P(nft_check, compares_every_set_of_the_table) {
    const auto& c = GetParam();
    write_file(store, c.store);
    fake_firewall::answer("nft", c.table);
    // ufw is given one rule that differs from the five-element table, so a case that asked the
    // wrong firewall would not get its expected output.
    fake_firewall::answer("status", std::string(header) + "[ 1] Anywhere   DENY IN   10.0.0.1\n");
    const auto r = run("check " + c.args + store);
    EXPECT_EQ(r.status, c.expected);
    EXPECT_EQ(r.out, c.out);
    // The table is asked for once in each case, including the one that then falls back to ufw.
    EXPECT_EQ(fake_firewall::count("-n nft list table inet sentrel"), 1);
}

// The same five bans as the table, again with two of them in another spelling.
const std::string nft_store = "10.0.0.1-1\n::ffff:10.0.0.7-2\nFD00:0::1-3\nfd00::2-4\n2001:db8:1::/64-5\n";

// With nft named, a missing table gives 2; with no firewall named, it leads to ufw's rules
// instead. Both ways of writing the option are used. The element_not_stored case also fixes the
// order of the report: 2001:db8:1::/64 comes before fd00::1, although the table lists them the
// other way round.
INSTANTIATE_TEST_SUITE_P(
    cli, nft_check,
    ::testing::Values(
        nft_case{"agree", "--firewall nft ", nft_store, nft_table, 0, "agree: 5 bans\n"},
        nft_case{"picked_when_the_table_exists", "", nft_store, nft_table, 0, "agree: 5 bans\n"},
        nft_case{"element_missing", "--firewall=nft ", nft_store + "10.0.0.9-6\n", nft_table, 1,
                 "not-in-set\t10.0.0.9\n"},
        nft_case{"element_not_stored", "--firewall nft ", "10.0.0.1-1\n::ffff:10.0.0.7-2\nfd00::2-4\n",
                 nft_table, 1, "not-stored\t2001:db8:1::/64\nnot-stored\tfd00::1\n"},
        nft_case{"no_table", "--firewall nft ", nft_store, "", 2, ""},
        // No table: ufw's rules then.
        nft_case{"ufw_without_the_table", "", "10.0.0.1-1\n", "", 0, "agree: 1 bans\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
