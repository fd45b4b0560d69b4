#include "velora/zuvo_compiler/io/config_reader.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "velora/core/host_display.hpp"
#include "velora/core/utf8.hpp"
#include "velora/zuvo_compiler/io/config_values.hpp"

namespace velora::zuvo_compiler::io {
namespace {

using json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------
// Reading the file

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

[[noreturn]] void throw_os_error(const char* what, const std::filesystem::path& path, int error) {
  throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

std::string read_file(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) throw_os_error("cannot open configuration file", path, errno);
  std::string content;
  char buffer[1 << 16];
  while (true) {
    const std::size_t count = std::fread(buffer, 1, sizeof buffer, file.get());
    content.append(buffer, count);
    if (count < sizeof buffer) break;
  }
  // Reading a folder opens fine and fails here (EISDIR).
  if (std::ferror(file.get())) throw_os_error("cannot read configuration file", path, errno);
  return content;
}

// The file is read as UTF-8 text; bytes that do not decode are refused with the decoder's
// message rather than being passed on to the YAML parser, which would keep them as they are.
void check_utf8(const std::string& content) {
  const std::optional<utf8::Fault> fault = utf8::first_fault(content);
  if (!fault) return;
  const std::string where = fault->valid_after == 0
      ? "byte " + utf8::hex_byte(fault->lead) + " in position " + std::to_string(fault->position)
      : "bytes in position " + std::to_string(fault->position) + "-" + std::to_string(fault->position + fault->valid_after);
  throw ValueError("'utf-8' codec can't decode " + where + ": " + fault->reason);
}

// Text mode with universal line endings: \r\n and a lone \r both become \n.
std::string normalise_newlines(const std::string& content) {
  if (content.find('\r') == std::string::npos) return content;
  std::string result;
  result.reserve(content.size());
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (content[i] == '\r') {
      result.push_back('\n');
      if (i + 1 < content.size() && content[i + 1] == '\n') ++i;
    } else {
      result.push_back(content[i]);
    }
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// YAML 1.2 core schema

constexpr std::string_view TAG_PREFIX = "tag:yaml.org,2002:";

bool one_of(std::string_view text, std::initializer_list<std::string_view> options) {
  for (auto option : options) {
    if (text == option) return true;
  }
  return false;
}

bool all_of(std::string_view text, bool (*accept)(char)) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!accept(c)) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::optional<bool> core_bool(std::string_view text) {
  if (one_of(text, {"true", "True", "TRUE"})) return true;
  if (one_of(text, {"false", "False", "FALSE"})) return false;
  return std::nullopt;
}

bool core_null(std::string_view text) { return one_of(text, {"", "~", "null", "Null", "NULL"}); }

// Integers that do not fit 64 bits become floats rather than wrapping.
std::optional<json> core_int(std::string_view text) {
  int base = 10;
  std::string_view digits = text;
  bool negative = false;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'o')) {
    base = text[1] == 'x' ? 16 : 8;
    digits = text.substr(2);
    if (!all_of(digits, base == 16 ? is_hex : is_octal)) return std::nullopt;
  } else {
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    if (!all_of(digits, is_digit)) return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  (void)end;
  if (error == std::errc()) {
    if (!negative) {
      if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return json(static_cast<std::int64_t>(magnitude));
      }
      return json(magnitude);
    }
    if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return json(-static_cast<std::int64_t>(magnitude));
    }
    if (magnitude == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      return json(std::numeric_limits<std::int64_t>::min());
    }
  }
  double value = 0.0;
  for (char c : digits) {
    const int digit = is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
    value = value * base + digit;
  }
  return json(negative ? -value : value);
}

std::optional<json> core_float(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (one_of(body, {".inf", ".Inf", ".INF"})) {
    const double inf = std::numeric_limits<double>::infinity();
    return json(negative ? -inf : inf);
  }
  if (body.size() == text.size() && one_of(text, {".nan", ".NaN", ".NAN"})) {
    return json(std::numeric_limits<double>::quiet_NaN());
  }
  // [0-9]+ ( . [0-9]* )? | . [0-9]+ , then an optional exponent.
  std::size_t i = 0;
  std::size_t integer_digits = 0, fraction_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++integer_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++fraction_digits;
  }
  if (integer_digits == 0 && fraction_digits == 0) return std::nullopt;
  bool exponent_negative = false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) exponent_negative = body[i++] == '-';
    std::size_t exponent_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double value = 0.0;
  auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value);
  (void)end;
  if (error == std::errc::result_out_of_range) {
    value = exponent_negative ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (error != std::errc()) {
    return std::nullopt;
  }
  return json(negative ? -value : value);
}

json resolve_plain(const std::string& text) {
  if (core_null(text)) return nullptr;
  if (auto value = core_bool(text)) return *value;
  if (auto value = core_int(text)) return *value;
  if (auto value = core_float(text)) return *value;
  return text;
}

[[noreturn]] void refuse(const YAML::Node& node, const std::string& message) {
  throw YAML::ParserException(node.Mark(), message);
}

[[noreturn]] void unknown_tag(const YAML::Node& node) {
  refuse(node, "unknown tag '" + node.Tag() + "'");
}

// Tags that say nothing beyond the node's own kind: none, the plain "?" and the quoted "!".
bool non_specific(const std::string& tag) { return tag.empty() || tag == "?" || tag == "!"; }

bool standard_tag(const std::string& tag, std::string_view name) {
  return tag.size() == TAG_PREFIX.size() + name.size() && tag.compare(0, TAG_PREFIX.size(), TAG_PREFIX) == 0 &&
         tag.compare(TAG_PREFIX.size(), std::string::npos, name) == 0;
}

json resolve_scalar(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  const std::string& text = node.Scalar();
  if (tag == "?") return resolve_plain(text);
  if (tag == "!" || standard_tag(tag, "str")) return text;
  std::optional<json> value;
  if (standard_tag(tag, "null")) {
    if (core_null(text)) value = json(nullptr);
  } else if (standard_tag(tag, "bool")) {
    if (auto flag = core_bool(text)) value = json(*flag);
  } else if (standard_tag(tag, "int")) {
    value = core_int(text);
    if (value && value->is_number_float()) value.reset();
  } else if (standard_tag(tag, "float")) {
    value = core_float(text);
    if (!value) {
      if (auto integer = core_int(text)) value = json(integer->get<double>());
    }
  } else {
    unknown_tag(node);
  }
  if (!value) refuse(node, "invalid value '" + text + "' for the tag '" + tag + "'");
  return *value;
}

// Converts a parsed document into plain data. Aliases are expanded; an alias that refers to one
// of its own enclosing collections would expand forever and is refused. Expansion copies, so
// aliases of aliases grow exponentially (a 500-byte file of nested ten-fold aliases expands to a
// billion values): a document that expands beyond MAX_VALUES values, or beyond MAX_TEXT_BYTES of
// keys and texts (a few long texts aliased often), is refused as well. A key given twice in one
// mapping is refused too: the later value would silently replace the earlier one.
class Converter {
 public:
  static constexpr std::size_t MAX_VALUES = 1'000'000;
  static constexpr std::size_t MAX_TEXT_BYTES = std::size_t{16} << 20;

  json convert(const YAML::Node& node) {
    if (++values_ > MAX_VALUES) {
      refuse(node, "the document expands to more than " + std::to_string(MAX_VALUES) + " values through aliases");
    }
    switch (node.Type()) {
      case YAML::NodeType::Null:
        if (standard_tag(node.Tag(), "str")) return std::string();
        if (!non_specific(node.Tag()) && !standard_tag(node.Tag(), "null")) unknown_tag(node);
        return nullptr;
      case YAML::NodeType::Scalar:
        count_text(node, node.Scalar());
        return resolve_scalar(node);
      case YAML::NodeType::Sequence: {
        if (!non_specific(node.Tag()) && !standard_tag(node.Tag(), "seq")) unknown_tag(node);
        Enter enter(*this, node);
        json result = json::array();
        for (const auto& child : node) {
          const Within within(*this, "[" + std::to_string(result.size()) + "]");
          result.push_back(convert(child));
        }
        return result;
      }
      case YAML::NodeType::Map: {
        if (!non_specific(node.Tag()) && !standard_tag(node.Tag(), "map")) unknown_tag(node);
        Enter enter(*this, node);
        json result = json::object();
        std::unordered_map<std::string, YAML::Mark> first_given;
        for (const auto& item : node) {
          const YAML::Node& key = item.first;
          if (key.Type() != YAML::NodeType::Scalar && key.Type() != YAML::NodeType::Null) {
            refuse(key, "a mapping key must be a single value, not a list or a mapping");
          }
          const std::string& name = key.Scalar();
          if (const auto [first, fresh] = first_given.emplace(name, key.Mark()); !fresh) {
            refuse(key, "the key '" + name + "' is repeated " + where() + ": it was given at line " +
                            std::to_string(first->second.line + 1) +
                            " already; keys must be unique, and the later value would replace the earlier one");
          }
          count_text(key, name);
          const Within within(*this, path_.empty() ? name : "." + name);
          result[name] = convert(item.second);
        }
        return result;
      }
      case YAML::NodeType::Undefined: break;
    }
    return nullptr;
  }

 private:
  struct Enter {
    Enter(Converter& owner, const YAML::Node& node) : owner_(owner) {
      for (const auto& open : owner_.open_) {
        if (open.is(node)) refuse(node, "recursive alias: a collection cannot contain itself");
      }
      owner_.open_.push_back(node);
    }
    ~Enter() { owner_.open_.pop_back(); }
    Enter(const Enter&) = delete;
    Enter& operator=(const Enter&) = delete;
    Converter& owner_;
  };

  // One step of the path to the value being converted, for messages: ".key" or "[index]".
  struct Within {
    Within(Converter& owner, std::string step) : owner_(owner) { owner_.path_.push_back(std::move(step)); }
    ~Within() { owner_.path_.pop_back(); }
    Within(const Within&) = delete;
    Within& operator=(const Within&) = delete;
    Converter& owner_;
  };

  void count_text(const YAML::Node& node, const std::string& text) {
    text_bytes_ += text.size();
    if (text_bytes_ > MAX_TEXT_BYTES) {
      refuse(node, "the document holds more than " + std::to_string(MAX_TEXT_BYTES >> 20) +
                       " MiB of text once its aliases are expanded");
    }
  }

  // Where the mapping being converted lies: "at the top level", "in sources[0]".
  std::string where() const {
    if (path_.empty()) return "at the top level";
    std::string path;
    for (const auto& step : path_) path += step;
    return "in " + path;
  }

  std::vector<YAML::Node> open_;  // the collections being converted, outermost first
  std::vector<std::string> path_;
  std::size_t values_ = 0;
  std::size_t text_bytes_ = 0;
};

// Receives the parser's events only to note where each document's first node starts.
class NodeMarks : public YAML::EventHandler {
 public:
  std::optional<YAML::Mark> first;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t) override { note(mark); }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { note(mark); }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t, const std::string&) override {
    note(mark);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    note(mark);
  }
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    note(mark);
  }
  void OnMapEnd() override {}

 private:
  void note(const YAML::Mark& mark) {
    if (!first) first = mark;
  }
};

// Refuses a stream with a second document. The parser is asked for two documents at most:
// yaml-cpp 0.7's LoadAll asks until the stream ends, and a stream whose next token starts no
// node (a "," outside a flow collection) yields an empty document without consuming anything,
// so LoadAll never ends and its memory grows without bound.
void require_single_document(const std::string& content) {
  std::istringstream stream(content);
  YAML::Parser parser(stream);
  NodeMarks first_document;
  if (!parser.HandleNextDocument(first_document)) return;
  NodeMarks second_document;
  if (parser.HandleNextDocument(second_document)) {
    throw YAML::ParserException(second_document.first.value_or(YAML::Mark::null_mark()),
                                "expected a single document in the stream, but found another document");
  }
}

json parse_document(const std::string& content) {
  require_single_document(content);
  return Converter().convert(YAML::Load(content));
}

}  // namespace

CompilerConfig load_config(const std::string& config_path) {
  // The empty text names the current folder, which exists and then fails to read as a file.
  const std::filesystem::path path(config_path.empty() ? std::string(".") : config_path);
  std::error_code ignored;
  if (!std::filesystem::exists(path, ignored)) {
    throw FileNotFoundError("Configuration file not found: " + config_path);
  }
  const std::string content = read_file(path);
  check_utf8(content);
  json document;
  try {
    document = parse_document(normalise_newlines(content));
  } catch (const YAML::Exception& error) {
    throw_chained(YamlParseError("Failed to parse YAML configuration: " + config_path + ": " + error.what()));
  }
  if (document.is_null()) throw ValueError("Configuration file is empty or invalid");
  if (!document.is_object()) {
    throw TypeError("Configuration file " + display::repr(std::string_view(config_path)) +
                    " must hold a mapping of sections at its top level, got " + described_value(document));
  }
  return document;
}

}  // namespace velora::zuvo_compiler::io
