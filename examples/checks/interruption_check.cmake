# Ctrl-C and SIGTERM: both programs, stopped while they hold their output folder's lock, end with
# 128 + the signal's number, say so, and leave in the folder neither the lock file nor a
# temporary file. Each program is frozen (SIGSTOP) as soon as it prints the line of a step that
# runs with the lock held, so that the signal arrives inside that step however fast the machine.

include("${CMAKE_CURRENT_LIST_DIR}/check_helpers.cmake")

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/config")

# Inputs large enough that the step after the line takes a while.
execute_process(COMMAND sh -c "awk 'BEGIN { print \"id,first,email\"; for (i = 0; i < 300000; i++) print i \",name\" i \",u\" i \"@example.com\" }' > big.csv
                               awk 'BEGIN { print \"source_dataset,source_id,profile_id\"; for (i = 0; i < 300000; i++) print \"crm,C\" i \",p\" i }' > big_graph.csv"
                WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE generated)
if(NOT generated EQUAL 0)
  message(FATAL_ERROR "could not generate the inputs")
endif()
file(WRITE "${WORK}/job.yml" "id_graph_properties: [first_name, email]
datasets:
  - name: big
    path: big.csv
    key: id
    fields:
      first: {type: text, mapping: first_name}
      email: {type: email, mapping: email}
linkage:
  blocking_rules:
    - columns: [email]
output: graph_out/graph.csv
")
bundled_config(config "${WORK}/big_graph.csv")
file(WRITE "${WORK}/config/zuvo_config.yml" "${config}")

# Runs the program after `signal` and `line` in the background, freezes it once its output shows
# `line`, sends `signal` (INT, TERM) and lets it go on; leaves its exit code in `stopped_exit` and
# its output in `stopped_out`. A shell starts a background job ignoring SIGINT, which a program
# keeps ignoring, so the job is started with the signals' default actions, as from a terminal.
function(stop_at signal line)
  set(ENV{SIGNAL} "${signal}")
  set(ENV{LINE} "${line}")
  execute_process(
    COMMAND sh -c "env --default-signal=INT,TERM \"$@\" > run.log 2>&1 &
                   pid=$!
                   tries=0
                   until grep -q \"$LINE\" run.log || [ $tries -ge 6000 ]; do sleep 0.01; tries=$((tries + 1)); done
                   kill -STOP $pid; kill -$SIGNAL $pid; kill -CONT $pid
                   wait $pid" sh ${ARGN}
    WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE exit_code)
  file(READ "${WORK}/run.log" out)
  set(stopped_exit "${exit_code}" PARENT_SCOPE)
  set(stopped_out "${out}" PARENT_SCOPE)
endfunction()

function(expect_nothing_left what folder)
  file(GLOB left LIST_DIRECTORIES true RELATIVE "${folder}" "${folder}/.velora*")
  if(left)
    message(FATAL_ERROR "${what}: left behind in ${folder}: ${left}")
  endif()
endfunction()

foreach(case "INT;130;SIGINT" "TERM;143;SIGTERM")
  list(GET case 0 signal)
  list(GET case 1 expected)
  list(GET case 2 name)
  stop_at(${signal} "staging big" "${LINK_CSV}" "${WORK}/job.yml")
  if(NOT stopped_exit STREQUAL expected)
    message(FATAL_ERROR "link_csv stopped by ${name} exited with ${stopped_exit}, expected ${expected}:\n${stopped_out}")
  endif()
  expect_contains("link_csv stopped by ${name}" "${stopped_out}" "link_csv: stopped by ${name}")
  expect_lacks("link_csv stopped by ${name}" "${stopped_out}" "wrote ")
  expect_nothing_left("link_csv stopped by ${name}" "${WORK}/graph_out")

  file(MAKE_DIRECTORY "${WORK}/profiles")
  stop_at(${signal} "Extracting data" "${COMPILE_PROFILES}" "${WORK}/config" --source-type csv --target-type csv
          --output-dir "${WORK}/profiles")
  if(NOT stopped_exit STREQUAL expected)
    message(FATAL_ERROR "compile_profiles stopped by ${name} exited with ${stopped_exit}, expected ${expected}:\n${stopped_out}")
  endif()
  expect_contains("compile_profiles stopped by ${name}" "${stopped_out}" "compile_profiles: stopped by ${name}")
  expect_nothing_left("compile_profiles stopped by ${name}" "${WORK}/profiles")
endforeach()
