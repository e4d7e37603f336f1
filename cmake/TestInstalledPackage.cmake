# SPDX-License-Identifier: MIT
# Installs the build tree into a fresh prefix, checks what lies where, and has
# the installed command-line host and the example hosts in examples/ convert
# a small BMP file: the examples built with find_package, and convert.c also
# with pkg-config on a plain compiler command line. Nothing runs with
# LD_LIBRARY_PATH: the hosts find the module by their search path, as they
# would in any prefix. Runs on the POSIX build host; target programs go
# through EMULATOR ("|"-separated). The examples are compiled and linked with
# the build's C_FLAGS, CXX_FLAGS and LINKER_FLAGS, so that a sanitizer build's
# module finds its run time in them.
cmake_minimum_required(VERSION 3.25)
foreach(var BUILD_DIR SOURCE_DIR WORK_DIR C_COMPILER GENERATOR LIBDIR VERSION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
string(REPLACE "|" ";" emulator "${EMULATOR}")
set(windows FALSE)
if(SUFFIX STREQUAL ".exe")
  set(windows TRUE)
endif()

function(Run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${command}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

# Runs a target program that must fail with exit status 1 and say MESSAGE.
function(RunFailing message)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${emulator} ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 1 OR NOT err MATCHES "${message}")
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${command}: exit ${rc}, not 1 with '${message}':\n${out}\n${err}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
Run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# What lies where.
if(windows)
  set(expected bin/bmpbinary.dll bin/bmpbinary-extframe.dll
               ${LIBDIR}/libbmpbinary.dll.a ${LIBDIR}/libbmpbinary-extframe.dll.a
               ${LIBDIR}/bmpbinary.def ${LIBDIR}/bmpbinary-extframe.def)
  if(MSVC_IMPORT_LIBRARIES)
    list(APPEND expected ${LIBDIR}/bmpbinary.lib ${LIBDIR}/bmpbinary-extframe.lib)
  endif()
else()
  set(expected ${LIBDIR}/libbmpbinary.so.${VERSION} ${LIBDIR}/libbmpbinary.so.1
               ${LIBDIR}/libbmpbinary.so
               ${LIBDIR}/libbmpbinary-extframe.so.${VERSION} ${LIBDIR}/libbmpbinary-extframe.so.1
               ${LIBDIR}/libbmpbinary-extframe.so
               share/man/man3/bmpbinary.3.gz
               share/doc/bmpbinary/LICENSE share/doc/bmpbinary/NEWS)
endif()
list(APPEND expected include/bmpbinary.h include/bmpbinary/framework/extframe.h
                     ${LIBDIR}/pkgconfig/bmpbinary.pc ${LIBDIR}/cmake/bmpbinary/bmpbinaryConfig.cmake)
foreach(file IN LISTS expected)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
if(NOT windows)
  # The two links, so that hosts load the SONAME and linkers find the .so.
  file(READ_SYMLINK ${prefix}/${LIBDIR}/libbmpbinary.so.1 target)
  file(READ_SYMLINK ${prefix}/${LIBDIR}/libbmpbinary.so linked)
  if(NOT target STREQUAL "libbmpbinary.so.${VERSION}" OR NOT linked STREQUAL "libbmpbinary.so.1")
    message(FATAL_ERROR "libbmpbinary.so.1 -> ${target}, libbmpbinary.so -> ${linked}")
  endif()
  # The pkg-config file names its real prefix, not one relative to itself.
  file(STRINGS ${prefix}/${LIBDIR}/pkgconfig/bmpbinary.pc pc_prefix REGEX "^prefix=")
  if(NOT pc_prefix STREQUAL "prefix=${prefix}")
    message(FATAL_ERROR "bmpbinary.pc says '${pc_prefix}', installed in ${prefix}")
  endif()
endif()

# A 2 x 1 picture: a black and a white pixel, then two bytes of row padding,
# which the output writes as 255.
set(header "BM>\\0\\0\\0\\0\\0\\0\\0\\066\\0\\0\\0\\050\\0\\0\\0\\002\\0\\0\\0\\001\\0\\0\\0\\001\\0\\030\\0")
string(APPEND header "\\0\\0\\0\\0\\010\\0\\0\\0\\023\\013\\0\\0\\023\\013\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0")
Run(sh -c "printf '${header}\\0\\0\\0\\377\\377\\377\\101\\102' > '${WORK_DIR}/in.bmp'")
Run(sh -c "printf '${header}\\0\\0\\0\\377\\377\\377\\377\\377' > '${WORK_DIR}/expected.bmp'")

# Runs a host on the picture, with any further arguments first; it must
# print OUTPUT_PATTERN and write the expected file.
function(Convert program output output_pattern)
  Run(${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH
      ${emulator} ${program} ${ARGN} ${WORK_DIR}/in.bmp ${WORK_DIR}/${output} 128)
  if(NOT run_output MATCHES "${output_pattern}")
    message(FATAL_ERROR "${program} printed:\n${run_output}")
  endif()
  Run(${CMAKE_COMMAND} -E compare_files ${WORK_DIR}/${output} ${WORK_DIR}/expected.bmp)
endfunction()

# The installed command-line host finds the installed module by itself; -v
# shows the messages the first form is otherwise silent about.
if(EXISTS ${prefix}/bin/bmpbinary${SUFFIX})
  Convert(${prefix}/bin/bmpbinary${SUFFIX} cli-out.bmp "Binarization_func done" -v)
endif()

# With find_package, as a CMake project builds a host.
set(toolchain "")
if(TOOLCHAIN)
  set(toolchain "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}")
endif()
Run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples -B ${WORK_DIR}/cmake-build -G ${GENERATOR}
    ${toolchain} -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release
    "-DCMAKE_C_FLAGS=${C_FLAGS}" "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}"
    # A cross toolchain searches its sysroot alone, unless told the folder.
    -Dbmpbinary_DIR=${prefix}/${LIBDIR}/cmake/bmpbinary)
Run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
set(built ${WORK_DIR}/cmake-build)
Convert(${built}/convert/convert${SUFFIX} convert-out.bmp "BMPBinary ${VERSION} returned 999")
Convert(${built}/load/load${SUFFIX} load-out.bmp "returned 999")
RunFailing("cannot open input file '[^']*missing.bmp'"
           ${built}/load/load${SUFFIX} ${WORK_DIR}/missing.bmp ${WORK_DIR}/never.bmp)
if(EXISTS ${built}/quiet/quiet${SUFFIX})
  Convert(${built}/quiet/quiet${SUFFIX} quiet-out.bmp "bmpbinary ${VERSION} converted")
  RunFailing("^quiet: [^\n]*missing.bmp"
             ${built}/quiet/quiet${SUFFIX} ${WORK_DIR}/missing.bmp ${WORK_DIR}/never.bmp)
endif()

# With pkg-config, as a plain compiler command line builds one. Outside the
# system's library folders the program needs the library folder as its
# search path, which pkg-config's libdir gives.
if(PKG_CONFIG)
  set(ENV{PKG_CONFIG_LIBDIR} ${prefix}/${LIBDIR}/pkgconfig) # this package alone
  Run(${PKG_CONFIG} --cflags --libs bmpbinary)
  set(pc_flags "${run_output}")
  Run(${PKG_CONFIG} --variable=libdir bmpbinary)
  string(STRIP "${run_output}" libdir)
  # Not on Windows, where the cross build links -static: that would make the
  # linker look for a static libbmpbinary.a in place of the import library.
  set(linker_flags "${LINKER_FLAGS} -Wl,-rpath,${libdir}")
  if(windows)
    set(linker_flags "")
  endif()
  separate_arguments(flags UNIX_COMMAND "${C_FLAGS} ${pc_flags} ${linker_flags}")
  set(program ${WORK_DIR}/pc-build/convert${SUFFIX})
  file(MAKE_DIRECTORY ${WORK_DIR}/pc-build)
  Run(${C_COMPILER} -std=c99 -Wall -Wextra -Werror ${SOURCE_DIR}/examples/convert/convert.c
      ${flags} -o ${program})
  if(windows)
    file(GLOB dlls ${prefix}/bin/*.dll) # the module and the framework it needs
    file(COPY ${dlls} DESTINATION ${WORK_DIR}/pc-build)
  endif()
  Convert(${program} pc-out.bmp "BMPBinary ${VERSION} returned 999")
endif()

# With the MSVC import library, as a toolchain that reads COFF import
# libraries links a host (clang and lld, the same linker as MSVC's in this
# respect), and with the CMake package handing the .lib to an MSVC consumer.
if(windows AND MSVC_IMPORT_LIBRARIES)
  if(LLD_CLANG)
    set(program ${WORK_DIR}/lib-build/convert.exe)
    file(MAKE_DIRECTORY ${WORK_DIR}/lib-build)
    # clang takes the C run time from the mingw-w64 installation, whose
    # libgcc lies where that GCC says.
    Run(${C_COMPILER} -print-libgcc-file-name)
    string(STRIP "${run_output}" libgcc)
    get_filename_component(libgcc_dir "${libgcc}" DIRECTORY)
    Run(${LLD_CLANG} --target=x86_64-w64-mingw32 -fuse-ld=lld -std=c99 -Wall -Wextra -Werror
        -I${prefix}/include ${SOURCE_DIR}/examples/convert/convert.c ${prefix}/${LIBDIR}/bmpbinary.lib
        -L${libgcc_dir} -o ${program})
    # Linked against bmpbinary.lib alone, not MinGW's import library.
    Run(${OBJDUMP} -p ${program})
    if(NOT run_output MATCHES "DLL Name: bmpbinary.dll")
      message(FATAL_ERROR "${program} does not import bmpbinary.dll:\n${run_output}")
    endif()
    file(GLOB dlls ${prefix}/bin/*.dll)
    file(COPY ${dlls} DESTINATION ${WORK_DIR}/lib-build)
    Convert(${program} lib-out.bmp "BMPBinary ${VERSION} returned 999")
  endif()
  # find_package as an MSVC consumer and as a MinGW one: which file each
  # target's import library is.
  set(probe ${WORK_DIR}/implib-probe)
  file(MAKE_DIRECTORY ${probe})
  file(WRITE ${probe}/CMakeLists.txt [=[
cmake_minimum_required(VERSION 3.25)
project(implib_probe NONE)
set(MSVC ${PROBE_MSVC})
find_package(bmpbinary 1.0 REQUIRED CONFIG)
foreach(target bmpbinary::bmpbinary bmpbinary::extframe)
  get_target_property(implib ${target} IMPORTED_IMPLIB_RELEASE)
  get_filename_component(implib "${implib}" NAME)
  message(STATUS "implib ${target} ${implib}")
endforeach()
]=])
  foreach(case "1|bmpbinary.lib|bmpbinary-extframe.lib"
               "0|libbmpbinary.dll.a|libbmpbinary-extframe.dll.a")
    string(REPLACE "|" ";" case "${case}")
    list(GET case 0 msvc)
    list(GET case 1 module_lib)
    list(GET case 2 framework_lib)
    Run(${CMAKE_COMMAND} -S ${probe} -B ${probe}/build-${msvc} -DPROBE_MSVC=${msvc}
        -Dbmpbinary_DIR=${prefix}/${LIBDIR}/cmake/bmpbinary)
    if(NOT run_output MATCHES "implib bmpbinary::bmpbinary ${module_lib}\n"
       OR NOT run_output MATCHES "implib bmpbinary::extframe ${framework_lib}\n")
      message(FATAL_ERROR "MSVC=${msvc}: expected ${module_lib} and ${framework_lib}:\n${run_output}")
    endif()
  endforeach()
endif()
