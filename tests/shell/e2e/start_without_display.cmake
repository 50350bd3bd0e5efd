# Starts the program where it cannot open a window (as from a text console or over SSH) and
# checks that it ends with exit code 1 at once and says why and what to do.
#
#   cmake -DPROGRAM=<pylo> -DWORK=<scratch folder> -P start_without_display.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/home ${WORK}/runtime)
file(CHMOD ${WORK}/runtime DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

# Each case: a name, the environment it starts in, and the lines its standard error must hold.
set(private_env HOME=${WORK}/home XDG_RUNTIME_DIR=${WORK}/runtime DBUS_SESSION_BUS_ADDRESS=unix:path=${WORK}/no-bus)

set(no_display_env ${private_env})
set(no_display_says
  "error while running Pylo Desktop Client: cannot open a display: start Pylo Desktop Client from a desktop session \\(DISPLAY or WAYLAND_DISPLAY is not set\\)\n")

# A display that is named but not there: a Wayland socket path nothing listens on.
set(absent_display_env ${private_env} WAYLAND_DISPLAY=${WORK}/no-wayland GDK_BACKEND=wayland)
set(absent_display_says
  "error while running Pylo Desktop Client: cannot open the display \\(WAYLAND_DISPLAY=[^)]*/no-wayland\\): check that the desktop session is still running")

# No folders either: the state's failure is told first, with what to set.
set(no_folders_env HOME=not-absolute XDG_RUNTIME_DIR=${WORK}/runtime DBUS_SESSION_BUS_ADDRESS=unix:path=${WORK}/no-bus)
set(no_folders_says
  "failed to initialize Pylo app state: Config\\(\"could not resolve Pylo project directories\"\\)\nSet HOME \\(or XDG_CONFIG_HOME and XDG_DATA_HOME\\)")

set(faults "")
foreach(case no_display absent_display no_folders)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY --unset=GDK_BACKEND
            --unset=XDG_CONFIG_HOME --unset=XDG_DATA_HOME ${${case}_env} ${PROGRAM}
    RESULT_VARIABLE code
    OUTPUT_VARIABLE out
    ERROR_VARIABLE err
    TIMEOUT 120)
  if(NOT code STREQUAL "1")
    list(APPEND faults "${case}: ended with '${code}' (waited up to 120 s for the program to end), not 1; standard error:\n${err}")
  elseif(NOT err MATCHES "${${case}_says}")
    list(APPEND faults "${case}: standard error does not match '${${case}_says}':\n${err}")
  endif()
endforeach()

if(faults)
  list(JOIN faults "\n" text)
  message(FATAL_ERROR "${text}")
endif()
message(STATUS "each start without a display ended with exit code 1 and said why")
