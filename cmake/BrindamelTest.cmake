# brindamel_add_test(NAME name SOURCES files... LIBS targets... LABELS labels... [ENV vars...]
#                    [TIMEOUT seconds])
# One GoogleTest program registered as one ctest test that carries the subsystem's label.
find_package(GTest REQUIRED)

# The main of the test programs that bring none of their own (GoogleTest's, and the threads of
# ours still running at exit listed after it). A program's own main wins: the linker takes this
# one only when nothing else defines main.
if(BRINDAMEL_TESTS AND NOT TARGET brindamel_gtest_main)
  add_library(brindamel_gtest_main STATIC "${PROJECT_SOURCE_DIR}/app/tests/support/gtest_main.cpp")
  target_link_libraries(brindamel_gtest_main PUBLIC GTest::gtest)
endif()

# Put before the command of a test registered with add_test itself (a shots run under xvfb-run,
# a random run): in the sanitizer build it runs the command once more when only the leak
# checker's own crash at exit failed it; elsewhere it is nothing.
if(BRINDAMEL_SANITIZE)
  set(BRINDAMEL_TEST_WRAPPER "${CMAKE_CURRENT_LIST_DIR}/rerun_on_checker_crash.sh")
else()
  set(BRINDAMEL_TEST_WRAPPER "")
endif()

# A test that runs a GoogleTest program with a filter (the shots runs) fails when the filter
# selects no test: a renamed suite would otherwise pass with nothing run.
function(brindamel_fail_when_none_selected test)
  set_tests_properties(${test} PROPERTIES FAIL_REGULAR_EXPRESSION "\\[==========\\] 0 tests from")
endfunction()

function(brindamel_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(NOT BRINDAMEL_TESTS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock brindamel_gtest_main)
  # Once optimised, GCC 12 takes libstdc++'s own inlined string concatenation ("x" + s) for an
  # overlapping copy (a false -Wrestrict warning); tests build their inputs that way.
  target_compile_options(${T_NAME} PRIVATE
    $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>,$<NOT:$<CONFIG:Debug>>>:-Wno-restrict>)
  if(BRINDAMEL_SANITIZE)
    # The program's own launcher (a session or sound server it needs), when it names one, runs
    # inside the wrapper.
    add_test(NAME ${T_NAME} COMMAND "${PROJECT_SOURCE_DIR}/cmake/rerun_on_checker_crash.sh"
             "$<TARGET_PROPERTY:${T_NAME},CROSSCOMPILING_EMULATOR>" $<TARGET_FILE:${T_NAME}>)
  else()
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  if(T_ENV)
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${T_ENV}")
  endif()
endfunction()
