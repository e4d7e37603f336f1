# SPDX-License-Identifier: MIT
# What is installed besides the programs: the manual pages and the license.
# Included from the top CMakeLists.txt.
#
# On Windows: LICENSE.txt and README.txt at the top of the tree (of the zip).
# Elsewhere: bmpbinary(1) with the host, bmpbinary(3) with the header, both
# gzipped as Debian installs them, and LICENSE and NEWS in share/doc/bmpbinary
# (the Debian packages carry debian/copyright and NEWS instead; see
# debian/not-installed).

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

# gzip -9n: no name or time stamp in the file, as Debian wants it.
find_program(BMPBINARY_GZIP gzip)
set(man1 ${man_dir}/bmpbinary.1)
set(man3 ${man_dir}/bmpbinary.3)
if(BMPBINARY_GZIP)
  set(gzipped "")
  foreach(source IN ITEMS ${man1} ${man3})
    get_filename_component(name ${source} NAME)
    add_custom_command(OUTPUT ${man_dir}/${name}.gz
      COMMAND ${BMPBINARY_GZIP} -9n -c ${source} > ${man_dir}/${name}.gz
      DEPENDS ${source} VERBATIM)
    list(APPEND gzipped ${man_dir}/${name}.gz)
  endforeach()
  add_custom_target(bmpbinary_documentation ALL DEPENDS ${gzipped})
  set(man1 ${man_dir}/bmpbinary.1.gz)
  set(man3 ${man_dir}/bmpbinary.3.gz)
endif()

if(BMPBINARY_BUILD_CLI)
  install(FILES ${man1} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT cli)
endif()
install(FILES ${man3} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT dev)

install(FILES LICENSE NEWS DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
