# What `cmake --install` puts under the prefix: the index library and the
# data-type library (lib/libmhindex.a, lib/libmhindex_data.a), their public
# headers in include/mhindex/, the programs in bin/, a CMake package
# (find_package(mhindex): targets mhindex::hash and mhindex::common) and a
# pkg-config file mhindex.pc.
include(CMakePackageConfigHelpers)

install(TARGETS hash common EXPORT mhindexTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
file(GLOB mh_public_headers ${PROJECT_SOURCE_DIR}/hash/*.h
  ${PROJECT_SOURCE_DIR}/tools/common/*.h)
install(FILES ${mh_public_headers}
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/mhindex)
install(TARGETS pivotplan dmbalance hashindex datainfo
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(EXPORT mhindexTargets NAMESPACE mhindex::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/mhindex)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/mhindexConfig.cmake.in
  ${PROJECT_BINARY_DIR}/mhindexConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/mhindex)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/mhindexConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/mhindexConfig.cmake
  ${PROJECT_BINARY_DIR}/mhindexConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/mhindex)

# The way up from the pkg-config folder to the prefix ("../.." for
# lib/pkgconfig), so that the file holds no absolute path.
file(RELATIVE_PATH MH_PC_UP "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
configure_file(${PROJECT_SOURCE_DIR}/cmake/mhindex.pc.in
  ${PROJECT_BINARY_DIR}/mhindex.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/mhindex.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
