# pylo_module(name DEPS ...): a static library from src/<name>/*.cpp and the sources of its
# subfolders (header-only while it has no source), with src/ as its include root. Unity builds
# batch a module's sources, so names in anonymous namespaces must be unique within a module.
set(PYLO_MODULES "" CACHE INTERNAL "")

# Headers that most translation units include (Asio's coroutine support above all); compiling
# them once per target instead of once per file roughly halves the build.
set(PYLO_PCH_HEADERS
  <algorithm> <chrono> <filesystem> <functional> <map> <memory> <mutex> <optional> <string>
  <string_view> <variant> <vector>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/io_context.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/strand.hpp> <boost/asio/thread_pool.hpp> <boost/asio/use_awaitable.hpp>
  <fmt/format.h>)
option(PYLO_PCH "Use precompiled headers" ON)
function(pylo_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  # The modules this one builds on, for the check that no folder includes from one it does not
  # build on (tests/build/module_layers.cmake).
  set(layer_deps "")
  foreach(dep IN LISTS M_DEPS)
    if(dep MATCHES "^pylo_(.+)$")
      if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/src/${CMAKE_MATCH_1})
        list(APPEND layer_deps ${CMAKE_MATCH_1})
      endif()
    endif()
  endforeach()
  list(JOIN layer_deps " " layer_deps)
  set_property(GLOBAL APPEND_STRING PROPERTY PYLO_MODULE_LAYERS "${name}: ${layer_deps}\n")
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  if(srcs)
    add_library(pylo_${name} STATIC ${srcs})
    target_include_directories(pylo_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(pylo_${name} PUBLIC ${M_DEPS})
    set_target_properties(pylo_${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    if(PYLO_PCH)
      target_precompile_headers(pylo_${name} PRIVATE ${PYLO_PCH_HEADERS})
    endif()
  else()
    add_library(pylo_${name} INTERFACE)
    target_include_directories(pylo_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(pylo_${name} INTERFACE ${M_DEPS})
  endif()
  set(PYLO_MODULES ${PYLO_MODULES} pylo_${name} CACHE INTERNAL "")
endfunction()

# pylo_test_suite(name [RECURSE] DEPS ...): tests/<name>/*.cpp (with RECURSE, its subfolders'
# too) as one GoogleTest program, each test registered with CTest.
function(pylo_test_suite name)
  cmake_parse_arguments(T "RECURSE" "" "DEPS" ${ARGN})
  if(T_RECURSE)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  endif()
  if(NOT srcs)
    return()
  endif()
  add_executable(test_${name} ${srcs})
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} pylo_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(test_${name} PRIVATE
    PYLO_FIXTURES_DIR="${PYLO_FIXTURES_DIR}" PYLO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    PYLO_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data")
  if(PYLO_PCH)
    target_precompile_headers(test_${name} PRIVATE ${PYLO_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  # GCC 12 misreads libstdc++'s small-string copies once a test's literals are inlined into a
  # std::function or a string join (false positives of -Warray-bounds, -Wstringop-overflow,
  # -Wstringop-overread and -Wrestrict): where it warns depends on what a unity batch inlines, not
  # on the code. For the tests only; the program's own code keeps these warnings.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(test_${name} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread
                           -Wno-restrict)
  endif()
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
