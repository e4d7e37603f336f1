# SPDX-License-Identifier: MIT
# Installs the build tree into a fresh prefix, builds the example host in
# examples/convert against it (with find_package, and with pkg-config when
# PKG_CONFIG is given), and has each convert a small BMP file. Runs on the
# POSIX build host; target programs go through EMULATOR ("|"-separated). The
# example is compiled and linked with the build's C_FLAGS and LINKER_FLAGS,
# so that a sanitizer build's module finds its run time in the example.
foreach(var BUILD_DIR SOURCE_DIR WORK_DIR C_COMPILER GENERATOR LIBDIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
string(REPLACE "|" ";" emulator "${EMULATOR}")

function(Run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${command}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
Run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# A 2 x 1 picture: a black and a white pixel, then two bytes of row padding,
# which the output writes as 255.
set(header "BM>\\0\\0\\0\\0\\0\\0\\0\\066\\0\\0\\0\\050\\0\\0\\0\\002\\0\\0\\0\\001\\0\\0\\0\\001\\0\\030\\0")
string(APPEND header "\\0\\0\\0\\0\\010\\0\\0\\0\\023\\013\\0\\0\\023\\013\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0")
Run(sh -c "printf '${header}\\0\\0\\0\\377\\377\\377\\101\\102' > '${WORK_DIR}/in.bmp'")
Run(sh -c "printf '${header}\\0\\0\\0\\377\\377\\377\\377\\377' > '${WORK_DIR}/expected.bmp'")

function(Convert program output)
  Run(${CMAKE_COMMAND} -E env "LD_LIBRARY_PATH=${prefix}/${LIBDIR}"
      ${emulator} ${program} ${WORK_DIR}/in.bmp ${WORK_DIR}/${output} 128)
  if(NOT run_output MATCHES "BMPBinary 1\\.0\\.0\\.1 returned 999")
    message(FATAL_ERROR "${program} printed:\n${run_output}")
  endif()
  Run(${CMAKE_COMMAND} -E compare_files ${WORK_DIR}/${output} ${WORK_DIR}/expected.bmp)
endfunction()

# The installed command-line host finds the installed module by itself.
if(EXISTS ${prefix}/bin/bmpbinary${SUFFIX})
  Run(${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH
      ${emulator} ${prefix}/bin/bmpbinary${SUFFIX} ${WORK_DIR}/in.bmp ${WORK_DIR}/cli-out.bmp 128)
  Run(${CMAKE_COMMAND} -E compare_files ${WORK_DIR}/cli-out.bmp ${WORK_DIR}/expected.bmp)
endif()

# With find_package, as a CMake project builds a host.
set(toolchain "")
if(TOOLCHAIN)
  set(toolchain "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}")
endif()
Run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/convert -B ${WORK_DIR}/cmake-build -G ${GENERATOR}
    ${toolchain} -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release
    "-DCMAKE_C_FLAGS=${C_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}"
    # A cross toolchain searches its sysroot alone, unless told the folder.
    -Dbmpbinary_DIR=${prefix}/${LIBDIR}/cmake/bmpbinary)
Run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
Convert(${WORK_DIR}/cmake-build/convert${SUFFIX} cmake-out.bmp)

# With pkg-config, as a plain compiler command line builds one.
if(PKG_CONFIG)
  set(ENV{PKG_CONFIG_LIBDIR} ${prefix}/${LIBDIR}/pkgconfig) # this package alone
  Run(${PKG_CONFIG} --cflags --libs bmpbinary)
  # Not on Windows, where the cross build links -static: that would make the
  # linker look for a static libbmpbinary.a in place of the import library.
  set(linker_flags "${LINKER_FLAGS}")
  if(SUFFIX STREQUAL ".exe")
    set(linker_flags "")
  endif()
  separate_arguments(flags UNIX_COMMAND "${C_FLAGS} ${run_output} ${linker_flags}")
  set(program ${WORK_DIR}/pc-build/convert${SUFFIX})
  file(MAKE_DIRECTORY ${WORK_DIR}/pc-build)
  Run(${C_COMPILER} -std=c99 -Wall -Wextra -Werror ${SOURCE_DIR}/examples/convert/convert.c
      ${flags} -o ${program})
  if(SUFFIX STREQUAL ".exe")
    file(GLOB dlls ${prefix}/bin/*.dll) # the module and the framework it needs
    file(COPY ${dlls} DESTINATION ${WORK_DIR}/pc-build)
  endif()
  Convert(${program} pc-out.bmp)
endif()
