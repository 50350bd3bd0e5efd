# Run by `cmake --install`: writes the desktop entry for the prefix of this install. Set before:
# PYLO_APP_ID, PYLO_BINDIR (relative to the prefix, or absolute), PYLO_DESKTOP_TEMPLATE and
# PYLO_DESKTOP_ENTRY (where the entry goes before it is installed).
set(bindir "${PYLO_BINDIR}")
if(NOT IS_ABSOLUTE "${bindir}")
  set(bindir "${CMAKE_INSTALL_PREFIX}/${bindir}")
endif()
set(PYLO_DESKTOP_EXEC "${bindir}/pylo")
# Exec's rules: a path with a blank is quoted; one that would need escapes inside the quotes is
# refused rather than written so that the desktop starts something else.
if(PYLO_DESKTOP_EXEC MATCHES "[\"`$\\%\n\t]")
  message(FATAL_ERROR "The desktop entry cannot name the program at ${PYLO_DESKTOP_EXEC}: install it under "
                      "a prefix without \", `, $, \\, %, tabs or line breaks")
elseif(PYLO_DESKTOP_EXEC MATCHES " ")
  set(PYLO_DESKTOP_EXEC "\"${PYLO_DESKTOP_EXEC}\"")
endif()
configure_file("${PYLO_DESKTOP_TEMPLATE}" "${PYLO_DESKTOP_ENTRY}" @ONLY)
