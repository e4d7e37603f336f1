cmake_minimum_required(VERSION 3.25)
# Fails unless the module's dynamic symbol table defines BMPBinary and the
# quiet API, and no other function or object of its own.
execute_process(COMMAND ${NM} -D --defined-only ${MODULE}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${MODULE}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(expected BMPBinary bmpbinary_convert_file bmpbinary_convert_memory bmpbinary_convert_stream
    bmpbinary_gray_histogram_file bmpbinary_version bmpbinary_result_string)
set(missing ${expected})
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
  string(REGEX REPLACE "@.*$" "" name "${name}")
  if(name IN_LIST expected)
    list(REMOVE_ITEM missing ${name})
  elseif(NOT name MATCHES "^[A-Z_0-9]+$") # version nodes such as the map's are absolute
    message(FATAL_ERROR "unexpected export: ${line}")
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "not exported: ${missing}")
endif()
