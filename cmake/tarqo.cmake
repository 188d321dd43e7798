# The test programs share one precompiled header: GoogleTest, GoogleMock and
# the standard headers took a third of the compile time of a test source.
# Every test target compiles with the same flags and definitions, so one
# header built once serves them all. ccache caches the users of the header
# (its sloppiness must include pch_defines,time_macros).
if(TARQO_TESTS AND TARQO_PCH AND NOT TARQO_FUZZ)
  add_library(tarqo_test_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/test_pch.cpp)
  target_link_libraries(tarqo_test_pch PRIVATE dep::gtest)
  target_compile_definitions(tarqo_test_pch PRIVATE
    TARQO_SHARED_DIR="${TARQO_SHARED_DIR}"
    TARQO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TARQO_BINARY_DIR="${CMAKE_BINARY_DIR}")
  target_precompile_headers(tarqo_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h>
    <algorithm> <chrono> <functional> <map> <memory> <optional> <string> <string_view>
    <unordered_map> <utility> <vector>)
endif()

# Makes a test program use the shared precompiled header.
function(tarqo_use_test_pch target)
  if(TARGET tarqo_test_pch)
    target_precompile_headers(${target} REUSE_FROM tarqo_test_pch)
    if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -fpch-preprocess)
    endif()
  endif()
endfunction()

# tarqo_library(NAME <target> [DEPS <libs>...] [TEST_DEPS <libs>...] [TEST_TIMEOUT <s>]
#               [SOURCES <files>...] [TESTS <files>...])
#
# One directory is one library: every *.cpp beside the CMakeLists.txt except
# *_test.cpp. The *_test.cpp files form one GoogleTest program, <target>_test,
# registered with CTest and run from the directory (testdata/ is found there).
#
# Where a directory holds the libraries of two subsystems, the one declared
# first names its files with SOURCES and TESTS; the one declared after it
# takes every other file of the directory.
function(tarqo_library)
  cmake_parse_arguments(A "" "NAME;TEST_TIMEOUT" "DEPS;TEST_DEPS;SOURCES;TESTS" ${ARGN})
  if(A_SOURCES OR A_TESTS)
    list(TRANSFORM A_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
    list(TRANSFORM A_TESTS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
    set(srcs ${A_SOURCES})
    set(tests ${A_TESTS})
    set_property(DIRECTORY APPEND PROPERTY TARQO_CLAIMED_FILES ${A_SOURCES} ${A_TESTS})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
    get_directory_property(claimed TARQO_CLAIMED_FILES)
    if(claimed)
      list(REMOVE_ITEM srcs ${claimed})
    endif()
    set(tests ${srcs})
    list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
    list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  endif()
  if(srcs)
    add_library(${A_NAME} STATIC ${srcs})
    target_link_libraries(${A_NAME} PUBLIC ${A_DEPS})
  else()
    add_library(${A_NAME} INTERFACE)
    target_link_libraries(${A_NAME} INTERFACE ${A_DEPS})
  endif()
  if(tests AND TARQO_TESTS AND NOT TARQO_FUZZ)
    add_executable(${A_NAME}_test ${tests})
    target_link_libraries(${A_NAME}_test PRIVATE ${A_NAME} ${A_TEST_DEPS} dep::gtest_main)
    target_compile_definitions(${A_NAME}_test PRIVATE
      TARQO_SHARED_DIR="${TARQO_SHARED_DIR}"
      TARQO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      TARQO_BINARY_DIR="${CMAKE_BINARY_DIR}")
    tarqo_use_test_pch(${A_NAME}_test)
    add_test(NAME ${A_NAME}_test COMMAND ${A_NAME}_test WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    if(A_TEST_TIMEOUT)
      set_tests_properties(${A_NAME}_test PROPERTIES TIMEOUT ${A_TEST_TIMEOUT})
    else()
      set_tests_properties(${A_NAME}_test PROPERTIES TIMEOUT 600)
    endif()
  endif()
endfunction()

# tarqo_fuzz_target(NAME <name> SOURCE <file> DEPS <libs>... [CORPUS <dir>])
#
# With clang and TARQO_FUZZ: a libFuzzer binary fuzz_<name>. Otherwise a
# deterministic replay of the committed corpus (corpus/ beside the target), run by CTest.
function(tarqo_fuzz_target)
  cmake_parse_arguments(A "" "NAME;SOURCE" "DEPS" ${ARGN})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus)
  if(TARQO_FUZZ)
    add_executable(fuzz_${A_NAME} ${A_SOURCE})
    target_link_libraries(fuzz_${A_NAME} PRIVATE ${A_DEPS})
    target_link_options(fuzz_${A_NAME} PRIVATE -fsanitize=fuzzer,address)
  elseif(TARQO_TESTS)
    if(NOT TARGET tarqo_fuzz_replay_main)
      # Compiled once for the forty replays.
      add_library(tarqo_fuzz_replay_main OBJECT ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
    endif()
    add_executable(fuzz_replay_${A_NAME} ${A_SOURCE})
    target_link_libraries(fuzz_replay_${A_NAME} PRIVATE tarqo_fuzz_replay_main ${A_DEPS})
    add_test(NAME fuzz_replay_${A_NAME} COMMAND fuzz_replay_${A_NAME} ${corpus})
  endif()
endfunction()

# tarqo_benchmark(NAME <name> SOURCES <files>... DEPS <libs>...)
# A Google Benchmark program; built by test.sh so that it keeps compiling, run on demand.
function(tarqo_benchmark)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} dep::benchmark)
  target_compile_definitions(${A_NAME} PRIVATE
    TARQO_SHARED_DIR="${TARQO_SHARED_DIR}"
    TARQO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TARQO_BINARY_DIR="${CMAKE_BINARY_DIR}")
endfunction()

# Adds every subdirectory of the current one that has a CMakeLists.txt.
function(tarqo_add_subdirs)
  file(GLOB subs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT subs)
  foreach(f IN LISTS subs)
    get_filename_component(d ${f} DIRECTORY)
    add_subdirectory(${d})
  endforeach()
endfunction()

# tarqo_proto_sources(TARGET <library> PROTO <file> ROOT <dir>)
#
# Compiles a Protocol Buffers file into the library: messages only, no RPC
# stubs. protoc runs with ROOT as its import root, so the file registers
# under its path below ROOT ("dstore/v1/dstore.proto"), and the generated
# header is included by that path with ".pb.h" in place of ".proto".
function(tarqo_proto_sources)
  cmake_parse_arguments(A "" "TARGET;PROTO;ROOT" "" ${ARGN})
  set(out ${CMAKE_BINARY_DIR}/generated/proto)
  get_filename_component(proto ${A_PROTO} ABSOLUTE)
  get_filename_component(root ${A_ROOT} ABSOLUTE)
  file(RELATIVE_PATH rel ${root} ${proto})
  string(REGEX REPLACE "\\.proto$" "" base ${rel})
  add_custom_command(
    OUTPUT ${out}/${base}.pb.cc ${out}/${base}.pb.h
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND protobuf::protoc --proto_path=${root} --cpp_out=${out} ${proto}
    DEPENDS ${proto} protobuf::protoc
    COMMENT "Generating the messages of ${rel}"
    VERBATIM)
  target_sources(${A_TARGET} PRIVATE ${out}/${base}.pb.cc)
  target_include_directories(${A_TARGET} PUBLIC ${out})
  target_link_libraries(${A_TARGET} PUBLIC dep::protobuf)
endfunction()
