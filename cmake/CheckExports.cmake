# SPDX-License-Identifier: MIT
# Fails unless the module's dynamic symbol table defines BMPBinary and no other
# function or object of its own.
execute_process(COMMAND ${NM} -D --defined-only ${MODULE}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${MODULE}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(found FALSE)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
  if(name STREQUAL "BMPBinary")
    set(found TRUE)
  elseif(NOT name MATCHES "^[A-Z_]+$") # version nodes such as the map's are absolute
    message(FATAL_ERROR "unexpected export: ${line}")
  endif()
endforeach()
if(NOT found)
  message(FATAL_ERROR "BMPBinary is not exported")
endif()
