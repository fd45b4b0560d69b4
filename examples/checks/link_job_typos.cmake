# Job files with one slip each: link_csv refuses every one with exit code 2 before it stages a
# record, and its message names what is wrong, what would be valid and the closest valid name.
# The bundled job itself, and its probabilistic form, still run.

include("${CMAKE_CURRENT_LIST_DIR}/check_helpers.cmake")

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/jobs")
bundled_job(bundled "${WORK}/graph.csv")

# One row of the table: the case's name, pairs of a text of the bundled job (its first occurrence)
# and its replacement, then the fragments the error must hold.
function(job_case name)
  cmake_parse_arguments(PARSE_ARGV 1 case "" "" "REPLACE;EXPECT")
  replace_each(job "${bundled}" ${case_REPLACE})
  file(WRITE "${WORK}/jobs/${name}.yml" "${job}")
  run_expecting(2 "${LINK_CSV}" "${WORK}/jobs/${name}.yml")
  expect_contains("${name}" "${run_err}" ${case_EXPECT})
  expect_lacks("${name}: nothing may be staged" "${run_out}" "staging")
endfunction()

# Keys nobody reads: of the job, a dataset, a field, the linkage settings and a rule.
job_case(job_key REPLACE "max_block_size: 100" "max_blocksize: 100"
         EXPECT "'max_blocksize'" "did you mean 'max_block_size'?" "duckdb_memory_limit")
job_case(linkage_key REPLACE "  blocking_rules:" "  bloking_rules:"
         EXPECT "'bloking_rules'" "did you mean 'blocking_rules'?" "linkage_model, blocking_rules, comparisons, matching_rules")
job_case(dataset_key REPLACE "    key: CustomerID" "    kye: CustomerID"
         EXPECT "dataset 1 (crm)" "'kye'" "did you mean 'key'?")
job_case(field_key REPLACE "FirstName: {type: text, mapping: first_name}" "FirstName: {type: text, maping: first_name}"
         EXPECT "dataset 1 (crm)" "FirstName" "'maping'" "did you mean 'mapping'?")
job_case(rule_key REPLACE "    - columns: [phone]" "    - colums: [phone]"
         EXPECT "blocking_rules" "'colums'" "did you mean 'columns'?")

# Names the program does not support.
job_case(model_name REPLACE "linkage_model: det" "linkage_model: probabilistic"
         EXPECT "'probabilistic'" "det, prob" "did you mean 'prob'?")
job_case(comparisons_unsupported REPLACE "comparisons: [first_name, last_name, email, birthdate]" "comparisons: [first_name, surname, phone]"
         EXPECT "'surname'" "'phone'" "first_name, last_name, email, birthdate")
job_case(comparisons_none_supported REPLACE "comparisons: [first_name, last_name, email, birthdate]" "comparisons: [zip_code, city]"
         EXPECT "'zip_code'" "'city'")
job_case(comparison_not_a_property
         REPLACE "zip_code,\n                      birthdate, " "zip_code,\n                      "
                 "      BirthDate: {type: text, mapping: birthdate}\n" "      # no birth date\n"
         EXPECT "comparison 'birthdate'" "id_graph_properties")
job_case(rule_column_not_a_property REPLACE "    - columns: [phone]" "    - columns: [phone_number]"
         EXPECT "'phone_number'" "did you mean 'phone'?")
job_case(mapping_not_a_property REPLACE "Zip: {type: text, mapping: zip_code}" "Zip: {type: text, mapping: zipcode}"
         EXPECT "dataset 1 (crm)" "'zipcode'" "did you mean 'zip_code'?")

# Files and columns, checked for every dataset before the first is staged.
job_case(third_path_missing REPLACE "path: ${DATA_DIR}/newsletter_signups.csv" "path: ${DATA_DIR}/newsletter_signup.csv"
         EXPECT "dataset 3 (newsletter)" "newsletter_signup.csv")
job_case(key_column_missing REPLACE "    key: account_id" "    key: acount_id"
         EXPECT "dataset 2 (webshop)" "key column 'acount_id'" "did you mean 'account_id'?")
job_case(field_column_missing REPLACE "      email_address: {type: email" "      emailaddress: {type: email"
         EXPECT "dataset 2 (webshop)" "'emailaddress'" "did you mean 'email_address'?")
job_case(overrides_missing REPLACE "overrides: ${DATA_DIR}/overrides.csv" "overrides: ${DATA_DIR}/overide.csv"
         EXPECT "overide.csv")

# A key given twice: the later value would replace the earlier one without a word.
job_case(repeated_key REPLACE "\nmax_block_size: 100" "\nlinkage:\n  blocking_rules:\n    - columns: [email]\nmax_block_size: 100"
         EXPECT "repeated_key.yml" "the key 'linkage' is repeated at the top level: it was given at line 55 already")
job_case(repeated_nested_key REPLACE "    key: account_id\n" "    key: account_id\n    path: ${DATA_DIR}/crm_customers.csv\n"
         EXPECT "repeated_nested_key.yml" "the key 'path' is repeated in datasets[1]: it was given at line 29 already")
# Two datasets of one name stage the second one's repeated keys as nothing.
job_case(repeated_dataset_name REPLACE "  - name: newsletter" "  - name: crm"
         EXPECT "datasets 1 and 3 are both named 'crm'")
job_case(repeated_property REPLACE "last_name, email, phone," "last_name, email, email, phone,"
         EXPECT "'id_graph_properties' names 'email' twice")

# Values out of range.
job_case(threshold_below_zero REPLACE "match_threshold: 0.7" "match_threshold: -0.5"
         EXPECT "'match_threshold' must be between 0 and 1" "got -0.5")
job_case(threshold_above_one REPLACE "match_threshold: 0.7" "match_threshold: 95"
         EXPECT "'match_threshold' must be between 0 and 1" "got 95")
job_case(block_size_below_one REPLACE "max_block_size: 100" "max_block_size: -1"
         EXPECT "'max_block_size' must be at least 1" "got -1")
foreach(cap "-1MB" "\"-1MB\"" "-1" "-5GB" "none" "lots" "0")
  string(MAKE_C_IDENTIFIER "memory_limit_${cap}" name)
  job_case(${name} REPLACE "match_threshold: 0.7" "match_threshold: 0.7\nduckdb_memory_limit: ${cap}"
           EXPECT "'duckdb_memory_limit'" "is not a positive size such as 512MB or 4GB")
endforeach()

# The output, checked before staging: a folder, a path under a regular file, a folder another run holds.
file(MAKE_DIRECTORY "${WORK}/a_folder")
job_case(output_is_a_folder REPLACE "output: ${WORK}/graph.csv" "output: ${WORK}/a_folder"
         EXPECT "'output' ${WORK}/a_folder is a folder")
file(WRITE "${WORK}/a_file" "x")
job_case(output_under_a_file REPLACE "output: ${WORK}/graph.csv" "output: ${WORK}/a_file/graph.csv"
         EXPECT "${WORK}/a_file is a file, not a folder")
file(WRITE "${WORK}/jobs/locked.yml" "${bundled}")
file(MAKE_DIRECTORY "${WORK}/locked")
run_expecting(2 flock "${WORK}/locked/.velora.lock" "${LINK_CSV}" "${WORK}/jobs/locked.yml" "${WORK}/locked/graph.csv")
expect_contains("locked output folder" "${run_err}" "Output folder '${WORK}/locked' is in use by another run")
expect_lacks("locked output folder: nothing may be staged" "${run_out}" "staging")

# Out of memory: the step, the cap and the key that sets it.
foreach(case "1KB;opening the database" "1MB;staging crm (crm_customers.csv)")
  list(GET case 0 cap)
  list(GET case 1 step)
  replace_first(capped "match_threshold: 0.7" "match_threshold: 0.7\nduckdb_memory_limit: ${cap}" "${bundled}")
  file(WRITE "${WORK}/jobs/capped.yml" "${capped}")
  run_expecting(1 "${LINK_CSV}" "${WORK}/jobs/capped.yml")
  expect_contains("capped at ${cap}" "${run_err}"
                  "link_csv: out of memory in ${step}: the run needs more than the cap of ${cap} that duckdb_memory_limit sets")
endforeach()

# A file whose header repeats a name, or one of whose lines is short, is refused naming it: the
# repeated column's values would be ignored, and a short line would make the whole header one column.
file(READ "${DATA_DIR}/newsletter_signups.csv" signups)
string(REPLACE "signup_id,given_name,family_name,email,zip,person_ref" "signup_id,given_name,Given_Name,email,zip,person_ref"
       repeated "${signups}")
file(WRITE "${WORK}/repeated.csv" "${repeated}")
string(REPLACE "N-002,Aisha,Thomas,aishathomas57@gmail.com,30303,P0057" "N-002,Aisha,Thomas" short "${signups}")
file(WRITE "${WORK}/short.csv" "${short}")
job_case(header_repeats_a_name REPLACE "path: ${DATA_DIR}/newsletter_signups.csv" "path: ${WORK}/repeated.csv"
         EXPECT "dataset 3 (newsletter)" "repeated.csv" "'given_name' (column 2) and 'Given_Name' (column 3)")
job_case(line_with_too_few_fields REPLACE "path: ${DATA_DIR}/newsletter_signups.csv" "path: ${WORK}/short.csv"
         EXPECT "dataset 3 (newsletter)" "short.csv" "has 3 fields on line 3, but its header has 6")

# The valid job, and its probabilistic form with every supported comparison, run.
file(WRITE "${WORK}/jobs/bundled.yml" "${bundled}")
run_expecting(0 "${LINK_CSV}" "${WORK}/jobs/bundled.yml")
replace_first(probabilistic "linkage_model: det" "linkage_model: prob" "${bundled}")
file(WRITE "${WORK}/jobs/probabilistic.yml" "${probabilistic}")
run_expecting(0 "${LINK_CSV}" "${WORK}/jobs/probabilistic.yml")
