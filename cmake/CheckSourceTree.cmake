# SPDX-License-Identifier: MIT
cmake_policy(VERSION 3.25)
# Holds the library's sources to the rules of src/README.md:
#   LAYERS  each file of src/<layer>/ includes only its own layer and the
#           layers that table lets it use;
#   NAMES   no function name is defined in two files of the library and the
#           command (a POSIX and a Windows file of one stem, compiled one or
#           the other, count as one);
#   STRUCTS only src/api/ names the structs of the public header.
# Run as cmake -DSOURCE_DIR=<checkout> -DCHECK=LAYERS|NAMES|STRUCTS -P this file.
# With -DSELF_TEST=<folder> it checks a tree it writes there instead, one
# that breaks the rule in known places, and fails unless the check reports
# exactly those.

# What each layer may include besides itself (src/README.md has the table).
set(layer_format "")
set(layer_pixels "format")
set(layer_engine "format;pixels")
set(layer_io "")
set(layer_api "format;pixels;engine;io")
set(layer_module "format;pixels;engine;io;api")
set(layers format pixels engine io api module)

# Reads a file with its semicolons (as the bell character) and brackets made
# harmless to CMake lists.
string(ASCII 7 semicolon)
function(read_source file out)
  file(READ ${file} text)
  string(REPLACE ";" "${semicolon}" text "${text}")
  string(REPLACE "[" "<" text "${text}")
  string(REPLACE "]" ">" text "${text}")
  set(${out} "\n${text}" PARENT_SCOPE)
endfunction()

function(check_layers src problems)
  set(found "")
  foreach(layer IN LISTS layers)
    file(GLOB_RECURSE files ${src}/${layer}/*.h ${src}/${layer}/*.cpp)
    foreach(file IN LISTS files)
      read_source(${file} text)
      string(REGEX MATCHALL "#include \"[a-z_0-9]+/" includes "${text}")
      foreach(include IN LISTS includes)
        string(REGEX REPLACE "#include \"([a-z_0-9]+)/" "\\1" used "${include}")
        if(used IN_LIST layers AND NOT used STREQUAL layer AND NOT used IN_LIST layer_${layer})
          file(RELATIVE_PATH name ${src} ${file})
          list(APPEND found "${name} (layer ${layer}) includes layer ${used}")
        endif()
      endforeach()
    endforeach()
  endforeach()
  set(${problems} "${found}" PARENT_SCOPE)
endfunction()

# A definition, in the clang-formatted sources: a line that begins with a
# letter, the name just before the line's first parenthesis, then the
# parameters and whatever follows them up to an opening brace, with no
# semicolon or brace between. Declarations end in a semicolon; members
# inside a class are indented and left out.
function(check_names roots problems)
  set(names "")
  foreach(root IN LISTS roots)
    file(GLOB_RECURSE files ${root}/*.h ${root}/*.cpp)
    foreach(file IN LISTS files)
      # A POSIX and a Windows implementation of one interface are one unit.
      string(REGEX REPLACE "_(posix|win32)\\.cpp$" "_<platform>.cpp" unit "${file}")
      read_source(${file} text)
      string(REGEX MATCHALL "\n[A-Za-z][^\n(){}${semicolon}]*\\([^{}${semicolon}]*\\{" candidates
             "${text}")
      foreach(candidate IN LISTS candidates)
        if(NOT candidate MATCHES "^\n([^\n(]*[ *&])?([A-Za-z_][A-Za-z0-9_:~]*)\\(")
          continue()
        endif()
        set(name ${CMAKE_MATCH_2})
        if(NOT DEFINED units_of_${name})
          list(APPEND names ${name})
        endif()
        list(APPEND units_of_${name} ${unit})
        list(REMOVE_DUPLICATES units_of_${name})
      endforeach()
    endforeach()
  endforeach()
  set(found "")
  foreach(name IN LISTS names)
    list(LENGTH units_of_${name} count)
    if(count GREATER 1)
      set(where "")
      foreach(unit IN LISTS units_of_${name})
        string(REPLACE "<platform>" "posix|win32" unit "${unit}")
        file(RELATIVE_PATH unit ${SOURCE_DIR} ${unit})
        list(APPEND where ${unit})
      endforeach()
      list(JOIN where ", " where)
      list(APPEND found "${name} is defined in ${where}")
    endif()
  endforeach()
  set(${problems} "${found}" PARENT_SCOPE)
endfunction()

function(check_structs src header problems)
  file(READ ${header} text)
  string(REGEX MATCHALL "typedef struct [a-z_]+" structs "${text}")
  set(found "")
  file(GLOB_RECURSE files ${src}/*.h ${src}/*.cpp)
  foreach(file IN LISTS files)
    file(RELATIVE_PATH name ${src} ${file})
    if(name MATCHES "^api/")
      continue()
    endif()
    read_source(${file} body)
    foreach(struct IN LISTS structs)
      string(REPLACE "typedef struct " "" struct "${struct}")
      string(FIND "${body}" "${struct}" at)
      if(at GREATER -1)
        list(APPEND found "${name} names ${struct}, which only src/api/ may")
      endif()
    endforeach()
  endforeach()
  set(${problems} "${found}" PARENT_SCOPE)
endfunction()

function(run_check check src roots header problems)
  if(check STREQUAL "LAYERS")
    check_layers(${src} found)
  elseif(check STREQUAL "NAMES")
    check_names("${roots}" found)
  elseif(check STREQUAL "STRUCTS")
    check_structs(${src} ${header} found)
  else()
    message(FATAL_ERROR "CHECK must be LAYERS, NAMES or STRUCTS")
  endif()
  set(${problems} "${found}" PARENT_SCOPE)
endfunction()

# The self test: a tree with one fault of the kind checked, which the check
# must find, and only that one.
if(SELF_TEST)
  set(tree ${SELF_TEST}/tree)
  file(REMOVE_RECURSE ${tree})
  file(WRITE ${tree}/src/pixels/kernel.h "#pragma once\nint Kernel(int x);\n")
  file(WRITE ${tree}/include/public.h "typedef struct public_record {\n    int size;\n} public_record;\n")
  if(CHECK STREQUAL "LAYERS")
    # format/ may include nothing of the library; io/ nothing of the engine.
    file(WRITE ${tree}/src/format/parser.cpp "#include \"format/parser.h\"\n#include \"pixels/kernel.h\"\n")
    file(WRITE ${tree}/src/io/file.cpp "#include <cstdio>\n#include \"engine/convert.h\"\n")
    set(expected 2)
  elseif(CHECK STREQUAL "NAMES")
    file(WRITE ${tree}/src/engine/a.cpp
         "namespace {\n\nbool ReasonOf(int error,\n              int more) {\n    return error != more;\n}\n\n} // namespace\nint Declared(int x);\n")
    file(WRITE ${tree}/src/api/b.cpp "static const char* ReasonOf(int error) {\n    return \"\";\n}\n")
    file(WRITE ${tree}/src/io/out_posix.cpp "int Open(int x) {\n    return x;\n}\n")
    file(WRITE ${tree}/src/io/out_win32.cpp "int Open(int x) {\n    return x;\n}\n")
    file(WRITE ${tree}/src/io/other.cpp "int Declared(int x) {\n    return x;\n}\n")
    set(expected 1)
  else()
    file(WRITE ${tree}/src/engine/uses.cpp "void Take(const public_record* record);\n")
    file(WRITE ${tree}/src/api/door.cpp "void Door(const public_record* record);\n")
    set(expected 1)
  endif()
  set(SOURCE_DIR ${tree})
  run_check(${CHECK} ${tree}/src ${tree}/src ${tree}/include/public.h problems)
  list(LENGTH problems count)
  if(NOT count EQUAL expected)
    message(FATAL_ERROR "the ${CHECK} check found ${count} faults in a tree with ${expected}: ${problems}")
  endif()
  message(STATUS "the ${CHECK} check finds the faults of a bad tree: ${problems}")
  return()
endif()

set(roots ${SOURCE_DIR}/src ${SOURCE_DIR}/cli)
run_check(${CHECK} ${SOURCE_DIR}/src "${roots}" ${SOURCE_DIR}/include/bmpbinary.h problems)
if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "src/README.md's rules are broken:\n  ${text}")
endif()
