# SPDX-License-Identifier: MIT
# Formats each manual page in PAGES ("|"-separated) with mandoc's linter
# (MANDOC) and with man-db's groff (MAN), whichever are given, and fails on
# any warning either reports.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" pages "${PAGES}")
foreach(page IN LISTS pages)
  if(MANDOC)
    execute_process(COMMAND ${MANDOC} -T lint -W warning ${page}
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
      message(FATAL_ERROR "mandoc -T lint ${page} (${rc}):\n${out}${err}")
    endif()
  endif()
  if(MAN)
    # --warnings passes groff's own warnings through; the page goes to a
    # wide terminal so that no line-breaking complaint depends on the width.
    execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8 MANWIDTH=80
                            ${MAN} --warnings -E UTF-8 -l ${page}
      RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
    if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
      message(FATAL_ERROR "man --warnings -l ${page} (${rc}):\n${err}")
    endif()
  endif()
endforeach()
