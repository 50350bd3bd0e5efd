# Checks that every module folder under src/ includes only from the folders it builds on, as its
# pylo_module(... DEPS ...) line declares them (directly or through them): a static library
# that reaches above itself needs a link group, and its layer no longer means anything.
# The desktop shell (src/shell/) sits above them all: no module includes from it, and its core
# (shell/core, which the tests link without GTK) includes nothing of GTK or of shell/gtk; below the
# shell, GLib and GIO (libsecret) come in only in the platform layer.
#
#   cmake -DSOURCE_DIR=<checkout> -DLAYERS=<file of "name: dep dep" lines> -P module_layers.cmake
cmake_minimum_required(VERSION 3.25)
file(STRINGS ${LAYERS} lines)
set(modules "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([a-z_]+):(.*)$")
    set(name ${CMAKE_MATCH_1})
    string(STRIP "${CMAKE_MATCH_2}" deps)
    separate_arguments(deps UNIX_COMMAND "${deps}")
    list(APPEND modules ${name})
    set(deps_${name} ${deps})
  endif()
endforeach()

# What each module builds on, through its dependencies too.
foreach(name IN LISTS modules)
  set(reach ${deps_${name}})
  set(todo ${deps_${name}})
  while(todo)
    list(POP_FRONT todo dep)
    foreach(next IN LISTS deps_${dep})
      if(NOT next IN_LIST reach)
        list(APPEND reach ${next})
        list(APPEND todo ${next})
      endif()
    endforeach()
  endwhile()
  set(reach_${name} ${reach})
endforeach()

set(faults "")
foreach(name IN LISTS modules)
  if(name IN_LIST reach_${name})
    list(JOIN deps_${name} ", " shown)
    list(APPEND faults "${name} builds on itself through its dependencies (${shown})")
  endif()
  file(GLOB_RECURSE sources ${SOURCE_DIR}/src/${name}/*.h ${SOURCE_DIR}/src/${name}/*.cpp)
  foreach(source IN LISTS sources)
    file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"[a-z_]+/")
    foreach(include IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([a-z_]+)/.*$" "\\1" folder "${include}")
      if(folder STREQUAL "shell")
        file(RELATIVE_PATH shown ${SOURCE_DIR} ${source})
        list(APPEND faults "${shown}: ${include} (no module builds on the shell)")
        continue()
      endif()
      if(folder STREQUAL name OR NOT folder IN_LIST modules OR folder IN_LIST reach_${name})
        continue()
      endif()
      file(RELATIVE_PATH shown ${SOURCE_DIR} ${source})
      list(APPEND faults "${shown}: ${include} (${name} does not build on ${folder})")
    endforeach()
  endforeach()
endforeach()

# The shell's core: the GTK stack's headers (GLib, GDK, WebKitGTK, the tray and notification
# libraries, Xlib) and the shell's GTK part stay out of it.
set(gtk_headers "gtk|gtkmm|gdk|gdk-pixbuf|glib|glib-object|gio|gobject|webkit2|JavaScriptCore|jsc|libsoup|libayatana-appindicator|libnotify|X11|cairo|pango")
file(GLOB_RECURSE sources ${SOURCE_DIR}/src/shell/core/*.h ${SOURCE_DIR}/src/shell/core/*.cpp)
foreach(source IN LISTS sources)
  file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]+(<(${gtk_headers})[/.]|\"shell/gtk/)")
  foreach(include IN LISTS includes)
    file(RELATIVE_PATH shown ${SOURCE_DIR} ${source})
    list(APPEND faults "${shown}: ${include} (the shell's core stays free of GTK)")
  endforeach()
endforeach()

# The core below the shell: nothing of the GTK stack; GLib and GIO (with libsecret over them) only
# in the platform layer, for the desktop's keyring.
file(GLOB_RECURSE sources ${SOURCE_DIR}/src/*.h ${SOURCE_DIR}/src/*.cpp)
foreach(source IN LISTS sources)
  if(source MATCHES "/src/shell/")
    continue()
  endif()
  file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]+<(${gtk_headers}|libsecret)[/.]")
  foreach(include IN LISTS includes)
    if(source MATCHES "/src/platform/" AND include MATCHES "<(glib|glib-object|gio|gobject|libsecret)[/.]")
      continue()
    endif()
    file(RELATIVE_PATH shown ${SOURCE_DIR} ${source})
    list(APPEND faults "${shown}: ${include} (the core stays free of GTK; GLib only in the platform layer)")
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "the modules' layers do not hold:\n  ${text}")
endif()
list(LENGTH modules count)
message(STATUS "${count} modules, no cycle; each includes only from the modules it builds on, none from the "
               "shell, the shell's core nothing of GTK, and the core GLib only in the platform layer")
