# SPDX-License-Identifier: MIT
cmake_policy(VERSION 3.25)
# Every C and C++ file of the project as .clang-format lays it out, with
# clang-format-14 (other versions lay some constructs out differently).
#   cmake -P cmake/FormatSources.cmake             rewrites the files that differ
#   cmake -DCHECK=ON -P cmake/FormatSources.cmake  fails on any file that differs
# The format build target runs the first; .ci/run's format stage the second.
get_filename_component(source_dir ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
find_program(CLANG_FORMAT clang-format-14)
if(NOT CLANG_FORMAT)
  message(FATAL_ERROR "clang-format-14 not found (Debian: apt-get install clang-format-14)")
endif()
set(files "")
foreach(folder src include cli framework tests fuzz bench examples cmake)
  file(GLOB_RECURSE found ${source_dir}/${folder}/*.c ${source_dir}/${folder}/*.cpp
       ${source_dir}/${folder}/*.h)
  list(APPEND files ${found})
endforeach()
list(SORT files)
if(CHECK)
  execute_process(COMMAND ${CLANG_FORMAT} --dry-run -Werror ${files} RESULT_VARIABLE differs)
  if(differs)
    message(FATAL_ERROR "files differ from .clang-format; cmake --build <tree> --target format fixes them")
  endif()
else()
  execute_process(COMMAND ${CLANG_FORMAT} -i ${files} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "clang-format-14 failed")
  endif()
endif()
list(LENGTH files count)
message(STATUS "${count} files laid out as .clang-format says")
