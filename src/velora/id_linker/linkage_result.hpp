#pragma once
// The identity graph handed to the caller after a linkage run: the person table without its two
// internal columns, with its exports and a one-to-one check against a ground-truth id. It reads
// through the linker's connection, so it must be exported before the linker is closed.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velora/core/arrow_table.hpp"
#include "velora/core/dataframe.hpp"
#include "velora/core/duckdb.hpp"
#include "velora/export.hpp"

namespace velora::snowflake {
class Connection;
}

namespace velora::id_linker {

struct VELORA_EXPORT OneToOneCheck {
  bool is_one_to_one = true;
  // (profile id, distinct ground-truth ids) for every profile holding more than one identity.
  std::vector<std::pair<std::optional<std::string>, int64_t>> profile_id_count;
  // (ground-truth id, distinct profile ids) for every identity spread over several profiles.
  std::vector<std::pair<std::optional<std::string>, int64_t>> true_unique_id_count;
};

class VELORA_EXPORT LinkageResult {
 public:
  // `result` is a relation over the whole person table.
  explicit LinkageResult(const Relation& result);

  // The graph's relation itself; it is evaluated anew on every read.
  const Relation& to_duckdb_relation() const { return result_; }
  // The graph as a file, replacing an existing one only once the new one is complete: a failed
  // export leaves the earlier file as it was and no partial or temporary file behind.
  void to_csv(const std::string& output_path) const;
  void to_parquet(const std::string& output_path) const;
  DataFrame to_df() const;
  ArrowTable to_arrow() const;
  // Copies the graph into the warehouse table `table_name` (its letter case kept) of `database`
  // and `schema`, replacing any table of that name, and leaves those as the connection's current
  // database and schema. A failure once the warehouse is involved is a RuntimeError with the
  // underlying error chained.
  void to_snowflake(snowflake::Connection& con, const std::string& database, const std::string& schema,
                    const std::string& table_name) const;
  OneToOneCheck verify_results() const;

 private:
  Relation result_;
};

}  // namespace velora::id_linker
