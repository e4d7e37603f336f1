# SPDX-License-Identifier: MIT
# The Windows zip, with CPack, from the install rules' three parts (runtime,
# dev, cli; see the top CMakeLists.txt): cpack -G ZIP, one zip with
# everything. The Debian packages come from debian/ (dpkg-buildpackage), not
# from here.
#
# Run from a build without tests (the windows-package preset): a test
# build's framework library has the fault switch, which a release must not
# ship.

# debian/changelog names the version the packages get; it must be the one
# the header gives.
if(EXISTS ${PROJECT_SOURCE_DIR}/debian/changelog)
  file(STRINGS ${PROJECT_SOURCE_DIR}/debian/changelog debian_heading LIMIT_COUNT 1)
  if(NOT debian_heading MATCHES "^bmpbinary \\(${PROJECT_VERSION}-[0-9]+\\) ")
    message(FATAL_ERROR "debian/changelog starts '${debian_heading}', not with version "
                        "${PROJECT_VERSION} of include/bmpbinary.h")
  endif()
endif()

if(NOT WIN32)
  return()
endif()

set(CPACK_PACKAGE_NAME bmpbinary)
set(CPACK_PACKAGE_VENDOR "the bmpbinary authors")
set(CPACK_PACKAGE_CONTACT "bmpbinary authors <bmpbinary@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL runtime dev cli)
if(NOT BMPBINARY_BUILD_CLI)
  list(REMOVE_ITEM CPACK_COMPONENTS_ALL cli)
endif()
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake)
set(BMPBINARY_TEST_HOOKS 0)
if(BMPBINARY_BUILD_TESTS)
  set(BMPBINARY_TEST_HOOKS 1)
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/CPackProjectConfig.cmake.in
               ${CPACK_PROJECT_CONFIG_FILE} @ONLY)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME bmpbinary-${PROJECT_VERSION}-win64)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF) # one zip of all three parts
include(CPack)
