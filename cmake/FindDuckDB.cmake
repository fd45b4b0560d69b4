# Finds DuckDB's C API, duckdb.h in DUCKDB_INCLUDE_SEARCH_DIRS and libduckdb.so in
# DUCKDB_LIBRARY_SEARCH_DIRS, and nowhere else: velora is built and used against one pinned
# release, never against whatever a system path happens to hold. Defines the imported target
# DuckDB::duckdb. Shared by velora's own build and by its installed package configuration.

find_path(DUCKDB_INCLUDE_DIR duckdb.h PATHS ${DUCKDB_INCLUDE_SEARCH_DIRS} NO_DEFAULT_PATH)
find_library(DUCKDB_LIBRARY duckdb PATHS ${DUCKDB_LIBRARY_SEARCH_DIRS} NO_DEFAULT_PATH)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(DuckDB REQUIRED_VARS DUCKDB_LIBRARY DUCKDB_INCLUDE_DIR)

if(DuckDB_FOUND AND NOT TARGET DuckDB::duckdb)
  add_library(DuckDB::duckdb SHARED IMPORTED)
  set_target_properties(DuckDB::duckdb PROPERTIES
    IMPORTED_LOCATION "${DUCKDB_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${DUCKDB_INCLUDE_DIR}")
endif()
