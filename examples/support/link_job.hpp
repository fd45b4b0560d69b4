#pragma once
// The job file of link_csv: read, and checked whole before anything is staged.
//
// Every key the program does not read is refused (in the job, a dataset, a field, the linkage
// settings and their rules), as are model and comparison names it does not run, field types,
// mappings and rule columns that are no identity property of the job, files that do not exist
// and key or field columns missing from a file's header. All problems are reported together,
// each with the valid names and, for a likely slip, the closest one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velora/id_linker/field_registry.hpp"

namespace velora::examples {

struct LinkDataset {
  std::string name;
  std::filesystem::path path;
  std::string key;
  std::optional<id_linker::FieldRegistry> fields;  // none: an earlier identity graph
  bool parquet = false;
};

struct LinkJob {
  std::vector<std::string> id_graph_properties;  // empty: the library's default properties
  std::vector<LinkDataset> datasets;
  nlohmann::ordered_json linkage;
  std::optional<std::filesystem::path> overrides;
  double match_threshold = 0.7;
  int64_t max_block_size = 100;
  std::filesystem::path output;
  std::optional<std::string> duckdb_memory_limit;
  std::optional<std::filesystem::path> duckdb_temp_dir;
};

// Reads and checks the job. A path starting with "~" is in the home folder; other relative paths
// are read from the job file's folder. `output`, when given, replaces the job's output path ("~"
// expanded; relative to the current folder) and is checked in its place. Throws
// FileNotFoundError for a missing job file, the loader's errors for one that is no YAML mapping
// (a repeated key included), and ValueError listing every problem of the job, one a line.
LinkJob read_link_job(const std::filesystem::path& job_file,
                      const std::optional<std::filesystem::path>& output = std::nullopt);

// Whether a path names a Parquet file (by its extension, in any letter case); otherwise CSV.
bool is_parquet(const std::filesystem::path& path);

}  // namespace velora::examples
