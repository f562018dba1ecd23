# SPDX-License-Identifier: Apache-2.0
# Debian packages (CPack, DEB generator), one per install component:
#   libtrelm0     runtime  the shared library
#   libtrelm-dev  dev      headers, static library, CMake package, trelm.pc
#   trelm-tools   tools    the command-line programs
# A component without install rules makes no package. ./scripts/package
# configures a tree for them (prefix /usr, both link forms) and runs cpack.
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()

get_cmake_property(TRELM_INSTALL_COMPONENTS COMPONENTS)
set(CPACK_COMPONENTS_ALL "")
foreach(component runtime dev tools)
  if(component IN_LIST TRELM_INSTALL_COMPONENTS)
    list(APPEND CPACK_COMPONENTS_ALL ${component})
  endif()
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME trelm)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "trelm maintainers <maintainers@trelm.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/cpack)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
# Dependencies on shared libraries from dpkg-shlibdeps; a shlibs file so that
# whatever links libtrelm.so.0 depends on libtrelm0.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

# Each description follows the common summary line (the project's description).
set(TRELM_DEB_ABOUT "trelm validates, signs (Ed25519) and submits assertions to an assertion \
service, queries them back and reads the service's health, over JSON on HTTP.")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libtrelm0)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "${TRELM_DEB_ABOUT}\n\nThis package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libtrelm-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
# What the static library and the CMake package's find_dependency calls need.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "libsodium-dev, libcurl4-openssl-dev | libcurl-dev, zlib1g-dev, libsimdjson-dev, pkg-config")
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "${TRELM_DEB_ABOUT}\n\nThis package holds the headers, the static library, the CMake package \
and the pkg-config file.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME trelm-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "${TRELM_DEB_ABOUT}\n\nThis package holds the command-line tool.")
# dpkg-shlibdeps does not know the package of a libtrelm.so.0 that is not yet
# installed: it finds the library in the build tree, and a program linked to
# it depends on libtrelm0 here.
get_target_property(TRELM_LIBRARY_DIR trelm LIBRARY_OUTPUT_DIRECTORY)
if(NOT TRELM_LIBRARY_DIR)
  get_target_property(TRELM_LIBRARY_DIR trelm BINARY_DIR)
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${TRELM_LIBRARY_DIR})
function(trelm_tools_dependency)
  foreach(program trelm_cli)
    if(TARGET ${program})
      get_target_property(libs ${program} LINK_LIBRARIES)
      get_target_property(type trelm TYPE)
      if(type STREQUAL "SHARED_LIBRARY" AND ("trelm" IN_LIST libs OR "trelm::trelm" IN_LIST libs))
        set(CPACK_COMPONENT_TOOLS_DEPENDS runtime PARENT_SCOPE)
      endif()
    endif()
  endforeach()
endfunction()
trelm_tools_dependency()

include(CPack)
