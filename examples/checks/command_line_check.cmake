# What both programs share as command-line tools: --help and --version, exit code 2 for a wrong
# command line, and progress that reaches a pipe as it happens (each line before whatever the
# program writes after it, a phase's line before the phase's work).

include("${CMAKE_CURRENT_LIST_DIR}/check_helpers.cmake")

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/config")

foreach(program "${LINK_CSV}" "${COMPILE_PROFILES}")
  get_filename_component(name "${program}" NAME)
  foreach(flag --help -h)
    run_expecting(0 "${program}" ${flag})
    expect_contains("${name} ${flag}" "${run_out}" "usage: ${name}" "--help" "--version" "exit codes"
                    "0 " "1 " "2 " "examples/data/" "README.md")
  endforeach()
  run_expecting(0 "${program}" --version)
  expect_contains("${name} --version" "${run_out}" "velora ${VELORA_VERSION}")

  # No argument, an unknown option: the usage on standard error, exit code 2.
  run_expecting(2 "${program}")
  expect_contains("${name} without arguments" "${run_err}" "usage: ${name}")
  run_expecting(2 "${program}" "${DATA_DIR}/link_job.yml" --frobnicate)
  expect_contains("${name} --frobnicate" "${run_err}" "--frobnicate" "usage: ${name}")
endforeach()

run_expecting(0 "${COMPILE_PROFILES}" --help)
expect_contains("compile_profiles --help" "${run_out}" "--source-type" "--target-type" "--output-dir"
                "--benchmark" "--memory-limit" "--temp-dir" "3 ")
run_expecting(0 "${LINK_CSV}" --help)
expect_contains("link_csv --help" "${run_out}" "JOB.yml" "OUTPUT")

# Command lines that cannot run, and configurations that cannot be read: exit code 2.
run_expecting(2 "${LINK_CSV}" "${WORK}/no_such_job.yml")
expect_contains("link_csv, missing job file" "${run_err}" "no_such_job.yml")
run_expecting(2 "${LINK_CSV}" a.yml b.csv c.csv)
run_expecting(2 "${COMPILE_PROFILES}" "${DATA_DIR}/profiles" --source-type csv --target-type csv)
expect_contains("compile_profiles without --output-dir" "${run_err}" "--output-dir")
run_expecting(2 "${COMPILE_PROFILES}" "${DATA_DIR}/profiles" --source-type xlsx --target-type csv --output-dir out)
expect_contains("compile_profiles --source-type xlsx" "${run_err}" "xlsx")
run_expecting(2 "${COMPILE_PROFILES}" "${WORK}/no_such_folder" --source-type csv --target-type csv --output-dir out)
expect_contains("compile_profiles, missing folder" "${run_err}" "no_such_folder")

# Each step's line comes before the step's work: the staging of a dataset whose key repeats, and
# the linking that the large-block check refuses, print their lines before their errors.
bundled_job(job "${WORK}/graph.csv")
file(READ "${DATA_DIR}/newsletter_signups.csv" newsletter)
string(REGEX MATCH "\n[^\n]+\n" repeated_row "${newsletter}")
string(SUBSTRING "${repeated_row}" 1 -1 repeated_row)
file(WRITE "${WORK}/newsletter_repeated.csv" "${newsletter}${repeated_row}")
replace_first(repeated "${DATA_DIR}/newsletter_signups.csv" "${WORK}/newsletter_repeated.csv" "${job}")
file(WRITE "${WORK}/repeated_key.yml" "${repeated}")
run_expecting(1 MERGED "${LINK_CSV}" "${WORK}/repeated_key.yml")
expect_before("link_csv staging" "${run_out}" "staging newsletter" "ValueError")
string(REGEX REPLACE "\nmax_block_size: [^\n]*" "\nmax_block_size: 1" tight "${job}")
file(WRITE "${WORK}/tight_blocks.yml" "${tight}")
run_expecting(1 MERGED "${LINK_CSV}" "${WORK}/tight_blocks.yml")
expect_before("link_csv linking" "${run_out}" "linking" "Large blocks detected")

# compile_profiles: a run that fails while loading its inputs has said that it started loading.
bundled_config(config "${WORK}/no_such_graph.csv")
file(WRITE "${WORK}/config/zuvo_config.yml" "${config}")
run_expecting(1 MERGED "${COMPILE_PROFILES}" "${WORK}/config" --source-type csv --target-type csv --output-dir "${WORK}/out")
expect_before("compile_profiles extracting" "${run_out}" "Extracting data" "no_such_graph.csv")

# Lines reach a pipe as they are written, not when the program ends: a run killed by the file size
# limit while it writes its outputs (after everything else) has delivered every line before.
function(run_until_writing)
  execute_process(COMMAND sh -c "ulimit -f 4; exec \"$0\" \"$@\"" ${ARGN} WORKING_DIRECTORY "${WORK}"
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(run_out "${out}" PARENT_SCOPE)
endfunction()
file(WRITE "${WORK}/job_for_cut.yml" "${job}")
run_until_writing("${LINK_CSV}" "${WORK}/job_for_cut.yml")
expect_contains("link_csv killed while writing" "${run_out}" "staging crm" "linking" "identity graph:" "writing")
bundled_job(graph_job "${WORK}/cut_graph.csv")
file(WRITE "${WORK}/graph_job.yml" "${graph_job}")
run_expecting(0 "${LINK_CSV}" "${WORK}/graph_job.yml")
bundled_config(config "${WORK}/cut_graph.csv")
file(WRITE "${WORK}/config/zuvo_config.yml" "${config}")
run_until_writing("${COMPILE_PROFILES}" "${WORK}/config" --source-type csv --target-type csv
                  --output-dir "${WORK}/cut_profiles")
expect_contains("compile_profiles killed while writing" "${run_out}" "compiling the profiles" "Transforming data"
                "Writing outputs")
