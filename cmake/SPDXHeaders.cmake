# SPDX-License-Identifier: MIT
#
# Every source file of the tree carries an SPDX license line near its top.
#
#   cmake -P cmake/SPDXHeaders.cmake              lists the files without one, fails if any
#   cmake -DADD=ON -P cmake/SPDXHeaders.cmake     adds the line where it is missing
#
# Source files: C and C++ (.c .cpp .h), CMake (CMakeLists.txt, .cmake, and the
# configured .in templates), shell (.sh, and the scripts without a suffix in
# .ci/ and scripts/), debian/rules, Python (.py), the linker's
# version script (.map) and the Windows module definition (.def). Build trees
# (build*/) and .git are skipped. SOURCE_DIR defaults to the tree this file
# lies in.
cmake_minimum_required(VERSION 3.25)

set(identifier "SPDX-License-Identifier: MIT")
if(NOT DEFINED SOURCE_DIR)
  get_filename_component(SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
endif()

# The comment line a file of this name gets.
function(CommentFor path out)
  get_filename_component(name "${path}" NAME)
  if(name MATCHES "\\.(c|h|map)$")
    set(line "/* ${identifier} */") # C89 headers and ld scripts have no // comments
  elseif(name MATCHES "\\.(cpp|rc\\.in)$")
    set(line "// ${identifier}")
  elseif(name MATCHES "\\.def$")
    set(line "; ${identifier}")
  else()
    set(line "# ${identifier}")
  endif()
  set(${out} "${line}" PARENT_SCOPE)
endfunction()

function(IsSource path out)
  set(result FALSE)
  if(path MATCHES "(^|/)CMakeLists\\.txt$"
     OR path MATCHES "\\.(c|cpp|h|cmake|sh|py|map|def)$"
     OR path MATCHES "\\.(cmake|pc|rc|h)\\.in$"
     OR path MATCHES "^(\\.ci|scripts)/[^/.]+$"
     OR path STREQUAL "debian/rules")
    set(result TRUE)
  endif()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Top-level entries first, so that build trees (a Wine prefix has tens of
# thousands of files) are never walked.
file(GLOB top RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*" "${SOURCE_DIR}/.ci")
set(files "")
foreach(entry IN LISTS top)
  # Build trees, and a Debian package build's (obj-*, debian/<package>/).
  if(entry MATCHES "^(build.*|obj-.*|\\.git)$")
    continue()
  endif()
  if(IS_DIRECTORY "${SOURCE_DIR}/${entry}")
    file(GLOB_RECURSE found RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/${entry}/*")
    list(FILTER found EXCLUDE REGEX "^debian/[^/]+/" )
    list(APPEND files ${found})
  else()
    list(APPEND files "${entry}")
  endif()
endforeach()
list(REMOVE_DUPLICATES files)
list(SORT files)

set(missing "")
set(checked 0)
foreach(path IN LISTS files)
  IsSource("${path}" source)
  if(NOT source)
    continue()
  endif()
  math(EXPR checked "${checked} + 1")
  # The line belongs at the top: after a #! line at most.
  file(STRINGS "${SOURCE_DIR}/${path}" head LIMIT_COUNT 3)
  string(FIND "${head}" "${identifier}" at)
  if(at GREATER_EQUAL 0)
    continue()
  endif()
  list(APPEND missing "${path}")
  if(ADD)
    CommentFor("${path}" line)
    file(READ "${SOURCE_DIR}/${path}" text)
    if(text MATCHES "^#![^\n]*\n")
      string(LENGTH "${CMAKE_MATCH_0}" length)
      string(SUBSTRING "${text}" 0 ${length} shebang)
      string(SUBSTRING "${text}" ${length} -1 rest)
      set(text "${shebang}${line}\n${rest}")
    else()
      set(text "${line}\n${text}")
    endif()
    file(WRITE "${SOURCE_DIR}/${path}" "${text}")
    message(STATUS "added: ${path}")
  endif()
endforeach()

if(checked EQUAL 0)
  message(FATAL_ERROR "no source files found under ${SOURCE_DIR}")
endif()
if(missing AND NOT ADD)
  list(JOIN missing "\n  " listed)
  message(FATAL_ERROR "no '${identifier}' line in the first lines of:\n  ${listed}\n"
                      "Add them with: cmake -DADD=ON -P cmake/SPDXHeaders.cmake")
endif()
message(STATUS "${checked} source files carry '${identifier}'")
