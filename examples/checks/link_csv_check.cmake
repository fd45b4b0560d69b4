# Runs link_csv on the bundled sample the way a user would, with HOME pointing at a scratch folder:
#   - an output path starting with "~" (in the job, or as the OUTPUT argument, which no shell has
#     expanded here) lands in that home, and no folder named "~" appears anywhere;
#   - the job's max_block_size reaches the large-block check.

include("${CMAKE_CURRENT_LIST_DIR}/check_helpers.cmake")

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/home" "${WORK}/jobs" "${WORK}/cwd")
set(ENV{HOME} "${WORK}/home")

bundled_job(to_home "~/from_job/graph.csv")
string(REGEX REPLACE "\nmax_block_size: [^\n]*" "" to_home "${to_home}")
file(WRITE "${WORK}/jobs/to_home.yml" "${to_home}")
file(WRITE "${WORK}/jobs/tight_blocks.yml" "${to_home}\nmax_block_size: 1\n")

function(expect_file path)
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "expected ${path}")
  endif()
endfunction()

run_expecting(0 "${LINK_CSV}" "${WORK}/jobs/to_home.yml")
expect_file("${WORK}/home/from_job/graph.csv")
run_expecting(0 "${LINK_CSV}" "${WORK}/jobs/to_home.yml" "~/from_argument/graph.parquet")
expect_file("${WORK}/home/from_argument/graph.parquet")
foreach(folder "${WORK}/cwd" "${WORK}/jobs")
  if(EXISTS "${folder}/~")
    message(FATAL_ERROR "a folder named '~' was created in ${folder}")
  endif()
endforeach()

run_expecting(1 "${LINK_CSV}" "${WORK}/jobs/tight_blocks.yml")
if(NOT run_err MATCHES "Large blocks detected" OR NOT run_err MATCHES "max_block_size=1\\)")
  message(FATAL_ERROR "max_block_size: 1 did not reach the large-block check:\n${run_err}")
endif()
