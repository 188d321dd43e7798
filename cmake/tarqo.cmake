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
    add_executable(fuzz_replay_${A_NAME} ${A_SOURCE} ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_link_libraries(fuzz_replay_${A_NAME} PRIVATE ${A_DEPS})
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
