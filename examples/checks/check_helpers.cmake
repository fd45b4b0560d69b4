# Shared by the example checks, which run the built programs the way a user would:
#   cmake -DLINK_CSV=<program> -DCOMPILE_PROFILES=<program> -DDATA_DIR=<examples/data> -DWORK=<scratch>
#         [-DVELORA_VERSION=<version>] -P <check>.cmake

# Script mode starts without the project's policies.
cmake_policy(VERSION 3.25)

# Runs a program with the arguments after `expected_exit` from WORK/cwd and fails unless it exits
# with `expected_exit`. Leaves its standard output in `run_out` and its standard error in
# `run_err`. With MERGED first among the arguments both streams go to one pipe, as when a user
# pipes the program into a log, and `run_out` holds them in the order the program wrote them.
function(run_expecting expected_exit)
  set(command ${ARGN})
  set(error_variable err)
  if(ARGV1 STREQUAL "MERGED")
    list(POP_FRONT command)
    set(error_variable out)
  endif()
  file(MAKE_DIRECTORY "${WORK}/cwd")
  execute_process(COMMAND ${command} WORKING_DIRECTORY "${WORK}/cwd"
                  RESULT_VARIABLE exit_code OUTPUT_VARIABLE out ERROR_VARIABLE ${error_variable})
  if(NOT exit_code STREQUAL expected_exit)
    message(FATAL_ERROR "${command}\nexited with ${exit_code}, expected ${expected_exit}\n--- stdout\n${out}\n--- stderr\n${err}")
  endif()
  set(run_out "${out}" PARENT_SCOPE)
  set(run_err "${err}" PARENT_SCOPE)
endfunction()

# Fails unless `text` holds every fragment after `what` (plain text, not patterns).
function(expect_contains what text)
  foreach(fragment IN LISTS ARGN)
    string(FIND "${text}" "${fragment}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${what}: expected \"${fragment}\" in\n${text}")
    endif()
  endforeach()
endfunction()

function(expect_lacks what text fragment)
  string(FIND "${text}" "${fragment}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "${what}: did not expect \"${fragment}\" in\n${text}")
  endif()
endfunction()

# Fails unless `first` appears in `text`, and before `second`.
function(expect_before what text first second)
  expect_contains("${what}" "${text}" "${first}" "${second}")
  string(FIND "${text}" "${first}" first_at)
  string(FIND "${text}" "${second}" second_at)
  if(NOT first_at LESS second_at)
    message(FATAL_ERROR "${what}: expected \"${first}\" before \"${second}\" in\n${text}")
  endif()
endfunction()

# `text` with its first `search` replaced; fails when there is none, so a table row cannot
# silently test the unchanged file.
function(replace_first out_var search replacement text)
  string(FIND "${text}" "${search}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "\"${search}\" is not in the bundled file")
  endif()
  string(LENGTH "${search}" length)
  string(SUBSTRING "${text}" 0 ${at} before)
  math(EXPR rest "${at} + ${length}")
  string(SUBSTRING "${text}" ${rest} -1 after)
  set(${out_var} "${before}${replacement}${after}" PARENT_SCOPE)
endfunction()

# `text` with replace_first applied for each pair of a search and its replacement after it. The
# pairs travel as a list: keep square brackets balanced within each text.
function(replace_each out_var text)
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs search replacement)
    replace_first(text "${search}" "${replacement}" "${text}")
  endwhile()
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

# The bundled job with its relative paths made absolute, so that it can live in another folder,
# writing its graph to `output`.
function(bundled_job out_var output)
  file(READ "${DATA_DIR}/link_job.yml" job)
  string(REPLACE "    path: " "    path: ${DATA_DIR}/" job "${job}")
  string(REPLACE "overrides: overrides.csv" "overrides: ${DATA_DIR}/overrides.csv" job "${job}")
  string(REGEX REPLACE "\noutput: [^\n]*" "\noutput: ${output}" job "${job}")
  set(${out_var} "${job}" PARENT_SCOPE)
endfunction()

# The bundled profile configuration with its dataset paths made absolute and the identity graph
# taken from `id_graph`.
function(bundled_config out_var id_graph)
  file(READ "${DATA_DIR}/profiles/zuvo_config.yml" config)
  get_filename_component(repository "${DATA_DIR}/../.." ABSOLUTE)
  string(REGEX REPLACE "(\n  dataset: )[^\n]*" "\\1${id_graph}" config "${config}")
  string(REPLACE "    dataset: examples/" "    dataset: ${repository}/examples/" config "${config}")
  set(${out_var} "${config}" PARENT_SCOPE)
endfunction()
