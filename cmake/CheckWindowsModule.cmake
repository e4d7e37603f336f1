# SPDX-License-Identifier: MIT
# Checks the Windows DLL as a host and an installer see it, from its export
# table, import table and version resource (objdump -p, and the resource's
# bytes): BMPBinary and the quiet API are its only exports, by undecorated name; it imports from
# the DLLs in IMPORTS ("|"-separated) alone, no mingw run time; its file and product version
# are VERSION. With VERSION_ONLY, for the command and the framework DLL, only
# the version resource is checked.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${OBJDUMP} -p ${MODULE}
  OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump -p failed on ${MODULE}")
endif()
if(NOT VERSION_ONLY)

# The name table: one "[   n] Name" line per name after its heading.
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n(([ \t]+\\[[ 0-9]+\\] [^\n]*\n)*)" table "${dump}")
string(REGEX MATCHALL "\\] [^\n]+" names "${CMAKE_MATCH_1}")
set(expected "] BMPBinary;] bmpbinary_convert_file;] bmpbinary_convert_memory;] bmpbinary_convert_pixels;] bmpbinary_convert_stream;] bmpbinary_gray_histogram_file;] bmpbinary_gray_histogram_memory;] bmpbinary_result_string;] bmpbinary_threshold_from_histogram;] bmpbinary_version")
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "the exports by name are '${names}', not BMPBinary and the quiet API")
endif()
string(REGEX MATCH "Export Address Table -- Ordinal Base [0-9]+\n(([ \t]+\\[[^\n]*\n)*)" table "${dump}")
string(REGEX MATCHALL "\\[[ 0-9]+\\] \\+base" entries "${CMAKE_MATCH_1}")
list(LENGTH entries count)
if(NOT count EQUAL 10)
  message(FATAL_ERROR "the export address table has ${count} entries, not 10")
endif()

string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
list(TRANSFORM imports REPLACE "^DLL Name: " "")
list(SORT imports CASE INSENSITIVE)
string(REPLACE "|" ";" IMPORTS "${IMPORTS}")
list(SORT IMPORTS CASE INSENSITIVE)
if(NOT imports STREQUAL IMPORTS)
  message(FATAL_ERROR "unexpected imports: ${imports}")
endif()
endif()

# A version resource (type 16, RT_VERSION) is in the resource directory.
if(NOT dump MATCHES "Type Table:[^\n]*\n[^\n]*Entry: ID: 0x0*10,")
  message(FATAL_ERROR "no version resource in ${MODULE}")
endif()

# Its fixed part: the signature FEEF04BD, structure version 1.0, then the
# file and product versions, each as two 32-bit little-endian halves.
string(REPLACE "." ";" v "${VERSION}")
list(GET v 0 major)
list(GET v 1 minor)
list(GET v 2 patch)
list(GET v 3 tweak)
function(LittleEndianHalves high low out)
  math(EXPR value "(${high} << 16) | ${low}" OUTPUT_FORMAT HEXADECIMAL)
  string(REGEX REPLACE "^0x" "" value "${value}")
  string(LENGTH "${value}" length)
  math(EXPR pad "8 - ${length}")
  string(REPEAT "0" ${pad} zeros)
  set(value "${zeros}${value}")
  string(REGEX REPLACE "(..)(..)(..)(..)" "\\4\\3\\2\\1" value "${value}")
  string(TOLOWER "${value}" value)
  set(${out} "${value}" PARENT_SCOPE)
endfunction()
LittleEndianHalves(${major} ${minor} ms)
LittleEndianHalves(${patch} ${tweak} ls)
file(READ ${MODULE} bytes HEX)
if(NOT bytes MATCHES "bd04effe00000100${ms}${ls}${ms}${ls}")
  message(FATAL_ERROR "the version resource does not give file and product version ${VERSION}")
endif()

# And its text, as file properties show it: "FileVersion" and
# "ProductVersion" with the value, in UTF-16.
function(Utf16 text out)
  string(HEX "${text}" hex)
  string(REGEX REPLACE "(..)" "\\100" hex "${hex}")
  set(${out} "${hex}" PARENT_SCOPE)
endfunction()
Utf16("${VERSION}" value)
foreach(key FileVersion ProductVersion)
  Utf16("${key}" name)
  if(NOT bytes MATCHES "${name}(0000)+${value}0000")
    message(FATAL_ERROR "the version resource's ${key} is not ${VERSION}")
  endif()
endforeach()
