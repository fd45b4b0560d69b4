// Malformed inputs, configurations and output directories handed to the profile compiler. Every
// bad run comes after a good run into the same output directory: it must end with an error that
// names the file, column or key at fault, and leave the good run's output files byte for byte as
// they were.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "velora/core/errors.hpp"
#include "velora/core/temp_directory.hpp"
#include "velora/zuvo_compiler/zuvo_compiler.hpp"

namespace velora::zuvo_compiler {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Binary mode keeps line ends and invalid bytes exactly as given. An existing file is replaced,
// and the stream closes on return, so the next reader sees the complete content.
void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// An empty file gives an empty string, and binary mode means that the comparison covers the exact
// bytes.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every regular file of the directory with its contents.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // Keyed by file name, so two snapshots compare equal whatever order the directory is listed in.
  // A file left behind by a failed run shows up as an extra key. Folders are skipped and their
  // contents are not read.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) files[entry.path().filename().string()] = read_bytes(entry.path());
  }
  return files;
}

const std::string GOOD_ID_GRAPH =
    "source_dataset,source_id,profile_id,created_date,modified_date\n"
    "crm,c1,p1,2024-01-01 00:00:00+00,2024-01-02 00:00:00+00\n"
    "crm,c2,p2,2024-01-01 00:00:00+00,2024-01-02 00:00:00+00\n";
const std::string GOOD_CRM =
    "customer_id,first_name,email,email_opt_in,updated_at\n"
    "c1,Ann,ann@example.com,yes,2024-03-01 10:00:00\n"
    "c2,Bob,bob@example.com,no,2024-03-02 10:00:00\n";
const std::string GOOD_ORDERS =
    "order_id,customer_id,order_date,amount\n"
    "o1,c1,2024-02-01,120.5\n"
    "o2,c2,2024-02-04,15.25\n";

// Good inputs, their configuration, and an output directory that holds a good run's files.
struct Workspace {
  // Must stay above `out`: members are initialised in the order they are declared, and `out` is
  // built from this directory's path.
  TemporaryDirectory dir;
  fs::path out;
  std::map<std::string, std::string> first_outputs;

  // Writes the inputs and performs one good run, so a test begins with real output files that a
  // later failure could damage. The snapshot is taken after the compiler is closed. Tests then
  // alter an input or the configuration and run again into the same folder.
  Workspace() : out(dir.path() / "out") {
    write_bytes(path("id_graph.csv"), GOOD_ID_GRAPH);
    write_bytes(path("crm.csv"), GOOD_CRM);
    write_bytes(path("orders.csv"), GOOD_ORDERS);
    fs::create_directory(out);
    ZuvoCompiler compiler(config());
    compiler.run("csv", "csv", {.output_dir = out});
    compiler.close();
    first_outputs = snapshot(out);
  }
  fs::path path(const std::string& name) const { return dir.path() / name; }

  // Builds a new document on each call, so a test may change its copy freely. The bad
  // configurations address entries by position: sources[0] is crm, sources[1] is orders, and
  // segments holds one entry.
  json config() const {
    json config = json::parse(R"json({
      "sources": [
        {"name": "crm", "type": "dimension", "id_column": "customer_id",
         "demographics": {"first_name": "first_name", "email": "email"}},
        {"name": "orders", "type": "fact", "id_column": "customer_id", "date_column": "order_date",
         "dim_source": "crm", "suffix": "orders"}
      ],
      "id_graph": {"profile_id_column": "profile_id", "source_dataset_column": "source_dataset",
                   "source_id_column": "source_id"},
      "consent": {"conflict_precedence": ["denied", "unknown", "granted"],
                  "mappings": [{"source": "crm", "column": "email_opt_in", "effective_date": "updated_at",
                                "purpose": "promotional", "medium": "email"}]},
      "precedence": {"default": {"strategy": "coalesce", "sources": ["crm"]}},
      "metrics": [{"name": "revenue", "source": "orders", "measure": "SUM(amount)", "window": "lifetime"}],
      "segments": [{"name": "crm_members", "type": "source_based", "source": "crm"}],
      "output_names": {"dimensions": "out_demo", "metrics": "out_metric", "consent": "out_consent",
                       "segments": "out_segment", "fact": "out_"}
    })json");
    // The dataset paths are filled in after parsing because the temporary directory is known only
    // at run time.
    config["id_graph"]["dataset"] = path("id_graph.csv").string();
    config["sources"][0]["dataset"] = path("crm.csv").string();
    config["sources"][1]["dataset"] = path("orders.csv").string();
    return config;
  }
};

// Returns the error text, or a marker when the action succeeds. The marker contains none of the
// expected parts, so a run that wrongly succeeds fails in expect_parts with a readable message.
std::string message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return describe_error(error);
  }
  return "<nothing thrown>";
}

// Looks for each part separately, in any order, and reports each one that is absent. An empty list
// of parts checks nothing.
void expect_parts(const std::string& message, const std::vector<std::string>& parts) {
  for (const auto& part : parts) {
    EXPECT_NE(message.find(part), std::string::npos) << "'" << part << "' not in: " << message;
  }
}

TEST(BadCompilerInput, GoodWorkspaceWritesFiveOutputs) {
  Workspace workspace;
  // The five files are dimensions, metrics, consent, segments and one fact table. The fact file is
  // named by the configured prefix "out_" followed by the source's suffix "orders".
  EXPECT_EQ(workspace.first_outputs.size(), 5u);
  EXPECT_TRUE(workspace.first_outputs.count("out_orders.csv"));
}

// --- input files ---------------------------------------------------------------------------------

struct BadFileCase {
  // Becomes part of the test's name, so it has to be unique within the list and made of letters
  // and digits.
  const char* name;
  const char* file;  // which input file is replaced
  // An empty string is not the same as nullopt: it leaves a file of zero bytes, while nullopt
  // leaves no file at all.
  std::optional<std::string> bytes;  // nullopt: the file is removed
  std::vector<std::string> message_parts;
};

// Must stay below the good inputs, because objects in one file are initialised in the order they
// are defined. The truncated graph row "crm,c3,p3,2024-01" has 4 of 5 fields. The byte ff cannot
// occur in UTF-8, and e2 needs a continuation byte, which 28 is not. The literal is split after
// \xff because the a that follows would be read as another hex digit. "nvalid unicode" drops its
// first letter to match either case.
const std::vector<BadFileCase> BAD_FILES = {
    {"IdGraphTruncatedMidRow", "id_graph.csv", GOOD_ID_GRAPH + "crm,c3,p3,2024-01",
     {"id_graph.csv", "has 4 fields on line 4, but its header has 5"}},
    {"SourceTruncatedMidRow", "crm.csv", GOOD_CRM + "c3,Ca", {"crm.csv", "has 2 fields on line 4, but its header has 5"}},
    {"InvalidUtf8InSourceName", "crm.csv", GOOD_CRM + "c3,C\xff" "at,cat@example.com,yes,2024-03-03 10:00:00\n", {"crm.csv", "nvalid unicode"}},
    {"InvalidUtf8InSourceEmail", "crm.csv", GOOD_CRM + "c3,Cat,c\xe2\x28@example.com,yes,2024-03-03 10:00:00\n", {"crm.csv", "nvalid unicode"}},
    {"IdGraphHeaderOnly", "id_graph.csv", "source_dataset,source_id,profile_id,created_date,modified_date\n", {"ID Graph is empty"}},
    {"SourceHeaderOnly", "orders.csv", "order_id,customer_id,order_date,amount\n", {"orders", "empty"}},
    {"SourceZeroBytes", "crm.csv", "", {"Dimension source 'crm'", "crm.csv", "the file is empty"}},
    {"SourceOnlyBlankLines", "orders.csv", "\n  \n", {"Fact source 'orders'", "orders.csv", "the file is empty"}},
    {"IdGraphZeroBytes", "id_graph.csv", "", {"id_graph"}},
    {"IdGraphMissing", "id_graph.csv", std::nullopt, {"File not found", "id_graph.csv"}},
    {"IdGraphLacksConfiguredColumn", "id_graph.csv", "source_dataset,source_id,created_date\ncrm,c1,2024-01-01\n", {"profile_id"}},
};

class BadCompilerFile : public ::testing::TestWithParam<BadFileCase> {};

TEST_P(BadCompilerFile, RunFailsNamingTheFileAndEarlierOutputsStay) {
  const BadFileCase& param = GetParam();
  Workspace workspace;
  // The damage is done after the workspace's good run, and the configuration stays valid, so the
  // error can come from the file alone.
  if (param.bytes) {
    write_bytes(workspace.path(param.file), *param.bytes);
  } else {
    fs::remove(workspace.path(param.file));
  }
  ZuvoCompiler compiler(workspace.config());
  const std::string message = message_of([&] { compiler.run("csv", "csv", {.output_dir = workspace.out}); });
  expect_parts(message, param.message_parts);
  // A failed run must leave no result behind for a caller to pick up, not even a partial one.
  EXPECT_EQ(compiler.result(), nullptr);
  EXPECT_EQ(snapshot(workspace.out), workspace.first_outputs);
}

INSTANTIATE_TEST_SUITE_P(Files, BadCompilerFile, ::testing::ValuesIn(BAD_FILES),
                         [](const auto& info) { return std::string(info.param.name); });

// --- configuration -------------------------------------------------------------------------------

struct BadConfigCase {
  const char* name;
  // Edits a copy of the good configuration in place, so a case contains just the one thing that is
  // wrong.
  std::function<void(json&)> change;
  std::vector<std::string> message_parts;
};

// json::array makes a one-element list, whereas {{"name", "revenue"}} becomes a mapping, because
// its inner element is a pair that starts with a string. Names that differ only in letter case are
// refused since they would be the same file on a file system that ignores case: "OUT_DEMO"
// collides with "out_demo".
const std::vector<BadConfigCase> BAD_CONFIGS = {
    {"SourcesIsText", [](json& c) { c["sources"] = "crm"; }, {"sources must be a list of source mappings", "\"crm\""}},
    {"SourceEntryIsText", [](json& c) { c["sources"][1] = "orders"; }, {"sources[1] must be a mapping", "\"orders\""}},
    {"IdGraphIsList", [](json& c) { c["id_graph"] = json::array({"id_graph.csv"}); },
     {"id_graph must be a mapping", "[\"id_graph.csv\"]"}},
    {"IdColumnIsList", [](json& c) { c["sources"][0]["id_column"] = json::array({"customer_id"}); },
     {"sources[0].id_column must be text", "[\"customer_id\"]"}},
    {"DemographicsIsList", [](json& c) { c["sources"][0]["demographics"] = json::array({"first_name"}); }, {"demographics"}},
    {"MetricsIsMapping", [](json& c) { c["metrics"] = {{"name", "revenue"}}; }, {"metrics must be a list of metric mappings"}},
    {"SegmentEntryIsNumber", [](json& c) { c["segments"][0] = 7; }, {"segments[0] must be a mapping", "the number 7"}},
    {"OutputNamesIsText", [](json& c) { c["output_names"] = "out"; }, {"output_names must be a mapping", "\"out\""}},
    {"FactDeduplicationIsText",
     [](json& c) {
       // The good configuration has one segment, so the appended one is segments[1], the position
       // named in the message.
       c["segments"].push_back({{"name", "opted_in"}, {"type", "filter_based"}, {"filter", "consent_state = 'granted'"},
                                {"fact_deduplication", "consent"}});
     },
     {"segments[1].fact_deduplication must be a mapping of table names to deduplication settings", "\"consent\""}},
    {"ThresholdsIsANumber",
     [](json& c) {
       c["segments"].push_back(json::parse(R"j({"name": "tier", "type": "categorical_cohort", "source_expression":
         "revenue", "boundaries": {"type": "fixed_thresholds", "thresholds": 200, "labels": ["low", "high"]}})j"));
     },
     {"Categorical cohort segment 'tier' has 'thresholds' that is not a list"}},
    {"ConflictPrecedenceIsText", [](json& c) { c["consent"]["conflict_precedence"] = "denied"; }, {"conflict_precedence"}},
    {"PrecedenceSourcesIsText", [](json& c) { c["precedence"]["default"]["sources"] = "crm"; }, {"sources"}},
    {"DatasetIsNumber", [](json& c) { c["sources"][0]["dataset"] = 42; }, {"dataset"}},
    {"OutputNameEscapesTheFolder", [](json& c) { c["output_names"]["dimensions"] = "../escaped_demo"; },
     {"output_names.dimensions", "'../escaped_demo'", "not a table name"}},
    {"SegmentsWrittenAsDimensions", [](json& c) { c["output_names"]["segments"] = "OUT_DEMO"; },
     {"output_names.dimensions", "output_names.segments", "letter case"}},
    {"FactSuffixesDifferInLetterCase",
     [](json& c) {
       // Copies the orders source and appends it as sources[2]. Its name is new, so the clash that
       // remains is the suffix "Orders" against "orders".
       json returns = c["sources"][1];
       returns["name"] = "returns";
       returns["suffix"] = "Orders";
       c["sources"].push_back(returns);
     },
     {"sources[1].suffix", "sources[2].suffix", "letter case"}},
    {"DemographicFieldNamedProfileId", [](json& c) { c["sources"][0]["demographics"]["Profile_Id"] = "email"; },
     {"Demographic field 'Profile_Id'", "sources[0].demographics"}},
    {"IdGraphColumnNamedOtherwise", [](json& c) { c["id_graph"]["source_dataset_column"] = "dataset_name"; },
     {"id_graph.source_dataset_column", "'source_dataset'", "'dataset_name'"}},
};

class BadCompilerConfig : public ::testing::TestWithParam<BadConfigCase> {};

TEST_P(BadCompilerConfig, RefusedNamingTheKeyBeforeAnythingIsWritten) {
  const BadConfigCase& param = GetParam();
  Workspace workspace;
  json config = workspace.config();
  param.change(config);
  // The configuration goes into a folder of its own and is loaded from there, so the case also
  // passes through reading the document. The error may come from loading or from the run; both
  // happen inside the same action.
  TemporaryDirectory folder;
  write_bytes(folder.path() / DEFAULT_CONFIG_FILENAME, config.dump(2));
  const std::string message = message_of([&] {
    ZuvoCompiler compiler = ZuvoCompiler::from_config_folder(folder.path());
    compiler.run("csv", "csv", {.output_dir = workspace.out});
  });
  expect_parts(message, param.message_parts);
  EXPECT_NE(message, "<nothing thrown>");
  // The library's own words, never those of another language's runtime.
  for (const char* foreign : {"object has no attribute", "has no len()", "is not iterable", "unhashable", "NoneType",
                              "Expected str", "'str'", "'int'", "'list'", "'dict'"}) {
    // The marker check above does not depend on the case's own list of parts, and neither does
    // this one, which keeps wording typical of Python errors out of the messages.
    EXPECT_EQ(message.find(foreign), std::string::npos) << message;
  }
  EXPECT_EQ(snapshot(workspace.out), workspace.first_outputs);
}

// A folder where a file is expected would be read as a table of one made-up column.
TEST(BadCompilerFile, ADatasetThatIsAFolderIsNamedAsOne) {
  // The configured path stays the same and still exists, so a check for existence alone would not
  // catch this. The whole message is compared, not just parts of it.
  Workspace workspace;
  fs::remove(workspace.path("orders.csv"));
  fs::create_directory(workspace.path("orders.csv"));
  ZuvoCompiler compiler(workspace.config());
  const std::string message = message_of([&] { compiler.run("csv", "csv", {.output_dir = workspace.out}); });
  EXPECT_EQ(message, "Fact source 'orders' cannot be read from '" + workspace.path("orders.csv").string() +
                         "': it is a folder, not a file");
  EXPECT_EQ(snapshot(workspace.out), workspace.first_outputs);
}

INSTANTIATE_TEST_SUITE_P(Documents, BadCompilerConfig, ::testing::ValuesIn(BAD_CONFIGS),
                         [](const auto& info) { return std::string(info.param.name); });

// --- output directory ----------------------------------------------------------------------------

// Checked before the work, so that the run fails in a moment rather than after the whole transform.
TEST(BadCompilerOutput, OutputDirectoryThatIsAFileFailsNamingItBeforeTheRun) {
  Workspace workspace;
  const fs::path blocker = workspace.path("not_a_dir");
  write_bytes(blocker, "keep me");
  ZuvoCompiler compiler(workspace.config());
  const std::string message = message_of([&] { compiler.run("csv", "csv", {.output_dir = blocker}); });
  expect_parts(message, {"Output folder", "not_a_dir", "is not a folder"});
  // The file standing in the way must keep its content: the run may not replace it with a folder.
  EXPECT_EQ(read_bytes(blocker), "keep me");
  EXPECT_EQ(compiler.result(), nullptr);
}

TEST(BadCompilerOutput, ALaterTableThatCannotBeWrittenLeavesEveryEarlierFileAsItWas) {
  Workspace workspace;
  // New data, so that a table written anew would differ from the first run's file.
  write_bytes(workspace.path("crm.csv"), GOOD_CRM + "c3,Cat,cat@example.com,yes,2024-03-03 10:00:00\n");
  json config = workspace.config();
  // Changes the prefix of the fact table alone, so its file becomes later_orders.csv. The other
  // four tables keep the names of the first run's files and would overwrite them if they were put
  // in place before the last table is known to be written.
  config["output_names"]["fact"] = "later_";
  fs::create_directory(workspace.out / "later_orders.csv");  // the last table's file cannot be made
  ZuvoCompiler compiler(config);
  const std::string message = message_of([&] { compiler.run("csv", "csv", {.output_dir = workspace.out}); });
  expect_parts(message, {"later_orders.csv"});
  // The snapshot ignores the blocking folder, so it still has to equal the first five files. The
  // count of directory entries below includes folders, and so also reveals a leftover working
  // folder.
  EXPECT_EQ(snapshot(workspace.out), workspace.first_outputs);
  EXPECT_EQ(std::distance(fs::directory_iterator(workspace.out), {}), 6);  // the five files and the folder
}

TEST(BadCompilerOutput, OutputPathUnderAFileFailsNamingIt) {
  Workspace workspace;
  const fs::path blocker = workspace.path("plain_file");
  write_bytes(blocker, "keep me");
  ZuvoCompiler compiler(workspace.config());
  // The output folder would have to be created beneath a regular file, which the file system
  // cannot do. The message must name that file, and its content must survive. This case asks for
  // parquet, the others for csv.
  const std::string message =
      message_of([&] { compiler.run("csv", "parquet", {.output_dir = blocker / "out"}); });
  expect_parts(message, {"plain_file"});
  EXPECT_EQ(read_bytes(blocker), "keep me");
}

}  // namespace
}  // namespace velora::zuvo_compiler
