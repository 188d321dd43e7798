# The test sources themselves compile at TARQO_TEST_OPT (the code under test
# keeps -O2): most of a test source's time went into optimizing its record
# fixtures and assertion code, which run once; -O0 compiles them a fifth
# faster than -O1 and the tests run no slower, their time being spent in the
# code under test.
function(tarqo_test_options target)
  if(TARQO_TEST_OPT)
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:${TARQO_TEST_OPT}>)
  endif()
endfunction()

# Precompiled headers. The standard headers took a good part of the compile
# time of every source, and GoogleTest and GoogleMock a third of a test
# source's; our own most included headers (errors, formatting, the document
# model, logging) are in them too. Every target compiles with the same flags
# (-pthread included, as the headers must see the same macros), so each
# header is built once and shared: tarqo_pch for the libraries and programs,
# tarqo_test_pch (which holds it too) for the tests. ccache caches their
# users (its sloppiness must include pch_defines,time_macros). TARQO_PCH=OFF
# builds without them, which shows a missing #include of one of them.
if(TARQO_PCH AND NOT TARQO_FUZZ)
  set(tarqo_pch_headers
    <algorithm> <any> <array> <atomic> <chrono> <cstdint> <functional> <map> <memory> <mutex>
    <optional> <span> <string> <string_view> <unordered_map> <utility> <vector>
    [["utils/sprintf.h"]] [["utils/ferrors/ferrors.h"]] [["utils/context.h"]] [["utils/time.h"]]
    [["json/value.h"]] [["json/record.h"]] [["json/decode.h"]] [["log/log.h"]])
  add_library(tarqo_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
  target_precompile_headers(tarqo_pch PRIVATE ${tarqo_pch_headers})
  if(TARQO_TESTS)
    add_library(tarqo_test_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
    target_link_libraries(tarqo_test_pch PRIVATE dep::gtest)
    target_compile_definitions(tarqo_test_pch PRIVATE
      TARQO_SHARED_DIR="${TARQO_SHARED_DIR}"
      TARQO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      TARQO_BINARY_DIR="${CMAKE_BINARY_DIR}")
    tarqo_test_options(tarqo_test_pch)
    target_precompile_headers(tarqo_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h> ${tarqo_pch_headers})
  endif()
endif()

# tarqo_use_pch(<target> [TEST]): the target compiles with the shared
# precompiled header (the tests' one with TEST).
function(tarqo_use_pch target)
  set(from tarqo_pch)
  if(ARGV1 STREQUAL "TEST")
    set(from tarqo_test_pch)
  endif()
  if(TARGET ${from})
    target_precompile_headers(${target} REUSE_FROM ${from})
    if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -fpch-preprocess)
    endif()
    # GCC before 13 drops the #pragma GCC diagnostic of headers read from a
    # precompiled header, and char_traits.h silences these three there (its
    # string copies set them off falsely at -O2). A build with TARQO_PCH=OFF
    # keeps them.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
    endif()
  endif()
endfunction()

# tarqo_library(NAME <target> [DEPS <libs>...] [TEST_DEPS <libs>...] [TEST_TIMEOUT <s>]
#               [UNITY_BATCH <n>] [SOURCES <files>...] [TESTS <files>...])
#
# One directory is one library: every *.cpp beside the CMakeLists.txt except
# *_test.cpp. The *_test.cpp files form one GoogleTest program, <target>_test,
# registered with CTest and run from the directory (testdata/ is found there).
#
# Where a directory holds the libraries of two subsystems, the one declared
# first names its files with SOURCES and TESTS; the one declared after it
# takes every other file of the directory.
#
# The library's sources compile TARQO_UNITY_BATCH at a time, as one unit
# (UNITY_BATCH sets fewer for a library of heavy sources): the headers they
# share are read and their inline code compiled once per batch.
function(tarqo_library)
  cmake_parse_arguments(A "" "NAME;TEST_TIMEOUT;UNITY_BATCH" "DEPS;TEST_DEPS;SOURCES;TESTS" ${ARGN})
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
    tarqo_use_pch(${A_NAME})
    set(batch ${TARQO_UNITY_BATCH})
    if(A_UNITY_BATCH AND A_UNITY_BATCH LESS batch)
      set(batch ${A_UNITY_BATCH})
    endif()
    if(batch GREATER 1 AND NOT TARQO_FUZZ)
      set_target_properties(${A_NAME} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
      # A source's own types in an anonymous namespace, held by a class it
      # defines, read as a header's to GCC once the source is included.
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${A_NAME} PRIVATE -Wno-subobject-linkage)
      endif()
    endif()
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
    tarqo_test_options(${A_NAME}_test)
    tarqo_use_pch(${A_NAME}_test TEST)
    add_test(NAME ${A_NAME}_test COMMAND ${A_NAME}_test WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    if(A_TEST_TIMEOUT)
      set_tests_properties(${A_NAME}_test PROPERTIES TIMEOUT ${A_TEST_TIMEOUT})
    else()
      set_tests_properties(${A_NAME}_test PROPERTIES TIMEOUT 600)
    endif()
  endif()
endfunction()

# tarqo_fuzz_target(NAME <name> SOURCE <file> DEPS <libs>...)
#
# With clang and TARQO_FUZZ: a libFuzzer binary fuzz_<name>. Otherwise a
# deterministic replay, run by CTest, of every input of the target's corpus:
# the archive corpus.tar.zst beside the target (unpacked into the build tree
# when it changes) and any loose inputs in corpus/ not yet merged into it
# (scripts/corpus.sh).
function(tarqo_fuzz_target)
  cmake_parse_arguments(A "" "NAME;SOURCE" "DEPS" ${ARGN})
  if(TARQO_FUZZ)
    add_executable(fuzz_${A_NAME} ${A_SOURCE})
    target_link_libraries(fuzz_${A_NAME} PRIVATE ${A_DEPS})
    target_link_options(fuzz_${A_NAME} PRIVATE -fsanitize=fuzzer,address)
  elseif(TARQO_TESTS)
    if(NOT TARGET tarqo_fuzz_replay_main)
      # Compiled once for the forty replays.
      add_library(tarqo_fuzz_replay_main OBJECT ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
      tarqo_use_pch(tarqo_fuzz_replay_main)
    endif()
    add_executable(fuzz_replay_${A_NAME} ${A_SOURCE})
    target_link_libraries(fuzz_replay_${A_NAME} PRIVATE tarqo_fuzz_replay_main ${A_DEPS})
    tarqo_use_pch(fuzz_replay_${A_NAME})
    # Globbed so that an archive added later is picked up by the next build.
    file(GLOB archive CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/corpus.tar.zst)
    set(unpacked ${CMAKE_CURRENT_BINARY_DIR}/corpus)
    if(archive)
      # Unpacked afresh into an emptied folder, so inputs the archive dropped go too.
      add_custom_command(
        OUTPUT ${unpacked}.stamp
        COMMAND ${CMAKE_COMMAND} -E rm -rf ${unpacked}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${unpacked}
        COMMAND ${CMAKE_COMMAND} -E chdir ${unpacked} ${CMAKE_COMMAND} -E tar xf ${archive}
        COMMAND ${CMAKE_COMMAND} -E touch ${unpacked}.stamp
        DEPENDS ${archive}
        COMMENT "Unpacking the ${A_NAME} fuzz corpus"
        VERBATIM)
      add_custom_target(fuzz_corpus_${A_NAME} DEPENDS ${unpacked}.stamp)
      add_dependencies(fuzz_replay_${A_NAME} fuzz_corpus_${A_NAME})
    endif()
    add_test(NAME fuzz_replay_${A_NAME}
      COMMAND fuzz_replay_${A_NAME} ${unpacked} ${CMAKE_CURRENT_SOURCE_DIR}/corpus)
  endif()
endfunction()

# tarqo_benchmark(NAME <name> SOURCES <files>... DEPS <libs>...)
# A Google Benchmark program; built by test.sh so that it keeps compiling, run on demand.
function(tarqo_benchmark)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} dep::benchmark)
  tarqo_use_pch(${A_NAME})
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
# header is included by that path with ".pb.h" in place of ".proto". The file
# is added to the runtime's generated pool when one of its messages is first
# asked for its descriptor (cmake/proto_lazy.cmake), not as the program loads.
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
    COMMAND ${CMAKE_COMMAND} -DFILE=${out}/${base}.pb.cc -P ${CMAKE_SOURCE_DIR}/cmake/proto_lazy.cmake
    DEPENDS ${proto} protobuf::protoc ${CMAKE_SOURCE_DIR}/cmake/proto_lazy.cmake
    COMMENT "Generating the messages of ${rel}"
    VERBATIM)
  target_sources(${A_TARGET} PRIVATE ${out}/${base}.pb.cc)
  target_include_directories(${A_TARGET} PUBLIC ${out})
  target_link_libraries(${A_TARGET} PUBLIC dep::protobuf)
endfunction()
