# SPDX-License-Identifier: Apache-2.0
# Builds the consumer program against an installed library, with CMake's
# package and with pkg-config, in each link form the install holds, and runs
# each build. The install is either made here from TRELM_BINARY_DIR into
# WORK_DIR/prefix, or given as PREFIX (e.g. the files of the Debian packages).
#
#   cmake -DTRELM_BINARY_DIR=<build> | -DPREFIX=<prefix>
#         -DCONSUMER_SOURCE_DIR=<dir> -DWORK_DIR=<dir> [-DCXX=<c++>]
#         [-DCLANG_CXX=clang++-16] -P run.cmake
#
# With -DMODE=subdirectory or -DMODE=fetchcontent and -DTRELM_SOURCE_DIR=<src>
# it builds the consumer with trelm as a subproject instead, where the tools'
# and tests' dependencies are not needed: by add_subdirectory with the static
# library, by FetchContent with the shared one. It checks that installing the
# consumer installs nothing of trelm but, with the shared library, that
# library itself, and that the installed consumer starts with it.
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
  if(MODE STREQUAL "fetchcontent")
    set(shared ON)
  else()
    set(shared OFF)
  endif()
  run(${CMAKE_COMMAND} -S ${CONSUMER_SOURCE_DIR} -B ${dir} -DCMAKE_CXX_COMPILER=${CXX}
      -DTRELM_CONSUMER_MODE=${MODE} -DBUILD_SHARED_LIBS=${shared}
      -DTRELM_SOURCE_DIR=${TRELM_SOURCE_DIR} -DFETCHCONTENT_SOURCE_DIR_TRELM=${TRELM_SOURCE_DIR}
      ${unneeded})
  run(${CMAKE_COMMAND} --build ${dir} --target consumer ${JOBS})
  run(${dir}/consumer)
  run(${CMAKE_COMMAND} --install ${dir} --prefix ${WORK_DIR}/install)
  file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${WORK_DIR}/install
       ${WORK_DIR}/install/*)
  list(SORT installed)
  set(expected bin/consumer)
  if(shared)
    # The versioned library and its soname link, no linker name.
    file(GLOB built ${dir}/trelm/src/libtrelm.so.* ${dir}/_deps/trelm-build/src/libtrelm.so.*)
    foreach(path ${built})
      get_filename_component(name ${path} NAME)
      list(APPEND expected lib/${name})
    endforeach()
    list(LENGTH built count)
    if(NOT count EQUAL 2)
      message(FATAL_ERROR "expected libtrelm.so.X.Y and libtrelm.so.X.Y.Z in the build, found: ${built}")
    endif()
  endif()
  list(SORT expected)
  if(NOT installed STREQUAL expected)
    message(FATAL_ERROR "installing the consumer installed ${installed}, not ${expected}")
  endif()
  run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${WORK_DIR}/install/lib ${WORK_DIR}/install/bin/consumer)
  message(STATUS "ok: ${dir}/consumer (trelm by ${MODE}, shared ${shared}), installs ${installed}")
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

# The .pc files name no -std: the consumer chooses its C++23 flag.
function(build_with_pkg_config form prefix)
  file(GLOB_RECURSE pc ${prefix}/*/trelm.pc)
  get_filename_component(dir "${pc}" DIRECTORY)
  set(ENV{PKG_CONFIG_PATH} ${dir})
  # trelm-static.pc names the archive itself: a libtrelm.so beside it is not
  # taken instead.
  if(form STREQUAL "static")
    set(module trelm-static)
  else()
    set(module trelm)
  endif()
  # trelm.pc names the prefix it was installed to; a copy elsewhere is
  # pointed at by the prefix variable.
  execute_process(COMMAND pkg-config --define-variable=prefix=${prefix} --cflags --libs ${module}
                  OUTPUT_VARIABLE flags RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config does not know ${module} in ${dir}")
  endif()
  if(flags MATCHES "/\\.\\./")
    message(FATAL_ERROR "pkg-config gives unnormalised paths: ${flags}")
  endif()
  if(flags MATCHES "-std=")
    message(FATAL_ERROR "${module}.pc names a language standard: ${flags}")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(compiler ${CXX})
  set(std -std=c++23)
  set(name ${form})
  if(ARGN)
    # Another compiler, with the flags the README gives for it.
    list(GET ARGN 0 compiler)
    set(std -std=c++2b -D__cpp_concepts=202002L -Wno-macro-redefined)
    get_filename_component(name ${compiler} NAME)
    set(name ${form}-${name})
  endif()
  run(${compiler} ${std} ${CONSUMER_SOURCE_DIR}/main.cpp -o ${WORK_DIR}/consumer-pc-${name} ${flags})
  check_program(${WORK_DIR}/consumer-pc-${name} ${form})
endfunction()

if(has_shared)
  build_with_cmake(shared)
  build_with_pkg_config(shared ${PREFIX})
endif()
if(has_static)
  build_with_cmake(static)
  build_with_pkg_config(static ${PREFIX})
endif()
# With -DCLANG_CXX=clang++-16: the headers compile with clang 16 and
# libstdc++ 12 too.
if(CLANG_CXX)
  if(has_shared)
    build_with_pkg_config(shared ${PREFIX} ${CLANG_CXX})
  else()
    build_with_pkg_config(static ${PREFIX} ${CLANG_CXX})
  endif()
endif()
