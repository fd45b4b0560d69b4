# The demo pipeline on the bundled sample: link_csv writes an identity graph from the bundled job
# and compile_profiles builds the profiles from that graph. Also: the bundled job and
# configuration name the same graph file, the bundled consent values are ones the consent mapping
# reads, failed output checks give exit code 3 with the outputs written, and configuration keys
# that no section reads are named with the closest valid key.

include("${CMAKE_CURRENT_LIST_DIR}/check_helpers.cmake")

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/configs")

# The bundled configuration reads the graph that the bundled job writes, so that `make demo`
# compiles the profiles of its own identity run.
file(STRINGS "${DATA_DIR}/link_job.yml" job_output REGEX "^output: ")
string(REGEX REPLACE "^output: *" "" job_output "${job_output}")
get_filename_component(job_output "${job_output}" ABSOLUTE BASE_DIR "${DATA_DIR}")
file(STRINGS "${DATA_DIR}/profiles/zuvo_config.yml" config_graph REGEX "^  dataset: ")
string(REGEX REPLACE "^  dataset: *" "" config_graph "${config_graph}")
get_filename_component(config_graph "${config_graph}" ABSOLUTE BASE_DIR "${DATA_DIR}/../..")
if(NOT job_output STREQUAL config_graph)
  message(FATAL_ERROR "the bundled job writes ${job_output}, but the bundled configuration reads ${config_graph}")
endif()

# Every consent value of the bundled preferences is one the mapping reads as granted or denied,
# or says plainly that the consent is unknown.
file(STRINGS "${DATA_DIR}/profiles/crm_preferences.csv" preferences)
list(POP_FRONT preferences header)
foreach(line IN LISTS preferences)
  string(REPLACE "," ";" cells "${line}")
  list(GET cells 1 email_opt_in)
  list(GET cells 2 sms_opt_in)
  foreach(value "${email_opt_in}" "${sms_opt_in}")
    string(TOUPPER "${value}" value)
    if(NOT value MATCHES "^(TRUE|GRANTED|YES|1|FALSE|DENIED|NO|0|UNKNOWN)$")
      message(FATAL_ERROR "crm_preferences.csv holds the consent value '${value}', which the mapping reads as unknown:\n${line}")
    endif()
  endforeach()
endforeach()

# The pipeline.
bundled_job(job "${WORK}/graph.csv")
file(WRITE "${WORK}/job.yml" "${job}")
run_expecting(0 "${LINK_CSV}" "${WORK}/job.yml")
bundled_config(bundled "${WORK}/graph.csv")
file(MAKE_DIRECTORY "${WORK}/configs/bundled")
file(WRITE "${WORK}/configs/bundled/zuvo_config.yml" "${bundled}")
run_expecting(0 "${COMPILE_PROFILES}" "${WORK}/configs/bundled" --source-type csv --target-type csv
              --output-dir "${WORK}/profiles")
expect_lacks("the bundled configuration" "${run_err}" "warning")

# The demographic table holds one row for each profile of the graph just written.
function(column_values out_var csv_file column)
  file(READ "${csv_file}" content)
  string(FIND "${content}" "\n" header_end)
  string(SUBSTRING "${content}" 0 ${header_end} header)
  math(EXPR rows_start "${header_end} + 1")
  string(SUBSTRING "${content}" ${rows_start} -1 rows)
  string(REPLACE "," ";" header "${header}")
  list(FIND header "${column}" index)
  string(REPEAT "[^,\n]*," ${index} skipped)
  # Each row ends with a line break, so every match is one whole row.
  string(REGEX REPLACE "${skipped}([^,\n]*)[^\n]*\n" "\\1;" values "${rows}")
  list(REMOVE_DUPLICATES values)
  list(SORT values)
  set(${out_var} "${values}" PARENT_SCOPE)
endfunction()
column_values(graph_profiles "${WORK}/graph.csv" profile_id)
column_values(demographic_profiles "${WORK}/profiles/dim_zuvo_demographic.csv" profile_id)
list(LENGTH graph_profiles profiles)
if(profiles LESS 2 OR NOT graph_profiles STREQUAL demographic_profiles)
  message(FATAL_ERROR "the profiles compiled are not those of the graph link_csv wrote:\n${graph_profiles}\n${demographic_profiles}")
endif()

# Written, but an output check failed: exit code 3, the check named, the tables written.
replace_first(negative "  - name: total_spend\n"
              "  - name: refunds\n    source: orders\n    measure: -COALESCE(SUM(amount), 0)\n    window: lifetime\n  - name: total_spend\n"
              "${bundled}")
file(MAKE_DIRECTORY "${WORK}/configs/negative")
file(WRITE "${WORK}/configs/negative/zuvo_config.yml" "${negative}")
run_expecting(3 "${COMPILE_PROFILES}" "${WORK}/configs/negative" --source-type csv --target-type csv
              --output-dir "${WORK}/negative")
expect_contains("failed check" "${run_err}" "metrics_refunds_non_negative")
file(READ "${WORK}/negative/dim_zuvo_metric.csv" metrics LIMIT 200)
expect_contains("failed check: the tables are written" "${metrics}" "refunds")

# Keys that no section reads: one row each, the case's name, the exit code the run then has,
# pairs of a text of the bundled configuration (its first occurrence) and its replacement, and
# the fragments the warning must hold.
function(config_case name)
  cmake_parse_arguments(PARSE_ARGV 1 case "" "EXIT" "REPLACE;EXPECT")
  replace_each(config "${bundled}" ${case_REPLACE})
  file(MAKE_DIRECTORY "${WORK}/configs/${name}")
  file(WRITE "${WORK}/configs/${name}/zuvo_config.yml" "${config}")
  run_expecting(${case_EXIT} "${COMPILE_PROFILES}" "${WORK}/configs/${name}" --source-type csv --target-type csv
                --output-dir "${WORK}/out/${name}")
  expect_contains("${name}" "${run_err}" "warning" ${case_EXPECT})
endfunction()

config_case(section EXIT 0 REPLACE "\nsegments:\n" "\nsegmnets:\n"
            EXPECT "'segmnets'" "did you mean 'segments'?")
# The library's own check then fails on the section it misses: the warning comes first.
config_case(section_required EXIT 2 REPLACE "\nprecedence:\n" "\nprecedance:\n"
            EXPECT "'precedance'" "did you mean 'precedence'?")
config_case(source_key EXIT 2 REPLACE "    id_column: account_id\n" "    id_colum: account_id\n"
            EXPECT "sources[1]" "'id_colum'" "did you mean 'id_column'?")
config_case(id_graph_key EXIT 2 REPLACE "  source_id_column: source_id\n" "  source_id_colum: source_id\n"
            EXPECT "id_graph" "'source_id_colum'" "did you mean 'source_id_column'?")
config_case(consent_mapping_key EXIT 0 REPLACE "      column: sms_opt_in\n" "      colum: sms_opt_in\n"
            EXPECT "consent.mappings[1]" "'colum'" "did you mean 'column'?")
config_case(precedence_field EXIT 0 REPLACE "\n  email:\n    strategy: coalesce\n" "\n  emial:\n    strategy: coalesce\n"
            EXPECT "precedence" "'emial'" "did you mean 'email'?")
config_case(metric_key EXIT 2 REPLACE "    window: 12_months\n" "    windw: 12_months\n"
            EXPECT "metrics[2]" "'windw'" "did you mean 'window'?")
config_case(cohort_key EXIT 2 REPLACE "      thresholds: " "      threshold: "
            EXPECT "segments[4].boundaries" "'threshold'" "did you mean 'thresholds'?")
config_case(deduplication_table EXIT 0 REPLACE "      consent:\n        strategy: most_recent\n"
                                                "      consnet:\n        strategy: most_recent\n"
            EXPECT "segments[3].fact_deduplication" "'consnet'" "did you mean 'consent'?")
config_case(deduplication_key EXIT 0 REPLACE "        order_by: " "        orderby: "
            EXPECT "segments[3].fact_deduplication.consent" "'orderby'" "did you mean 'order_by'?")
config_case(output_name EXIT 2 REPLACE "  dimensions: dim_zuvo_demographic\n" "  dimension: dim_zuvo_demographic\n"
            EXPECT "output_names" "'dimension'" "did you mean 'dimensions'?")

# Configurations the run cannot follow as written, refused before anything is loaded: one row each,
# the case's name, pairs of a text of the bundled configuration and its replacement, and the
# fragments the error must hold.
function(refused_config name)
  cmake_parse_arguments(PARSE_ARGV 1 case "" "" "REPLACE;EXPECT")
  replace_each(config "${bundled}" ${case_REPLACE})
  file(MAKE_DIRECTORY "${WORK}/configs/${name}")
  file(WRITE "${WORK}/configs/${name}/zuvo_config.yml" "${config}")
  run_expecting(2 "${COMPILE_PROFILES}" "${WORK}/configs/${name}" --source-type csv --target-type csv
                --output-dir "${WORK}/out/${name}")
  expect_contains("${name}" "${run_err}" ${case_EXPECT})
  expect_lacks("${name}: nothing may be loaded" "${run_out}" "Extracting data")
endfunction()

# A second section of a name would replace the first one's twelve segments without a word.
string(FIND "${bundled}" "\nsegments:\n" segments_at)
string(SUBSTRING "${bundled}" 0 ${segments_at} before_segments)
string(REGEX MATCHALL "\n" line_breaks "${before_segments}")
list(LENGTH line_breaks segments_line)
math(EXPR segments_line "${segments_line} + 2")
refused_config(repeated_section REPLACE "\noutput_names:\n" "\nsegments: []\noutput_names:\n"
               EXPECT "repeated_section/zuvo_config.yml"
                      "the key 'segments' is repeated at the top level: it was given at line ${segments_line} already")
refused_config(repeated_source_key REPLACE "    suffix: orders\n" "    suffix: orders\n    dataset: examples/data/profiles/store_purchases.csv\n"
               EXPECT "the key 'dataset' is repeated in sources[4]")
# A copied fact block: both files would go into one table.
refused_config(repeated_source_name REPLACE "  - name: store_purchases\n" "  - name: orders\n"
               EXPECT "Sources[4] and sources[5] are both named 'orders'")
refused_config(no_consent_mappings REPLACE "  mappings:\n    - source: crm_preferences\n" "  mappings: []\n  unread:\n    - source: crm_preferences\n"
               EXPECT "consent.mappings is required but not specified")

# Memory caps: one that is no positive size is a wrong command line; running out of memory names
# the step, the cap and the option.
foreach(cap "-1MB" "-1" "-5GB" "none" "lots" "0")
  run_expecting(2 "${COMPILE_PROFILES}" "${WORK}/configs/bundled" --source-type csv --target-type csv
                --output-dir "${WORK}/capped" --memory-limit "${cap}")
  expect_contains("--memory-limit ${cap}" "${run_err}" "--memory-limit '${cap}' is not a positive size")
endforeach()
foreach(case "1KB;opening its database" "1MB;loading the identity graph")
  list(GET case 0 cap)
  list(GET case 1 step)
  run_expecting(1 "${COMPILE_PROFILES}" "${WORK}/configs/bundled" --source-type csv --target-type csv
                --output-dir "${WORK}/capped" --memory-limit "${cap}")
  expect_contains("--memory-limit ${cap}" "${run_err}"
                  "compile_profiles: out of memory in ${step}: the run needs more than the cap of ${cap} that --memory-limit sets")
endforeach()
