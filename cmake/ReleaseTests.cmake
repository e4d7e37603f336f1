# SPDX-License-Identifier: MIT
# Tests of what a release ships, included from tests/CMakeLists.txt: the
# installed package as hosts build against it, files past 2 GiB, the license
# lines, the manual pages and the commands the documentation shows.

# The installed package, with the example hosts built against it; on
# Windows also one linked against the MSVC import library by clang and lld.
find_program(BMPBINARY_PKG_CONFIG NAMES pkgconf pkg-config)
if(NOT BMPBINARY_PKG_CONFIG)
  message(STATUS "bmpbinary: pkgconf not found: no host is built with pkg-config in "
                 "Package.ExamplesBuildAgainstTheInstalledPackage")
endif()
if(WIN32 AND BMPBINARY_MSVC_IMPORT_LIBRARIES)
  find_program(BMPBINARY_LLD_CLANG NAMES clang-14 clang)
  find_program(BMPBINARY_LLD NAMES ld.lld-14 ld.lld)
  if(NOT BMPBINARY_LLD_CLANG OR NOT BMPBINARY_LLD)
    message(STATUS "clang or lld not found: no host is linked against bmpbinary.lib "
                   "(Debian: apt-get install clang-14 lld-14)")
    set(BMPBINARY_LLD_CLANG "")
  endif()
endif()
list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "|" package_emulator)
add_test(NAME Package.ExamplesBuildAgainstTheInstalledPackage
  COMMAND ${CMAKE_COMMAND}
          -DBUILD_DIR=${PROJECT_BINARY_DIR} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
          -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/package-test -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
          -DTOOLCHAIN=${CMAKE_TOOLCHAIN_FILE} -DGENERATOR=${CMAKE_GENERATOR}
          -DC_COMPILER=${CMAKE_C_COMPILER} -DPKG_CONFIG=${BMPBINARY_PKG_CONFIG}
          -DSUFFIX=${CMAKE_EXECUTABLE_SUFFIX} "-DEMULATOR=${package_emulator}"
          "-DC_FLAGS=${CMAKE_C_FLAGS}" "-DCXX_FLAGS=${CMAKE_CXX_FLAGS}"
          "-DLINKER_FLAGS=${CMAKE_EXE_LINKER_FLAGS}"
          -DVERSION=${PROJECT_VERSION}
          -DMSVC_IMPORT_LIBRARIES=${BMPBINARY_MSVC_IMPORT_LIBRARIES} -DLLD_CLANG=${BMPBINARY_LLD_CLANG}
          -DOBJDUMP=${CMAKE_OBJDUMP}
          -P ${PROJECT_SOURCE_DIR}/cmake/TestInstalledPackage.cmake)
set_tests_properties(Package.ExamplesBuildAgainstTheInstalledPackage PROPERTIES LABELS package)

# An input of 3 GiB (sparse: it takes no disk space) converts on every Linux
# target; on 32-bit ARM it opens only with 64-bit file offsets.
find_program(BMPBINARY_TRUNCATE truncate)
if(TARGET bmpbinary_cli AND NOT WIN32 AND BMPBINARY_TRUNCATE)
  set(import_check "")
  if(CMAKE_SIZEOF_VOID_P EQUAL 4 AND CMAKE_NM)
    set(import_check -DNM=${CMAKE_NM} -DMODULE=$<TARGET_FILE:bmpbinary>)
  endif()
  add_test(NAME Module.ConvertsAnInputPast2GiB
    COMMAND ${CMAKE_COMMAND} -DCLI=$<TARGET_FILE:bmpbinary_cli> "-DEMULATOR=${package_emulator}"
            ${import_check}
            -DTRUNCATE=${BMPBINARY_TRUNCATE} -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/large-file-test
            -P ${PROJECT_SOURCE_DIR}/cmake/TestLargeFile.cmake)
  set_tests_properties(Module.ConvertsAnInputPast2GiB PROPERTIES LABELS module)
endif()

# Every source file carries its license line (cmake -DADD=ON -P
# cmake/SPDXHeaders.cmake adds the missing ones).
add_test(NAME Package.EverySourceFileHasALicenseLine
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
          -P ${PROJECT_SOURCE_DIR}/cmake/SPDXHeaders.cmake)
set_tests_properties(Package.EverySourceFileHasALicenseLine PROPERTIES LABELS package)

# The manual pages (as configured with the version), through both formatters
# Debian users meet.
find_program(BMPBINARY_MANDOC mandoc)
find_program(BMPBINARY_MAN man)
foreach(tool mandoc man)
  string(TOUPPER ${tool} upper)
  if(NOT BMPBINARY_${upper})
    message(STATUS "bmpbinary: ${tool} not found: the manual pages are not checked with it "
                   "(Debian: mandoc, man-db)")
  endif()
endforeach()
if(BMPBINARY_MANDOC OR BMPBINARY_MAN)
  add_test(NAME Package.ManualPagesFormatWithoutWarnings
    COMMAND ${CMAKE_COMMAND} -DMANDOC=${BMPBINARY_MANDOC} -DMAN=${BMPBINARY_MAN}
            "-DPAGES=${PROJECT_BINARY_DIR}/man/bmpbinary.1|${PROJECT_BINARY_DIR}/man/bmpbinary.3"
            -P ${PROJECT_SOURCE_DIR}/cmake/CheckManPages.cmake)
  set_tests_properties(Package.ManualPagesFormatWithoutWarnings PROPERTIES LABELS package)
endif()

# Every command the README and docs/ show is one that CI runs, and every
# piece of code they quote is in its file.
add_test(NAME Package.DocumentedCommandsAndCodeAreChecked
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
          -P ${PROJECT_SOURCE_DIR}/cmake/CheckDocCommands.cmake)
set_tests_properties(Package.DocumentedCommandsAndCodeAreChecked PROPERTIES LABELS package)
