# How a folder becomes a library and a test program.

# What every target is compiled with. Includes are written from the root of include/ or src/:
# "orvane/errors.h", "core/context.h".
add_library(orvane_common INTERFACE)
target_include_directories(orvane_common INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>)
target_link_libraries(orvane_common INTERFACE Threads::Threads Microsoft.GSL::GSL)

# Parsing the generated messages would be most of a file's compile time. The precompiled headers
# hold them and system headers only, so that nothing but a change of schema invalidates them.
set(ORVANE_SYSTEM_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <deque> <filesystem> <functional>
  <future> <list> <map> <memory> <mutex> <optional> <ranges> <set> <shared_mutex> <span> <sstream>
  <string> <thread> <unordered_map> <unordered_set> <variant> <vector> <gsl/pointers>
  <google/protobuf/generated_message_util.h> <google/protobuf/extension_set.h>
  <google/protobuf/map_field_lite.h> <google/protobuf/repeated_field.h>)

function(orvane_precompile name)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/${name}.cc CONTENT "")
  add_library(${name} OBJECT ${PROJECT_BINARY_DIR}/${name}.cc)
  target_link_libraries(${name} PRIVATE orvane_common)
  target_precompile_headers(${name} PRIVATE ${ARGN})
endfunction()

file(GLOB_RECURSE ORVANE_MESSAGE_HEADERS CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/src
  ${PROJECT_SOURCE_DIR}/src/proto/*.proto)
list(TRANSFORM ORVANE_MESSAGE_HEADERS REPLACE "(.+)\\.proto" "<\\1.pb.h>")

function(orvane_precompile_with_messages name)
  orvane_precompile(${name} ${ORVANE_SYSTEM_HEADERS} ${ORVANE_MESSAGE_HEADERS} ${ARGN})
  target_include_directories(${name} PRIVATE ${PROJECT_BINARY_DIR}/generated)
  add_dependencies(${name} orvane_proto_schemas)
endfunction()

orvane_precompile(orvane_system_pch ${ORVANE_SYSTEM_HEADERS})
orvane_precompile_with_messages(orvane_pch)
if(ORVANE_BUILD_TESTS)
  orvane_precompile_with_messages(orvane_test_pch <gtest/gtest.h> <gmock/gmock.h>)
  target_link_libraries(orvane_test_pch PRIVATE GTest::gmock)
endif()

# orvane_library(<name> [BELOW_MESSAGES] [DEPS <target>...] [TEST_DEPS <target>...])
#
# Builds the .cc files in and below the current folder as the static library orvane_<name>, and the
# _test.cc files among them as the test program <name>_test. BELOW_MESSAGES is for the libraries
# that the generated messages are built from.
function(orvane_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg BELOW_MESSAGES "" "DEPS;TEST_DEPS")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS *.cc)
  list(FILTER sources EXCLUDE REGEX "_test\\.cc$")

  add_library(orvane_${name} STATIC ${sources})
  target_link_libraries(orvane_${name} PUBLIC orvane_common ${arg_DEPS})
  if(arg_BELOW_MESSAGES)
    target_precompile_headers(orvane_${name} REUSE_FROM orvane_system_pch)
  else()
    target_precompile_headers(orvane_${name} REUSE_FROM orvane_pch)
  endif()
  orvane_tests(${name} DEPS orvane_${name} ${arg_TEST_DEPS})
endfunction()

# The suppressions name functions, so they match only where the sanitizer can name the frames: with
# the symbolizer of the compiler's own release, which reads the debug information it writes.
set(ORVANE_TSAN_OPTIONS suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan.supp)
if(ORVANE_SANITIZE MATCHES thread)
  string(REGEX MATCH "^[0-9]+" llvm_major "${CMAKE_CXX_COMPILER_VERSION}")
  find_program(ORVANE_LLVM_SYMBOLIZER llvm-symbolizer HINTS /usr/lib/llvm-${llvm_major}/bin
    NO_DEFAULT_PATH REQUIRED)
  string(APPEND ORVANE_TSAN_OPTIONS :external_symbolizer_path=${ORVANE_LLVM_SYMBOLIZER})
endif()

# orvane_tests(<name> DEPS <target>...)
#
# Builds the _test.cc files in and below the current folder as <name>_test, with the CTest label
# <name>. Each test runs in a process of its own, under a time limit, so a hang is a failure.
function(orvane_tests name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "DEPS")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS *_test.cc)
  if(NOT ORVANE_BUILD_TESTS OR NOT sources)
    return()
  endif()

  add_executable(${name}_test ${sources})
  target_link_libraries(${name}_test PRIVATE ${arg_DEPS} orvane_testing_support GTest::gmock_main)
  target_precompile_headers(${name}_test REUSE_FROM orvane_test_pch)
  # With -fPIE in place of -fPIC the compiler would reject the precompiled header.
  set_target_properties(${name}_test PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(${name}_test PRIVATE -fPIC)
  gtest_discover_tests(${name}_test TEST_PREFIX ${name}. DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES LABELS ${name} TIMEOUT 900
    ENVIRONMENT "TSAN_OPTIONS=${ORVANE_TSAN_OPTIONS}")
endfunction()
