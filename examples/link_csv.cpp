// link_csv: one identity-resolution run driven by a YAML job file.
//
//   link_csv JOB.yml [OUTPUT]
//
// The job names the datasets (a CSV or Parquet file each, its dataset name, key column and field
// registry), the linkage settings, an optional overrides CSV, the match threshold and the output
// path (CSV, or Parquet for a ".parquet" name); see examples/data/link_job.yml. A path starting
// with "~" is in the home folder, other relative paths are read from the job file's folder; OUTPUT,
// when given, replaces the job's output path ("~" expanded alike).
//
// Optional job keys: `max_block_size` (default 100), the most records a blocking rule may group
// under one key before the run is refused; `duckdb_memory_limit` (e.g. "1GB") and
// `duckdb_temp_dir` cap the database's memory and name the folder it spills to beyond the cap.
//
// Prints what was staged, the phase timings of the run and the one-to-one check against the
// ground-truth column (when the identity properties include it), writes the graph and prints the
// process's peak resident memory.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velora/core/errors.hpp"
#include "velora/id_linker/constants.hpp"
#include "velora/id_linker/id_linker.hpp"
#include "velora/id_linker/overrides.hpp"
#include "velora/io/input_source.hpp"
#include "velora/io/table_file_io.hpp"
#include "velora/zuvo_compiler/io/config_reader.hpp"
#include "peak_memory.hpp"

namespace {

namespace fs = std::filesystem;
namespace il = velora::id_linker;
using json = nlohmann::ordered_json;

struct Dataset {
  std::string name;
  fs::path path;
  std::string key;
  std::optional<il::FieldRegistry> fields;  // none: an earlier identity graph
};

struct Job {
  std::vector<std::string> id_graph_properties;
  std::vector<Dataset> datasets;
  json linkage;
  std::optional<fs::path> overrides;
  double match_threshold = 0.7;
  int64_t max_block_size = 100;
  fs::path output;
  std::optional<std::string> duckdb_memory_limit;
  std::optional<fs::path> duckdb_temp_dir;
};

[[noreturn]] void bad_job(const std::string& what) { throw velora::ValueError("Job file: " + what); }

std::string text_entry(const json& mapping, const char* key, const std::string& where) {
  const auto found = mapping.find(key);
  if (found == mapping.end() || !found->is_string() || found->get<std::string>().empty()) {
    bad_job(where + " needs '" + key + "' as text");
  }
  return found->get<std::string>();
}

// "~" (or "~user") first is the home folder, as the library's file writers read it too; expanding
// it here, once, keeps the folders this program creates and the files written in the same place.
// Any other relative path is read from the job file's folder.
fs::path job_path(const fs::path& job_dir, const std::string& path) {
  const fs::path given = velora::io::expand_user(path);
  return given.is_absolute() ? given : job_dir / given;
}

bool is_parquet(const fs::path& path) {
  std::string extension = path.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return extension == ".parquet";
}

Job read_job(const fs::path& job_file) {
  const json doc = velora::zuvo_compiler::io::load_config(job_file.string());
  const fs::path dir = job_file.parent_path();
  Job job;

  if (const auto found = doc.find("id_graph_properties"); found != doc.end() && !found->is_null()) {
    if (!found->is_array()) bad_job("'id_graph_properties' must be a list of names");
    for (const auto& name : *found) {
      if (!name.is_string()) bad_job("'id_graph_properties' must be a list of names");
      job.id_graph_properties.push_back(name.get<std::string>());
    }
  }

  const auto datasets = doc.find("datasets");
  if (datasets == doc.end() || !datasets->is_array() || datasets->empty()) {
    bad_job("'datasets' must be a non-empty list");
  }
  for (size_t i = 0; i < datasets->size(); ++i) {
    const json& entry = (*datasets)[i];
    const std::string where = "dataset " + std::to_string(i + 1);
    if (!entry.is_object()) bad_job(where + " must be a mapping");
    Dataset dataset;
    dataset.name = text_entry(entry, "name", where);
    dataset.path = job_path(dir, text_entry(entry, "path", where));
    dataset.key = entry.contains("key") ? text_entry(entry, "key", where) : "unique_id";
    if (const auto fields = entry.find("fields"); fields != entry.end() && !fields->is_null()) {
      dataset.fields.emplace(*fields);
    }
    job.datasets.push_back(std::move(dataset));
  }

  const auto linkage = doc.find("linkage");
  if (linkage == doc.end() || !linkage->is_object()) bad_job("'linkage' must be a mapping of linkage settings");
  job.linkage = *linkage;

  if (const auto overrides = doc.find("overrides"); overrides != doc.end() && !overrides->is_null()) {
    job.overrides = job_path(dir, text_entry(doc, "overrides", "the job"));
  }
  if (const auto threshold = doc.find("match_threshold"); threshold != doc.end() && !threshold->is_null()) {
    if (!threshold->is_number()) bad_job("'match_threshold' must be a number");
    job.match_threshold = threshold->get<double>();
  }
  if (const auto limit = doc.find("max_block_size"); limit != doc.end() && !limit->is_null()) {
    if (!limit->is_number_integer()) bad_job("'max_block_size' must be a whole number");
    job.max_block_size = limit->get<int64_t>();
  }
  job.output = job_path(dir, text_entry(doc, "output", "the job"));
  if (const auto limit = doc.find("duckdb_memory_limit"); limit != doc.end() && !limit->is_null()) {
    job.duckdb_memory_limit = text_entry(doc, "duckdb_memory_limit", "the job");
  }
  if (const auto temp = doc.find("duckdb_temp_dir"); temp != doc.end() && !temp->is_null()) {
    job.duckdb_temp_dir = job_path(dir, text_entry(doc, "duckdb_temp_dir", "the job"));
  }
  return job;
}

int64_t count(velora::Connection con, const std::string& sql) { return std::get<int64_t>(con.query_value(sql)); }

void print_one_to_one(const il::LinkageResult& result, std::ostream& out) {
  const il::OneToOneCheck check = result.verify_results();
  out << "one-to-one check: " << (check.is_one_to_one ? "passed" : "FAILED") << "\n";
  const auto show = [&](const char* what, const auto& pairs, const char* counted) {
    if (pairs.empty()) return;
    out << "  " << pairs.size() << " " << what << ":\n";
    for (size_t i = 0; i < std::min<size_t>(pairs.size(), 10); ++i) {
      out << "    " << pairs[i].first.value_or("<none>") << " (" << pairs[i].second << " " << counted << ")\n";
    }
    if (pairs.size() > 10) out << "    ...\n";
  };
  show("profiles holding several true identities", check.profile_id_count, "identities");
  show("true identities spread over several profiles", check.true_unique_id_count, "profiles");
}

int run(const fs::path& job_file, const std::optional<fs::path>& output_override) {
  Job job = read_job(job_file);
  if (output_override) job.output = velora::io::expand_user(*output_override);

  if (job.duckdb_temp_dir) fs::create_directories(*job.duckdb_temp_dir);
  il::IDLinker linker({.id_graph_properties = job.id_graph_properties,
                       .duckdb_memory_limit = job.duckdb_memory_limit,
                       .duckdb_temp_dir = job.duckdb_temp_dir
                                              ? std::optional<std::string>(job.duckdb_temp_dir->string())
                                              : std::nullopt});
  const std::string staging = il::constants::TEMP_TABLE_NAME;
  std::cout << "staging records\n";
  for (const auto& dataset : job.datasets) {
    const int64_t before = count(linker.connection(), "SELECT COUNT(*) FROM " + staging);
    const auto source = is_parquet(dataset.path) ? velora::io::InputSource::from_parquet(dataset.path)
                                                 : velora::io::InputSource::from_csv(dataset.path);
    linker.add(source, dataset.name, dataset.key, dataset.fields ? &*dataset.fields : nullptr);
    const int64_t after = count(linker.connection(), "SELECT COUNT(*) FROM " + staging);
    std::cout << "  " << std::left << std::setw(14) << dataset.name << std::right << std::setw(8) << after - before
              << " new records  (" << dataset.path.filename().string() << ")\n";
  }

  std::optional<il::Overrides> overrides;
  if (job.overrides) {
    overrides.emplace();
    overrides->add_overrides_csv(*job.overrides);
  }

  velora::PhaseTimings timings;
  const il::LinkageResult result = linker.process(
      job.linkage, {.match_threshold = job.match_threshold,
                    .overrides = overrides ? &*overrides : nullptr,
                    .max_block_size = job.max_block_size,
                    .phase_timings_sec = &timings});

  const velora::DataFrame totals = result.to_duckdb_relation().query(
      "graph", "SELECT COUNT(*) AS records, COUNT(DISTINCT profile_id) AS profiles FROM graph");
  std::cout << "identity graph: " << std::get<int64_t>(totals.column(0).at(0)) << " records, "
            << std::get<int64_t>(totals.column(1).at(0)) << " profiles\n";

  std::cout << "phase timings\n";
  for (const auto& [phase, seconds] : timings.entries()) {
    std::cout << "  " << std::left << std::setw(36) << phase << std::right << std::fixed << std::setprecision(3)
              << std::setw(9) << seconds << " s\n";
  }

  const auto& properties = linker.id_graph_properties();
  if (std::find(properties.begin(), properties.end(), il::constants::TRUE_UNIQUE_ID_COLUMN_NAME) != properties.end()) {
    print_one_to_one(result, std::cout);
  } else {
    std::cout << "one-to-one check: skipped (no " << il::constants::TRUE_UNIQUE_ID_COLUMN_NAME
              << " among the identity properties)\n";
  }

  if (job.output.has_parent_path()) fs::create_directories(job.output.parent_path());
  if (is_parquet(job.output)) result.to_parquet(job.output.string());
  else result.to_csv(job.output.string());
  std::cout << "wrote " << job.output.string() << "\n";
  velora::examples::print_peak_memory(std::cout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: link_csv JOB.yml [OUTPUT]\n";
    return 2;
  }
  try {
    return run(argv[1], argc == 3 ? std::optional<fs::path>(argv[2]) : std::nullopt);
  } catch (const velora::Error& error) {
    std::cerr << "link_csv: " << error.kind() << ": " << velora::describe_error(error) << "\n";
  } catch (const std::exception& error) {
    std::cerr << "link_csv: " << velora::describe_error(error) << "\n";
  }
  return 1;
}
