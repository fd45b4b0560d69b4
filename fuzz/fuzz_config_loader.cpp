// The configuration loader and the configuration check on arbitrary file contents. A document
// that passes the check then goes through the readers the pipeline calls next, which must cope
// with anything the check lets through.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "fuzz_support.hpp"
#include "velora/core/errors.hpp"
#include "velora/zuvo_compiler/io/config_reader.hpp"
#include "velora/zuvo_compiler/validation/config_audit.hpp"

namespace {

namespace io = velora::zuvo_compiler::io;
namespace validation = velora::zuvo_compiler::validation;

// The loader takes a path, so every input is written to one file of this process first.
class InputFile {
 public:
  InputFile()
      : path_(std::filesystem::temp_directory_path() /
              ("velora_fuzz_config_" + std::to_string(::getpid()) + ".yml")) {}
  ~InputFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  std::string write(const std::uint8_t* data, std::size_t size) const {
    std::FILE* file = std::fopen(path_.c_str(), "wb");
    if (file == nullptr) std::abort();
    const bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
    if (std::fclose(file) != 0 || !written) std::abort();
    return path_.string();
  }

 private:
  std::filesystem::path path_;
};

void read_validated(const velora::zuvo_compiler::CompilerConfig& config) {
  if (const auto* id_graph = config.contains("id_graph") ? &config["id_graph"] : nullptr) {
    (void)io::get_expected_columns(config, "id_graph");
    (void)io::build_id_graph_where_clause(*id_graph, io::get_id_graph_dimension_patterns(config));
  }
  if (config.contains("sources") && config["sources"].is_array()) {
    for (const auto& source : config["sources"]) {
      std::string type;
      if (source.is_object() && source.contains("type") && source["type"].is_string()) type = source["type"];
      (void)io::get_expected_columns(config, type, &source);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velora::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const InputFile file;
  velora::zuvo_compiler::CompilerConfig config;
  try {
    config = io::load_config(file.write(data, size));
  } catch (const velora::Error&) {
    return 0;
  }
  VELORA_FUZZ_REQUIRE(config.is_object());
  try {
    validation::validate_config(config);
    read_validated(config);
  } catch (const velora::Error&) {
  }
  return 0;
}
