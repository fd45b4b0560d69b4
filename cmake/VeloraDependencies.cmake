# Locates velora's third-party libraries. DuckDB comes from DUCKDB_ROOT (option or environment)
# or from third_party/duckdb, which scripts/install-deps.sh fills.
set(DUCKDB_ROOT "$ENV{DUCKDB_ROOT}" CACHE PATH "Prefix holding include/duckdb.h and lib/libduckdb.so")
if(NOT DUCKDB_ROOT)
  set(DUCKDB_ROOT "${CMAKE_CURRENT_SOURCE_DIR}/third_party/duckdb" CACHE PATH "" FORCE)
endif()
find_path(DUCKDB_INCLUDE_DIR duckdb.h PATHS "${DUCKDB_ROOT}/include" NO_DEFAULT_PATH REQUIRED)
find_library(DUCKDB_LIBRARY duckdb PATHS "${DUCKDB_ROOT}/lib" NO_DEFAULT_PATH REQUIRED)
get_filename_component(DUCKDB_LIBRARY_DIR "${DUCKDB_LIBRARY}" DIRECTORY)
add_library(DuckDB::duckdb SHARED IMPORTED GLOBAL)
set_target_properties(DuckDB::duckdb PROPERTIES
  IMPORTED_LOCATION "${DUCKDB_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${DUCKDB_INCLUDE_DIR}")

# libphonenumber ships neither a CMake nor a pkg-config file.
find_path(PHONENUMBER_INCLUDE_DIR phonenumbers/phonenumberutil.h REQUIRED)
find_library(PHONENUMBER_LIBRARY phonenumber REQUIRED)
add_library(Phonenumber::phonenumber UNKNOWN IMPORTED GLOBAL)
set_target_properties(Phonenumber::phonenumber PROPERTIES
  IMPORTED_LOCATION "${PHONENUMBER_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${PHONENUMBER_INCLUDE_DIR}")

find_package(ICU REQUIRED COMPONENTS i18n uc)
find_package(yaml-cpp REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(Threads REQUIRED)
