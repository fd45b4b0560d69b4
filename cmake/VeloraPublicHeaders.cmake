# The public headers: velora/velora.hpp and every velora header it reaches through #include
# "velora/...". Computed when needed rather than listed, so a header that a public one starts to
# include is shipped with it, and an internal helper never is.
#
# The install step calls velora_install_public_headers; as a script,
#   cmake -DVELORA_SOURCE_DIR=<repo>/src -P cmake/VeloraPublicHeaders.cmake
# prints their paths relative to VELORA_SOURCE_DIR, one a line.

# Install scripts and script mode start without the project's policies.
cmake_policy(VERSION 3.25)

function(velora_public_headers source_dir out_var)
  set(pending "velora/velora.hpp")
  set(found "")
  while(pending)
    list(POP_FRONT pending header)
    if(header IN_LIST found)
      continue()
    endif()
    if(NOT EXISTS "${source_dir}/${header}")
      message(FATAL_ERROR "public header ${header} is included but missing from ${source_dir}")
    endif()
    list(APPEND found "${header}")
    file(STRINGS "${source_dir}/${header}" include_lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"velora/")
    foreach(line IN LISTS include_lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" included "${line}")
      list(APPEND pending "${included}")
    endforeach()
  endwhile()
  list(SORT found)
  set(${out_var} "${found}" PARENT_SCOPE)
endfunction()

# Copies the public headers to <include_dir>/velora/...; run at install time, where file(INSTALL)
# honours DESTDIR and records every file in the install manifest.
function(velora_install_public_headers source_dir include_dir)
  velora_public_headers("${source_dir}" headers)
  foreach(header IN LISTS headers)
    get_filename_component(subdir "${header}" DIRECTORY)
    file(INSTALL "${source_dir}/${header}" DESTINATION "${include_dir}/${subdir}")
  endforeach()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT VELORA_SOURCE_DIR)
    message(FATAL_ERROR "set VELORA_SOURCE_DIR to the folder holding velora/velora.hpp")
  endif()
  velora_public_headers("${VELORA_SOURCE_DIR}" headers)
  foreach(header IN LISTS headers)
    execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${header}")
  endforeach()
endif()
