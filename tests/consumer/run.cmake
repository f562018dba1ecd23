# SPDX-License-Identifier: Apache-2.0
# Builds the consumer program against an installed library, with CMake's
# package and with pkg-config, in each link form the install holds, and runs
# each build. The install is either made here from TRELM_BINARY_DIR into
# WORK_DIR/prefix, or given as PREFIX (e.g. the files of the Debian packages).
#
#   cmake -DTRELM_BINARY_DIR=<build> | -DPREFIX=<prefix>
#         -DCONSUMER_SOURCE_DIR=<dir> -DWORK_DIR=<dir> [-DCXX=<c++>] -P run.cmake
#
# With -DMODE=subdirectory or -DMODE=fetchcontent and -DTRELM_SOURCE_DIR=<src>
# it builds the consumer with trelm as a subproject instead, where the tools'
# and tests' dependencies are not needed, and checks that installing the
# consumer installs nothing of trelm.
cmake_policy(SET CMP0054 NEW)
cmake_policy(SET CMP0057 NEW)
cmake_policy(SET CMP0009 NEW)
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

if(MODE STREQUAL "subdirectory" OR MODE STREQUAL "fetchcontent")
  set(dir ${WORK_DIR}/${MODE})
  # Packages only the tools, the service, the tests and the benchmarks use:
  # finding any of them would fail the configure.
  set(unneeded "")
  foreach(package CLI11 GTest SQLite3 benchmark)
    list(APPEND unneeded -DCMAKE_DISABLE_FIND_PACKAGE_${package}=ON)
  endforeach()
  run(${CMAKE_COMMAND} -S ${CONSUMER_SOURCE_DIR} -B ${dir} -DCMAKE_CXX_COMPILER=${CXX}
      -DTRELM_CONSUMER_MODE=${MODE}
      -DTRELM_SOURCE_DIR=${TRELM_SOURCE_DIR} -DFETCHCONTENT_SOURCE_DIR_TRELM=${TRELM_SOURCE_DIR}
      ${unneeded})
  run(${CMAKE_COMMAND} --build ${dir} --target consumer ${JOBS})
  run(${dir}/consumer)
  run(${CMAKE_COMMAND} --install ${dir} --prefix ${WORK_DIR}/install)
  file(GLOB_RECURSE installed RELATIVE ${WORK_DIR}/install ${WORK_DIR}/install/*)
  if(NOT installed STREQUAL "bin/consumer")
    message(FATAL_ERROR "installing the consumer installed more than bin/consumer: ${installed}")
  endif()
  message(STATUS "ok: ${dir}/consumer (trelm by ${MODE}), installs only the consumer")
  return()
endif()

if(NOT PREFIX)
  set(PREFIX ${WORK_DIR}/prefix)
  run(${CMAKE_COMMAND} --install ${TRELM_BINARY_DIR} --prefix ${PREFIX})
  # An installed program finds the installed shared library by its RUNPATH,
  # with no loader path set.
  if(EXISTS ${PREFIX}/bin/trelm)
    run(${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${PREFIX}/bin/trelm --help)
    message(STATUS "ok: ${PREFIX}/bin/trelm starts with the installed library")
  endif()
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
  # trelm.pc names the prefix it was installed to; a copy elsewhere is
  # pointed at by the prefix variable.
  execute_process(COMMAND pkg-config ${static} --define-variable=prefix=${prefix}
                          --cflags --libs trelm
                  OUTPUT_VARIABLE flags RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config does not know trelm in ${dir}")
  endif()
  if(flags MATCHES "/\\.\\./")
    message(FATAL_ERROR "pkg-config gives unnormalised paths: ${flags}")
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
