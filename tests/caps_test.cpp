// The nftables firewall's path follows CAP_NET_ADMIN in the effective set,
// not the user id: a root process that drops it from its effective set (it
// stays permitted) goes through sudo, and in-process again once it raises
// it. Makes the firewall objects only: no command runs.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "firewall.h"
#include "nft.h"

namespace {

bool set_effective(bool on) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    auto& word = data[CAP_TO_INDEX(CAP_NET_ADMIN)].effective;
    word = on ? (word | CAP_TO_MASK(CAP_NET_ADMIN)) : (word & ~CAP_TO_MASK(CAP_NET_ADMIN));
    return ::syscall(SYS_capset, &header, data) == 0;
}

TEST(nft_path, follows_net_admin_in_the_effective_set) {
    if (!orvane::detail::has_net_admin()) GTEST_SKIP() << "this process lacks CAP_NET_ADMIN";
    const std::string in_process =
        orvane::detail::nft_in_process_available() ? "nftables in-process" : "nftables through sudo";
    // In a child, so that this process keeps its capabilities. Exit status:
    // one bit per step that failed.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int failed = orvane::detail::make_nft()->describe() == in_process ? 0 : 1;
        if (!set_effective(false)) std::_Exit(99);
        failed |= orvane::detail::has_net_admin() ? 2 : 0;
        failed |= orvane::detail::make_nft()->describe() == "nftables through sudo" ? 0 : 4;
        if (!set_effective(true)) std::_Exit(99);
        failed |= orvane::detail::make_nft()->describe() == in_process ? 0 : 8;
        std::_Exit(failed);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
