#pragma once
// The check of a loaded identity graph that the table builders rely on: every record is on one
// row. The fact and metric builders join every source row to every graph row of its record, so a
// record on two profiles (or twice on one) would have its facts copied and its revenue counted
// twice, with every output check passing.

#include "velora/core/duckdb.hpp"

namespace velora::zuvo_compiler::validation {

// Raises ValueError when the table id_graph lacks one of the columns the builders read
// (source_dataset, source_id, profile_id; letter case ignored), or when one record, a
// (source_dataset, source_id) pair, is on more than one row. The message names one such record,
// its profile ids and how many records are affected. Records are matched as the builders match
// them: datasets without regard to letter case, ids as text; rows without a dataset or an id
// never join and are left alone.
void check_one_row_per_record(Connection& con);

}  // namespace velora::zuvo_compiler::validation
