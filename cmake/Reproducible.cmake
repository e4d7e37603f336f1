# SPDX-License-Identifier: MIT
# The same tree built in another folder gives the same binaries: the paths
# the compiler records (debug information, and the build ID computed over
# it) are written relative to the source tree and the build tree. Included
# from the top CMakeLists.txt, for every target of the project.
if(CMAKE_C_COMPILER_ID MATCHES "GNU|Clang" AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  # When the build tree lies inside the source tree both prefixes match its
  # files, and the compilers use the last one given: the build tree's.
  add_compile_options(
    "-ffile-prefix-map=${PROJECT_SOURCE_DIR}=."
    "-ffile-prefix-map=${PROJECT_BINARY_DIR}=build")
endif()
