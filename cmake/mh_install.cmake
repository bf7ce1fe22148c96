# What `cmake --install` puts under the prefix: the libraries with their
# CMake package and pkg-config file, the public API (include/mhindex/), the
# engine's headers (include/mhindex/engine/, with forwarding headers under
# their older place include/mhindex/) and the programs.
include(CMakePackageConfigHelpers)

# Installed names of the static libraries: a name of their own under a
# shared prefix.
set_target_properties(pivotplan_core PROPERTIES OUTPUT_NAME mhindex_pivots)
set_target_properties(dmbalance_core PROPERTIES OUTPUT_NAME mhindex_balance)
set_target_properties(autodesign_core PROPERTIES OUTPUT_NAME mhindex_autodesign)
install(TARGETS hash common pivotplan_core dmbalance_core autodesign_core
  mhindex_store mhindex_formats mhindex_api EXPORT mhindexTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The API's target under the package's own name: mhindex::mhindex.
add_library(mhindex_all INTERFACE)
target_link_libraries(mhindex_all INTERFACE mhindex_api)
set_target_properties(mhindex_all PROPERTIES EXPORT_NAME mhindex)
install(TARGETS mhindex_all EXPORT mhindexTargets)

install(FILES ${PROJECT_SOURCE_DIR}/include/mhindex/mhindex.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/mhindex)
install(FILES ${mh_engine_headers}
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/mhindex/engine)
# Applications written before the engine's headers moved include them as
# "HHash.h" with -I PREFIX/include/mhindex: one forwarding header each.
foreach(h ${mh_engine_headers})
  get_filename_component(n ${h} NAME)
  set(fwd ${PROJECT_BINARY_DIR}/forwarding/${n})
  file(CONFIGURE OUTPUT ${fwd} CONTENT "#include \"engine/${n}\"\n")
  install(FILES ${fwd} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/mhindex)
endforeach()

if(MH_BUILD_TOOLS)
  install(TARGETS pivotplan dmbalance hashindex datainfo
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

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

# HDF5's libraries, when the formats read it, come along on the link line.
set(MH_PC_HDF5 "")
if(MH_WITH_HDF5)
  foreach(l ${MH_HDF5_LIBS})
    string(APPEND MH_PC_HDF5 " ${l}")
  endforeach()
endif()
file(RELATIVE_PATH MH_PC_UP "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
configure_file(${PROJECT_SOURCE_DIR}/cmake/mhindex.pc.in
  ${PROJECT_BINARY_DIR}/mhindex.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/mhindex.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
