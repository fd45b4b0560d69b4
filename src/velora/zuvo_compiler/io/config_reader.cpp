#include "velora/zuvo_compiler/io/config_reader.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <system_error>

#include <unicode/utf8.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "velora/core/host_display.hpp"
#include "velora/core/sql_text.hpp"
#include "velora/zuvo_compiler/io/config_reader_internal.hpp"
#include "velora/zuvo_compiler/io/config_values.hpp"
#include "velora/zuvo_compiler/io/sql_scan.hpp"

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

std::string hex_byte(std::uint8_t byte) {
  static constexpr char HEX[] = "0123456789abcdef";
  return std::string("0x") + HEX[byte >> 4] + HEX[byte & 0xF];
}

// The file is read as UTF-8 text; bytes that do not decode are refused with the decoder's
// message rather than being passed on to the YAML parser, which would keep them as they are.
void check_utf8(const std::string& content) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(content.data());
  const std::size_t size = content.size();
  std::size_t i = 0;
  while (i < size) {
    const std::uint8_t lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    std::uint8_t low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    auto fail = [&](std::size_t valid, const char* reason) {
      const std::string where = valid == 0
          ? "byte " + hex_byte(lead) + " in position " + std::to_string(i)
          : "bytes in position " + std::to_string(i) + "-" + std::to_string(i + valid);
      throw ValueError("'utf-8' codec can't decode " + where + ": " + reason);
    };
    if (length == 0) fail(0, "invalid start byte");
    for (std::size_t k = 1; k < length; ++k) {
      if (i + k >= size) fail(k - 1, "unexpected end of data");
      const std::uint8_t byte = bytes[i + k];
      const bool ok = k == 1 ? (byte >= low && byte <= high) : (byte >= 0x80 && byte <= 0xBF);
      if (!ok) fail(k - 1, "invalid continuation byte");
    }
    i += length;
  }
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
// billion values): a document that expands beyond MAX_VALUES values is refused as well.
class Converter {
 public:
  static constexpr std::size_t MAX_VALUES = 1'000'000;

  json convert(const YAML::Node& node) {
    if (++values_ > MAX_VALUES) {
      refuse(node, "the document expands to more than " + std::to_string(MAX_VALUES) + " values through aliases");
    }
    switch (node.Type()) {
      case YAML::NodeType::Null:
        if (standard_tag(node.Tag(), "str")) return std::string();
        if (!non_specific(node.Tag()) && !standard_tag(node.Tag(), "null")) unknown_tag(node);
        return nullptr;
      case YAML::NodeType::Scalar: return resolve_scalar(node);
      case YAML::NodeType::Sequence: {
        if (!non_specific(node.Tag()) && !standard_tag(node.Tag(), "seq")) unknown_tag(node);
        Enter enter(*this, node);
        json result = json::array();
        for (const auto& child : node) result.push_back(convert(child));
        return result;
      }
      case YAML::NodeType::Map: {
        if (!non_specific(node.Tag()) && !standard_tag(node.Tag(), "map")) unknown_tag(node);
        Enter enter(*this, node);
        json result = json::object();
        for (const auto& item : node) {
          const YAML::Node& key = item.first;
          if (key.Type() != YAML::NodeType::Scalar && key.Type() != YAML::NodeType::Null) {
            refuse(key, "a mapping key must be a single value, not a list or a mapping");
          }
          // A repeated key keeps its first position and takes the last value.
          result[key.Scalar()] = convert(item.second);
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

  std::vector<YAML::Node> open_;  // the collections being converted, outermost first
  std::size_t values_ = 0;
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

// ---------------------------------------------------------------------------------------------
// SQL names

// Words that are SQL syntax, not columns. The first group is the original word list; the rest
// are operator keywords, the keywords of subqueries and type names, which would otherwise be
// demanded as columns of a fact source and make a valid configuration fail to load.
const std::set<std::string, std::less<>>& non_column_words() {
  static const std::set<std::string, std::less<>> words = {
      "case", "when", "then", "else", "end", "count", "distinct", "sum", "avg", "max", "min",
      "cast", "as", "and", "or", "not", "null", "is", "select", "from", "where", "group", "by",
      "having", "order", "limit", "offset", "interval", "current_date", "current_timestamp",
      "coalesce", "if", "nullif", "true", "false",
      // operator keywords
      "between", "like", "ilike", "in", "similar", "escape", "glob", "filter", "over",
      "partition", "within", "asc", "desc", "nulls",
      // subquery keywords
      "join", "inner", "left", "right", "full", "outer", "cross", "natural", "on", "using", "lateral",
      "union", "except", "intersect", "all", "any", "some", "exists",
      // type names
      "decimal", "numeric", "integer", "int", "bigint", "smallint", "tinyint", "hugeint",
      "double", "float", "real", "varchar", "char", "character", "varying", "boolean", "bool",
      "precision", "timestamptz"};
  return words;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Blanks string literals. With `mark_openings`, the opening quote of each literal is kept so that
// a scanner can still see where a literal starts; everything else is as _mask_string_literals.
std::string mask_literals(std::string_view sql, bool mark_openings) {
  std::string result;
  result.reserve(sql.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(sql.data());
  const auto length = static_cast<std::int32_t>(sql.size());
  std::int32_t i = 0;
  bool inside = false;
  while (i < length) {
    const char c = sql[static_cast<std::size_t>(i)];
    if (!inside) {
      if (c == '\'') {
        result.push_back(mark_openings ? '\'' : ' ');
        inside = true;
        ++i;
      } else {
        result.push_back(c);
        ++i;
      }
      continue;
    }
    if (c == '\'') {
      result.push_back(' ');
      if (i + 1 < length && sql[static_cast<std::size_t>(i) + 1] == '\'') {
        i += 2;  // a doubled quote stands for one quote character
      } else {
        inside = false;
        ++i;
      }
      continue;
    }
    // One space per character of the literal's value, however many bytes it takes.
    UChar32 code_point;
    U8_NEXT(bytes, i, length, code_point);
    (void)code_point;
    result.push_back(' ');
  }
  return result;
}

std::string pattern_literal(std::string_view pattern) {
  std::string result = "'";
  for (char c : pattern) {
    if (c == '\'') {
      result += "''";
    } else if (c == '\\') {
      result += "\\\\";  // the warehouse reads a backslash in a literal as an escape
    } else {
      result.push_back(c);
    }
  }
  result.push_back('\'');
  return result;
}

// ---------------------------------------------------------------------------------------------
// Expected columns

// The expected-column list: values compared by host equality, shown in display form at the end.
class ColumnList {
 public:
  void append(const json& value) { values_.push_back(value); }
  void append_once(const json& value) {
    for (const auto& existing : values_) {
      if (host_equal(existing, value)) return;
    }
    values_.push_back(value);
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> result;
    result.reserve(values_.size());
    for (const auto& value : values_) result.push_back(display::str(value));
    return result;
  }

 private:
  std::vector<json> values_;
};

const json& section_or(const json& config, std::string_view key, const json& fallback) {
  const json* value = find(config, key);
  return value ? *value : fallback;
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
    throw_chained(YamlParseError("Failed to parse YAML configuration: " + std::string(error.what())));
  }
  if (document.is_null()) throw ValueError("Configuration file is empty or invalid");
  if (!document.is_object()) {
    throw TypeError("Configuration file " + display::repr(std::string_view(config_path)) +
                    " must hold a mapping of sections at its top level, got " + described_value(document));
  }
  return document;
}

std::string _mask_string_literals(std::string_view sql_expr) { return mask_literals(sql_expr, false); }

std::vector<std::string> extract_column_names_from_sql(std::string_view sql_expr) {
  const std::string masked = detail::mask_for_scan(sql_expr);
  const auto runs = detail::word_runs(masked);
  const std::vector<bool> syntax = detail::positional_syntax_words(masked, runs);
  const auto& skip = non_column_words();
  std::vector<std::string> names;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const std::string_view word(masked.data() + runs[r].begin, runs[r].end - runs[r].begin);
    if (!detail::is_ascii_identifier(word)) continue;
    if (skip.count(detail::ascii_lower(word)) || syntax[r]) continue;

    // A function name before "(", a qualifier before ".", or a type or keyword before a literal.
    std::size_t next = runs[r].end;
    while (next < masked.size() && is_space(masked[next])) ++next;
    if (next < masked.size() && (masked[next] == '(' || masked[next] == '.' || masked[next] == '\'')) {
      continue;
    }
    // A type after "::", and a type or alias after AS.
    std::size_t before = runs[r].begin;
    while (before > 0 && is_space(masked[before - 1])) --before;
    if (before >= 2 && masked[before - 1] == ':' && masked[before - 2] == ':') continue;
    if (r > 0 && runs[r - 1].end == before &&
        detail::ascii_lower(std::string_view(masked.data() + runs[r - 1].begin,
                                             runs[r - 1].end - runs[r - 1].begin)) == "as") {
      continue;
    }

    bool seen = false;
    for (const auto& name : names) seen = seen || name == word;
    if (!seen) names.emplace_back(word);
  }
  return names;
}

std::vector<std::string> get_expected_columns(const CompilerConfig& config, const ConfigSourceType& source_type,
                                              const json* source_config) {
  require_dict(config, "config");
  if (source_config != nullptr && !source_config->is_null()) require_dict(*source_config, "source_config");

  static const json EMPTY_MAPPING = json::object();
  static const json EMPTY_LIST = json::array();
  ColumnList columns;

  if (source_type == "id_graph") {
    const json& id_graph = mapping_entry(section_or(config, "id_graph", EMPTY_MAPPING));
    for (const char* key : {"profile_id_column", "source_dataset_column", "source_id_column"}) {
      if (const json* value = find(id_graph, key); given(value)) columns.append(*value);
    }
    return columns.texts();
  }
  if (source_type != "dimension" && source_type != "fact") return {};
  if (source_config == nullptr || !display::truthy(*source_config)) return {};
  const json& source = *source_config;
  const json* name = find(source, "name");

  if (const json* id_column = find(source, "id_column"); given(id_column)) columns.append(*id_column);

  if (source_type == "dimension") {
    if (const json& demographics = section_or(source, "demographics", EMPTY_MAPPING); demographics.is_object()) {
      for (const auto& column : demographics) {
        if (display::truthy(column)) columns.append_once(column);
      }
    }
    const json& consent = section_or(config, "consent", EMPTY_MAPPING);
    if (given(name) && consent.is_object()) {
      for (const json* entry : entries(section_or(consent, "mappings", EMPTY_LIST))) {
        const json& mapping = mapping_entry(*entry);
        const json* mapping_source = find(mapping, "source");
        if (mapping_source == nullptr || !host_equal(*mapping_source, *name)) continue;
        for (const char* key : {"column", "effective_date"}) {
          if (const json* value = find(mapping, key); given(value)) columns.append_once(*value);
        }
      }
    }
    return columns.texts();
  }

  if (const json* date_column = find(source, "date_column"); given(date_column)) columns.append_once(*date_column);
  if (given(name)) {
    for (const json* entry : entries(section_or(config, "metrics", EMPTY_LIST))) {
      const json& metric = mapping_entry(*entry);
      const json* metric_source = find(metric, "source");
      if (metric_source == nullptr || !host_equal(*metric_source, *name)) continue;
      const json* measure = find(metric, "measure");
      if (!given(measure)) continue;
      if (!measure->is_string()) throw_argument_type("sql_expr", "str", *measure);
      for (const auto& column : extract_column_names_from_sql(measure->get_ref<const std::string&>())) {
        columns.append_once(column);
      }
    }
  }
  return columns.texts();
}

std::vector<std::string> get_id_graph_dimension_patterns(const CompilerConfig& config) {
  require_dict(config, "config");
  static const json EMPTY_LIST = json::array();
  std::vector<std::string> patterns;
  auto take = [&patterns](const std::string& pattern) {
    for (const auto& seen : patterns) {
      if (seen == pattern) return;
    }
    patterns.push_back(pattern);
  };
  for (const json* entry : entries(section_or(config, "sources", EMPTY_LIST))) {
    const json& source = mapping_entry(*entry);
    const json* type = find(source, "type");
    if (type == nullptr || !type->is_string() || *type != "dimension") continue;
    const json* pattern = find(source, "dataset_pattern");
    if (pattern == nullptr) continue;
    if (pattern->is_array()) {
      for (const auto& item : *pattern) {
        if (item.is_string() && !item.get_ref<const std::string&>().empty()) take(item.get<std::string>());
      }
    } else if (pattern->is_string()) {
      take(pattern->get<std::string>());
    }
  }
  return patterns;
}

std::optional<std::string> build_id_graph_where_clause(const json& id_graph_config,
                                                       const std::vector<std::string>& patterns) {
  require_dict(id_graph_config, "id_graph_config");
  if (patterns.empty()) return std::nullopt;
  const json* column_value = find(id_graph_config, "source_dataset_column");
  if (!given(column_value)) return std::nullopt;
  const std::string column_name = display::str(*column_value);
  const std::string column =
      detail::is_ascii_identifier(column_name) ? column_name : sql::quote_identifier(column_name);

  std::string clause = "(";
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (i > 0) clause += " OR ";
    clause += "UPPER(" + column + ") LIKE UPPER(" + pattern_literal(patterns[i]) + ")";
  }
  clause += ")";
  return clause;
}

}  // namespace velora::zuvo_compiler::io
