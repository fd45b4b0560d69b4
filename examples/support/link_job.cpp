/*
 * Turns a job file into a LinkJob, or refuses it with one error that lists the problems found.
 * JobCheck goes through the document section by section; a check that fails records its problem
 * and the reading carries on with the next part. The identity properties are settled first,
 * because dataset fields, rules and comparisons are checked against them. The header of each
 * dataset's file is read through one shared in-memory connection. The LinkJob is handed out only
 * when no problem was recorded.
 */
#include "link_job.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <limits>

#include "velora/core/errors.hpp"
#include "velora/id_linker/constants.hpp"
#include "velora/id_linker/id_linker.hpp"
#include "velora/io/connect_in_memory.hpp"
#include "velora/io/table_file_io.hpp"
#include "velora/zuvo_compiler/io/config_reader.hpp"
#include "closest_name.hpp"
#include "file_columns.hpp"

namespace velora::examples {

namespace {

namespace fs = std::filesystem;
namespace c = id_linker::constants;
using json = nlohmann::ordered_json;
using Names = std::vector<std::string>;

// These lists mirror what the methods of JobCheck look up: a setting added there has to be listed
// here too, or unknown_keys refuses it.
const Names JOB_KEYS = {"id_graph_properties", "datasets",       "linkage", "overrides",           "match_threshold",
                        "max_block_size",      "output",         "duckdb_memory_limit", "duckdb_temp_dir"};
const Names DATASET_KEYS = {"name", "path", "key", "fields"};
const Names FIELD_KEYS = {"type", "mapping"};
const Names LINKAGE_KEYS = {"linkage_model", "blocking_rules", "comparisons", "matching_rules"};
const Names RULE_KEYS = {"columns"};
// IDLinker links deterministically for any model but "prob"; a misspelt "prob" would quietly run
// the other model.
const Names LINKAGE_MODELS = {"det", "prob"};
// The comparisons IDLinker scores a probabilistic run on (names by Jaro-Winkler similarity, e-mail
// by edit distance, birth date exactly). It skips any other name without a word, which can leave
// a probabilistic run comparing nothing, so the job refuses them.
const Names COMPARISONS = {"first_name", "last_name", "email", "birthdate"};

// The unsigned char matters: std::tolower is undefined for negative values, which a plain char can
// hold for bytes above 127.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return text;
}

bool contains(const Names& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Built from the library's own list, so a field type added there is accepted and suggested here
// without a change.
Names field_type_names() {
  Names names;
  for (const id_linker::FieldType type : id_linker::FIELD_TYPES) names.emplace_back(id_linker::to_string(type));
  return names;
}

// Checks one job file once: read fills job_ and problems_ and moves job_ out at the end, so an
// object is good for a single call.
class JobCheck {
 public:
  JobCheck(const fs::path& job_file, std::optional<fs::path> output_override)
      : job_file_(job_file), dir_(job_file.parent_path()), output_override_(std::move(output_override)) {}

  LinkJob read() {
    // Thrown at once and not collected, as without a document there is nothing further to check.
    if (!fs::exists(job_file_)) throw FileNotFoundError("Job file not found: " + job_file_.string());
    const json doc = zuvo_compiler::io::load_config(job_file_.string());
    unknown_keys(doc, JOB_KEYS, "the job");

    read_properties(doc);
    // When the list is absent, null, empty or refused as a whole, the later checks compare with
    // the linker's defaults. job_ itself keeps its empty list.
    properties_ = job_.id_graph_properties.empty() ? id_linker::IDLinker::DEFAULT_ID_GRAPH_PROPERTIES
                                                   : job_.id_graph_properties;
    // The dataset and linkage checks look names up in properties_; run before it is set, they
    // would refuse each mapping and rule column.
    read_datasets(doc);
    read_linkage(doc);
    read_settings(doc);

    if (!problems_.empty()) {
      // Two problems read "job file job.yml: 2 problems, nothing was staged:" followed by one
      // indented line for each.
      std::string message = "job file " + job_file_.string() + ": " + std::to_string(problems_.size()) +
                            (problems_.size() == 1 ? " problem" : " problems") + ", nothing was staged:";
      for (const std::string& problem : problems_) message += "\n  " + problem;
      throw ValueError(message);
    }
    return std::move(job_);
  }

 private:
  void problem(std::string text) { problems_.push_back(std::move(text)); }

  // Only reports, and the caller goes on reading the keys it knows. A misspelt required key
  // therefore gives two problems: "pth" is unknown, and "path" is needed.
  void unknown_keys(const json& mapping, const Names& valid, const std::string& where) {
    for (const auto& item : mapping.items()) {
      if (contains(valid, item.key())) continue;
      problem("unknown key '" + item.key() + "' in " + where + did_you_mean(item.key(), valid) +
              " (keys read there: " + joined(valid) + ")");
    }
  }

  // The text under `key`; nullopt, and a problem when `required`, when it is absent or null; a
  // problem for anything but non-empty text.
  std::optional<std::string> text(const json& mapping, const char* key, const std::string& where, bool required) {
    const auto found = mapping.find(key);
    if (found == mapping.end() || found->is_null()) {
      if (required) problem(where + " needs '" + key + "'");
      return std::nullopt;
    }
    if (!found->is_string() || found->get<std::string>().empty()) {
      problem(where + ": '" + key + "' must be text");
      return std::nullopt;
    }
    return found->get<std::string>();
  }

  // "~" (or "~user") first is the home folder, as the library's file readers and writers take it;
  // expanding it here, once, keeps the files checked and the files used the same. Any other
  // relative path is read from the job file's folder.
  fs::path job_path(const std::string& path) const {
    // With the job at jobs/link.yml, "data/a.csv" becomes "jobs/data/a.csv", whatever folder the
    // program was started in.
    const fs::path given = io::expand_user(path);
    return given.is_absolute() ? given : dir_ / given;
  }

  void require_file(const fs::path& path, const std::string& where) {
    if (!fs::exists(path)) {
      problem(where + ": file not found: " + path.string());
    } else if (fs::is_directory(path)) {
      problem(where + ": " + path.string() + " is a folder, not a file");
    }
  }

  void read_properties(const json& doc) {
    const auto found = doc.find("id_graph_properties");
    if (found == doc.end() || found->is_null()) return;
    // An empty list passes, as all_of holds for no items, and then means the defaults.
    const bool names = found->is_array() && std::all_of(found->begin(), found->end(), [](const json& v) { return v.is_string(); });
    if (!names) {
      problem("'id_graph_properties' must be a list of names");
      return;
    }
    for (const json& name : *found) {
      // The staging table has one column per property: a second one of a name fails the run.
      if (contains(job_.id_graph_properties, name.get<std::string>())) {
        // The repeat is reported and left out, so the names listed in later messages appear once.
        problem("'id_graph_properties' names '" + name.get<std::string>() + "' twice");
        continue;
      }
      job_.id_graph_properties.push_back(name.get<std::string>());
    }
  }

  std::string not_a_property(const std::string& name) const {
    return "'" + name + "' is not an identity property of the job" + did_you_mean(name, properties_) +
           " (id_graph_properties: " + joined(properties_) + ")";
  }

  // --- datasets ------------------------------------------------------------------------------

  void read_datasets(const json& doc) {
    const auto datasets = doc.find("datasets");
    if (datasets == doc.end() || !datasets->is_array() || datasets->empty()) {
      problem("'datasets' must be a non-empty list");
      return;
    }
    // The messages count datasets from 1, though the list is indexed from 0.
    for (size_t i = 0; i < datasets->size(); ++i) read_dataset((*datasets)[i], "dataset " + std::to_string(i + 1));
    check_names_differ(*datasets);
  }

  // Records are staged under their dataset's name and key: a second dataset of a name would stage
  // only the keys the first one lacks, and say nothing of the rest.
  void check_names_differ(const json& datasets) {
    // Compares each name with the earlier ones and stops at the first match, so three datasets of
    // one name give two problems: 1 with 2, and 1 with 3.
    for (size_t i = 0; i < datasets.size(); ++i) {
      const json* name = name_of(datasets[i]);
      if (name == nullptr) continue;
      for (size_t earlier = 0; earlier < i; ++earlier) {
        const json* earlier_name = name_of(datasets[earlier]);
        if (earlier_name == nullptr || *earlier_name != *name) continue;
        problem("datasets " + std::to_string(earlier + 1) + " and " + std::to_string(i + 1) + " are both named '" +
                name->get<std::string>() +
                "': each dataset needs a name of its own, since a record is staged under its dataset's name and "
                "key");
        break;
      }
    }
  }

  // The pointer leads into the document itself, which has to outlive its use. Null means the entry
  // has no text name, a problem that read_dataset has reported already.
  static const json* name_of(const json& dataset) {
    if (!dataset.is_object()) return nullptr;
    const auto name = dataset.find("name");
    return name != dataset.end() && name->is_string() ? &*name : nullptr;
  }

  // The parameter is a copy so that the name can be added for the messages that follow: "dataset
  // 2" becomes "dataset 2 (crm)". That is why the name is read before the unknown keys are
  // reported.
  void read_dataset(const json& entry, std::string where) {
    if (!entry.is_object()) {
      problem(where + " must be a mapping");
      return;
    }
    LinkDataset dataset;
    const std::optional<std::string> name = text(entry, "name", where, true);
    if (name) where += " (" + *name + ")";
    unknown_keys(entry, DATASET_KEYS, where);
    const std::optional<std::string> path = text(entry, "path", where, true);
    const std::optional<std::string> key = text(entry, "key", where, false);
    dataset.name = name.value_or("");
    dataset.key = key.value_or("unique_id");
    // Stays true for a dataset without fields. It has to turn false for a faulty registry:
    // dataset.fields is then empty, and check_header would take the file for an earlier identity
    // graph and ask for the wrong columns.
    bool fields_ok = true;
    if (const auto fields = entry.find("fields"); fields != entry.end() && !fields->is_null()) {
      fields_ok = check_fields(*fields, where);
      try {
        // Building the registry can still fail on entries that check_fields let through; the error
        // becomes one more problem of this dataset.
        if (fields_ok) dataset.fields.emplace(*fields);
      } catch (const std::exception& error) {
        problem(where + ": " + describe_error(error));
        fields_ok = false;
      }
    }
    // text has already recorded the missing path, so the job is refused in any case and there is
    // no file to look at.
    if (!path) return;
    dataset.path = job_path(*path);
    dataset.parquet = is_parquet(dataset.path);
    require_file(dataset.path, where);
    // A missing file or a folder was reported just above, so its header is not tried.
    if (fs::is_regular_file(dataset.path) && fields_ok) check_header(dataset, where);
    job_.datasets.push_back(std::move(dataset));
  }

  bool check_fields(const json& fields, const std::string& where) {
    if (!fields.is_object()) {
      problem(where + ": 'fields' must be a mapping of source columns to {type, mapping}");
      return false;
    }
    // Comparing counts also catches what unknown_keys and text record on the way: 2 problems on
    // entry and 3 at the end give false, even if the third is only an unknown key.
    const size_t before = problems_.size();
    // Static, so the names are built on the first call and reused for later datasets.
    static const Names types = field_type_names();
    for (const auto& [column, field] : fields.items()) {
      const std::string field_where = where + ", field '" + column + "'";
      if (!field.is_object()) {
        problem(field_where + " must be a mapping with 'type' and 'mapping'");
        continue;
      }
      unknown_keys(field, FIELD_KEYS, field_where);
      if (const auto type = text(field, "type", field_where, true); type && !contains(types, *type)) {
        problem(field_where + ": '" + *type + "' is not a field type" + did_you_mean(*type, types) +
                " (types: " + joined(types) + ")");
      }
      if (const auto mapping = text(field, "mapping", field_where, true); mapping && !contains(properties_, *mapping)) {
        problem(field_where + ": " + not_a_property(*mapping));
      }
    }
    return problems_.size() == before;
  }

  // The key and every registered column must be columns of the file; a dataset without fields,
  // an earlier identity graph, must carry what IDLinker::add needs of one. Compared without
  // regard to letter case, as the library lower-cases the loaded column names.
  void check_header(const LinkDataset& dataset, const std::string& where) {
    Names columns;
    try {
      // Opened for the first header that is read and kept for the next ones; a job whose files are
      // all missing opens none.
      if (!header_con_.is_open()) header_con_ = io::connect_in_memory();
      columns = file_columns(header_con_, dataset.path, dataset.parquet);
    } catch (const std::exception& error) {
      problem(where + ": cannot read the columns of " + dataset.path.string() + ": " + describe_error(error));
      return;
    }
    Names lowered;
    // lowered keeps the order of columns, so a position found in one is valid in the other.
    for (const std::string& column : columns) lowered.push_back(lower(column));
    const std::string file = dataset.path.filename().string();
    const auto require = [&](const std::string& name, const std::string& what) {
      if (contains(lowered, lower(name))) return;
      std::string suggestion;
      if (const auto closest = closest_name(lower(name), lowered)) {
        // closest is an element of lowered, so the search finds it, and the same position in
        // columns gives the spelling in the file: a registered "emial" is answered with "Email" if
        // the header has it so.
        const size_t at = static_cast<size_t>(std::find(lowered.begin(), lowered.end(), *closest) - lowered.begin());
        suggestion = "; did you mean '" + columns[at] + "'?";
      }
      problem(where + ": " + what + " '" + name + "' is not a column of " + file + suggestion + " (columns: " +
              joined(columns) + ")");
    };

    require(dataset.key, "key column");
    if (dataset.fields) {
      for (const auto& [column, metadata] : *dataset.fields) require(column, "field");
      return;
    }
    Names graph_columns = properties_;
    for (const char* column : {c::SOURCE_ID_COLUMN_NAME, c::SOURCE_DATASET_COLUMN_NAME, c::PROFILE_ID_COLUMN_NAME,
                               c::CREATED_DATE_COLUMN_NAME, c::MODIFIED_DATE_COLUMN_NAME}) {
      graph_columns.emplace_back(column);
    }
    for (const std::string& column : graph_columns) {
      // The key was required above; asking for it again would report one missing column twice.
      if (lower(column) != lower(dataset.key)) require(column, "identity graph column");
    }
  }

  // --- linkage settings ----------------------------------------------------------------------

  void read_linkage(const json& doc) {
    const auto linkage = doc.find("linkage");
    if (linkage == doc.end() || !linkage->is_object()) {
      problem("'linkage' must be a mapping of linkage settings");
      return;
    }
    // Copied whole before it is checked. Settings with a fault still do not get out, since read
    // throws once a problem is recorded.
    job_.linkage = *linkage;
    unknown_keys(*linkage, LINKAGE_KEYS, "linkage");

    bool probabilistic = false;
    if (const auto model = linkage->find("linkage_model"); model != linkage->end() && !model->is_null()) {
      // A value that is not text is shown in its JSON form, so a model of 5 is refused as '5'
      // where get<std::string> would throw.
      const std::string name = model->is_string() ? model->get<std::string>() : model->dump();
      if (!contains(LINKAGE_MODELS, name)) {
        problem("linkage: linkage_model '" + name + "' is not a model link_csv runs" + did_you_mean(name, LINKAGE_MODELS) +
                " (models: " + joined(LINKAGE_MODELS) + ")");
      }
      probabilistic = name == "prob";
    }

    check_rules(*linkage, "blocking_rules", true,
                "without a blocking rule no two records are compared and nothing would be linked");
    // Matching rules may be left out of a deterministic job, but rules that are given are checked
    // for either model.
    check_rules(*linkage, "matching_rules", probabilistic,
                "the probabilistic model estimates from them how likely two random records match");
    check_comparisons(*linkage, probabilistic);
  }

  void check_rules(const json& linkage, const char* key, bool required, const std::string& why_required) {
    const auto rules = linkage.find(key);
    // Absent, null and an empty list are treated alike: a problem if the rules are required,
    // otherwise nothing to check.
    if (rules == linkage.end() || rules->is_null() || (rules->is_array() && rules->empty())) {
      if (required) problem("linkage needs '" + std::string(key) + "': " + why_required);
      return;
    }
    if (!rules->is_array()) {
      problem("linkage: '" + std::string(key) + "' must be a list of rules, each {columns: [...]}");
      return;
    }
    for (size_t i = 0; i < rules->size(); ++i) {
      const json& rule = (*rules)[i];
      const std::string where = "linkage." + std::string(key) + ", rule " + std::to_string(i + 1);
      if (!rule.is_object()) {
        problem(where + " must be a mapping with 'columns'");
        continue;
      }
      unknown_keys(rule, RULE_KEYS, where);
      const auto columns = rule.find("columns");
      // The order of the tests matters: columns is dereferenced only after it is known to exist,
      // and its items are looked at only if it is a list.
      const bool names = columns != rule.end() && columns->is_array() && !columns->empty() &&
                         std::all_of(columns->begin(), columns->end(), [](const json& v) { return v.is_string(); });
      if (!names) {
        problem(where + " needs 'columns', a list of identity properties");
        continue;
      }
      for (const json& column : *columns) {
        if (!contains(properties_, column.get<std::string>())) {
          problem(where + ": column " + not_a_property(column.get<std::string>()));
        }
      }
    }
  }

  void check_comparisons(const json& linkage, bool probabilistic) {
    const auto comparisons = linkage.find("comparisons");
    const bool absent = comparisons == linkage.end() || comparisons->is_null();
    // An empty list passes this test; the next one refuses it, for the probabilistic model only.
    if (!absent && (!comparisons->is_array() ||
                    !std::all_of(comparisons->begin(), comparisons->end(), [](const json& v) { return v.is_string(); }))) {
      problem("linkage: 'comparisons' must be a list of names (supported: " + joined(COMPARISONS) + ")");
      return;
    }
    if (probabilistic && (absent || comparisons->empty())) {
      problem("linkage: the probabilistic model needs 'comparisons' to score candidate pairs on (supported: " +
              joined(COMPARISONS) + ")");
      return;
    }
    if (absent) return;
    for (const json& item : *comparisons) {
      const std::string name = item.get<std::string>();
      // Being supported is not enough: with id_graph_properties of last_name alone, "email" passes
      // this test and is refused by the next, as the records do not carry it.
      if (!contains(COMPARISONS, name)) {
        problem("linkage: comparison '" + name + "' is not one link_csv supports" + did_you_mean(name, COMPARISONS) +
                " (supported: " + joined(COMPARISONS) + ")");
      } else if (!contains(properties_, name)) {
        problem("linkage: comparison " + not_a_property(name));
      }
    }
  }

  // --- the other settings --------------------------------------------------------------------

  void read_settings(const json& doc) {
    if (const auto overrides = text(doc, "overrides", "the job", false)) {
      job_.overrides = job_path(*overrides);
      require_file(*job_.overrides, "overrides");
    }
    if (const auto threshold = doc.find("match_threshold"); threshold != doc.end() && !threshold->is_null()) {
      // A match probability: below 0 every candidate pair links, above 1 none does.
      if (!threshold->is_number()) {
        problem("the job: 'match_threshold' must be a number");
      } else if (const double value = threshold->get<double>(); !(value >= 0.0 && value <= 1.0)) {
        // The range test is written negated so that NaN, for which both comparisons are false, is
        // refused too.
        problem("the job: 'match_threshold' must be between 0 and 1, a match probability; got " + threshold->dump());
      } else {
        job_.match_threshold = value;
      }
    }
    if (const auto limit = doc.find("max_block_size"); limit != doc.end() && !limit->is_null()) {
      if (!limit->is_number_integer()) {
        problem("the job: 'max_block_size' must be a whole number");
      } else if (limit->is_number_unsigned()) {  // beyond int64: no block is that large
        job_.max_block_size = std::numeric_limits<int64_t>::max();
      } else if (limit->get<int64_t>() < 1) {
        problem("the job: 'max_block_size' must be at least 1, the most records a blocking rule may group; got " +
                limit->dump());
      } else {
        job_.max_block_size = limit->get<int64_t>();
      }
    }
    // The job has to name an output even when OUTPUT replaces it on the next line. A relative
    // OUTPUT is taken from the working directory, not from the job file's folder.
    if (const auto output = text(doc, "output", "the job", true)) job_.output = job_path(*output);
    if (output_override_) job_.output = *output_override_;
    if (!job_.output.empty()) check_output(job_.output);
    if (const auto cap = doc.find("duckdb_memory_limit"); cap != doc.end() && !cap->is_null()) {
      // A number without its unit ("-1", "0") is no size either.
      const std::string given = cap->is_string() ? cap->get<std::string>() : cap->dump();
      // A returned text is the reason for refusal, and only a value without one is stored. When
      // the key is absent or null, the limit is not set here.
      if (auto refused = io::memory_limit_problem("'duckdb_memory_limit'", given)) {
        problem("the job: " + *refused);
      } else {
        job_.duckdb_memory_limit = given;
      }
    }
    if (const auto temp = text(doc, "duckdb_temp_dir", "the job", false)) job_.duckdb_temp_dir = job_path(*temp);
  }

  // Where the graph goes must be a file that can be made: not a folder, not below a regular file.
  // Whether its folder can be written and is free is for the folder's lock, taken before staging.
  void check_output(const fs::path& output) {
    // Passing an error code makes the file tests return false where they would throw, so a path
    // that cannot be looked at is left to the folder's lock.
    std::error_code ignored;
    const std::string where = output_override_ ? "OUTPUT" : "the job: 'output'";
    if (fs::is_directory(output, ignored)) {
      problem(where + " " + output.string() + " is a folder; name the file to write the identity graph to");
      return;
    }
    // Climbs through the parents: for a/b/graph.csv it tests a/b, then a, and stops at the empty
    // parent. A folder that does not exist yet is no problem, as made_output_folder creates it
    // before locking.
    for (fs::path folder = output.parent_path(); !folder.empty(); folder = folder.parent_path()) {
      if (fs::exists(folder, ignored) && !fs::is_directory(folder, ignored)) {
        problem(where + " " + output.string() + " cannot be written: " + folder.string() + " is a file, not a folder");
        return;
      }
      // The root is its own parent, so an absolute path would otherwise never leave the loop.
      if (folder == folder.parent_path()) break;
    }
  }

  fs::path job_file_;
  // Empty when the job file is named without a folder; joining a path to it then leaves that path
  // as it is.
  fs::path dir_;
  std::optional<fs::path> output_override_;
  LinkJob job_;
  // The names the checks accept, either the job's own or the linker's defaults, as opposed to
  // job_.id_graph_properties, which holds only what the job wrote.
  Names properties_;
  Names problems_;
  Connection header_con_;
};

}  // namespace

// "~" in OUTPUT is expanded here because it does not pass through job_path, which would also tie
// it to the job file's folder.
LinkJob read_link_job(const fs::path& job_file, const std::optional<fs::path>& output) {
  return JobCheck(job_file, output ? std::optional(io::expand_user(*output)) : std::nullopt).read();
}

// Goes by the last extension alone, in any letter case: "g.PARQUET" is Parquet and "g.parquet.csv"
// is not. The content is not looked at, so this one rule decides how a dataset is read and how the
// graph is written.
bool is_parquet(const fs::path& path) { return lower(path.extension().string()) == ".parquet"; }

}  // namespace velora::examples
