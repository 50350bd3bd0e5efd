# Writes the C++ source that gives the program its window module's build identity: the GNU build
# id the linker put in the module (a hash of the module's contents), as lowercase hex.
#   cmake -DREADELF=... -DMODULE=<pylo-window.so> -DOUTPUT=<file.cpp> -P WindowModuleIdentity.cmake
execute_process(COMMAND ${READELF} -n ${MODULE} OUTPUT_VARIABLE notes RESULT_VARIABLE result ERROR_VARIABLE why)
if(NOT result EQUAL 0 OR NOT notes MATCHES "Build ID: ([0-9a-f]+)")
  message(FATAL_ERROR "${MODULE} has no build id (${why}); it must be linked with --build-id")
endif()
set(identity ${CMAKE_MATCH_1})
string(CONFIGURE [=[
// Generated from @MODULE@: the build id of the window module this program was built with.
namespace pylo::shell {
extern const char kWindowModuleBuildIdentity[];
const char kWindowModuleBuildIdentity[] = "@identity@";
} // namespace pylo::shell
]=] text @ONLY)
# Written only when it changes: the programs relink only when the module's contents did.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT "${old}" STREQUAL "${text}")
  file(WRITE ${OUTPUT} "${text}")
endif()
