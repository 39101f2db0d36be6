/*
 * Runs real shell commands through exec and compares what it returns, or the std::string it
 * throws, with the exact text expected.
 */
#include "sentrel/exec.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>

#include "support.h"

namespace {

using orvane::exec;

TEST(exec, returns_standard_output_byte_for_byte) {
    EXPECT_EQ(exec("printf 'Rule added\\n'"), "Rule added\n");
    EXPECT_EQ(exec("printf 'no line feed'"), "no line feed");
    // Both trailing line feeds must survive, unlike in a shell's $(...), which strips them.
    EXPECT_EQ(exec("printf 'one\\ntwo\\n\\n'"), "one\ntwo\n\n");
    EXPECT_EQ(exec("true"), "");
}

TEST(exec, leaves_standard_error_and_exit_status_alone) {
    EXPECT_EQ(exec("echo visible; echo hidden >&2; exit 3"), "visible\n");
}

TEST(exec, long_lines_arrive_whole_and_in_order) {
    const std::string line(1000, 'x');
    const std::string expected = line + "\n" + std::string(199, 'y') + "\n" + "tail";
    // printf reuses its format for each argument, so both long lines end in a line feed: 1001 +
    // 200 + 4 = 1205 bytes.
    EXPECT_EQ(exec("printf '%s\\n' " + line + " " + std::string(199, 'y') + "; printf tail"), expected);
}

// Exhausted file descriptors: popen has no pipe to give.
TEST(exec, throws_its_text_when_no_pipe_can_be_opened) {
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit none = saved;
    // Only the soft limit drops, so it can be raised again without privileges; descriptors already
    // open keep working.
    none.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    std::string thrown;
    try {
        exec("true");
    } catch (const std::string& text) {
        thrown = text;
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(thrown, "[ERROR] Cant pipe stream in execute command ");
}

}  // namespace
