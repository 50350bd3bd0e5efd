# pylo_module(name DEPS ...): a static library from src/<name>/*.cpp and the sources of its
# subfolders (header-only while it has no source), with src/ as its include root. Unity builds
# batch a module's sources, so names in anonymous namespaces must be unique within a module.
set(PYLO_MODULES "" CACHE INTERNAL "")

# Headers that most translation units include (Asio's coroutine support above all); compiling
# them once (pylo_use_pch below) instead of once per file roughly halves the build.
set(PYLO_PCH_HEADERS
  <algorithm> <chrono> <filesystem> <functional> <map> <memory> <mutex> <optional> <string>
  <string_view> <variant> <vector>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/io_context.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/strand.hpp> <boost/asio/thread_pool.hpp> <boost/asio/use_awaitable.hpp>
  <fmt/format.h>)
option(PYLO_PCH "Use precompiled headers" ON)

# pylo_use_pch(target KIND): gives `target` the precompiled header of its kind. Making one costs
# about as much as compiling a source, so each kind's header is made once and every target of
# that kind reuses it (REUSE_FROM, which also orders the build after its maker). GCC uses a
# precompiled header only in a compile with the same -fpic/-fpie setting that defines at least
# every macro the header's own compile defined (further -D options do not matter), so the kinds
# follow the targets' code model:
#   CORE: the core's static libraries and the shell's core, compiled position independent
#         (POSITION_INDEPENDENT_CODE ON). Made by pylo_pch_core, which reads only the headers'
#         own libraries (fmt, Boost), since the libraries differ in the macros they add
#         (simdjson's, Boost.URL's, the update check's).
#   TESTS: the tests' support library and the test programs (position independent executables by
#         the compiler's default), with GoogleTest's headers too. Made by the support library,
#         the first of them (tests/CMakeLists.txt), whose macros every test program has too.
# A new target of one of these kinds calls pylo_use_pch; one that differs in its code model, its
# optimisation level (the tests' own code is compiled at -O1, tests/CMakeLists.txt), its language
# standard or lacks a macro of the header's maker (fmt's FMT_SHARED, GoogleTest's
# GTEST_HAS_PTHREAD, the _REENTRANT of -pthread) needs a kind of its own. -Winvalid-pch, which
# CMake passes, warns of a header that a compile cannot use.
set(PYLO_PCH_HEADERS_CORE ${PYLO_PCH_HEADERS})
set(PYLO_PCH_HEADERS_TESTS ${PYLO_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
function(pylo_use_pch target kind)
  if(NOT PYLO_PCH)
    return()
  endif()
  get_property(owner GLOBAL PROPERTY PYLO_PCH_OWNER_${kind})
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  else()
    target_precompile_headers(${target} PRIVATE ${PYLO_PCH_HEADERS_${kind}})
    set_property(GLOBAL PROPERTY PYLO_PCH_OWNER_${kind} ${target})
  endif()
endfunction()
if(PYLO_PCH)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/pylo_pch_core.cpp
       CONTENT "// Compiled only to make the core's precompiled header (cmake/Modules.cmake).\n")
  add_library(pylo_pch_core OBJECT ${CMAKE_BINARY_DIR}/pylo_pch_core.cpp)
  target_link_libraries(pylo_pch_core PRIVATE fmt::fmt Boost::headers)
  set_target_properties(pylo_pch_core PROPERTIES POSITION_INDEPENDENT_CODE ON)
  pylo_use_pch(pylo_pch_core CORE)
endif()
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
    pylo_use_pch(pylo_${name} CORE)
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
  pylo_use_pch(test_${name} TESTS)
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

# pylo_unity_by_folder(target): unity batches (of the target's UNITY_BUILD_BATCH_SIZE sources)
# that never mix the sources of two folders. A folder's file-local names must be unique within it, as in
# every module; the subsystems that grow side by side in the subfolders of one target (work/ and
# its tests: benchmark/, job/, worker/) may use the same ones. Call it where the target is made.
function(pylo_unity_by_folder target)
  get_target_property(unity ${target} UNITY_BUILD)
  if(NOT unity)
    return()
  endif()
  # The target's batch size: CMAKE_UNITY_BUILD_BATCH_SIZE when set where the target was made (a
  # unity build asked for on the command line need not set it), else CMake's default of 8; 0
  # means no limit, so one batch per folder.
  get_target_property(batch_size ${target} UNITY_BUILD_BATCH_SIZE)
  if(NOT batch_size MATCHES "^[0-9]+$")
    set(batch_size 8)
  endif()
  get_target_property(srcs ${target} SOURCES)
  list(SORT srcs)
  foreach(src IN LISTS srcs)
    if(NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    get_filename_component(dir ${src} DIRECTORY)
    file(RELATIVE_PATH dir ${CMAKE_SOURCE_DIR} ${dir})
    string(MAKE_C_IDENTIFIER "${dir}" folder)
    if(NOT DEFINED count_${folder})
      set(count_${folder} 0)
    endif()
    if(batch_size EQUAL 0)
      set(batch 0)
    else()
      math(EXPR batch "${count_${folder}} / ${batch_size}")
    endif()
    math(EXPR count_${folder} "${count_${folder}} + 1")
    set_source_files_properties(${src} PROPERTIES UNITY_GROUP ${folder}_${batch})
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD_MODE GROUP)
endfunction()
