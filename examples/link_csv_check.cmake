# Runs link_csv on the bundled sample the way a user would, with HOME pointing at a scratch folder:
#   - an output path starting with "~" (in the job, or as the OUTPUT argument, which no shell has
#     expanded here) lands in that home, and no folder named "~" appears anywhere;
#   - the job's max_block_size reaches the large-block check.
# Called by ctest: cmake -DLINK_CSV=<program> -DDATA_DIR=<examples/data> -DWORK=<scratch> -P this file.

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/home" "${WORK}/jobs" "${WORK}/cwd")
set(ENV{HOME} "${WORK}/home")

# The bundled job, its relative paths made absolute so that it can live in another folder.
file(READ "${DATA_DIR}/link_job.yml" bundled)
string(REPLACE "    path: " "    path: ${DATA_DIR}/" bundled "${bundled}")
string(REPLACE "overrides: overrides.csv" "overrides: ${DATA_DIR}/overrides.csv" bundled "${bundled}")
string(REGEX REPLACE "\noutput: [^\n]*" "\noutput: ~/from_job/graph.csv" to_home "${bundled}")
string(REGEX REPLACE "\nmax_block_size: [^\n]*" "" to_home "${to_home}")
file(WRITE "${WORK}/jobs/to_home.yml" "${to_home}")
file(WRITE "${WORK}/jobs/tight_blocks.yml" "${to_home}\nmax_block_size: 1\n")

function(run_link_csv expected_exit)
  execute_process(COMMAND "${LINK_CSV}" ${ARGN} WORKING_DIRECTORY "${WORK}/cwd"
                  RESULT_VARIABLE exit_code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT exit_code STREQUAL expected_exit)
    message(FATAL_ERROR "link_csv ${ARGN} exited with ${exit_code}, expected ${expected_exit}\n${out}\n${err}")
  endif()
  set(stderr_text "${err}" PARENT_SCOPE)
endfunction()

function(expect_file path)
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "expected ${path}")
  endif()
endfunction()

run_link_csv(0 "${WORK}/jobs/to_home.yml")
expect_file("${WORK}/home/from_job/graph.csv")
run_link_csv(0 "${WORK}/jobs/to_home.yml" "~/from_argument/graph.parquet")
expect_file("${WORK}/home/from_argument/graph.parquet")
foreach(folder "${WORK}/cwd" "${WORK}/jobs")
  if(EXISTS "${folder}/~")
    message(FATAL_ERROR "a folder named '~' was created in ${folder}")
  endif()
endforeach()

run_link_csv(1 "${WORK}/jobs/tight_blocks.yml")
if(NOT stderr_text MATCHES "Large blocks detected" OR NOT stderr_text MATCHES "max_block_size=1\\)")
  message(FATAL_ERROR "max_block_size: 1 did not reach the large-block check:\n${stderr_text}")
endif()
