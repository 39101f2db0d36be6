# Install rules: headers, the library with its CMake package and pkg-config
# file, and the operator's command. Nothing of the tests, examples or
# benchmarks, nor the demo: it bans an address in the firewall of the machine
# it runs on, so it stays in the build tree for scripts/demo's sandbox.
include(CMakePackageConfigHelpers)

set(SENTREL_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/sentrel" CACHE STRING
    "Where the CMake package files go, relative to the prefix")

install(TARGETS sentrel EXPORT sentrelTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/lib/include/sentrel DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")
install(EXPORT sentrelTargets NAMESPACE sentrel:: DESTINATION ${SENTREL_CMAKE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/sentrelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/sentrelConfig.cmake INSTALL_DESTINATION ${SENTREL_CMAKE_DIR})
# 0.x: a new minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/sentrelConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/sentrelConfig.cmake ${PROJECT_BINARY_DIR}/sentrelConfigVersion.cmake
  DESTINATION ${SENTREL_CMAKE_DIR})

# pkg-config wants absolute paths, so the prefix is filled in at install time:
# `cmake --install --prefix DIR` and cpack install elsewhere than configured.
set(SENTREL_PC_PREFIX "@SENTREL_PC_PREFIX@")
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(SENTREL_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(SENTREL_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
# A static library leaves libnftables and hiredis for its consumer to link.
set(SENTREL_PC_PRIVATE_LIBS "${SENTREL_PC_NFTABLES} ${SENTREL_PC_HIREDIS}")
string(STRIP "${SENTREL_PC_PRIVATE_LIBS}" SENTREL_PC_PRIVATE_LIBS)
set(SENTREL_PC_STATIC_LIBS "")
if(NOT BUILD_SHARED_LIBS AND SENTREL_PC_PRIVATE_LIBS)
  set(SENTREL_PC_STATIC_LIBS " ${SENTREL_PC_PRIVATE_LIBS}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/sentrel.pc.in ${PROJECT_BINARY_DIR}/sentrel.pc.in @ONLY)
install(CODE "
  set(SENTREL_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/sentrel.pc.in\" \"${PROJECT_BINARY_DIR}/sentrel.pc\" @ONLY)")
install(FILES ${PROJECT_BINARY_DIR}/sentrel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Installed programs find a shared libsentrel beside them under any prefix,
# also one given only at install time; none is needed in the system's own
# library directory (a Debian package).
file(RELATIVE_PATH _bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
if(NOT CMAKE_INSTALL_FULL_LIBDIR IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
  set(SENTREL_PROGRAM_RPATH "$ORIGIN/${_bin_to_lib}")
endif()
# The operator's command, once its target exists (defined before this file is
# included).
foreach(program sentrel-cli)
  if(TARGET ${program})
    set_target_properties(${program} PROPERTIES INSTALL_RPATH "${SENTREL_PROGRAM_RPATH}")
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/contrib/sentrel.sudoers DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        RENAME sudoers)
# A hardened unit for a service on nftables with CAP_NET_ADMIN alone: to copy
# and adapt, so documentation rather than an enabled service.
install(FILES ${PROJECT_SOURCE_DIR}/contrib/sentrel-example.service DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The pages the README links to, at the same place relative to it.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs DESTINATION ${CMAKE_INSTALL_DOCDIR} FILES_MATCHING PATTERN "*.md")
# The firewall lock's directory and file at boot (systemd); under any other
# prefix than /usr nothing reads it.
install(FILES ${PROJECT_SOURCE_DIR}/contrib/sentrel.tmpfiles DESTINATION lib/tmpfiles.d RENAME sentrel.conf)

# The build tree as a package too: find_package(sentrel) with
# sentrel_DIR=<build dir>, no install needed.
# The warnings target comes along only as a name the static library's link
# interface mentions; its flags never reach the consumer.
export(TARGETS sentrel sentrel_warnings NAMESPACE sentrel:: FILE ${PROJECT_BINARY_DIR}/sentrelTargets.cmake)
