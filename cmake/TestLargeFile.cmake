# SPDX-License-Identifier: MIT
# Converts an input file of 3 GiB with the command-line host CLI (through
# EMULATOR, "|"-separated). The file is a 2 x 1 picture followed by a hole:
# sparse, so it takes no disk space, but its size is past what a 32-bit off_t
# can describe, which makes fopen and stat fail with EOVERFLOW unless the
# build uses 64-bit file offsets.
cmake_minimum_required(VERSION 3.25)
foreach(var CLI TRUNCATE WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
string(REPLACE "|" ";" emulator "${EMULATOR}")

function(Run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${command}\n${out}\n${err}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(header "BM>\\0\\0\\0\\0\\0\\0\\0\\066\\0\\0\\0\\050\\0\\0\\0\\002\\0\\0\\0\\001\\0\\0\\0\\001\\0\\030\\0")
string(APPEND header "\\0\\0\\0\\0\\010\\0\\0\\0\\023\\013\\0\\0\\023\\013\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0")
Run(sh -c "printf '${header}\\0\\0\\0\\377\\377\\377\\101\\102' > '${WORK_DIR}/big.bmp'")
Run(sh -c "printf '${header}\\0\\0\\0\\377\\377\\377\\377\\377' > '${WORK_DIR}/expected.bmp'")
Run(${TRUNCATE} -s 3G ${WORK_DIR}/big.bmp)

Run(${emulator} ${CLI} ${WORK_DIR}/big.bmp ${WORK_DIR}/out.bmp)
Run(${CMAKE_COMMAND} -E compare_files ${WORK_DIR}/out.bmp ${WORK_DIR}/expected.bmp)
file(REMOVE ${WORK_DIR}/big.bmp)
