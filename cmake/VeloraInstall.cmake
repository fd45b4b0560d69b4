# `cmake --install`: the public headers, the library, DuckDB's library and header, velora's
# libphonenumber for a static velora, and the package configuration that gives
# find_package(velora) the target velora::velora.
#
# DuckDB is installed with velora, so an installed prefix is complete on its own: libvelora.so
# finds libduckdb.so beside itself through its $ORIGIN RUNPATH, and the package configuration
# finds both in the prefix (falling back to DUCKDB_ROOT only when the prefix lacks them).

include(CMakePackageConfigHelpers)

set(VELORA_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/velora")

install(TARGETS velora EXPORT veloraTargets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(EXPORT veloraTargets NAMESPACE velora:: DESTINATION "${VELORA_INSTALL_CMAKEDIR}")

install(CODE "
  include(\"${CMAKE_CURRENT_LIST_DIR}/VeloraPublicHeaders.cmake\")
  velora_install_public_headers(\"${PROJECT_SOURCE_DIR}/src\"
                                \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_INCLUDEDIR}\")")

# A static velora's users link velora's own build of libphonenumber too; a shared one holds it.
if(BUILD_SHARED_LIBS)
  set(VELORA_LINKS_PHONENUMBER FALSE)
else()
  set(VELORA_LINKS_PHONENUMBER TRUE)
  install(FILES "${VELORA_PHONENUMBER_LIBRARY}" DESTINATION "${CMAKE_INSTALL_LIBDIR}")
endif()

# The release's file may be a symlink; install what it points to under the name the linker uses.
file(REAL_PATH "${DUCKDB_LIBRARY}" VELORA_DUCKDB_LIBRARY_FILE)
install(FILES "${VELORA_DUCKDB_LIBRARY_FILE}" DESTINATION "${CMAKE_INSTALL_LIBDIR}" RENAME libduckdb.so)
install(FILES "${DUCKDB_INCLUDE_DIR}/duckdb.h" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")

configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/veloraConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/veloraConfig.cmake"
  INSTALL_DESTINATION "${VELORA_INSTALL_CMAKEDIR}"
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR)
# 0.x releases change the API between minor versions.
write_basic_package_version_file("${PROJECT_BINARY_DIR}/veloraConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion)
install(FILES
  "${PROJECT_BINARY_DIR}/veloraConfig.cmake"
  "${PROJECT_BINARY_DIR}/veloraConfigVersion.cmake"
  "${CMAKE_CURRENT_LIST_DIR}/FindDuckDB.cmake"
  "${CMAKE_CURRENT_LIST_DIR}/FindPhonenumber.cmake"
  DESTINATION "${VELORA_INSTALL_CMAKEDIR}")
