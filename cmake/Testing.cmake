# Test servers: one pair of throwaway MariaDB servers for the whole CTest run.
set(TEST_SERVERS_DIR ${CMAKE_BINARY_DIR}/test-servers)
set(TEST_SERVERS_SCRIPT ${PROJECT_SOURCE_DIR}/scripts/servers.sh)

if(BUILD_TESTING)
  add_test(NAME servers.start COMMAND bash ${TEST_SERVERS_SCRIPT} start ${TEST_SERVERS_DIR} lone --owner parent)
  set_tests_properties(servers.start PROPERTIES FIXTURES_SETUP servers)
  add_test(NAME servers.stop COMMAND bash ${TEST_SERVERS_SCRIPT} stop ${TEST_SERVERS_DIR} --owner parent)
  set_tests_properties(servers.stop PROPERTIES FIXTURES_CLEANUP servers)
  # The script itself, on servers of its own.
  add_test(NAME servers.script COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/servers_test.sh)
  set_tests_properties(servers.script PROPERTIES COST 50)
endif()

# project_test(NAME SOURCES... [LIBS ...] [SERVERS] [COST N] [LATE TEST...]) -
# a GoogleTest executable; SERVERS makes its tests need the running test
# servers; COST makes CTest start them before cheaper ones (the longest, so
# that none is left running alone at the end), but the LATE ones. Each test works in
# databases and a data folder of its own (testing/test_servers.h), so they
# run side by side; one that changes what the whole server sees serialises
# itself (testing_support::ServerWide).
function(project_test name)
  cmake_parse_arguments(PT "SERVERS" "COST" "SOURCES;LIBS;LATE" ${ARGN})
  if(NOT PT_COST)
    set(PT_COST 0)
  endif()
  add_executable(${name} ${PT_SOURCES})
  target_link_libraries(${name} PRIVATE ${PT_LIBS} project_warnings GTest::gtest GTest::gtest_main)
  # GoogleTest's header parsed once for an executable of several files.
  list(LENGTH PT_SOURCES files)
  if(files GREATER 2)
    get_property(pch GLOBAL PROPERTY PROJECT_TEST_PCH)
    if(CMAKE_CROSSCOMPILING AND pch)
      # The Windows tests share their flags: one header, compiled once.
      target_precompile_headers(${name} REUSE_FROM ${pch})
    else()
      target_precompile_headers(${name} PRIVATE <gtest/gtest.h> <string> <vector> <memory> <functional>)
      set_property(GLOBAL PROPERTY PROJECT_TEST_PCH ${name})
    endif()
  endif()
  if(CMAKE_CROSSCOMPILING)
    # Run under Wine by scripts/test-windows.sh, not discovered here; the
    # tests' own code is built quicker, what they test as it ships.
    target_compile_options(${name} PRIVATE -O0)
    return()
  endif()
  if(PT_SERVERS AND PT_LATE)
    list(JOIN PT_LATE ":" late)
    foreach(part "-${late}" "${late}")
      set(cost ${PT_COST})
      if(NOT part MATCHES "^-")
        set(cost 0)
      endif()
      gtest_discover_tests(${name}
        TEST_PREFIX "${name}."
        TEST_FILTER "${part}"
        PROPERTIES FIXTURES_REQUIRED servers
                   ENVIRONMENT "REPLICADOR_TEST_SERVERS=${TEST_SERVERS_DIR}"
                   COST ${cost}
        DISCOVERY_TIMEOUT 30)
    endforeach()
  elseif(PT_SERVERS)
    gtest_discover_tests(${name}
      TEST_PREFIX "${name}."
      PROPERTIES FIXTURES_REQUIRED servers
                 ENVIRONMENT "REPLICADOR_TEST_SERVERS=${TEST_SERVERS_DIR}"
                 COST ${PT_COST}
      DISCOVERY_TIMEOUT 30)
  else()
    gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 30)
  endif()
endfunction()
