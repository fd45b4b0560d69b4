/*
 * Turns file paths into SQL text that DuckDB can read from, checks and lower-cases column names,
 * and writes tables out to files. On the read side a path becomes a quoted pattern, then a read
 * expression, whose description yields a projection with lower-case names and zoned timestamps as
 * text. On the write side a StagedFiles set hands out a temporary path, the table is copied there,
 * and commit renames it into place. The set carries the folder locks and the list of files between
 * those steps, so the order is stage, write, commit.
 */
#include "velora/io/table_file_io.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>

#include "velora/core/errors.hpp"
#include "velora/core/host_display.hpp"
#include "velora/core/sql_text.hpp"
#include "velora/core/text.hpp"
#include "velora/io/table_file_io_internal.hpp"

namespace velora::io {

std::filesystem::path expand_user(const std::filesystem::path& path) {
  const std::string text = path.string();
  if (text.empty() || text[0] != '~') return path;
  const size_t slash = text.find('/');
  // For "~ann/x.csv" the slash is at 4, so three characters from position 1 give "ann"; for
  // "~/x.csv" the length is 0 and the user is empty.
  const std::string user = text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string home;
  if (user.empty()) {
    // A HOME that is set but empty counts as unset, and the password database decides instead.
    if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') {
      home = env;
    } else if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
      home = entry->pw_dir;
    }
  } else if (const passwd* entry = getpwnam(user.c_str()); entry != nullptr && entry->pw_dir != nullptr) {
    home = entry->pw_dir;
  }
  if (home.empty()) return path;  // an unknown user keeps the path as written
  // The tail starts at the slash itself, so "~/x" with home "/home/ann" becomes "/home/ann/x"; a
  // bare "~" has no tail.
  return std::filesystem::path(home + (slash == std::string::npos ? "" : text.substr(slash)));
}

namespace detail {

bool is_file_source_type(std::string_view type) {
  return std::find(FILE_SOURCE_TYPES.begin(), FILE_SOURCE_TYPES.end(), type) != FILE_SOURCE_TYPES.end();
}

std::string quote_ident(std::string_view identifier) { return sql::quote_identifier(identifier); }

std::filesystem::path resolved_path(const std::filesystem::path& path) {
  // weakly_canonical resolves the part of the path that exists and only normalises the rest, so
  // this also works for a file that is yet to be written.
  return std::filesystem::weakly_canonical(std::filesystem::absolute(expand_user(path)));
}

// Pattern characters stay as they are here; a path that is to be read goes through
// read_path_literal instead.
std::string path_literal(const std::filesystem::path& path) { return sql::quote_literal(resolved_path(path).string()); }

std::string read_expr(const std::filesystem::path& path, std::string_view source_type) {
  const std::string literal = read_path_literal(path);
  if (source_type == "parquet") return "read_parquet(" + literal + ")";
  if (source_type == "csv") return "read_csv_auto(" + literal + ", header=true)";
  throw ValueError("Unsupported file source type: " + display::repr(source_type) + ". Must be one of: csv, parquet");
}

bool is_timestamptz_duckdb_type(std::string_view type_name) {
  // Only a zoned timestamp: a TIME WITH TIME ZONE column has no date to place it in UTC, and
  // nested types that merely contain a zoned timestamp cannot go through strftime.
  const std::string upper = text::to_upper(type_name);
  return upper == "TIMESTAMP WITH TIME ZONE" || upper == "TIMESTAMPTZ";
}

}  // namespace detail

// DuckDB's read functions take a glob pattern, so each pattern character is wrapped in brackets to
// match only itself: "/d/a*b.csv" becomes "/d/a[*]b.csv". A "]" needs no wrapping, as it has no
// meaning without an open bracket.
std::string read_path_literal(const std::filesystem::path& path) {
  const std::string resolved = detail::resolved_path(path).string();
  std::string pattern;
  bool has_pattern_character = false;
  for (const char ch : resolved) {
    if (ch == '*' || ch == '?' || ch == '[') {
      pattern += '[';
      pattern += ch;
      pattern += ']';
      has_pattern_character = true;
    } else {
      pattern += ch;
    }
  }
  // A backslash on its own passes through unchanged; only the combination is refused.
  if (has_pattern_character && resolved.find('\\') != std::string::npos) {
    throw ValueError("Cannot read '" + path.string() +
                     "': a path holding a backslash and one of *, ? or [ cannot name a single file");
  }
  return sql::quote_literal(pattern);
}

namespace {

std::vector<std::string> text_column(const DataFrame& frame, size_t index) {
  std::vector<std::string> values;
  const Column& column = frame.column(index);
  for (size_t row = 0; row < column.size(); ++row) values.push_back(to_display(column.at(row)));
  return values;
}

}  // namespace

FileProjection file_read_projection(Connection& con, const std::string& read_from) {
  // One statement: preparing and then executing would read the file's schema twice.
  const DataFrame described = con.query("DESCRIBE SELECT * FROM " + read_from).to_df();
  // DESCRIBE gives one row per column of the query, with the name in its first column and the type
  // in its second.
  const std::vector<std::string> names = text_column(described, 0);
  const std::vector<std::string> types = text_column(described, 1);
  FileProjection out;
  std::string items;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string lower = text::to_lower(names[i]);
    std::string type = types[i];
    std::string source = detail::quote_ident(names[i]);
    if (detail::is_timestamptz_duckdb_type(type)) {
      // timezone('UTC', ...) yields the plain timestamp in UTC, so the session's time zone does
      // not affect the text: 02:00 at +02 becomes "00:00:00.000000+00:00" after the date. A NULL
      // stays NULL through the concatenation.
      source = "strftime(timezone('UTC', " + source + "), '%Y-%m-%d %H:%M:%S.%f') || '+00:00'";
      // The definition describes what the projection returns, not what the file holds, so it must
      // change along with the expression.
      type = "VARCHAR";
    }
    if (!items.empty()) items += ", ";
    items += source + " AS " + detail::quote_ident(lower);
    out.column_names.push_back(lower);
    out.column_definitions.emplace_back(lower, type);
  }
  out.projection = "(SELECT " + items + " FROM " + read_from + ")";
  return out;
}

FileProjection select_columns(const FileProjection& projection, const std::vector<std::string>& columns) {
  std::set<std::string> wanted;
  // A name listed twice counts once, and a name that the projection lacks is passed over without
  // an error.
  for (const auto& name : columns) wanted.insert(text::to_lower(name));
  FileProjection out;
  std::string items;
  for (size_t i = 0; i < projection.column_names.size(); ++i) {
    if (!wanted.count(projection.column_names[i])) continue;
    if (!items.empty()) items += ", ";
    items += detail::quote_ident(projection.column_names[i]);
    out.column_names.push_back(projection.column_names[i]);
    out.column_definitions.push_back(projection.column_definitions[i]);
  }
  // Selecting from the earlier projection, not from the file, keeps its lower-case names and its
  // timestamp conversion in force.
  out.projection = "(SELECT " + items + " FROM " + projection.projection + ")";
  return out;
}

namespace {

// Fields of a CSV header line split at commas outside double quotes (a doubled quote inside a
// quoted field stays inside it).
size_t header_field_count(std::string_view line) {
  size_t fields = 1;
  bool quoted = false;
  for (const char ch : line) {
    // A doubled quote flips the state twice and so leaves it unchanged: a,"b,""c""",d counts 3
    // fields, since the comma after b is inside quotes.
    if (ch == '"') quoted = !quoted;
    else if (ch == ',' && !quoted) ++fields;
  }
  return fields;
}

}  // namespace

void check_csv_columns_detected(const std::filesystem::path& path, size_t detected_columns) {
  if (detected_columns != 1) return;
  std::ifstream file(expand_user(path), std::ios::binary);
  std::string header;
  // A file that cannot be opened or is empty leaves the header empty, which counts as one field
  // and passes.
  std::getline(file, header);
  // The file is opened in binary mode, so a CRLF line still ends in the carriage return.
  if (!header.empty() && header.back() == '\r') header.pop_back();
  const size_t fields = header_field_count(header);
  // One detected column is right when the header has one field too.
  if (fields < 2) return;
  throw ValueError("CSV file '" + path.string() + "' could not be parsed: its header line has " +
                   std::to_string(fields) +
                   " comma-separated columns, but no consistent reading of its rows was found "
                   "(is a quote left open?)");
}

void validate_table_columns(Connection& con, std::string_view table_name,
                            const std::vector<std::string>& expected_columns) {
  if (expected_columns.empty()) return;
  const DataFrame described = con.query_df("DESCRIBE SELECT * FROM " + detail::quote_ident(table_name));
  check_expected_columns(table_name, expected_columns, text_column(described, 0));
}

void check_expected_columns(std::string_view table_name, const std::vector<std::string>& expected_columns,
                            const std::vector<std::string>& found_columns) {
  std::set<std::string> found;
  for (const auto& name : found_columns) found.insert(text::to_lower(name));
  // Being a set, this names each missing column once and in sorted order, in lower case, whatever
  // the spelling or repetition in the request.
  std::set<std::string> missing;
  for (const auto& name : expected_columns) {
    std::string lower = text::to_lower(name);
    if (!found.count(lower)) missing.insert(std::move(lower));
  }
  if (missing.empty()) return;
  // std::set of UTF-8 text orders by code point.
  throw ValueError("Table " + display::repr(table_name) + " is missing expected columns: " +
                   display::list_display({missing.begin(), missing.end()}) +
                   ". Found columns: " + display::list_display({found.begin(), found.end()}));
}

void normalize_table_columns_lower(Connection& con, std::string_view table_name) {
  const std::string table = detail::quote_ident(table_name);
  const DataFrame info = con.query_df("PRAGMA table_info(" + table + ")");
  if (info.num_rows() == 0) return;
  const std::vector<std::string> names = text_column(info, 1);
  std::vector<std::string> lowered;
  bool changed = false;
  for (const auto& name : names) {
    lowered.push_back(text::to_lower(name));
    changed |= lowered.back() != name;
  }
  if (!changed) return;
  std::set<std::string> seen;
  for (const auto& name : lowered) {
    // Two names that differ only in case, such as "Id" and "id", would collapse into one. This is
    // checked before the table is replaced, so a refusal leaves it as it was.
    if (!seen.insert(name).second) {
      throw ValueError("Cannot lower-case the column names of table " + display::repr(table_name) +
                       ": more than one column becomes " + display::repr(std::string_view(name)));
    }
  }
  std::string items;
  for (size_t i = 0; i < names.size(); ++i) {
    if (!items.empty()) items += ", ";
    items += detail::quote_ident(names[i]);
    if (lowered[i] != names[i]) items += " AS " + detail::quote_ident(lowered[i]);
  }
  con.execute("CREATE OR REPLACE TABLE " + table + " AS SELECT " + items + " FROM " + table);
}

void write_table_to_file(Connection& con, std::string_view table_name, const std::filesystem::path& file_path,
                         FileSourceType target_type) {
  // If staging or copying throws, the destructor of this set removes the temporary file.
  StagedFiles files;
  stage_table_file(con, table_name, files, file_path, target_type);
  files.commit();
}

void stage_table_file(Connection& con, std::string_view table_name, StagedFiles& files,
                      const std::filesystem::path& file_path, FileSourceType target_type) {
  // Checked first, so that a wrong type creates no directory and takes no lock.
  if (!detail::is_file_source_type(target_type)) {
    throw ValueError("write_table_to_file requires csv or parquet, got " + display::repr(target_type));
  }
  const std::filesystem::path parent = expand_user(file_path).parent_path();
  // This must come before stage, because the folder lock refuses a folder that does not exist.
  if (!parent.empty()) std::filesystem::create_directories(parent);
  // The temporary path never exists beforehand, so DuckDB needs no temporary file of its own.
  const std::string select = "SELECT * FROM " + detail::quote_ident(table_name);
  // stage keeps a relative target relative; DuckDB is given the absolute form.
  const std::filesystem::path staged = detail::resolved_path(files.stage(file_path));
  if (target_type == "parquet") {
    con.copy_to_file(select, staged, "FORMAT PARQUET, USE_TMP_FILE false");
  } else {
    con.copy_to_file(select, staged, "FORMAT CSV, HEADER true, USE_TMP_FILE false");
  }
}

// --- StagedFiles -------------------------------------------------------------------------------

namespace {

// The path as the file system resolves it, for telling two spellings of one path apart.
std::filesystem::path resolved(const std::filesystem::path& path) {
  // No home expansion here: the callers pass paths that stage has already expanded.
  return std::filesystem::weakly_canonical(std::filesystem::absolute(path));
}

}  // namespace

StagedFiles::~StagedFiles() {
  // The destructor body runs before the members are destroyed, so the temporaries go while the
  // locks in locks_ are still held.
  if (!committed_) remove_temporaries();
}

void StagedFiles::lock_folder_of(const std::filesystem::path& target) {
  // A bare file name has an empty parent, which stands for the current folder.
  const std::filesystem::path folder = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  // A folder already covered must not be locked again: flock treats a second open of the lock file
  // as a rival even within one process, so the set's second file in a folder would be refused.
  if (held_ != nullptr && held_->covers(folder)) return;
  for (const auto& lock : locks_) {
    if (lock->covers(folder)) return;
  }
  locks_.push_back(std::make_unique<OutputFolderLock>(folder));
}

std::filesystem::path StagedFiles::stage(const std::filesystem::path& final_path) {
  if (committed_) throw ValueError("This set of staged files was committed already");
  const std::filesystem::path target = expand_user(final_path);
  std::error_code ignored;
  if (std::filesystem::is_directory(target, ignored)) {
    throw ValueError("Cannot write '" + target.string() + "': a directory of that name is in the way");
  }
  // Comparing resolved paths catches two spellings of one file, such as "out/a.csv" and
  // "out/../out/a.csv"; otherwise the later rename would silently replace the earlier file.
  const std::filesystem::path key = resolved(target);
  for (const Staged& staged : files_) {
    if (resolved(staged.final) == key) {
      throw ValueError("Cannot write '" + target.string() + "' twice in one set of files");
    }
  }
  // Taking the lock deletes every file with the temporary prefix in the folder, so it has to
  // happen before this file is written.
  lock_folder_of(target);
  std::filesystem::path temporary = temporary_path_for(target);
  // Recorded before the caller writes anything, so that a write that fails halfway is still
  // cleaned up.
  files_.push_back({temporary, target});
  return temporary;
}

void StagedFiles::commit() {
  if (committed_) throw ValueError("This set of staged files was committed already");
  std::error_code ignored;
  // The whole set is checked before the first rename, so one unwritten file stops the commit with
  // every final path untouched.
  for (const Staged& staged : files_) {
    if (!std::filesystem::is_regular_file(staged.temporary, ignored)) {
      throw ValueError("Cannot write '" + staged.final.string() + "': its file was not written");
    }
    if (std::filesystem::is_directory(staged.final, ignored)) {
      throw ValueError("Cannot write '" + staged.final.string() + "': a directory of that name is in the way");
    }
  }
  // rename throws on failure and leaves committed_ false: files already moved stay in place, and
  // the destructor removes the temporaries that remain.
  for (const Staged& staged : files_) std::filesystem::rename(staged.temporary, staged.final);
  committed_ = true;
  // Released only after the last move, since the next holder of a lock would delete temporaries
  // still waiting in that folder. A lock passed in by the caller stays with the caller.
  locks_.clear();
}

void StagedFiles::remove_temporaries() noexcept {
  for (const Staged& staged : files_) {
    // With an error code, remove does not throw on a file system error, and a file never written
    // or already moved is no error at all.
    std::error_code ignored;
    std::filesystem::remove(staged.temporary, ignored);
  }
}

void write_file_then_rename(const std::filesystem::path& final_path,
                            const std::function<void(const std::filesystem::path&)>& write) {
  StagedFiles files;
  // An exception from the callback skips commit, so the final path keeps its earlier content and
  // the temporary file is removed.
  write(files.stage(final_path));
  files.commit();
}

}  // namespace velora::io
