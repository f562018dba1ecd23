include(CMakePackageConfigHelpers)

set(TRELM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/trelm)

install(TARGETS trelm EXPORT trelmTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY include/trelm DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT trelmTargets NAMESPACE trelm:: DESTINATION ${TRELM_CMAKE_DIR})

configure_package_config_file(cmake/trelmConfig.cmake.in
  ${PROJECT_BINARY_DIR}/trelmConfig.cmake INSTALL_DESTINATION ${TRELM_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/trelmConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/trelmConfig.cmake
              ${PROJECT_BINARY_DIR}/trelmConfigVersion.cmake
        DESTINATION ${TRELM_CMAKE_DIR})

# A static archive needs its dependencies on every link line; a shared one only privately.
if(BUILD_SHARED_LIBS)
  set(TRELM_PC_REQUIRES "Requires.private")
else()
  set(TRELM_PC_REQUIRES "Requires")
endif()
file(RELATIVE_PATH TRELM_PC_TO_PREFIX "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
configure_file(trelm.pc.in ${PROJECT_BINARY_DIR}/trelm.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/trelm.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
