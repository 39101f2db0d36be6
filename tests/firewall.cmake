# Tests against a real ufw, each in a throwaway pair of network namespaces
# (scripts/sandbox). They need root, so they are opt-in:
#   cmake -DSENTREL_FIREWALL_TESTS=ON ... && ctest -L firewall
# Without root or network namespaces the sandbox exits 77 with one "SKIP:"
# line and CTest reports the test as skipped. Not under sanitizers: the real
# commands dominate, and the unit tests already cover the same code there.
if(SENTREL_SANITIZE)
  return()
endif()

add_executable(firewall_test firewall_test.cpp sandbox_support.cpp)
target_link_libraries(firewall_test PRIVATE sentrel_internal GTest::gtest_main sentrel_warnings)
target_compile_definitions(firewall_test PRIVATE SENTREL_SUDOERS="${PROJECT_SOURCE_DIR}/contrib/sentrel.sudoers")
if(TARGET sentrel-cli)
  target_compile_definitions(firewall_test PRIVATE SENTREL_CLI="$<TARGET_FILE:sentrel-cli>")
  add_dependencies(firewall_test sentrel-cli)
endif()

set(_sandbox ${PROJECT_SOURCE_DIR}/scripts/sandbox)
# Ten times faster for the tests that wait for the worker: its minute takes
# six real seconds, long enough to see the ban refuse packets first.
set(_ten_times env LD_PRELOAD=${SENTREL_FAKETIME} "FAKETIME=+0 x10")

# name | starting rule set | test filter | clock
set(_firewall_tests
  "typical_bans|typical|typical_server.bans_of_both_families_refuse_their_packets_only|real"
  "typical_failures|typical|typical_server.repeated_failures_ban_on_the_firewall|real"
  "spellings|typical|typical_server.other_spellings_of_an_address_ban_and_lift|real"
  "sudoers|typical|typical_server.an_unprivileged_user_bans_and_lifts_through_the_sudoers_rule|real"
  "sudoers_networks|typical|typical_server.the_network_rule_once_enabled_allows_only_its_lengths|real"
  "concurrent_bans|typical|typical_server.concurrent_bans_lose_no_rule|real"
  "expiry|typical|typical_server.expired_bans_are_lifted_and_packets_pass_again|fast"
  "restart|typical|typical_server.a_later_registry_lifts_the_bans_of_an_earlier_one|fast"
  "kills|typical|typical_server.kills_at_any_moment_leave_no_orphan_rule|fast"
  "empty_first_bans|empty|empty_firewall.first_bans_take_effect|real"
  "ipv6_prefix|typical|typical_server.a_64_ban_refuses_its_network_and_lets_another_in|real"
  "networks|typical|typical_server.a_network_ban_refuses_its_addresses_and_not_its_neighbours|real"
  "shared_rule|typical|typical_server.two_spellings_share_one_rule_until_the_last_lift|real"
  "drift|typical|typical_server.the_operator_command_reports_rules_changed_by_hand|real")

foreach(_entry IN LISTS _firewall_tests)
  string(REPLACE "|" ";" _fields "${_entry}")
  list(GET _fields 0 _name)
  list(GET _fields 1 _rules)
  list(GET _fields 2 _filter)
  list(GET _fields 3 _clock)
  set(_clock_prefix)
  if(_clock STREQUAL "fast")
    set(_clock_prefix ${_ten_times})
  endif()
  # A /run of the test's own (tests/launch), so its firewall lock is not the host's.
  add_test(NAME firewall.${_name}
           COMMAND ${_sandbox} --rules ${_rules} -- env SENTREL_KEEP_NETNS=1 ${CMAKE_CURRENT_SOURCE_DIR}/launch -
                   ${_clock_prefix} $<TARGET_FILE:firewall_test> --gtest_filter=${_filter})
  # One at a time: parallel sandboxes are safe, but ufw's lock is host-wide
  # and timeouts of refused connections would stretch under load.
  # A filter that matches nothing, or a test skipped inside, must not pass.
  set_tests_properties(firewall.${_name} PROPERTIES
    LABELS firewall SKIP_RETURN_CODE 77 RESOURCE_LOCK sentrel_firewall TIMEOUT 300
    FAIL_REGULAR_EXPRESSION "Running 0 tests|\\[  SKIPPED \\]")
endforeach()

# The sandbox itself: a set-up that fails says why on one line and cleans up.
add_test(NAME firewall.sandbox_setup_failures COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/sandbox_test.sh ${_sandbox})
set_tests_properties(firewall.sandbox_setup_failures PROPERTIES
  LABELS firewall SKIP_RETURN_CODE 77 RESOURCE_LOCK sentrel_firewall TIMEOUT 120)

# The nftables firewall, through both of its paths in each test (and the
# sudoers rule as the user nobody). ufw stays in place in the sandbox: the
# bans must drop packets before its chains accept them.
add_executable(nft_test nft_test.cpp sandbox_support.cpp)
target_link_libraries(nft_test PRIVATE sentrel_internal GTest::gtest_main sentrel_warnings)
target_compile_definitions(nft_test PRIVATE SENTREL_NFT_SUDOERS="${PROJECT_SOURCE_DIR}/contrib/sentrel-nft.sudoers")

# name | test filter
set(_nft_tests
  "both_families|paths/nft.bans_of_both_families_drop_their_packets_only/*"
  "open_connection|paths/nft.a_ban_cuts_a_connection_already_open/*"
  "expiry|paths/nft.the_kernel_ends_a_ban_by_its_timeout/*"
  "batch|paths/nft.one_call_bans_a_full_batch/*"
  "lifts|paths/nft.a_batch_of_lifts_with_some_missing_lifts_the_rest/*"
  "flush|paths/nft.ensure_repairs_a_flushed_ruleset/*:paths/nft.ensure_into_an_empty_table_*"
  "loopback|paths/nft.loopback_traffic_passes_whatever_the_sets_hold/*"
  "sudoers|nft_sudoers.*")
foreach(_entry IN LISTS _nft_tests)
  string(REPLACE "|" ";" _fields "${_entry}")
  list(GET _fields 0 _name)
  list(GET _fields 1 _filter)
  add_test(NAME firewall.nft_${_name}
           COMMAND ${_sandbox} --rules typical -- $<TARGET_FILE:nft_test> --gtest_filter=${_filter})
  set_tests_properties(firewall.nft_${_name} PROPERTIES
    LABELS firewall SKIP_RETURN_CODE 77 RESOURCE_LOCK sentrel_firewall TIMEOUT 300
    FAIL_REGULAR_EXPRESSION "Running 0 tests|\\[  SKIPPED \\]")
endforeach()

# The registry over the nftables firewall, through both paths, and with a
# /run of its own (tests/launch) as the ufw tests have.
add_executable(nft_registry_test nft_registry_test.cpp sandbox_support.cpp)
target_link_libraries(nft_registry_test PRIVATE sentrel_internal GTest::gtest_main sentrel_warnings)
target_compile_definitions(nft_registry_test PRIVATE SENTREL_NFT_SUDOERS="${PROJECT_SOURCE_DIR}/contrib/sentrel-nft.sudoers")
if(TARGET sentrel-cli)
  target_compile_definitions(nft_registry_test PRIVATE SENTREL_CLI="$<TARGET_FILE:sentrel-cli>")
  add_dependencies(nft_registry_test sentrel-cli)
endif()

# name | test filter | clock
set(_nft_registry_tests
  "both_families|paths/nft_registry.bans_of_both_families_refuse_their_connections_only/*|real"
  "networks|paths/nft_registry.networks_refuse_their_addresses_and_not_their_neighbours/*|real"
  "shared_element|paths/nft_registry.two_spellings_share_one_element_until_the_last_lift/*|real"
  "open_connection|paths/nft_registry.a_ban_cuts_a_connection_already_open/*|real"
  "expiry|paths/nft_registry.expired_bans_are_lifted_by_the_worker_and_packets_pass_again/*|fast"
  "flush|paths/nft_registry.bans_come_back_after_a_flushed_ruleset/*|fast"
  "concurrent_bans|paths/nft_registry.concurrent_bans_from_four_processes_are_all_in_force/*|real"
  "killed|nft_registry_gone.bans_of_a_killed_process_end_by_the_kernels_timeout|real"
  "sudoers|nft_registry_gone.an_unprivileged_user_bans_and_lifts_through_the_sudoers_rule|fast"
  "check|nft_check.the_operator_command_compares_the_sets_with_the_store|real"
  "control|paths/nft_control.ban_lift_and_status_through_the_socket/*|real")
foreach(_entry IN LISTS _nft_registry_tests)
  string(REPLACE "|" ";" _fields "${_entry}")
  list(GET _fields 0 _name)
  list(GET _fields 1 _filter)
  list(GET _fields 2 _clock)
  set(_clock_prefix)
  if(_clock STREQUAL "fast")
    set(_clock_prefix ${_ten_times})
  endif()
  add_test(NAME firewall.nft_registry_${_name}
           COMMAND ${_sandbox} --rules typical -- env SENTREL_KEEP_NETNS=1 ${CMAKE_CURRENT_SOURCE_DIR}/launch -
                   ${_clock_prefix} $<TARGET_FILE:nft_registry_test> --gtest_filter=${_filter})
  set_tests_properties(firewall.nft_registry_${_name} PROPERTIES
    LABELS firewall SKIP_RETURN_CODE 77 RESOURCE_LOCK sentrel_firewall TIMEOUT 300
    FAIL_REGULAR_EXPRESSION "Running 0 tests|\\[  SKIPPED \\]")
endforeach()

# A fleet of three hosts (scripts/sandbox --hosts 3), each a sentrel-fleet-host
# on its own nftables (ufw for one case), sharing a redis-server of the test's
# own; real clock.
add_executable(fleet_sandbox_test fleet_sandbox_test.cpp fleet_faults.cpp sandbox_support.cpp)
target_link_libraries(fleet_sandbox_test PRIVATE sentrel_redis_support GTest::gtest_main sentrel_warnings)
target_compile_definitions(fleet_sandbox_test PRIVATE SENTREL_FLEET_HOST="$<TARGET_FILE:sentrel-fleet-host>")
add_dependencies(fleet_sandbox_test sentrel-fleet-host)

# name | test filter
set(_fleet_tests
  "propagation|fleet.a_ban_on_one_host_refuses_the_client_at_the_others_within_a_second"
  "failures|fleet.one_failure_on_each_host_reaches_a_limit_of_three_and_bans_everywhere_once"
  "expiry|fleet.expiry_lifts_everywhere"
  "outage|fleet.a_ban_made_while_redis_is_down_reaches_every_host_once_it_is_back_empty"
  "killed_host|fleet.a_host_killed_in_a_ban_converges_with_no_orphan_rule"
  "killed_host_enforces|fleet.a_host_killed_in_a_ban_enforces_every_ban_it_lists_once_back"
  "lift_nft|firewalls/fleet_on.a_lift_on_demand_lets_the_client_in_everywhere_and_a_later_ban_holds_again/nft"
  "lift_ufw|firewalls/fleet_on.a_lift_on_demand_lets_the_client_in_everywhere_and_a_later_ban_holds_again/ufw")
foreach(_entry IN LISTS _fleet_tests)
  string(REPLACE "|" ";" _fields "${_entry}")
  list(GET _fields 0 _name)
  list(GET _fields 1 _filter)
  add_test(NAME firewall.fleet_${_name}
           COMMAND ${_sandbox} --rules typical --hosts 3 -- env SENTREL_KEEP_NETNS=1 ${CMAKE_CURRENT_SOURCE_DIR}/launch -
                   $<TARGET_FILE:fleet_sandbox_test> --gtest_filter=${_filter})
  set_tests_properties(firewall.fleet_${_name} PROPERTIES
    LABELS firewall SKIP_RETURN_CODE 77 RESOURCE_LOCK sentrel_firewall TIMEOUT 600
    FAIL_REGULAR_EXPRESSION "Running 0 tests|\\[  SKIPPED \\]")
endforeach()

# The fleet's faults replayed: three hosts over nftables, Redis over TCP on
# the sandbox's bridge, a host cut off by nftables in its namespace or killed
# meanwhile; real clock. Each replay asserts that the last operation holds.
add_executable(fleet_order_sandbox_test fleet_order_sandbox_test.cpp fleet_faults.cpp sandbox_support.cpp)
target_link_libraries(fleet_order_sandbox_test PRIVATE sentrel_redis_support GTest::gtest_main sentrel_warnings)
target_compile_definitions(fleet_order_sandbox_test PRIVATE SENTREL_FLEET_HOST="$<TARGET_FILE:sentrel-fleet-host>")
add_dependencies(fleet_order_sandbox_test sentrel-fleet-host)

# name | test filter
set(_fleet_order_tests
  "late_lift|fleet_order.a_late_lift_does_not_remove_a_newer_ban"
  "late_ban|fleet_order.a_late_ban_does_not_resurrect_a_newer_lift"
  "lift_kept|fleet_order.a_lift_made_while_cut_off_survives_a_kill_and_a_restart"
  "newest_end|fleet_order_short.the_newest_end_of_a_ban_holds_on_every_host")
foreach(_entry IN LISTS _fleet_order_tests)
  string(REPLACE "|" ";" _fields "${_entry}")
  list(GET _fields 0 _name)
  list(GET _fields 1 _filter)
  add_test(NAME firewall.fleet_order_${_name}
           COMMAND ${_sandbox} --rules typical --hosts 3 -- env SENTREL_KEEP_NETNS=1 ${CMAKE_CURRENT_SOURCE_DIR}/launch -
                   $<TARGET_FILE:fleet_order_sandbox_test> --gtest_filter=${_filter})
  set_tests_properties(firewall.fleet_order_${_name} PROPERTIES
    LABELS firewall SKIP_RETURN_CODE 77 RESOURCE_LOCK sentrel_firewall TIMEOUT 300
    FAIL_REGULAR_EXPRESSION "Running 0 tests|\\[  SKIPPED \\]")
endforeach()

# A service as the user nobody with CAP_NET_ADMIN alone (in-process, its sudo
# never called) and without it (through sudo); each registry is a
# sentrel-nft-caps-host started through setpriv. 10x clock: the repair waits
# for the worker's pass.
add_executable(sentrel-nft-caps-host nft_caps_host.cpp)
target_link_libraries(sentrel-nft-caps-host PRIVATE sentrel_internal sentrel_warnings)
add_executable(nft_caps_test nft_caps_test.cpp sandbox_support.cpp)
target_link_libraries(nft_caps_test PRIVATE GTest::gtest_main sentrel_warnings)
target_include_directories(nft_caps_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(nft_caps_test PRIVATE
  SENTREL_NFT_SUDOERS="${PROJECT_SOURCE_DIR}/contrib/sentrel-nft.sudoers"
  SENTREL_NFT_CAPS_HOST="$<TARGET_FILE:sentrel-nft-caps-host>")
add_dependencies(nft_caps_test sentrel-nft-caps-host)

# name | test filter
set(_nft_caps_tests
  "in_process|nft_caps.net_admin_alone_bans_lifts_and_repairs_in_process_without_sudo"
  "sudo|nft_caps.the_same_user_without_it_goes_through_sudo")
foreach(_entry IN LISTS _nft_caps_tests)
  string(REPLACE "|" ";" _fields "${_entry}")
  list(GET _fields 0 _name)
  list(GET _fields 1 _filter)
  add_test(NAME firewall.nft_caps_${_name}
           COMMAND ${_sandbox} --rules typical -- env SENTREL_KEEP_NETNS=1 ${CMAKE_CURRENT_SOURCE_DIR}/launch -
                   ${_ten_times} $<TARGET_FILE:nft_caps_test> --gtest_filter=${_filter})
  set_tests_properties(firewall.nft_caps_${_name} PROPERTIES
    LABELS firewall SKIP_RETURN_CODE 77 RESOURCE_LOCK sentrel_firewall TIMEOUT 300
    FAIL_REGULAR_EXPRESSION "Running 0 tests|\\[  SKIPPED \\]")
endforeach()

# A highly available fleet (scripts/sandbox --hosts 3 --services 6): a Redis
# master, two replicas and three sentinels, each in a namespace of its own;
# three sentrel-fleet-hosts on nftables find the master through the
# sentinels. The master killed, and one host cut off in silence. Real clock.
add_executable(sentinel_sandbox_test sentinel_sandbox_test.cpp fleet_faults.cpp sandbox_support.cpp)
target_link_libraries(sentinel_sandbox_test PRIVATE sentrel_redis_support GTest::gtest_main sentrel_warnings)
target_compile_definitions(sentinel_sandbox_test PRIVATE SENTREL_FLEET_HOST="$<TARGET_FILE:sentrel-fleet-host>")
add_dependencies(sentinel_sandbox_test sentrel-fleet-host)

# name | test filter
set(_sentinel_tests
  "failover|sentinel_fleet.a_ban_at_the_masters_death_holds_everywhere_within_15_s_and_later_bans_spread_in_1_s"
  "black_hole|sentinel_fleet.a_host_cut_off_in_silence_bans_and_fails_at_once_and_catches_up_after_the_heal")
foreach(_entry IN LISTS _sentinel_tests)
  string(REPLACE "|" ";" _fields "${_entry}")
  list(GET _fields 0 _name)
  list(GET _fields 1 _filter)
  add_test(NAME firewall.sentinel_${_name}
           COMMAND ${_sandbox} --rules typical --hosts 3 --services 6 -- env SENTREL_KEEP_NETNS=1
                   ${CMAKE_CURRENT_SOURCE_DIR}/launch - $<TARGET_FILE:sentinel_sandbox_test> --gtest_filter=${_filter})
  set_tests_properties(firewall.sentinel_${_name} PROPERTIES
    LABELS firewall SKIP_RETURN_CODE 77 RESOURCE_LOCK sentrel_firewall TIMEOUT 300
    FAIL_REGULAR_EXPRESSION "Running 0 tests|\\[  SKIPPED \\]")
endforeach()

# A host whose clock is 5 minutes ahead (scripts/sandbox --hosts 3): hosts 1
# and 2 on the real clock, host 3's sentrel-fleet-host under libfaketime
# (FAKETIME=+300, nftables in-process so that no sudo drops the preload),
# sharing a redis-server on the real clock. Shared bans end on real packets
# at the same moment everywhere.
add_executable(skew_sandbox_test skew_sandbox_test.cpp fleet_faults.cpp sandbox_support.cpp)
target_link_libraries(skew_sandbox_test PRIVATE sentrel_redis_support GTest::gtest_main sentrel_warnings)
target_compile_definitions(skew_sandbox_test PRIVATE SENTREL_FLEET_HOST="$<TARGET_FILE:sentrel-fleet-host>"
                                                     SENTREL_FAKETIME_LIB="${SENTREL_FAKETIME}")
add_dependencies(skew_sandbox_test sentrel-fleet-host)
add_test(NAME firewall.fleet_skew
         COMMAND ${_sandbox} --rules typical --hosts 3 -- env SENTREL_KEEP_NETNS=1 ${CMAKE_CURRENT_SOURCE_DIR}/launch -
                 $<TARGET_FILE:skew_sandbox_test>
                 --gtest_filter=skewed_fleet.a_host_five_minutes_ahead_ends_shared_bans_with_the_others_both_ways)
set_tests_properties(firewall.fleet_skew PROPERTIES
  LABELS firewall SKIP_RETURN_CODE 77 RESOURCE_LOCK sentrel_firewall TIMEOUT 300
  FAIL_REGULAR_EXPRESSION "Running 0 tests|\\[  SKIPPED \\]")
