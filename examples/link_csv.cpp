// link_csv: one identity-resolution run driven by a YAML job file.
//
//   link_csv JOB.yml [OUTPUT]
//   link_csv --help | --version
//
// The job names the datasets (a CSV or Parquet file each, its dataset name, key column and field
// registry), the linkage settings, an optional overrides CSV, the match threshold and the output
// path (CSV, or Parquet for a ".parquet" name); see examples/data/link_job.yml. The whole job is
// checked before anything is staged (support/link_job.hpp). OUTPUT, when given, replaces the
// job's output path ("~" expanded as in the job).
//
// Prints each step as it starts, what was staged, the phase timings of the run and the one-to-one
// check against the ground-truth column (when the identity properties include it), writes the
// graph and prints the process's peak resident memory.

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velora/core/errors.hpp"
#include "velora/id_linker/constants.hpp"
#include "velora/id_linker/id_linker.hpp"
#include "velora/id_linker/overrides.hpp"
#include "velora/io/input_source.hpp"
#include "velora/io/output_folder.hpp"
#include "velora/io/table_file_io.hpp"
#include "support/command_line.hpp"
#include "support/interruption.hpp"
#include "support/link_job.hpp"
#include "support/peak_memory.hpp"

namespace {

namespace fs = std::filesystem;
namespace il = velora::id_linker;
using namespace velora::examples;

// Printed alone on standard error for a wrong command line, and ahead of HELP for --help, so HELP
// does not repeat the synopsis.
constexpr const char* USAGE =
    "usage: link_csv JOB.yml [OUTPUT]\n"
    "       link_csv --help | --version\n";

// Opens with a blank line because main prints it straight after USAGE. The exit codes listed here
// have to stay in step with what main returns and with the codes of the interruption thread.
constexpr const char* HELP =
    "\n"
    "Runs one identity resolution: stages every dataset the job file names, applies its optional\n"
    "overrides, links the records by its linkage settings and writes the identity graph.\n"
    "\n"
    "arguments:\n"
    "  JOB.yml        the job file; every key is documented in examples/data/link_job.yml, and the\n"
    "                 linkage settings in README.md (\"Identity resolution from a job file\")\n"
    "  OUTPUT         where to write the identity graph (CSV, or Parquet for a .parquet name);\n"
    "                 replaces the job's `output`\n"
    "options:\n"
    "  -h, --help     print this help and exit\n"
    "  --version      print velora's version and exit\n"
    "\n"
    "The whole job is checked before anything is staged: a key the program does not read or one\n"
    "given twice, a model or comparison it does not run, two datasets of one name, a value out of\n"
    "range, a missing file or a column missing from a file's header is refused with the valid names\n"
    "and the closest one. The output folder is locked before staging, until the graph is written.\n"
    "\n"
    "exit codes:\n"
    "  0    the identity graph was written\n"
    "  1    the run failed (a dataset could not be staged, a blocking rule makes too large a block, the\n"
    "       memory ran out, ...)\n"
    "  2    wrong command line or job file, or an output folder that cannot be written or that another\n"
    "       run writes to; nothing was staged\n"
    "  130  stopped by Ctrl-C (SIGINT), 143 by SIGTERM: its temporary files and lock are removed\n";

// The query must give one BIGINT value, as COUNT(*) does: std::get throws when another type is
// held.
int64_t count(velora::Connection con, const std::string& sql) { return std::get<int64_t>(con.query_value(sql)); }

// A failed check is only reported: run goes on to write the graph and still returns EXIT_DONE.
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

// Expects settings that read_link_job accepted, so a mapping with a list of blocking rules. An
// absent model counts as deterministic: one rule and no model give "deterministic model, 1
// blocking rule".
std::string linkage_outline(const nlohmann::ordered_json& linkage) {
  const auto model = linkage.find("linkage_model");
  const bool probabilistic = model != linkage.end() && *model == "prob";
  const size_t rules = linkage.value("blocking_rules", nlohmann::ordered_json::array()).size();
  return std::string(probabilistic ? "probabilistic" : "deterministic") + " model, " + std::to_string(rules) +
         (rules == 1 ? " blocking rule" : " blocking rules");
}

// Runs one step of the run; running out of memory in it ends the run naming the step.
template <class Work>
auto step(const std::string& name, Work&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const std::exception& error) {
    // Any other error leaves with its own type and text, which main's later handlers use for the
    // message.
    if (!velora::is_out_of_memory(error)) throw;
    // Thrown while the caught error is still being handled, so that error can travel along as the
    // cause whose first line out_of_memory_message adds.
    velora::throw_chained(velora::OutOfMemoryError("Out of memory in " + name, name));
  }
}

// Needs a job that read_link_job accepted and the lock on the folder of job.output already held.
// Failure is reported by exception only; main turns it into a message and an exit code.
int run(const LinkJob& job, const velora::io::OutputFolderLock& output_folder) {
  // Made before the database opens, which is given this path as its spill folder.
  if (job.duckdb_temp_dir) fs::create_directories(*job.duckdb_temp_dir);
  il::IDLinker linker = step("opening the database", [&] {
    return il::IDLinker({.id_graph_properties = job.id_graph_properties,
                         .duckdb_memory_limit = job.duckdb_memory_limit,
                         .duckdb_temp_dir = job.duckdb_temp_dir
                                                ? std::optional<std::string>(job.duckdb_temp_dir->string())
                                                : std::nullopt});
  });

  const std::string staging = il::constants::TEMP_TABLE_NAME;
  for (const auto& dataset : job.datasets) {
    const std::string name = dataset.name + " (" + dataset.path.filename().string() + ")";
    std::cout << "staging " << name << "\n";
    step("staging " + name, [&] {
      // The difference of two counts tells what this dataset added: 100 rows before and 140 after
      // print as "40 new records", however many rows the file holds.
      const int64_t before = count(linker.connection(), "SELECT COUNT(*) FROM " + staging);
      const auto source = dataset.parquet ? velora::io::InputSource::from_parquet(dataset.path)
                                          : velora::io::InputSource::from_csv(dataset.path);
      // A null registry stands for a dataset that is an earlier identity graph; read_link_job has
      // then checked that the file has the columns of one.
      linker.add(source, dataset.name, dataset.key, dataset.fields ? &*dataset.fields : nullptr);
      const int64_t after = count(linker.connection(), "SELECT COUNT(*) FROM " + staging);
      std::cout << "  " << after - before << " new records\n";
    });
  }

  // Declared outside the steps because linker.process takes a pointer to it, so it has to outlive
  // that call. When the job names no overrides it stays empty and the pointer is null.
  std::optional<il::Overrides> overrides;
  if (job.overrides) {
    std::cout << "reading overrides (" << job.overrides->filename().string() << ")\n";
    overrides.emplace();
    step("reading the overrides", [&] { overrides->add_overrides_csv(*job.overrides); });
  }

  std::cout << "linking " << count(linker.connection(), "SELECT COUNT(*) FROM " + staging) << " records ("
            << linkage_outline(job.linkage) << ")\n";
  velora::PhaseTimings timings;
  const il::LinkageResult result = step("linking", [&] {
    return linker.process(job.linkage, {.match_threshold = job.match_threshold,
                                        .overrides = overrides ? &*overrides : nullptr,
                                        .max_block_size = job.max_block_size,
                                        .phase_timings_sec = &timings});
  });

  // "graph" is the name under which the SQL sees the relation. The result is one row: five records
  // with profile ids A, A, B, B, B give 5 and 2.
  const velora::DataFrame totals = result.to_duckdb_relation().query(
      "graph", "SELECT COUNT(*) AS records, COUNT(DISTINCT profile_id) AS profiles FROM graph");
  std::cout << "identity graph: " << std::get<int64_t>(totals.column(0).at(0)) << " records, "
            << std::get<int64_t>(totals.column(1).at(0)) << " profiles\n";

  std::cout << "phase timings\n";
  for (const auto& [phase, seconds] : timings.entries()) {
    // setw holds for the next item only and is repeated, while fixed and setprecision stay set on
    // std::cout after the loop. 1.5 seconds shows as "1.500", right-aligned in nine places.
    std::cout << "  " << std::left << std::setw(36) << phase << std::right << std::fixed << std::setprecision(3)
              << std::setw(9) << seconds << " s\n";
  }

  const auto& properties = linker.id_graph_properties();
  // Asks the linker, not the job, for the properties: the job's own list is empty when the job
  // file leaves it out.
  if (std::find(properties.begin(), properties.end(), il::constants::TRUE_UNIQUE_ID_COLUMN_NAME) != properties.end()) {
    print_one_to_one(result, std::cout);
  } else {
    std::cout << "one-to-one check: skipped (no " << il::constants::TRUE_UNIQUE_ID_COLUMN_NAME
              << " among the identity properties)\n";
  }

  std::cout << "writing " << job.output.string() << "\n";
  step("writing " + job.output.string(), [&] {
    // Under the folder's lock, held since before staging.
    velora::io::StagedFiles files(output_folder);
    // The graph goes to the temporary path first, and commit is reached only if the write did not
    // throw, so a failed write is never committed.
    const fs::path temporary = files.stage(job.output);
    // The format follows the final name, so it does not depend on how the temporary file is
    // called.
    if (is_parquet(job.output)) result.to_duckdb_relation().write_parquet(temporary);
    else result.to_duckdb_relation().write_csv(temporary);
    files.commit();
  });
  std::cout << "wrote " << job.output.string() << "\n";
  print_peak_memory(std::cout);
  return EXIT_DONE;
}

// The folder of the output, made when missing: it is locked before anything is staged, so that a
// path that cannot be written, or a folder another run writes to, fails the run before the work.
fs::path made_output_folder(const fs::path& output) {
  // "graph.csv" has no parent, so the current folder stands in; "out/runs/graph.csv" gives
  // "out/runs".
  const fs::path folder = output.has_parent_path() ? output.parent_path() : fs::path(".");
  fs::create_directories(folder);
  return folder;
}

}  // namespace

// Two stages decide the exit code: what throws while the job is read and the folder locked ends
// with 2, what throws in run ends with 1. The first two calls keep their place, because later
// threads inherit the signal mask and setvbuf must come before any output.
int main(int argc, char** argv) {
  end_cleanly_on_interruption("link_csv");
  use_line_buffered_output();
  std::vector<std::string_view> arguments;
  for (int i = 1; i < argc; ++i) {
    // Arguments are judged left to right and the first option settles the outcome: "a b c --help"
    // prints the help although three names are too many, while "-x --help" is refused for -x.
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << USAGE << HELP;
      return EXIT_DONE;
    }
    if (arg == "--version") {
      std::cout << version_line("link_csv") << "\n";
      return EXIT_DONE;
    }
    // A lone "-" passes as a file name. A file whose name starts with a dash has to be given with
    // its folder, as in "./-job.yml".
    if (arg.size() > 1 && arg[0] == '-') {
      std::cerr << "link_csv: unknown option '" << arg << "'\n" << USAGE;
      return EXIT_USAGE;
    }
    // The views point into argv, which lasts as long as the program.
    arguments.push_back(arg);
  }
  if (arguments.empty() || arguments.size() > 2) {
    std::cerr << USAGE << "Try 'link_csv --help'.\n";
    return EXIT_USAGE;
  }

  // Both live outside the try blocks: run needs them after the first block ends, and the
  // out-of-memory message reads the job's memory settings.
  LinkJob job;
  std::optional<velora::io::OutputFolderLock> output_folder;
  try {
    job = read_link_job(fs::path(arguments[0]),
                        arguments.size() == 2 ? std::optional<fs::path>(fs::path(arguments[1])) : std::nullopt);
    // Reached only once the whole job was accepted, so a refused job creates no output folder and
    // takes no lock.
    output_folder.emplace(made_output_folder(job.output));
  } catch (const std::exception& error) {
    std::cerr << "link_csv: " << velora::describe_error(error) << "\n";
    return EXIT_USAGE;
  }
  // Handlers are tried from the top, so the narrower types stay first; with std::exception ahead
  // of them the memory advice and the error kind would be lost.
  try {
    return run(job, *output_folder);
  } catch (const velora::OutOfMemoryError& error) {
    std::cerr << "link_csv: "
              << out_of_memory_message(error, {"duckdb_memory_limit", job.duckdb_memory_limit, "duckdb_temp_dir",
                                               job.duckdb_temp_dir ? std::optional(job.duckdb_temp_dir->string())
                                                                   : std::nullopt})
              << "\n";
  } catch (const velora::Error& error) {
    std::cerr << "link_csv: " << error.kind() << ": " << velora::describe_error(error) << "\n";
  } catch (const std::exception& error) {
    std::cerr << "link_csv: " << velora::describe_error(error) << "\n";
  }
  return EXIT_RUN_FAILED;
}
