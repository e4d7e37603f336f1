# SPDX-License-Identifier: MIT
# Converts an input file of 3 GiB with the command-line host CLI (through
# EMULATOR, "|"-separated). The file is a 2 x 1 picture followed by a hole:
# sparse, so it takes no disk space, but its size is past what a 32-bit off_t
# can describe, which makes open and stat fail with EOVERFLOW on a 32-bit
# system unless the build uses 64-bit file offsets.
#
# Under qemu-user the 64-bit host kernel opens such files for any program, so
# for a 32-bit target (NM given) the programs' imports are checked as well:
# with 64-bit offsets and time glibc's headers send open, fopen, stat and the
# like to their 64-bit forms (open64, __stat64_time64, ...), so an import of a
# plain one means a file compiled without them.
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

if(NM)
  set(plain_forms "open|openat|creat|fopen|freopen|stat|fstat|lstat|fstatat|lseek|ftello|fseeko|ftruncate|truncate|mmap|time|gettimeofday|clock_gettime|localtime_r|gmtime_r|mktime")
  foreach(binary ${CLI} ${MODULE})
    execute_process(COMMAND ${NM} -D --undefined-only ${binary} OUTPUT_VARIABLE imports
                    COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX MATCHALL "[ \n]U (${plain_forms})@[^\n]*" found "${imports}")
    if(found)
      message(FATAL_ERROR "${binary} imports the 32-bit forms:${found}")
    endif()
  endforeach()
endif()

Run(${emulator} ${CLI} ${WORK_DIR}/big.bmp ${WORK_DIR}/out.bmp)
Run(${CMAKE_COMMAND} -E compare_files ${WORK_DIR}/out.bmp ${WORK_DIR}/expected.bmp)
file(REMOVE ${WORK_DIR}/big.bmp)
