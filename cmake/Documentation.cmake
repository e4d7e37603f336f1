# SPDX-License-Identifier: MIT
# What is installed besides the programs: the manual pages, the license and,
# for the packages, each one's Debian changelog. Included from the top
# CMakeLists.txt.
#
# On Windows: LICENSE.txt and README.txt at the top of the tree (of the zip).
# Elsewhere: bmpbinary(1) with the host, bmpbinary(3) with the header, both
# gzipped as Debian installs them, and for each of the three parts a folder
# share/doc/<package> with the license as a Debian copyright file; the
# packages add changelog.Debian.gz.

set(BMPBINARY_PACKAGE_RUNTIME libbmpbinary${PROJECT_VERSION_MAJOR})
set(BMPBINARY_PACKAGE_DEV libbmpbinary-dev)
set(BMPBINARY_PACKAGE_CLI bmpbinary)
set(BMPBINARY_DEBIAN_REVISION 1)
set(BMPBINARY_DEBIAN_VERSION ${PROJECT_VERSION}-${BMPBINARY_DEBIAN_REVISION})

# The manual pages carry the version: configured from docs/, which
# Package.ManualPagesFormatWithoutWarnings checks in this form.
set(man_dir ${PROJECT_BINARY_DIR}/man)
configure_file(docs/bmpbinary.1 ${man_dir}/bmpbinary.1 @ONLY)
configure_file(docs/bmpbinary.3 ${man_dir}/bmpbinary.3 @ONLY)

if(WIN32)
  install(FILES LICENSE DESTINATION . RENAME LICENSE.txt COMPONENT runtime)
  configure_file(cmake/windows-readme.txt.in ${PROJECT_BINARY_DIR}/README.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${PROJECT_BINARY_DIR}/README.txt DESTINATION . COMPONENT runtime)
  return()
endif()

# The copyright file: the license in Debian's machine-readable form, from
# LICENSE itself (its text after the copyright line, each line indented, an
# empty line as " .").
file(STRINGS LICENSE license_lines)
set(license_text "")
set(past_copyright FALSE)
foreach(line IN LISTS license_lines)
  if(line MATCHES "^Copyright")
    set(past_copyright TRUE)
  elseif(past_copyright)
    if(line STREQUAL "")
      string(APPEND license_text "\n .")
    else()
      string(APPEND license_text "\n ${line}")
    endif()
  endif()
endforeach()
string(REGEX REPLACE "^\n \\." "" BMPBINARY_LICENSE_TEXT "${license_text}")
configure_file(cmake/debian/copyright.in ${PROJECT_BINARY_DIR}/debian/copyright @ONLY)
configure_file(cmake/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)

# gzip -9n: no name or time stamp in the file, as Debian wants it.
find_program(BMPBINARY_GZIP gzip)
set(man1 ${man_dir}/bmpbinary.1)
set(man3 ${man_dir}/bmpbinary.3)
set(changelog ${PROJECT_BINARY_DIR}/debian/changelog)
set(changelog_name changelog.Debian)
if(BMPBINARY_GZIP)
  set(gzipped "")
  foreach(source IN ITEMS ${man1} ${man3} ${changelog})
    get_filename_component(name ${source} NAME)
    add_custom_command(OUTPUT ${man_dir}/${name}.gz
      COMMAND ${BMPBINARY_GZIP} -9n -c ${source} > ${man_dir}/${name}.gz
      DEPENDS ${source} VERBATIM)
    list(APPEND gzipped ${man_dir}/${name}.gz)
  endforeach()
  add_custom_target(bmpbinary_documentation ALL DEPENDS ${gzipped})
  set(man1 ${man_dir}/bmpbinary.1.gz)
  set(man3 ${man_dir}/bmpbinary.3.gz)
  set(changelog ${man_dir}/changelog.gz)
  set(changelog_name changelog.Debian.gz)
endif()

if(BMPBINARY_BUILD_CLI)
  install(FILES ${man1} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT cli)
endif()
install(FILES ${man3} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT dev)

foreach(part runtime dev cli)
  string(TOUPPER ${part} upper)
  set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${BMPBINARY_PACKAGE_${upper}})
  if(part STREQUAL "cli" AND NOT BMPBINARY_BUILD_CLI)
    continue()
  endif()
  install(FILES ${PROJECT_BINARY_DIR}/debian/copyright DESTINATION ${doc_dir} COMPONENT ${part})
  # Only in the packages (an install of this part alone, as CPack makes).
  install(FILES ${changelog} DESTINATION ${doc_dir} RENAME ${changelog_name}
          COMPONENT ${part} EXCLUDE_FROM_ALL)
endforeach()
