# Third-party dependencies, all from Debian 12 packages (scripts/packages.txt).
# Each is exposed as an imported target named dep::<name>.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

find_package(fmt REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(EXPAT REQUIRED)
# prometheus-cpp: only the registry module links it (src/metrics/prom).
find_package(prometheus-cpp CONFIG REQUIRED)
find_package(Protobuf REQUIRED)
find_package(LibArchive REQUIRED)
find_package(PostgreSQL REQUIRED)

pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(LIBGIT2 REQUIRED IMPORTED_TARGET libgit2)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh)
pkg_check_modules(GMP REQUIRED IMPORTED_TARGET gmp)
pkg_check_modules(LIBYAML REQUIRED IMPORTED_TARGET yaml-0.1)

function(tarqo_alias name)
  add_library(dep::${name} INTERFACE IMPORTED GLOBAL)
  target_link_libraries(dep::${name} INTERFACE ${ARGN})
endfunction()

tarqo_alias(fmt fmt::fmt)
tarqo_alias(ssl OpenSSL::SSL OpenSSL::Crypto)
tarqo_alias(crypto OpenSSL::Crypto)
tarqo_alias(curl CURL::libcurl)
tarqo_alias(pq PostgreSQL::PostgreSQL)
tarqo_alias(git2 PkgConfig::LIBGIT2)
tarqo_alias(zstd PkgConfig::ZSTD)
tarqo_alias(uuid PkgConfig::UUID)
tarqo_alias(ssh PkgConfig::LIBSSH)
tarqo_alias(threads Threads::Threads)

# libprotobuf, GMP, RE2, xxHash, expat, zlib and libyaml are linked from
# their static archives: only the parts a program uses come in, with no
# loading or symbol lookup at start. The protobuf archive needs zlib and
# threads; the others need nothing beyond the C and C++ runtimes.
find_library(PROTOBUF_STATIC libprotobuf.a REQUIRED)
find_library(ZLIB_STATIC libz.a REQUIRED)
find_library(LIBYAML_STATIC libyaml.a REQUIRED)
add_library(dep::zlib INTERFACE IMPORTED GLOBAL)
target_include_directories(dep::zlib INTERFACE ${ZLIB_INCLUDE_DIRS})
target_link_libraries(dep::zlib INTERFACE ${ZLIB_STATIC})
add_library(dep::libyaml INTERFACE IMPORTED GLOBAL)
target_include_directories(dep::libyaml INTERFACE ${LIBYAML_INCLUDE_DIRS})
target_compile_options(dep::libyaml INTERFACE ${LIBYAML_CFLAGS_OTHER})
target_link_libraries(dep::libyaml INTERFACE ${LIBYAML_STATIC})
find_library(GMP_STATIC libgmp.a REQUIRED)
find_library(RE2_STATIC libre2.a REQUIRED)
find_library(XXHASH_STATIC libxxhash.a REQUIRED)
find_library(EXPAT_STATIC libexpat.a REQUIRED)
add_library(dep::re2 INTERFACE IMPORTED GLOBAL)
target_include_directories(dep::re2 INTERFACE ${RE2_INCLUDE_DIRS})
target_compile_options(dep::re2 INTERFACE ${RE2_CFLAGS_OTHER})
target_link_libraries(dep::re2 INTERFACE ${RE2_STATIC} Threads::Threads)
add_library(dep::xxhash INTERFACE IMPORTED GLOBAL)
target_include_directories(dep::xxhash INTERFACE ${XXHASH_INCLUDE_DIRS})
target_compile_options(dep::xxhash INTERFACE ${XXHASH_CFLAGS_OTHER})
target_link_libraries(dep::xxhash INTERFACE ${XXHASH_STATIC})
add_library(dep::expat INTERFACE IMPORTED GLOBAL)
target_include_directories(dep::expat INTERFACE ${EXPAT_INCLUDE_DIRS})
target_link_libraries(dep::expat INTERFACE ${EXPAT_STATIC})
# The runtime's own descriptor.proto registers itself as every program loads
# (a tenth of the tool's start), though the runtime adds it anyway when the
# generated pool is first asked for (DescriptorPool::generated_pool). Programs
# link a copy of the archive whose descriptor.pb.o lacks that one initializer
# (priority 102, the registration runner); the others stay. Should the object
# not have the expected shape, the archive is linked as it is.
set(pb_lazy_dir ${CMAKE_BINARY_DIR}/protobuf-lazy)
set(pb_lazy ${pb_lazy_dir}/libprotobuf.a)
if(NOT EXISTS ${pb_lazy} OR ${PROTOBUF_STATIC} IS_NEWER_THAN ${pb_lazy})
  file(REMOVE_RECURSE ${pb_lazy_dir})
  file(MAKE_DIRECTORY ${pb_lazy_dir})
  execute_process(COMMAND ${CMAKE_AR} x ${PROTOBUF_STATIC} descriptor.pb.o WORKING_DIRECTORY ${pb_lazy_dir})
  execute_process(COMMAND ${CMAKE_NM} ${pb_lazy_dir}/descriptor.pb.o OUTPUT_VARIABLE pb_syms ERROR_QUIET)
  execute_process(COMMAND ${CMAKE_OBJDUMP} -h ${pb_lazy_dir}/descriptor.pb.o OUTPUT_VARIABLE pb_sections ERROR_QUIET)
  string(REGEX MATCHALL "\.init_array[.0-9]*" pb_inits "${pb_sections}")
  if(pb_syms MATCHES "dynamic_init_dummy_google_2fprotobuf_2fdescriptor_2eproto" AND ".init_array.00102" IN_LIST pb_inits)
    execute_process(COMMAND ${CMAKE_OBJCOPY} --remove-section=.init_array.00102 --remove-section=.rela.init_array.00102
                            descriptor.pb.o WORKING_DIRECTORY ${pb_lazy_dir} RESULT_VARIABLE pb_r1)
    file(COPY_FILE ${PROTOBUF_STATIC} ${pb_lazy}.tmp)
    execute_process(COMMAND ${CMAKE_AR} rs ${pb_lazy}.tmp descriptor.pb.o WORKING_DIRECTORY ${pb_lazy_dir}
                    RESULT_VARIABLE pb_r2)
    if(pb_r1 EQUAL 0 AND pb_r2 EQUAL 0)
      file(RENAME ${pb_lazy}.tmp ${pb_lazy})
    endif()
  endif()
  if(NOT EXISTS ${pb_lazy})
    message(WARNING "descriptor.pb.o of ${PROTOBUF_STATIC} is not as expected: linked as it is")
  endif()
endif()
if(EXISTS ${pb_lazy})
  set(PROTOBUF_STATIC ${pb_lazy})
endif()
add_library(dep::protobuf INTERFACE IMPORTED GLOBAL)
target_include_directories(dep::protobuf INTERFACE ${Protobuf_INCLUDE_DIRS})
target_link_libraries(dep::protobuf INTERFACE ${PROTOBUF_STATIC} dep::zlib Threads::Threads)
add_library(dep::gmp INTERFACE IMPORTED GLOBAL)
target_include_directories(dep::gmp INTERFACE ${GMP_INCLUDE_DIRS})
target_compile_options(dep::gmp INTERFACE ${GMP_CFLAGS_OTHER})
target_link_libraries(dep::gmp INTERFACE ${GMP_STATIC})

# libarchive is opened when the first archive is read or written
# (platform/archiveload): users get its headers and the forwarding functions.
add_library(dep::archive INTERFACE IMPORTED GLOBAL)
target_include_directories(dep::archive INTERFACE ${LibArchive_INCLUDE_DIRS})
target_link_libraries(dep::archive INTERFACE archiveload)

# Test-support libraries (apis/testing) link GoogleTest also in fuzzing builds.
if(TARQO_TESTS OR TARQO_FUZZ)
  find_package(GTest REQUIRED)
  # cpp-httplib is a compiled library in Debian: its macros must match the build.
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  tarqo_alias(httplib PkgConfig::HTTPLIB)
  tarqo_alias(gtest GTest::gtest GTest::gmock)
  tarqo_alias(gtest_main GTest::gtest_main GTest::gmock)
endif()
if(TARQO_BENCH AND NOT TARQO_FUZZ)
  find_package(benchmark REQUIRED)
  tarqo_alias(benchmark benchmark::benchmark)
  # Reference JSON libraries, only for comparisons in benchmarks.
  pkg_check_modules(RAPIDJSON REQUIRED IMPORTED_TARGET RapidJSON)
  tarqo_alias(rapidjson PkgConfig::RAPIDJSON)
  pkg_check_modules(SIMDJSON REQUIRED IMPORTED_TARGET simdjson)
  tarqo_alias(simdjson PkgConfig::SIMDJSON)
endif()
