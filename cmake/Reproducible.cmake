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

# The search path a build tree's programs and libraries find each other by is
# relative to each of them ($ORIGIN), not the build folder's absolute name,
# which would stay in the file's string table after install strips it.
set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)
