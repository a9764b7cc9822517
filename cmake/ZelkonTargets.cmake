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

# zelkon_unity(<target> [APART <name>...] [ALONE <file>...]): the target's sources are compiled
# eight to a file. Each source parses the same few hundred headers (the standard library, JSON,
# fmt, GoogleTest, Asio and Beast) and instantiates the same templates again; that work was most
# of a cold build's CPU time, and a batch does it once. A batch is one translation unit, so two
# files that keep the same name private (in an unnamed namespace, or brought in by a
# using-declaration) cannot share one: the names listed under APART keep the files that
# declare them at file scope in different batches (and apart from the files that bring in a
# shared helper of that name with a using-declaration), so that a new file with the same private
# name (a module's `kModule`, a test's `bytes_of`) finds a batch of its own without an edit
# here. ALONE files are compiled on their own: those that define a macro before their includes.
function(zelkon_unity target)
  cmake_parse_arguments(U "" "" "APART;ALONE" ${ARGN})
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # A batch includes its sources, so GCC takes a source's own class that holds a private type
  # of that source for a header's class and warns that it could differ between files.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  list(JOIN U_APART "|" names)
  # The names each file declares at file scope: an unindented line that names one before an
  # initialiser, a parameter list, a body or the end of a declaration.
  set(files)
  set(most 1)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} OUTPUT_VARIABLE path)
    cmake_path(GET path FILENAME file)
    if(NOT file MATCHES "\\.cpp$" OR file IN_LIST U_ALONE)
      continue()
    endif()
    list(APPEND files ${source})
    set(keys_${source})
    set(uses_${source})
    if(names)
      file(STRINGS ${path} lines REGEX "^[A-Za-z].*[^A-Za-z0-9_](${names}) *[=;({[]")
      foreach(line IN LISTS lines)
        foreach(name IN LISTS U_APART)
          if(line MATCHES "^using [A-Za-z0-9_:]*::${name};")
            list(APPEND uses_${source} ${name})
            set(used_${name} 1)
          elseif(line MATCHES "[^A-Za-z0-9_]${name} *[=;({[]" AND NOT name IN_LIST keys_${source})
            list(APPEND keys_${source} ${name})
            math(EXPR count_${name} "${count_${name}}+0 + 1")
          endif()
        endforeach()
      endforeach()
    endif()
  endforeach()
  # As many batches as eight files to a batch need, or as the most widely kept name needs;
  # the files spread evenly over them, each into the first with room and none of its names.
  foreach(name IN LISTS U_APART)
    # A name brought in by using-declarations needs one batch more than the files defining it.
    math(EXPR needed "${count_${name}}+0 + ${used_${name}}+0")
    if(needed GREATER most)
      set(most ${needed})
    endif()
  endforeach()
  list(LENGTH files count)
  math(EXPR batches "(${count} + 7) / 8")
  if(most GREATER batches)
    set(batches ${most})
  endif()
  if(batches EQUAL 0)
    return()
  endif()
  math(EXPR room "(${count} + ${batches} - 1) / ${batches}")
  set(opened 0)
  foreach(source IN LISTS files)
    set(chosen ${opened})
    foreach(i RANGE ${opened})
      if(i EQUAL opened)
        break()
      endif()
      list(LENGTH batch_${i} used)
      set(fits ON)
      if(NOT used LESS room)
        set(fits OFF)
      endif()
      foreach(key IN LISTS keys_${source})
        if(key IN_LIST names_${i} OR key IN_LIST uses_in_${i})
          set(fits OFF)
        endif()
      endforeach()
      foreach(key IN LISTS uses_${source})
        if(key IN_LIST names_${i})
          set(fits OFF)
        endif()
      endforeach()
      if(fits)
        set(chosen ${i})
        break()
      endif()
    endforeach()
    if(chosen EQUAL opened)
      math(EXPR opened "${opened} + 1")
    endif()
    list(APPEND batch_${chosen} ${source})
    list(APPEND names_${chosen} ${keys_${source}})
    list(APPEND uses_in_${chosen} ${uses_${source}})
    set_property(SOURCE ${source} DIRECTORY ${source_dir} PROPERTY UNITY_GROUP ${chosen})
  endforeach()
endfunction()

# zelkon_library(NAME <target> DIRS <dirs...> [EXCLUDE <dirs...>] [LINK <libs...>]
#                [TEST_LINK <libs...>] [APART <names...>] [TEST_APART <names...>]
#                [ALONE <files...>]): APART and ALONE as for zelkon_unity, for the library and
# its test binary.
function(zelkon_library)
  cmake_parse_arguments(Z "" "NAME" "DIRS;EXCLUDE;LINK;TEST_LINK;APART;TEST_APART;ALONE" ${ARGN})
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
  zelkon_unity(${Z_NAME} APART ${Z_APART} ALONE ${Z_ALONE})
  set_property(GLOBAL APPEND PROPERTY ZELKON_FUZZ_SOURCES ${fuzzers})
  set_property(GLOBAL APPEND PROPERTY ZELKON_FUZZ_LIBS_${Z_NAME} ${fuzzers})
  if(ZELKON_TESTS AND tests)
    add_executable(${Z_NAME}_test ${tests})
    target_link_libraries(${Z_NAME}_test PRIVATE ${Z_NAME} ${Z_TEST_LINK} GTest::gmock_main)
    zelkon_test_sources(${Z_NAME}_test)
    zelkon_unity(${Z_NAME}_test APART ${Z_TEST_APART} ALONE ${Z_ALONE})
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
