# Helpers that turn a source folder into a library, its test binary and its fuzz targets.
# Sources are collected by suffix so that a new file needs no build edit:
#   foo.cpp       -> the library
#   foo_test.cpp  -> the folder's test binary (GoogleTest)
#   foo_fuzz.cpp  -> a libFuzzer target of its own (fuzz builds only)

# zelkon_test_sources(<target>): the sources of a test executable, or of a stand-in server the
# tests start, are compiled without optimisation and with line tables only in the sanitizer
# build. Their code is assertions, fixtures and the templates of GoogleTest and httplib, and
# they take four fifths of the build's CPU time; the optimiser and full debug information were
# over half of that and bought nothing the tests need, since the code under test comes from the
# libraries, which keep the optimiser. The sanitizers miss nothing in unoptimised code, and
# their reports keep files and lines.
#
# The debug preset gives the libraries line tables only as well (-g1): full debug information
# cost a fifth to a quarter of a library file's compile time, and the sanitizers' reports and a
# debugger's backtraces need only files, lines and functions. Configure with
# -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" to inspect variables in a debugger.
function(zelkon_test_sources target)
  if(ZELKON_SANITIZE)
    target_compile_options(${target} PRIVATE -O0 -g1)
  endif()
endfunction()

# zelkon_library(NAME <target> DIRS <dirs...> [EXCLUDE <dirs...>] [LINK <libs...>])
function(zelkon_library)
  cmake_parse_arguments(Z "" "NAME" "DIRS;EXCLUDE;LINK;TEST_LINK" ${ARGN})
  set(sources)
  set(tests)
  foreach(dir ${Z_DIRS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  foreach(dir ${Z_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "^${dir}/")
  endforeach()
  set(tests ${sources})
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  set(fuzzers ${sources})
  list(FILTER fuzzers INCLUDE REGEX "_fuzz\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "_(test|fuzz)\\.cpp$")
  list(FILTER tests EXCLUDE REGEX "/testing/")
  if(NOT sources)
    return()  # a subsystem folder that has no code yet
  endif()
  add_library(${Z_NAME} STATIC ${sources})
  target_link_libraries(${Z_NAME} PUBLIC ${Z_LINK})
  set_property(GLOBAL APPEND PROPERTY ZELKON_FUZZ_SOURCES ${fuzzers})
  set_property(GLOBAL APPEND PROPERTY ZELKON_FUZZ_LIBS_${Z_NAME} ${fuzzers})
  if(ZELKON_TESTS AND tests)
    add_executable(${Z_NAME}_test ${tests})
    target_link_libraries(${Z_NAME}_test PRIVATE ${Z_NAME} ${Z_TEST_LINK} GTest::gmock_main)
    zelkon_test_sources(${Z_NAME}_test)
    # Listing the tests of a sanitized executable on a busy machine can take longer than the
    # default five seconds, and a timed-out listing fails the whole run.
    gtest_discover_tests(${Z_NAME}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT "ZELKON_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
  foreach(fuzzer ${fuzzers})
    get_filename_component(fname ${fuzzer} NAME_WE)
    if(ZELKON_FUZZ)
      add_executable(${fname} ${fuzzer})
      target_link_libraries(${fname} PRIVATE ${Z_NAME})
      target_link_options(${fname} PRIVATE -fsanitize=fuzzer)
      set_property(GLOBAL APPEND PROPERTY ZELKON_FUZZERS ${fname})
    endif()
  endforeach()
endfunction()
