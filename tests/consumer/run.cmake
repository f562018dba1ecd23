# SPDX-License-Identifier: Apache-2.0
# Builds the consumer program against an installed library, with CMake's
# package and with pkg-config, in each link form the install holds, and runs
# each build. The install is either made here from TRELM_BINARY_DIR into
# WORK_DIR/prefix, or given as PREFIX (e.g. the files of the Debian packages).
#
#   cmake -DTRELM_BINARY_DIR=<build> | -DPREFIX=<prefix>
#         -DCONSUMER_SOURCE_DIR=<dir> -DWORK_DIR=<dir> [-DCXX=<c++>] -P run.cmake
cmake_policy(SET CMP0054 NEW)
file(REMOVE_RECURSE ${WORK_DIR})
if(NOT CXX)
  set(CXX c++)
endif()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
endfunction()

if(NOT PREFIX)
  set(PREFIX ${WORK_DIR}/prefix)
  run(${CMAKE_COMMAND} --install ${TRELM_BINARY_DIR} --prefix ${PREFIX})
endif()

file(GLOB_RECURSE pcfile ${PREFIX}/*/trelm.pc)
if(NOT pcfile)
  message(FATAL_ERROR "no trelm.pc under ${PREFIX}")
endif()
get_filename_component(pcdir "${pcfile}" DIRECTORY)
get_filename_component(libdir "${pcdir}" DIRECTORY)
set(has_shared FALSE)
set(has_static FALSE)
if(EXISTS ${libdir}/libtrelm.so)
  set(has_shared TRUE)
endif()
if(EXISTS ${libdir}/libtrelm.a)
  set(has_static TRUE)
endif()
if(NOT has_shared AND NOT has_static)
  message(FATAL_ERROR "no libtrelm.so or libtrelm.a in ${libdir}")
endif()
# The shared library is found through the loader path, not a build-time rpath.
set(ENV{LD_LIBRARY_PATH} ${libdir})

# Runs the program and checks that it uses libtrelm.so exactly when it should.
function(check_program program form)
  run(${program})
  execute_process(COMMAND readelf -d ${program} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
  string(FIND "${dynamic}" "libtrelm.so" at)
  if(form STREQUAL "shared" AND at EQUAL -1)
    message(FATAL_ERROR "${program} was to link libtrelm.so but does not need it")
  elseif(form STREQUAL "static" AND NOT at EQUAL -1)
    message(FATAL_ERROR "${program} was to link libtrelm.a but needs libtrelm.so")
  endif()
  message(STATUS "ok: ${program} (${form})")
endfunction()

function(build_with_cmake form)
  if(form STREQUAL "shared")
    set(shared ON)
  else()
    set(shared OFF)
  endif()
  set(dir ${WORK_DIR}/cmake-${form})
  run(${CMAKE_COMMAND} -S ${CONSUMER_SOURCE_DIR} -B ${dir} -DCMAKE_PREFIX_PATH=${PREFIX}
      -DCMAKE_CXX_COMPILER=${CXX} -Dtrelm_SHARED_LIBS=${shared})
  run(${CMAKE_COMMAND} --build ${dir})
  check_program(${dir}/consumer ${form})
endfunction()

function(build_with_pkg_config form prefix)
  file(GLOB_RECURSE pc ${prefix}/*/trelm.pc)
  get_filename_component(dir "${pc}" DIRECTORY)
  set(ENV{PKG_CONFIG_PATH} ${dir})
  if(form STREQUAL "static")
    set(static --static)
  endif()
  execute_process(COMMAND pkg-config ${static} --cflags --libs trelm
                  OUTPUT_VARIABLE flags RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config does not know trelm in ${dir}")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  run(${CXX} ${CONSUMER_SOURCE_DIR}/main.cpp -o ${WORK_DIR}/consumer-pc-${form} ${flags})
  check_program(${WORK_DIR}/consumer-pc-${form} ${form})
endfunction()

if(has_shared)
  build_with_cmake(shared)
  build_with_pkg_config(shared ${PREFIX})
endif()
if(has_static)
  build_with_cmake(static)
  # Next to a libtrelm.so, -ltrelm means the shared library: link the archive
  # by pkg-config from a copy of the install without the shared library.
  set(static_prefix ${PREFIX})
  if(has_shared)
    set(static_prefix ${WORK_DIR}/static-prefix)
    file(COPY ${PREFIX}/ DESTINATION ${static_prefix} PATTERN "libtrelm.so*" EXCLUDE
         PATTERN "trelm-shared-targets*" EXCLUDE)
  endif()
  build_with_pkg_config(static ${static_prefix})
endif()
