# SPDX-License-Identifier: MIT
# What the documentation shows is run or compiled, so that none of it can rot:
#
#  - each line of a ```sh block in README.md and docs/*.md is a command that
#    CI runs: a line, as it stands (leading blanks aside), of .ci/run or of a
#    shell script that a test or CI runs (.ci/*, tests/*.sh, cmake/*.sh);
#    comment lines do not count;
#  - a code block whose first line names a file of the tree in a comment
#    ("// examples/quiet/quiet.cpp", "# examples/CMakeLists.txt") is a part of
#    that file: its other lines appear there, in a row, as they stand.
#
# Examples that are not meant to be run as they stand (placeholders, output)
# go in ```text blocks. Indented code blocks are refused, so that every block
# says which it is.
cmake_minimum_required(VERSION 3.25)
if(NOT DEFINED SOURCE_DIR)
  get_filename_component(SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
endif()

# The lines of a file, one list element each. The characters that CMake's
# lists treat specially are kept as control characters meanwhile: ; \ [ ].
string(ASCII 1 semicolon)
string(ASCII 2 backslash)
string(ASCII 3 open_bracket)
string(ASCII 4 close_bracket)
function(ReadLines path out)
  file(READ "${path}" text)
  string(REPLACE ";" "${semicolon}" text "${text}")
  string(REPLACE "\\" "${backslash}" text "${text}")
  string(REPLACE "[" "${open_bracket}" text "${text}")
  string(REPLACE "]" "${close_bracket}" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

function(Shown line out)
  string(REPLACE "${semicolon}" ";" line "${line}")
  string(REPLACE "${backslash}" "\\" line "${line}")
  string(REPLACE "${open_bracket}" "[" line "${line}")
  string(REPLACE "${close_bracket}" "]" line "${line}")
  set(${out} "${line}" PARENT_SCOPE)
endfunction()

# The commands CI runs.
file(GLOB runners "${SOURCE_DIR}/.ci/*" "${SOURCE_DIR}/tests/*.sh" "${SOURCE_DIR}/cmake/*.sh")
set(run "")
foreach(runner IN LISTS runners)
  ReadLines("${runner}" runner_lines)
  foreach(line IN LISTS runner_lines)
    string(STRIP "${line}" line)
    if(NOT line STREQUAL "" AND NOT line MATCHES "^#")
      list(APPEND run "${line}")
    endif()
  endforeach()
endforeach()

# Checks a code block quoted from a file: BLOCK_FILE, the lines in BLOCK.
function(CheckQuote where)
  if(NOT EXISTS "${SOURCE_DIR}/${BLOCK_FILE}")
    set(missing "${missing}\n  ${where}: quotes ${BLOCK_FILE}, which does not exist" PARENT_SCOPE)
    return()
  endif()
  file(READ "${SOURCE_DIR}/${BLOCK_FILE}" text)
  list(JOIN BLOCK "\n" quoted)
  string(REPLACE "${semicolon}" ";" quoted "${quoted}")
  string(REPLACE "${backslash}" "\\" quoted "${quoted}")
  string(REPLACE "${open_bracket}" "[" quoted "${quoted}")
  string(REPLACE "${close_bracket}" "]" quoted "${quoted}")
  string(FIND "${text}" "${quoted}\n" at)
  if(at LESS 0)
    set(missing "${missing}\n  ${where}: the block is not a part of ${BLOCK_FILE} as it stands"
        PARENT_SCOPE)
  endif()
endfunction()

file(GLOB docs "${SOURCE_DIR}/docs/*.md")
set(commands 0)
set(quotes 0)
set(missing "")
foreach(doc "${SOURCE_DIR}/README.md" ${docs})
  file(RELATIVE_PATH name "${SOURCE_DIR}" "${doc}")
  ReadLines("${doc}" lines)
  set(kind "") # in a block: sh, quote or other
  set(number 0)
  set(previous "") # the line before, and whether it belongs to a list
  set(in_list FALSE)
  foreach(raw IN LISTS lines)
    math(EXPR number "${number} + 1")
    string(STRIP "${raw}" line)
    # An indented code block: four spaces after an empty line that does not
    # continue a list item.
    if(kind STREQUAL "" AND previous STREQUAL "" AND NOT in_list AND raw MATCHES "^    +[^ ]")
      string(APPEND missing "\n  ${name}:${number}: an indented code block; fence it as ```sh or ```text")
    endif()
    if(kind STREQUAL "")
      if(raw MATCHES "^ *([-*+]|[0-9]+\\.) ")
        set(in_list TRUE)
      elseif(NOT line STREQUAL "" AND NOT raw MATCHES "^ ")
        set(in_list FALSE)
      endif()
    endif()
    set(previous "${line}")
    if(kind STREQUAL "" AND line MATCHES "^```")
      set(kind "other")
      if(line STREQUAL "```sh")
        set(kind "sh")
      endif()
      set(block_start ${number})
      math(EXPR block_first "${number} + 1")
      set(BLOCK "")
      set(BLOCK_FILE "")
      continue()
    endif()
    if(line STREQUAL "```")
      if(BLOCK_FILE)
        CheckQuote("${name}:${block_start}")
        math(EXPR quotes "${quotes} + 1")
      endif()
      set(kind "")
      continue()
    endif()
    if(kind STREQUAL "other")
      # The first line may name the file the block is quoted from.
      if(number EQUAL block_first
         AND line MATCHES "^(//|#|/\\*) *([A-Za-z0-9_./-]+\\.[A-Za-z]+)( \\*/)?$")
        set(BLOCK_FILE "${CMAKE_MATCH_2}")
      elseif(BLOCK_FILE)
        list(APPEND BLOCK "${raw}")
      endif()
    elseif(kind STREQUAL "sh" AND NOT line STREQUAL "" AND NOT line MATCHES "^#")
      math(EXPR commands "${commands} + 1")
      if(NOT line IN_LIST run)
        Shown("${line}" line)
        string(APPEND missing "\n  ${name}:${number}: not run by CI: ${line}")
      endif()
    endif()
  endforeach()
  if(NOT kind STREQUAL "")
    message(FATAL_ERROR "${name}: the code block from line ${block_start} is not closed")
  endif()
endforeach()

if(commands EQUAL 0 OR quotes EQUAL 0)
  message(FATAL_ERROR "found ${commands} commands and ${quotes} quoted blocks in README.md "
                      "and docs/*.md: the check no longer finds them")
endif()
if(NOT missing STREQUAL "")
  message(FATAL_ERROR "the documentation shows what is not checked:${missing}\n"
                      "Add each command to .ci/run as it stands, or show it in a ```text "
                      "block; keep quoted code as it is in its file.")
endif()
message(STATUS "${commands} documented commands, all run by CI; ${quotes} quoted blocks, "
               "all found in their files")
