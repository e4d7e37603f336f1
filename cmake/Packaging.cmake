# SPDX-License-Identifier: MIT
# Packages, with CPack, from the install rules' three parts (runtime, dev,
# cli; see the top CMakeLists.txt):
#
#   cpack -G DEB   libbmpbinary1, libbmpbinary-dev and bmpbinary, for Debian
#   cpack -G ZIP   on Windows: one zip with everything
#
# Run from a build without tests (the package and windows-package presets):
# a test build's framework library has the fault switch, which a release
# must not ship.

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

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME bmpbinary-${PROJECT_VERSION}-win64)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF) # one zip of all three parts
  include(CPack)
  return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${BMPBINARY_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SOURCE bmpbinary)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The .pc file is written at install time with the prefix it goes to: the
# packages' /usr, with the files staged under DESTDIR.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Dependencies on the system's libraries from the binaries themselves, and
# a shlibs file for the runtime's libraries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(version ${PROJECT_VERSION}-${BMPBINARY_DEBIAN_REVISION})

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${BMPBINARY_PACKAGE_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "black-and-white conversion of BMP pictures - library
bmpbinary turns a colour BMP picture into a black-and-white one: every
pixel's gray value, 0.59 green + 0.3 red + 0.11 blue in IEEE double
arithmetic, is compared with a threshold, with the same result to the bit
on every compiler and processor.
.
This package contains the shared library, with its C entry BMPBinary and
the quiet API, and the stand-in extension framework it registers with.")
# The module's own folder holds the framework library it links.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS usr/${CMAKE_INSTALL_LIBDIR})
# ldconfig through the trigger, not a call in a maintainer script.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/DebianRepack.cmake)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${BMPBINARY_PACKAGE_DEV})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${BMPBINARY_PACKAGE_RUNTIME} (= ${version})")
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "black-and-white conversion of BMP pictures - development files
bmpbinary turns a colour BMP picture into a black-and-white one, with the
same result to the bit on every compiler and processor.
.
This package contains the C header, the CMake package (find_package
(bmpbinary) gives bmpbinary::bmpbinary), the pkg-config file and the
bmpbinary(3) manual page.")

# The host loads the library at run time, which the shared-library scan
# cannot see: it depends on the runtime package by hand.
set(CPACK_DEBIAN_CLI_PACKAGE_NAME ${BMPBINARY_PACKAGE_CLI})
set(CPACK_DEBIAN_CLI_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_CLI_PACKAGE_DEPENDS "${BMPBINARY_PACKAGE_RUNTIME} (= ${version})")
set(CPACK_COMPONENT_CLI_DESCRIPTION
  "black-and-white conversion of BMP pictures - command-line tool
bmpbinary turns a colour BMP picture into a black-and-white one, with the
same result to the bit on every compiler and processor.
.
This package contains the bmpbinary command, which converts one file or a
whole batch in parallel, with a fixed threshold or one chosen by Otsu's
method.")

include(CPack)
