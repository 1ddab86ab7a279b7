# Test executables and how CTest runs them. Under Wine every test runs with an explicit locale,
# which is what gives Wine its ANSI code page: zh_CN (936) by default.
if(CMAKE_CROSSCOMPILING)
  # Debian ships GoogleTest as sources; build them with the cross compiler.
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  if(NOT TARGET GTest::gtest_main)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
  endif()
else()
  find_package(GTest REQUIRED)
endif()

function(scriptfix_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE scriptfix_core scriptfix_testing GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS quick)
  if(WIN32)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT
      "${SCRIPTFIX_WINE_ENV};LC_ALL=zh_CN.UTF-8;SCRIPTFIX_EXPECT_ACP=936")
  endif()
endfunction()

# The fault walk (its own main: it starts itself again as a child): every 13th call in the
# default run (label faults, a minute natively, three under Wine), every call under the label
# walk, which ./test.sh leaves out (a quarter of an hour natively, more under Wine).
function(scriptfix_walk_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE scriptfix_core scriptfix_testing GTest::gtest)
  add_test(NAME ${name} COMMAND ${name} --every=13)
  set_tests_properties(${name} PROPERTIES LABELS faults)
  add_test(NAME ${name}_full COMMAND ${name})
  set_tests_properties(${name}_full PROPERTIES LABELS walk)
  if(WIN32)
    set_tests_properties(${name} ${name}_full PROPERTIES ENVIRONMENT
      "${SCRIPTFIX_WINE_ENV};LC_ALL=zh_CN.UTF-8;SCRIPTFIX_EXPECT_ACP=936")
  endif()
endfunction()

# The same test again under the Western (1252) and Japanese (932) code pages.
function(scriptfix_codepage_tests name)
  foreach(cp IN ITEMS "C:1252" "ja_JP.UTF-8:932")
    string(REPLACE ":" ";" pair ${cp})
    list(GET pair 0 locale)
    list(GET pair 1 acp)
    add_test(NAME ${name}_cp${acp} COMMAND ${name})
    set_tests_properties(${name}_cp${acp} PROPERTIES LABELS quick)
    set_tests_properties(${name}_cp${acp} PROPERTIES ENVIRONMENT
      "${SCRIPTFIX_WINE_ENV};LC_ALL=${locale};SCRIPTFIX_EXPECT_ACP=${acp}")
  endforeach()
endfunction()

function(scriptfix_unprivileged_tests)
  if(CMAKE_HOST_WIN32)
    return()
  endif()
  execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  find_program(SETPRIV setpriv)
  if(NOT uid STREQUAL "0" OR NOT SETPRIV)
    return()
  endif()
  set(wine)
  if(WIN32)
    set(wine --wine)
  endif()
  foreach(name IN LISTS ARGN)
    add_test(NAME ${name}_unprivileged COMMAND ${CMAKE_SOURCE_DIR}/tools/unprivileged.sh ${wine}
                                               $<TARGET_FILE:${name}>)
    set_tests_properties(${name}_unprivileged PROPERTIES LABELS unprivileged)
    if(WIN32)
      set_tests_properties(${name}_unprivileged PROPERTIES ENVIRONMENT
        "LC_ALL=zh_CN.UTF-8;SCRIPTFIX_EXPECT_ACP=936")
    endif()
  endforeach()
endfunction()

# Every test keeps the undo journal of the runs it makes in a folder of its own in the build
# tree, never in the user's state folder; the journal's own tests name one of their own from
# inside. Under Wine the prefix's registry sets LOCALAPPDATA whatever the environment says: there
# the journal of a test's runs stays in the test's Wine prefix.
function(scriptfix_private_state)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test IN LISTS tests)
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
      "XDG_STATE_HOME=${CMAKE_BINARY_DIR}/test-state/${test}")
  endforeach()
endfunction()
