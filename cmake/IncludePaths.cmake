# Refuses a quoted include with ".." anywhere in its path ("../os/Fd.h",
# "os/../app/X.h"): such a path climbs past the per-folder include trees, so
# the build could no longer refuse an include in the wrong direction.
# Includes name their folder from src/ ("os/Fd.h").
#
# Run at configure time (include() and call kx_check_include_paths) and as a
# build step (cmake -DKX_SOURCE_DIR=... -P this file), so an edit that adds
# one fails the next build too.

# The sources checked, as globs for file(GLOB_RECURSE).
function(kx_include_path_globs out source_dir)
  set(globs "")
  foreach(folder src tests bench fuzz)
    foreach(ext h hpp c cc cpp)
      list(APPEND globs ${source_dir}/${folder}/*.${ext})
    endforeach()
  endforeach()
  set(${out} ${globs} PARENT_SCOPE)
endfunction()

function(kx_check_include_paths source_dir)
  kx_include_path_globs(globs ${source_dir})
  file(GLOB_RECURSE files ${globs})
  set(bad_include "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*/)?\\.\\.(/[^\"]*)?\"")
  set(found "")
  foreach(file ${files})
    file(STRINGS ${file} hits REGEX "${bad_include}")
    if(NOT hits)
      continue()
    endif()
    # file(STRINGS) gives no line numbers: number the lines (a ";" would
    # split a list element, so it goes first).
    file(READ ${file} text)
    string(REPLACE ";" "," text "${text}")
    file(RELATIVE_PATH shown ${source_dir} ${file})
    string(REGEX MATCHALL "[^\n]*\n" lines "${text}\n")
    set(number 0)
    foreach(line IN LISTS lines)
      math(EXPR number "${number} + 1")
      if(line MATCHES "${bad_include}")
        string(STRIP "${line}" line)
        string(APPEND found "  ${shown}:${number}: ${line}\n")
      endif()
    endforeach()
  endforeach()
  if(found)
    message(FATAL_ERROR "Includes must name their folder from src/ (\"os/Fd.h\"), "
                        "without \"..\" in the path:\n${found}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND KX_SOURCE_DIR)
  kx_check_include_paths(${KX_SOURCE_DIR})
  if(KX_STAMP)
    file(TOUCH ${KX_STAMP})
  endif()
endif()
