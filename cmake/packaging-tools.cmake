# Run by cpack before it packages: the tools that compute the Debian package's
# dependencies must work, or cpack stops instead of leaving them out; and a
# build that lacks a feature is packaged only when asked for a reduced package.
if(CPACK_SENTREL_LACKS AND NOT CPACK_SENTREL_REDUCED_PACKAGE)
  list(JOIN CPACK_SENTREL_LACKS " and " _lacks)
  message(FATAL_ERROR "sentrel: this build lacks ${_lacks}, and so would its package: install "
                      "pkgconf libnftables-dev libhiredis-dev and configure again, or configure with "
                      "-DSENTREL_REDUCED_PACKAGE=ON for a reduced package")
endif()
if(CPACK_GENERATOR STREQUAL "DEB")
  foreach(tool_package "file|file" "dpkg-shlibdeps|dpkg-dev" "readelf|binutils")
    string(REPLACE "|" ";" tool_package "${tool_package}")
    list(GET tool_package 0 tool)
    list(GET tool_package 1 package)
    find_program(SENTREL_${tool}_PROGRAM ${tool})
    set(status 1)
    if(SENTREL_${tool}_PROGRAM)
      execute_process(COMMAND ${SENTREL_${tool}_PROGRAM} --version RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
    endif()
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "sentrel: ${tool} does not run (apt-get install ${package}): "
                          "without it the package's dependencies cannot be computed")
    endif()
  endforeach()
endif()
