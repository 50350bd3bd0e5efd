# Run by `cmake --install`: writes the desktop entry for the prefix of this install. Set before:
# PYLO_APP_ID, PYLO_BINDIR (relative to the prefix, or absolute), PYLO_DESKTOP_TEMPLATE,
# PYLO_DESKTOP_ENTRY (where the entry goes before it is installed) and PYLO_DESKTOP_EXEC_TOOL (the
# built pylo_desktop_exec, which quotes the program's path as the autostart entry's Exec is).
set(bindir "${PYLO_BINDIR}")
if(NOT IS_ABSOLUTE "${bindir}")
  set(bindir "${CMAKE_INSTALL_PREFIX}/${bindir}")
endif()
execute_process(COMMAND "${PYLO_DESKTOP_EXEC_TOOL}" "${bindir}/pylo" OUTPUT_VARIABLE PYLO_DESKTOP_EXEC
                RESULT_VARIABLE quoted)
if(NOT quoted EQUAL 0)
  message(FATAL_ERROR "The desktop entry cannot name the program at ${bindir}/pylo: install it under a prefix "
                      "that is UTF-8 text without control characters")
endif()
configure_file("${PYLO_DESKTOP_TEMPLATE}" "${PYLO_DESKTOP_ENTRY}" @ONLY)
