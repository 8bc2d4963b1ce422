# teskar_add_test(<name> SOURCES <files...> LIBS <targets...>)
# Builds one GoogleTest binary and registers each of its tests with CTest.
#
# In the Windows build the binary is one CTest test that runs under Wine
# (starting a process there costs about a second), and sources that call
# POSIX directly are left out: they test the Linux side of the platform.
function(teskar_add_test name)
  if(NOT TESKAR_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(WIN32)
    teskar_portable_sources(sources ${ARG_SOURCES})
    if(NOT sources)
      return()
    endif()
    add_executable(${name} ${sources})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} gtest gtest_main Threads::Threads)
    # GCC 12 at -O3 warns falsely about tables of aggregates with strings
    # and about string copies in inlined test code.
    target_compile_options(${name} PRIVATE -Wno-maybe-uninitialized -Wno-restrict)
    add_test(NAME ${name} COMMAND ${name} --gtest_filter=-${TESKAR_WINDOWS_SKIPPED_TESTS})
    set_tests_properties(${name} PROPERTIES TIMEOUT 600)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()

# Unit tests of the Linux side that build on Windows but state Linux's
# behaviour: its readers' fixtures made of symbolic links (which Windows
# programs do not get to make), the Linux error text, and a member written
# behind the pool's back (its advisory lock allows that; Windows' exclusive
# share mode refuses the second open, as it should).
set(TESKAR_WINDOWS_SKIPPED_TESTS
  "BlockTopologyTest.*:ProtectedDisksTest.*:FileIdentity.EveryWayToReachAFileGivesTheSameIdentity"
  ":FileIdentity.UnreachableFileHasNone:NewMemberChecks.ANewPathNamesNothingNotEvenADanglingLink"
  ":Error.SystemFailureCarriesSuffixAndCode:V6Callbacks.ACorruptFailureIsLoggedAndTheServiceGoesOn")
string(REPLACE ";" "" TESKAR_WINDOWS_SKIPPED_TESTS "${TESKAR_WINDOWS_SKIPPED_TESTS}")

# The sources among ARGN that use no POSIX, Linux or FUSE call, directly or
# through the test helpers that do.
function(teskar_portable_sources out)
  set(kept)
  foreach(source ${ARGN})
    file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/${source} posix_includes
      REGEX "^#include <(unistd|fcntl|spawn|poll|pwd|signal|dirent|fuse|linux/|sys/)|setenv\\(|^#include \"tests/support/(check_tool|crash_harness|event_owner|fuse_device|loop_disks|managed_mount_guard|mount_process|pool_bytes|run_program|unlocked_image)\\.h\"|^#include \"lib/journal/testing/legacy_images\\.h\"|EDQUOT")
    if(NOT posix_includes)
      list(APPEND kept ${source})
    endif()
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()
