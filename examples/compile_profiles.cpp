// compile_profiles: builds the profile tables of a configuration folder and prints the run summary.
//
//   compile_profiles CONFIG_FOLDER --source-type csv|parquet --target-type csv|parquet
//                    --output-dir DIR [--benchmark] [--memory-limit LIMIT] [--temp-dir DIR]
//   compile_profiles --help | --version
//
// CONFIG_FOLDER holds zuvo_config.yml. Its dataset paths are files of the source type, relative to
// the current directory. Keys of the configuration that no section reads are named in warnings
// first (support/config_keys.hpp). The compiler's stage lines are printed as they happen. The
// output directory is created when missing; every output table is written there as
// <output name>.csv or .parquet. With --benchmark the phase timings are printed after the
// summary. --memory-limit (e.g. 1GB) caps each database the compiler opens and --temp-dir names
// the folder it spills to beyond the cap. The peak resident memory of the process is printed
// last; then any failed output check, which makes the exit code 3.

#include <exception>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "velora/core/errors.hpp"
#include "velora/io/connect_in_memory.hpp"
#include "velora/zuvo_compiler/io/config_reader.hpp"
#include "velora/zuvo_compiler/zuvo_compiler.hpp"
#include "support/closest_name.hpp"
#include "support/command_line.hpp"
#include "support/config_keys.hpp"
#include "support/interruption.hpp"
#include "support/peak_memory.hpp"

namespace {

namespace fs = std::filesystem;
namespace zc = velora::zuvo_compiler;
using namespace velora::examples;

constexpr const char* USAGE =
    "usage: compile_profiles CONFIG_FOLDER --source-type csv|parquet --target-type csv|parquet --output-dir DIR\n"
    "                        [--benchmark] [--memory-limit LIMIT] [--temp-dir DIR]\n"
    "       compile_profiles --help | --version\n";

constexpr const char* HELP =
    "\n"
    "Builds the profile tables of a configuration folder from its identity graph and sources,\n"
    "checks them, writes them and prints the run summary.\n"
    "\n"
    "arguments:\n"
    "  CONFIG_FOLDER         the folder holding zuvo_config.yml; examples/data/profiles/zuvo_config.yml\n"
    "                        is a commented sample and README.md (\"Profile compilation\") describes the\n"
    "                        sections. Its dataset paths are read from the current folder.\n"
    "options:\n"
    "  --source-type TYPE    csv or parquet: the kind of every dataset file\n"
    "  --target-type TYPE    csv or parquet: the kind of the output files\n"
    "  --output-dir DIR      where each output table is written as <output name>.csv or .parquet;\n"
    "                        created when missing\n"
    "  --benchmark           print the phase timings after the summary\n"
    "  --memory-limit LIMIT  cap the memory of each DuckDB database the run opens: a positive size\n"
    "                        such as 512MB or 1GB\n"
    "  --temp-dir DIR        the folder DuckDB spills to beyond the cap\n"
    "  -h, --help            print this help and exit\n"
    "  --version             print velora's version and exit\n"
    "\n"
    "A key of the configuration that no section reads is named in a warning, with the closest\n"
    "valid key; the run goes on without it.\n"
    "\n"
    "exit codes:\n"
    "  0    the outputs were written and every output check passed\n"
    "  1    the run failed (an input could not be read, a table could not be built or written, the\n"
    "       memory ran out, an output folder that another run writes to)\n"
    "  2    wrong command line, or a configuration that cannot be read or that its check refuses\n"
    "  3    the outputs were written, but output checks failed: they are named last\n"
    "  130  stopped by Ctrl-C (SIGINT), 143 by SIGTERM: its temporary files and lock are removed\n";

struct Arguments {
  fs::path config_folder;
  std::string source_type;
  std::string target_type;
  fs::path output_dir;
  bool benchmark = false;
  std::optional<std::string> memory_limit;
  std::optional<std::string> temp_dir;
};

// What the command line asks for: a run, or an exit code once help, the version or a usage error
// has been printed.
using Request = std::variant<Arguments, int>;

int usage_error(const std::string& problem) {
  std::cerr << "compile_profiles: " << problem << "\n" << USAGE << "Try 'compile_profiles --help'.\n";
  return EXIT_USAGE;
}

bool is_file_type(std::string_view type) { return type == "csv" || type == "parquet"; }

Request parse(int argc, char** argv) {
  Arguments args;
  bool have_folder = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    std::optional<std::string> text;
    if (arg == "-h" || arg == "--help") {
      std::cout << USAGE << HELP;
      return EXIT_DONE;
    } else if (arg == "--version") {
      std::cout << version_line("compile_profiles") << "\n";
      return EXIT_DONE;
    } else if (arg == "--benchmark") {
      args.benchmark = true;
    } else if (arg == "--source-type" || arg == "--target-type" || arg == "--output-dir" ||
               arg == "--memory-limit" || arg == "--temp-dir") {
      if (!(text = value())) return usage_error(std::string(arg) + " needs a value");
      if (arg == "--source-type") args.source_type = *text;
      if (arg == "--target-type") args.target_type = *text;
      if (arg == "--output-dir") args.output_dir = *text;
      if (arg == "--memory-limit") args.memory_limit = *text;
      if (arg == "--temp-dir") args.temp_dir = *text;
    } else if (!arg.empty() && arg[0] != '-' && !have_folder) {
      args.config_folder = std::string(arg);
      have_folder = true;
    } else {
      return usage_error("unexpected argument '" + std::string(arg) + "'");
    }
  }
  if (args.memory_limit) {
    if (auto problem = velora::io::memory_limit_problem("--memory-limit", *args.memory_limit)) {
      return usage_error(*problem);
    }
  }
  if (!have_folder) return usage_error("CONFIG_FOLDER is required");
  if (args.output_dir.empty()) return usage_error("--output-dir is required");
  for (const auto& [option, type] : {std::pair{"--source-type", args.source_type}, std::pair{"--target-type", args.target_type}}) {
    if (!is_file_type(type)) return usage_error(std::string(option) + " takes csv or parquet, not '" + type + "'");
  }
  return args;
}

// Names the keys of the configuration file that no section reads. A file that cannot be read is
// left to the compiler, which reports it.
void warn_about_unread_keys(const fs::path& config_file) {
  if (!fs::is_regular_file(config_file)) return;
  nlohmann::ordered_json config;
  try {
    config = zc::io::load_config(config_file.string());
  } catch (const std::exception&) {
    return;
  }
  for (const std::string& line : unread_config_keys(config)) {
    std::cerr << "compile_profiles: warning: " << config_file.string() << ": " << line << "\n";
  }
}

// The compiler's stage lines ("Extracting data...", "Built dim_zuvo_demographic: 90 rows", ...) on
// standard output as each happens.
std::shared_ptr<spdlog::logger> progress_logger() {
  auto logger = std::make_shared<spdlog::logger>("compile_profiles", std::make_shared<spdlog::sinks::stdout_sink_mt>());
  logger->set_pattern("%v");
  logger->set_level(spdlog::level::info);
  return logger;
}

void print_error(const std::exception& error) {
  std::cerr << "compile_profiles: ";
  if (const auto* velora_error = dynamic_cast<const velora::Error*>(&error)) std::cerr << velora_error->kind() << ": ";
  std::cerr << velora::describe_error(error) << "\n";
}

// The library names its own option, duckdb_memory_limit; a user of this program sets the cap with
// --memory-limit.
void print_out_of_memory(const velora::OutOfMemoryError& error, const Arguments& args) {
  std::cerr << "compile_profiles: "
            << out_of_memory_message(error, {"--memory-limit", args.memory_limit, "--temp-dir", args.temp_dir}) << "\n";
}

int run(zc::ZuvoCompiler& compiler, const Arguments& args) {
  fs::create_directories(args.output_dir);
  zc::RunOptions run;
  run.output_dir = args.output_dir;
  const auto result = compiler.run(args.source_type, args.target_type, run);

  result->print_summary(std::cout);
  std::cout << "\nOutput tables written to " << args.output_dir.string() << " as " << args.target_type << " files.\n";
  if (const auto timings = compiler.last_phase_timings_sec()) {
    std::cout << "\nPhase timings (seconds):\n";
    for (const auto& [phase, seconds] : timings->entries()) {
      std::cout << "  " << std::left << std::setw(30) << phase << std::right << std::fixed << std::setprecision(3)
                << seconds << "\n";
    }
  }
  print_peak_memory(std::cout);

  std::vector<std::string> failed;
  const zc::validation::ValidationChecks checks = result->validation_checks();
  for (const auto& [check, passed] : checks.entries()) {
    if (!passed) failed.push_back(check);
  }
  if (failed.empty()) return EXIT_DONE;
  std::cerr << "compile_profiles: the outputs were written, but " << failed.size()
            << (failed.size() == 1 ? " output check failed: " : " output checks failed: ") << joined(failed) << "\n";
  return EXIT_CHECKS_FAILED;
}

}  // namespace

int main(int argc, char** argv) {
  end_cleanly_on_interruption("compile_profiles");
  use_line_buffered_output();
  const Request request = parse(argc, argv);
  if (const int* exit_code = std::get_if<int>(&request)) return *exit_code;
  const Arguments& args = std::get<Arguments>(request);

  warn_about_unread_keys(args.config_folder / zc::DEFAULT_CONFIG_FILENAME);
  std::optional<zc::ZuvoCompiler> compiler;
  try {
    zc::CompilerOptions options;
    options.logger = progress_logger();
    options.benchmark = args.benchmark;
    options.duckdb_memory_limit = args.memory_limit;
    options.duckdb_temp_dir = args.temp_dir;
    if (args.temp_dir) fs::create_directories(*args.temp_dir);
    compiler.emplace(zc::ZuvoCompiler::from_config_folder(args.config_folder, zc::DEFAULT_CONFIG_FILENAME, options));
  } catch (const velora::OutOfMemoryError& error) {
    print_out_of_memory(error, args);
    return EXIT_RUN_FAILED;
  } catch (const std::exception& error) {
    print_error(error);
    return EXIT_USAGE;
  }
  try {
    std::cout << "compiling the profiles of " << (args.config_folder / zc::DEFAULT_CONFIG_FILENAME).string() << " ("
              << args.source_type << " sources, " << args.target_type << " outputs in " << args.output_dir.string()
              << ")\n";
    return run(*compiler, args);
  } catch (const velora::OutOfMemoryError& error) {
    print_out_of_memory(error, args);
    return EXIT_RUN_FAILED;
  } catch (const std::exception& error) {
    print_error(error);
    return EXIT_RUN_FAILED;
  }
}
