#pragma once
// The check of a loaded identity graph that the table builders rely on: every record is on one
// row. The fact and metric builders join every source row to every graph row of its record, so a
// record on two profiles (or twice on one) would have its facts copied and its revenue counted
// twice, with every output check passing.

#include <nlohmann/json.hpp>

#include "velora/core/duckdb.hpp"

namespace velora::zuvo_compiler::validation {

// Raises ValueError when the table id_graph lacks one of the columns the builders read
// (source_dataset, source_id, profile_id; letter case ignored), or when one record is on more
// than one row, as the builders match records:
//   - a (source_dataset, source_id) pair, datasets compared without regard to letter case, ids
//     as text;
//   - for every dimension source of `config` with a dataset_pattern, an id among the rows its
//     patterns select (the builders join that source, and every fact source and consent mapping
//     that names it, to all of those rows): `crm%` selects crm and crm_2025 alike.
// The message names one such record (the source, its id, two of its rows with their profile ids)
// and how many are affected. Rows without a dataset or an id never join and are left alone.
void check_one_row_per_record(Connection& con, const nlohmann::ordered_json& config);

}  // namespace velora::zuvo_compiler::validation
