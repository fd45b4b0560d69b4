# Finds the libphonenumber that velora links: its own static build (scripts/build-libphonenumber.sh),
# libvelora_phonenumber.a in PHONENUMBER_LIBRARY_SEARCH_DIRS and nowhere else, never a system
# libphonenumber. Its headers (phonenumbers/ in PHONENUMBER_INCLUDE_SEARCH_DIRS) are needed to
# build velora, not by an installed velora's users. Defines the imported target
# Phonenumber::phonenumber with the libraries it needs (Debian's protobuf, abseil and ICU) and the
# definition that renames its namespace to velora_i18n, which code including its headers must be
# compiled with. Shared by velora's own build and by its installed package configuration.

find_library(VELORA_PHONENUMBER_LIBRARY NAMES libvelora_phonenumber.a PATHS ${PHONENUMBER_LIBRARY_SEARCH_DIRS}
             NO_DEFAULT_PATH)
find_path(VELORA_PHONENUMBER_INCLUDE_DIR phonenumbers/phonenumberutil.h PATHS ${PHONENUMBER_INCLUDE_SEARCH_DIRS}
          NO_DEFAULT_PATH)

find_package(Protobuf QUIET)
find_package(absl CONFIG QUIET)
find_package(ICU QUIET COMPONENTS i18n uc)
find_package(Threads QUIET)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Phonenumber
  REQUIRED_VARS VELORA_PHONENUMBER_LIBRARY Protobuf_FOUND absl_FOUND ICU_FOUND Threads_FOUND)

if(Phonenumber_FOUND AND NOT TARGET Phonenumber::phonenumber)
  add_library(Phonenumber::phonenumber STATIC IMPORTED)
  set_target_properties(Phonenumber::phonenumber PROPERTIES
    IMPORTED_LOCATION "${VELORA_PHONENUMBER_LIBRARY}"
    IMPORTED_LINK_INTERFACE_LANGUAGES CXX
    INTERFACE_COMPILE_DEFINITIONS "i18n=velora_i18n"
    INTERFACE_LINK_LIBRARIES
      "protobuf::libprotobuf;absl::node_hash_map;absl::node_hash_set;absl::flat_hash_map;absl::flat_hash_set;absl::strings;ICU::i18n;ICU::uc;Threads::Threads")
  if(VELORA_PHONENUMBER_INCLUDE_DIR)
    set_target_properties(Phonenumber::phonenumber PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${VELORA_PHONENUMBER_INCLUDE_DIR}")
  endif()
endif()
