# SPDX-License-Identifier: Apache-2.0
# Install rules (only with TRELM_INSTALL), in components that the Debian
# packages follow (debian/rules installs each into its package):
#   runtime    the shared library                                (libtrelm0.2)
#   dev        headers, the static library, the linker name of the shared
#              one, the CMake package, trelm.pc and trelm-static.pc
#                                                                (libtrelm-dev)
#   tools      the trelm program, its manual pages, completions  (trelm-tools)
#   devserver  the local assertion service and its manual page   (trelm-devserver)
include(CMakePackageConfigHelpers)

set(TRELM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/trelm)

# Each link form has its own export file, so that a static and a shared
# install can lie side by side; trelmConfig.cmake picks one.
function(trelm_install_library target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    set(form shared)
  else()
    set(form static)
  endif()
  install(TARGETS ${target} EXPORT trelm-${form}-targets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
                  NAMELINK_COMPONENT dev
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
          INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(EXPORT trelm-${form}-targets NAMESPACE trelm:: DESTINATION ${TRELM_CMAKE_DIR}
          COMPONENT dev)
endfunction()

trelm_install_library(trelm)
if(TARGET trelm_static)
  trelm_install_library(trelm_static)
endif()

install(DIRECTORY include/trelm DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(FILES ${PROJECT_BINARY_DIR}/include/trelm/version.hpp
              ${PROJECT_BINARY_DIR}/include/trelm/export.hpp
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/trelm COMPONENT dev)

# While the version is 0.x each minor version is incompatible with the others
# (a soname of its own); from 1.0 on, the major version.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(TRELM_COMPATIBILITY SameMinorVersion)
else()
  set(TRELM_COMPATIBILITY SameMajorVersion)
endif()
configure_package_config_file(cmake/trelmConfig.cmake.in
  ${PROJECT_BINARY_DIR}/trelmConfig.cmake INSTALL_DESTINATION ${TRELM_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/trelmConfigVersion.cmake
  COMPATIBILITY ${TRELM_COMPATIBILITY})
install(FILES ${PROJECT_BINARY_DIR}/trelmConfig.cmake
              ${PROJECT_BINARY_DIR}/trelmConfigVersion.cmake
        DESTINATION ${TRELM_CMAKE_DIR} COMPONENT dev)

# The public headers include none of the dependencies' headers, so the .pc
# files name them only as libraries to link.
#   trelm.pc         -ltrelm: the shared library where one is installed (its
#                    dependencies are then for `pkg-config --static` only),
#                    else the archive with its dependencies;
#   trelm-static.pc  installed with the archive: the archive by its file name
#                    (-l:libtrelm.a, which a libtrelm.so beside it cannot
#                    replace) and its dependencies, for a program that needs
#                    no libtrelm.so at run time.
execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --libs libsodium libcurl zlib simdjson
                OUTPUT_VARIABLE TRELM_PC_DEPENDENCY_LIBS OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
get_target_property(TRELM_TYPE trelm TYPE)
# trelm.pc names the install prefix as it is at install time (so that
# `cmake --install --prefix DIR` is right too), in plain absolute paths that
# pkg-config recognises as system directories and leaves out.
set(TRELM_PC_PREFIX "@TRELM_PC_PREFIX@")
function(trelm_install_pc name description libs libs_private)
  set(TRELM_PC_NAME ${name})
  set(TRELM_PC_DESCRIPTION "${description}")
  set(TRELM_PC_LIBS "${libs}")
  set(TRELM_PC_LIBS_PRIVATE "${libs_private}")
  configure_file(${PROJECT_SOURCE_DIR}/trelm.pc.in ${PROJECT_BINARY_DIR}/${name}.pc.in @ONLY)
  install(CODE "
    file(READ \"${PROJECT_BINARY_DIR}/${name}.pc.in\" _trelm_pc)
    string(REPLACE \"@TRELM_PC_PREFIX@\" \"\${CMAKE_INSTALL_PREFIX}\" _trelm_pc \"\${_trelm_pc}\")
    file(WRITE \"${PROJECT_BINARY_DIR}/${name}.pc\" \"\${_trelm_pc}\")" COMPONENT dev)
  install(FILES ${PROJECT_BINARY_DIR}/${name}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
          COMPONENT dev)
endfunction()
if(TRELM_TYPE STREQUAL "SHARED_LIBRARY")
  trelm_install_pc(trelm "${PROJECT_DESCRIPTION}" "-L\${libdir} -ltrelm"
                   "${TRELM_PC_DEPENDENCY_LIBS} -pthread")
else()
  trelm_install_pc(trelm "${PROJECT_DESCRIPTION}"
                   "-L\${libdir} -ltrelm ${TRELM_PC_DEPENDENCY_LIBS} -pthread" "")
endif()
if(TARGET trelm_static OR NOT TRELM_TYPE STREQUAL "SHARED_LIBRARY")
  trelm_install_pc(trelm-static "${PROJECT_DESCRIPTION} (static library)"
                   "-L\${libdir} -l:libtrelm.a ${TRELM_PC_DEPENDENCY_LIBS} -pthread" "")
endif()

# Installed programs find the installed shared library next to them
# ($ORIGIN/../lib...), wherever the prefix is moved; in a system library
# directory the loader finds it without (and Debian forbids a RUNPATH there).
file(RELATIVE_PATH TRELM_BIN_TO_LIB ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
function(trelm_install_program target component)
  if(TRELM_TYPE STREQUAL "SHARED_LIBRARY"
     AND NOT CMAKE_INSTALL_FULL_LIBDIR IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "\$ORIGIN/${TRELM_BIN_TO_LIB}")
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})
endfunction()
if(TARGET trelm_cli)
  trelm_install_program(trelm_cli tools)
endif()
# The local service: installed as a program to start by hand (never started
# by default), with its manual page.
if(TARGET trelm-devserver)
  trelm_install_program(trelm-devserver devserver)
  configure_file(docs/man/trelm-devserver.1.in ${PROJECT_BINARY_DIR}/man/trelm-devserver.1 @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/man/trelm-devserver.1
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT devserver)
endif()
