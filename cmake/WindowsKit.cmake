# SPDX-License-Identifier: MIT
# What a Windows developer expects beside the DLLs, included from the top
# CMakeLists.txt after the targets exist:
#
#  - a version resource on the command and the framework DLL (the module's
#    own is src/module/bmpbinary.rc.in), 1.0.0.1 as the header gives it;
#  - MSVC import libraries, bmpbinary.lib and bmpbinary-extframe.lib, made
#    from the .def files by LLVM's dlltool, installed beside MinGW's .dll.a
#    files; the CMake package hands each toolchain its own
#    (cmake/bmpbinaryConfig.cmake.in).
if(NOT WIN32)
  return()
endif()

# Adds the version resource to TARGET, whose file is FILE_NAME.
function(bmpbinary_add_version_resource target file_name file_type description)
  set(rc_file_type ${file_type})
  set(rc_description "${description}")
  set(rc_file_name ${file_name})
  get_filename_component(rc_internal_name ${file_name} NAME_WE)
  set(rc ${PROJECT_BINARY_DIR}/version-resources/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
bmpbinary_add_version_resource(bmpbinary_extframe bmpbinary-extframe.dll VFT_DLL
  "Extension framework of bmpbinary")
if(TARGET bmpbinary_cli)
  bmpbinary_add_version_resource(bmpbinary_cli bmpbinary.exe VFT_APP
    "${PROJECT_DESCRIPTION}: command-line tool")
endif()

# The framework DLL's exports beside the module's bmpbinary.def.
install(FILES ${PROJECT_SOURCE_DIR}/framework/extframe.def DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RENAME bmpbinary-extframe.def COMPONENT dev)

# The import libraries for MSVC's linker (and clang's lld): COFF short import
# records, which MinGW's own .dll.a files are not meant to be for MSVC.
option(BMPBINARY_MSVC_IMPORT_LIBRARIES
  "Make and install MSVC import libraries (.lib) with llvm-dlltool" ON)
if(NOT BMPBINARY_MSVC_IMPORT_LIBRARIES)
  return()
endif()
find_program(BMPBINARY_LLVM_DLLTOOL NAMES llvm-dlltool-14 llvm-dlltool)
if(NOT BMPBINARY_LLVM_DLLTOOL)
  message(FATAL_ERROR "llvm-dlltool not found: it makes the MSVC import libraries "
                      "(Debian: apt-get install llvm-14), or configure with "
                      "-DBMPBINARY_MSVC_IMPORT_LIBRARIES=OFF")
endif()
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(AMD64|x86_64)$")
  set(dlltool_machine i386:x86-64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(ARM64|aarch64)$")
  set(dlltool_machine arm64)
else()
  set(dlltool_machine i386)
endif()
set(import_libraries "")
foreach(pair IN ITEMS "bmpbinary|src/module/bmpbinary.def" "bmpbinary-extframe|framework/extframe.def")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 name)
  list(GET pair 1 def)
  set(lib ${PROJECT_BINARY_DIR}/msvc/${name}.lib)
  add_custom_command(OUTPUT ${lib}
    COMMAND ${BMPBINARY_LLVM_DLLTOOL} -m ${dlltool_machine} -d ${PROJECT_SOURCE_DIR}/${def} -l ${lib}
    DEPENDS ${PROJECT_SOURCE_DIR}/${def}
    COMMENT "MSVC import library ${name}.lib" VERBATIM)
  list(APPEND import_libraries ${lib})
endforeach()
add_custom_target(bmpbinary_msvc_import_libraries ALL DEPENDS ${import_libraries})
install(FILES ${import_libraries} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
