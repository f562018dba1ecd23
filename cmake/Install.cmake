# SPDX-License-Identifier: Apache-2.0
# Install rules, in three components that the Debian packages follow:
#   runtime  the shared library (libtrelm0)
#   dev      headers, the static library, the linker name of the shared one,
#            the CMake package and trelm.pc (libtrelm-dev)
#   tools    the command-line programs (trelm-tools)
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

configure_package_config_file(cmake/trelmConfig.cmake.in
  ${PROJECT_BINARY_DIR}/trelmConfig.cmake INSTALL_DESTINATION ${TRELM_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/trelmConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/trelmConfig.cmake
              ${PROJECT_BINARY_DIR}/trelmConfigVersion.cmake
        DESTINATION ${TRELM_CMAKE_DIR} COMPONENT dev)

# The public headers include none of the dependencies' headers, so trelm.pc
# names them only as libraries to link. A static archive needs them on every
# link line; next to a shared library they are for `pkg-config --static`.
execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --libs libsodium libcurl zlib simdjson
                OUTPUT_VARIABLE TRELM_PC_DEPENDENCY_LIBS OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
get_target_property(TRELM_TYPE trelm TYPE)
if(TRELM_TYPE STREQUAL "SHARED_LIBRARY")
  set(TRELM_PC_LIBS "-L\${libdir} -ltrelm")
  set(TRELM_PC_LIBS_PRIVATE "${TRELM_PC_DEPENDENCY_LIBS} -pthread")
else()
  set(TRELM_PC_LIBS "-L\${libdir} -ltrelm ${TRELM_PC_DEPENDENCY_LIBS} -pthread")
  set(TRELM_PC_LIBS_PRIVATE "")
endif()
file(RELATIVE_PATH TRELM_PC_TO_PREFIX "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
configure_file(trelm.pc.in ${PROJECT_BINARY_DIR}/trelm.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/trelm.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT dev)
