# SPDX-License-Identifier: MIT
# Fails unless the module's dynamic symbol table defines exactly the functions
# in EXPORTS ("|"-separated; by default BMPBinary and the quiet API), each
# under the version node NODE when one is given, and no other function or
# object of its own.
cmake_minimum_required(VERSION 3.25)
if(NOT DEFINED EXPORTS)
  set(EXPORTS "BMPBinary|bmpbinary_convert_file|bmpbinary_convert_memory|bmpbinary_convert_stream|bmpbinary_gray_histogram_file|bmpbinary_gray_histogram_memory|bmpbinary_threshold_from_histogram|bmpbinary_convert_pixels|bmpbinary_version|bmpbinary_result_string")
endif()
string(REPLACE "|" ";" expected "${EXPORTS}")
execute_process(COMMAND ${NM} -D --defined-only ${MODULE}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${MODULE}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(found "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" symbol "${line}")
  # nm shows a versioned symbol as name@@NODE, the node itself as an absolute
  # symbol named NODE.
  string(REGEX MATCH "^([^@]+)(@@?(.*))?$" parts "${symbol}")
  set(name "${CMAKE_MATCH_1}")
  set(node "${CMAKE_MATCH_3}")
  if(name IN_LIST expected)
    if(DEFINED NODE AND NOT node STREQUAL NODE)
      message(FATAL_ERROR "${name} is exported under version '${node}', not ${NODE}: ${line}")
    endif()
    list(APPEND found "${name}")
  elseif(NOT (DEFINED NODE AND name STREQUAL NODE))
    message(FATAL_ERROR "unexpected export: ${line}")
  endif()
endforeach()
foreach(name IN LISTS expected)
  if(NOT name IN_LIST found)
    message(FATAL_ERROR "${name} is not exported")
  endif()
endforeach()
