// compile_profiles: builds the profile tables of a configuration folder and prints the run summary.
//
//   compile_profiles CONFIG_FOLDER --source-type csv|parquet --target-type csv|parquet
//                    --output-dir DIR [--benchmark] [--memory-limit LIMIT] [--temp-dir DIR]
//
// CONFIG_FOLDER holds zuvo_config.yml. Its dataset paths are files of the source type, relative to
// the current directory. The output directory is created when missing; every output table is
// written there as <output name>.csv or .parquet. With --benchmark the phase timings are printed
// after the summary. --memory-limit (e.g. 1GB) caps each database the compiler opens and
// --temp-dir names the folder it spills to beyond the cap. The peak resident memory of the
// process is printed last.

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "velora/core/errors.hpp"
#include "velora/zuvo_compiler/zuvo_compiler.hpp"
#include "peak_memory.hpp"

namespace {

constexpr const char* USAGE =
    "usage: compile_profiles CONFIG_FOLDER --source-type csv|parquet --target-type csv|parquet "
    "--output-dir DIR [--benchmark] [--memory-limit LIMIT] [--temp-dir DIR]\n";

struct Arguments {
  std::filesystem::path config_folder;
  std::string source_type;
  std::string target_type;
  std::filesystem::path output_dir;
  bool benchmark = false;
  std::optional<std::string> memory_limit;
  std::optional<std::string> temp_dir;
};

bool is_file_type(std::string_view type) { return type == "csv" || type == "parquet"; }

// The parsed command line, or nullopt after printing what is wrong with it.
std::optional<Arguments> parse(int argc, char** argv) {
  Arguments args;
  bool have_folder = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](std::string& target) {
      if (i + 1 >= argc) return false;
      target = argv[++i];
      return true;
    };
    std::string text;
    if (arg == "--source-type") {
      if (!value(args.source_type)) return std::nullopt;
    } else if (arg == "--target-type") {
      if (!value(args.target_type)) return std::nullopt;
    } else if (arg == "--output-dir") {
      if (!value(text)) return std::nullopt;
      args.output_dir = text;
    } else if (arg == "--memory-limit") {
      if (!value(text)) return std::nullopt;
      args.memory_limit = text;
    } else if (arg == "--temp-dir") {
      if (!value(text)) return std::nullopt;
      args.temp_dir = text;
    } else if (arg == "--benchmark") {
      args.benchmark = true;
    } else if (arg == "-h" || arg == "--help") {
      std::cout << USAGE;
      std::exit(0);
    } else if (!arg.empty() && arg[0] != '-' && !have_folder) {
      args.config_folder = std::string(arg);
      have_folder = true;
    } else {
      std::cerr << "compile_profiles: unexpected argument '" << arg << "'\n";
      return std::nullopt;
    }
  }
  if (!have_folder || args.output_dir.empty()) return std::nullopt;
  if (!is_file_type(args.source_type) || !is_file_type(args.target_type)) {
    std::cerr << "compile_profiles: --source-type and --target-type take csv or parquet\n";
    return std::nullopt;
  }
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Arguments> args = parse(argc, argv);
  if (!args) {
    std::cerr << USAGE;
    return 2;
  }
  try {
    using velora::zuvo_compiler::ZuvoCompiler;
    velora::zuvo_compiler::CompilerOptions options;
    options.benchmark = args->benchmark;
    options.duckdb_memory_limit = args->memory_limit;
    options.duckdb_temp_dir = args->temp_dir;
    if (args->temp_dir) std::filesystem::create_directories(*args->temp_dir);
    ZuvoCompiler compiler = ZuvoCompiler::from_config_folder(args->config_folder, "zuvo_config.yml", options);

    std::filesystem::create_directories(args->output_dir);
    velora::zuvo_compiler::RunOptions run;
    run.output_dir = args->output_dir;
    const auto result = compiler.run(args->source_type, args->target_type, run);

    result->print_summary(std::cout);
    std::cout << "\nOutput tables written to " << args->output_dir.string() << " as " << args->target_type
              << " files.\n";
    if (const auto timings = compiler.last_phase_timings_sec()) {
      std::cout << "\nPhase timings (seconds):\n";
      for (const auto& [phase, seconds] : timings->entries()) {
        std::cout << "  " << std::left << std::setw(30) << phase << std::right << std::fixed << std::setprecision(3)
                  << seconds << "\n";
      }
    }
    velora::examples::print_peak_memory(std::cout);
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "compile_profiles: " << velora::describe_error(error) << "\n";
    return 1;
  }
}
