#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_helpers.hpp"

#include "support/fake_warehouse.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_home.hpp"
#include "velora/core/errors.hpp"
#include "velora/core/temp_directory.hpp"
#include "velora/id_linker/id_linker.hpp"
#include "velora/id_linker/overrides.hpp"
#include "velora/io/connect_in_memory.hpp"
#include "velora/io/output_folder.hpp"
#include "velora/zuvo_compiler/benchmark_flags.hpp"
#include "velora/zuvo_compiler/io/config_reader.hpp"
#include "velora/zuvo_compiler/zuvo_compiler.hpp"
#include "velora/zuvo_compiler/zuvo_compiler_internal.hpp"

namespace velora::zuvo_compiler {
namespace {

using json = nlohmann::ordered_json;
using spdlog::level::level_enum;
using testing_support::error_of;
using testing_support::FakeWarehouse;
using testing_support::write_text_file;
using velora::io::InputSource;
using Strings = std::vector<std::string>;

const std::string TRANSFERRED = CONNECTION_TRANSFERRED_MESSAGE;
const std::string MOVED_FROM =
    "This ZuvoCompiler was moved from: its configuration and connection belong to the compiler it was moved "
    "to. Use that compiler, or create a new ZuvoCompiler.";

// A change to the sample configuration and the refusal it must give.
struct RefusedChange {
  const char* description;
  std::function<void(json&)> change;
  std::string message;
};

// The message of the ValueError that a run into a warehouse raises; nothing may reach the warehouse.
std::string warehouse_refusal(ZuvoCompiler& compiler) {
  FakeWarehouse warehouse;
  RunOptions tables;
  tables.snowflake_con = &warehouse;
  std::string message = error_of<ValueError>([&] { compiler.run("csv", "snowflake", tables); });
  EXPECT_TRUE(warehouse.writes().empty());
  return message;
}

int64_t count_rows(Connection con, const std::string& from) {
  return std::get<int64_t>(con.query_value("SELECT count(*) FROM " + from));
}

// Three profiles in the crm dataset (p1 also has a web record) and one legacy record that the
// crm dataset pattern filters out; two crm customers with orders.
struct Inputs {
  TemporaryDirectory dir;
  Inputs() {
    write_text_file(path("id_graph.csv"),
               "source_dataset,source_id,profile_id,created_date,modified_date,first_name,email\n"
               "crm,c1,p1,2024-01-01 00:00:00+00,2024-01-02 00:00:00+00,ann,ann@example.com\n"
               "crm,c2,p2,2024-01-01 00:00:00+00,2024-01-02 00:00:00+00,bob,bob@example.com\n"
               "crm,c3,p3,2024-01-01 00:00:00+00,2024-01-02 00:00:00+00,cat,\n"
               "web,w1,p1,2024-01-01 00:00:00+00,2024-01-02 00:00:00+00,ann,ann@example.com\n"
               "legacy,x1,p4,2024-01-01 00:00:00+00,2024-01-02 00:00:00+00,dan,\n");
    write_text_file(path("crm.csv"),
               "customer_id,first_name,email,email_opt_in,updated_at\n"
               "c1,Ann,ann@example.com,yes,2024-03-01 10:00:00\n"
               "c2,Bob,bob@example.com,no,2024-03-02 10:00:00\n"
               "c3,Cat,,yes,2024-03-03 10:00:00\n");
    write_text_file(path("orders.csv"),
               "order_id,customer_id,order_date,amount\n"
               "o1,c1,2024-02-01,120.5\n"
               "o2,c1,2024-02-03,30.0\n"
               "o3,c2,2024-02-04,15.25\n");
  }
  std::string path(const std::string& name) const { return (dir.path() / name).string(); }

  json config() const {
    json config = json::parse(R"json({
      "sources": [
        {"name": "crm", "type": "dimension", "id_column": "customer_id", "dataset_pattern": "crm%",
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
      "metrics": [
        {"name": "order_count", "source": "orders", "measure": "COUNT(order_id)", "window": "lifetime"},
        {"name": "revenue", "source": "orders", "measure": "SUM(amount)", "window": "lifetime"}
      ],
      "segments": [
        {"name": "crm_members", "type": "source_based", "source": "crm"},
        {"name": "big_spenders", "type": "filter_based", "filter": "revenue > 100"}
      ],
      "output_names": {"dimensions": "out_demo", "metrics": "out_metric", "consent": "out_consent",
                       "segments": "out_segment", "fact": "out_"}
    })json");
    config["id_graph"]["dataset"] = path("id_graph.csv");
    config["sources"][0]["dataset"] = path("crm.csv");
    config["sources"][1]["dataset"] = path("orders.csv");
    return config;
  }
};

const Strings RUN_TIMINGS = {"phase_extract_id_graph",       "phase_extract_sources",    "phase_extract_total",
                             "phase_transform_demographics", "phase_transform_metrics",  "phase_transform_consent",
                             "phase_transform_segments",     "phase_transform_facts",    "phase_validate_total",
                             "phase_transform_total",        "phase_write_total",        "phase_task_total"};

TEST(ZuvoCompilerRun, ConfigFolderOverCsvWritesParquetAndReportsTablesSummaryChecksAndTimings) {
  Inputs inputs;
  TemporaryDirectory folder;
  TemporaryDirectory out;
  // The folder's file is YAML; a JSON document is valid YAML.
  write_text_file(folder.path() / "zuvo_config.yml", inputs.config().dump(2));
  testing::LogCapture logs;

  CompilerOptions options;
  options.benchmark = true;
  ZuvoCompiler compiler = ZuvoCompiler::from_config_folder(folder.path(), DEFAULT_CONFIG_FILENAME, options);
  ASSERT_EQ(compiler.last_phase_timings_sec()->phases(), Strings{"phase_config_total"});

  RunOptions run;
  run.output_dir = out.path();
  const std::shared_ptr<ZuvoResult> result = compiler.run("csv", "parquet", run);
  EXPECT_EQ(compiler.result(), result);

  // Every output table as a Parquet file under its output name; nothing as CSV.
  Connection reader = velora::io::connect_in_memory();
  const std::vector<std::pair<std::string, int64_t>> files = {
      {"out_demo", 3}, {"out_metric", 3}, {"out_consent", 3}, {"out_segment", 3}, {"out_orders", 3}};
  for (const auto& [name, rows] : files) {
    const auto file = out.path() / (name + ".parquet");
    ASSERT_TRUE(std::filesystem::exists(file)) << name;
    EXPECT_EQ(count_rows(reader, "read_parquet('" + file.string() + "')"), rows) << name;
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out.path()), {}), 5);

  // The tables stay readable through the result; the legacy profile was filtered out.
  const DataFrame metrics = result->metrics().to_df();
  EXPECT_EQ(metrics.num_rows(), 3u);
  EXPECT_TRUE(metrics.has_column("revenue"));
  const DataFrame segments = result->segments().to_df();
  EXPECT_TRUE(segments.has_column("crm_members"));
  EXPECT_TRUE(segments.has_column("big_spenders"));

  const InputSummary& summary = result->input_summary();
  EXPECT_EQ(summary.id_graph_rows(), 3);
  EXPECT_EQ(summary.id_graph_distinct_profiles(), 3);
  EXPECT_EQ(summary.source_rows(), (std::map<std::string, int64_t>{{"crm", 3}, {"orders", 3}}));

  const validation::ValidationChecks checks = result->validation_checks();
  EXPECT_FALSE(checks.empty());
  for (const auto& [name, passed] : checks.entries()) EXPECT_TRUE(passed) << name;

  // With benchmarking on, the result holds every phase of the run after the configuration's.
  Strings expected_timings = {"phase_config_total"};
  expected_timings.insert(expected_timings.end(), RUN_TIMINGS.begin(), RUN_TIMINGS.end());
  ASSERT_TRUE(result->phase_timings_sec());
  EXPECT_EQ(result->phase_timings_sec()->phases(), expected_timings);
  const PhaseTimings timings = *result->phase_timings_sec();
  for (const auto& [phase, seconds] : timings.entries()) EXPECT_GE(seconds, 0.0) << phase;
  EXPECT_EQ(compiler.last_phase_timings_sec()->phases(), expected_timings);

  // The stage lines and the load and count lines, in run order.
  Strings info;
  for (const auto& record : logs.records()) {
    if (record.level == level_enum::info && record.logger_name == "velora.zuvo_compiler.zuvo_compiler") {
      info.push_back(record.message);
    }
  }
  EXPECT_EQ(info, (Strings{"Extracting data...",
                           "Loaded ID graph from csv: 3 rows",
                           "Loaded Dimension source 'crm' chunk: 3 rows (table total: 3)",
                           "Loaded Fact source 'orders' chunk: 3 rows (table total: 3)",
                           "Transforming data...",
                           "Built dim_zuvo_demographic: 3 rows",
                           "Built dim_zuvo_metric: 3 rows",
                           "Built fct_zuvo_consent: 3 rows",
                           "Built dim_zuvo_segment: 3 rows",
                           "Built orders: 3 rows",
                           "Validating outputs...",
                           "Writing outputs..."}));

  compiler.close();
  EXPECT_EQ(compiler.result(), nullptr);
  EXPECT_EQ(compiler.last_phase_timings_sec(), std::nullopt);
  EXPECT_THROW(result->metrics().to_df(), DuckDBError);
  EXPECT_EQ(metrics.num_rows(), 3u);  // frames taken before stay valid
}

TEST(ZuvoCompilerRun, WarehouseRunPushesTheDatasetFilterIntoTheQueryAndWritesWarehouseTables) {
  Inputs inputs;
  FakeWarehouse warehouse;
  Connection backing = warehouse.duckdb();
  backing.execute("CREATE TABLE id_graph AS SELECT * FROM read_csv_auto('" + inputs.path("id_graph.csv") + "')");
  backing.execute("CREATE TABLE crm AS SELECT * FROM read_csv_auto('" + inputs.path("crm.csv") + "')");
  backing.execute("CREATE TABLE orders AS SELECT * FROM read_csv_auto('" + inputs.path("orders.csv") + "')");
  json config = inputs.config();
  config["id_graph"]["dataset"] = "ID_GRAPH";
  config["sources"][0]["dataset"] = "CRM";
  config["sources"][1]["dataset"] = "ORDERS";
  config["output_names"]["metrics"] = "ANALYTICS.METRIC_OUT";

  ZuvoCompiler compiler(config);
  RunOptions run;
  run.snowflake_con = &warehouse;
  const auto result = compiler.run("snowflake", "snowflake", run);

  const Strings texts = warehouse.statement_texts();
  ASSERT_GE(texts.size(), 4u);
  EXPECT_EQ(texts[0], "SELECT * FROM ID_GRAPH WHERE (UPPER(source_dataset) LIKE UPPER('crm%'))");
  EXPECT_EQ(texts[1], "SELECT * FROM CRM");
  EXPECT_EQ(texts[2], "SELECT * FROM ORDERS");
  EXPECT_EQ(texts[3], "SELECT CURRENT_DATABASE(), CURRENT_SCHEMA()");
  EXPECT_EQ(std::count(texts.begin(), texts.end(), texts[3]), 1);
  EXPECT_EQ(result->input_summary().id_graph_rows(), 3);
  EXPECT_EQ(warehouse.open_cursors(), 0u);

  // Written under their output names: a two-part name takes the current database.
  const std::vector<std::pair<std::string, int64_t>> tables = {
      {"VELORA_DB.PUBLIC.OUT_DEMO", 3},      {"VELORA_DB.ANALYTICS.METRIC_OUT", 3},
      {"VELORA_DB.PUBLIC.OUT_CONSENT", 3},   {"VELORA_DB.PUBLIC.OUT_SEGMENT", 3},
      {"VELORA_DB.PUBLIC.OUT_ORDERS", 3}};
  for (const auto& [table, rows] : tables) EXPECT_EQ(count_rows(backing, table), rows) << table;
}

// No configured expression reaches a file: the run's database is confined before the first
// table builder (DuckDB itself refuses every file but the run's staging folder), also for a
// scalar function that plans a read written inside a string. Outputs are still written, and so
// are tables the caller writes through the result later; a file input after a builder ran is
// refused with a message that says why.
TEST(ZuvoCompilerRun, ConfiguredSqlReachesNoFileWhileEveryOutputIsStillWritten) {
  Inputs inputs;
  write_text_file(inputs.path("secret.txt"), "first line\nsecret second line\n");
  json config = inputs.config();
  const std::string secret = inputs.path("secret.txt");
  for (const std::string& expression :
       {"json_serialize_plan('SELECT nope FROM read_csv(''" + secret +
            "'', delim=''\t'', quote='''', header=true, skip=1)')",
        "json_serialize_plan('SELECT nope FROM read_csv(''" + secret +
            "'', delim=''\t'', quote='''', header=true, skip=' || CAST(order_count AS VARCHAR) || ')')"}) {
    config["metrics"].push_back({{"name", "leak" + std::to_string(config["metrics"].size())},
                                 {"source", "derived"}, {"expression", expression}});
  }
  ZuvoCompiler compiler(config);
  TemporaryDirectory out;
  RunOptions run;
  run.output_dir = out.path();
  const auto result = compiler.run("csv", "csv", run);

  Connection reader = velora::io::connect_in_memory();
  const std::string metric_file = (out.path() / "out_metric.csv").string();
  EXPECT_EQ(count_rows(reader, "read_csv('" + metric_file + "', all_varchar=true) AS m WHERE "
                               "contains(CAST(m AS VARCHAR), 'second line')"),
            0);
  for (const char* name : {"out_demo", "out_metric", "out_consent", "out_segment", "out_orders"}) {
    EXPECT_TRUE(std::filesystem::exists(out.path() / (std::string(name) + ".csv"))) << name;
  }

  // The result's database stays confined; the caller's own writes go through its staging folder.
  Relation metrics = result->to_relation(DUCKDB_METRICS);
  EXPECT_TRUE(metrics.connection().is_confined());
  EXPECT_THROW(Connection(metrics.connection()).query_value("SELECT count(*) FROM read_text('" + secret + "')"),
               DuckDBError);
  TemporaryDirectory later;
  result->metrics().to_parquet(later.path() / "metrics.parquet");
  result->segments().to_csv(later.path() / "segments.csv");
  metrics.write_parquet(later.path() / "relation.parquet");
  EXPECT_EQ(count_rows(reader, "read_parquet('" + (later.path() / "metrics.parquet").string() + "')"), 3);
  EXPECT_EQ(count_rows(reader, "read_csv('" + (later.path() / "segments.csv").string() + "')"), 3);
  EXPECT_EQ(count_rows(reader, "read_parquet('" + (later.path() / "relation.parquet").string() + "')"), 3);

  // Inputs come first: once a builder has run, a file input is refused; a frame still loads.
  ZuvoCompiler stepwise(inputs.config());
  stepwise.extract("csv");
  stepwise.build_customer_zuvo();
  const InputSource orders_file = InputSource::from_csv(inputs.path("orders.csv"));
  EXPECT_EQ(error_of<ValueError>([&] { stepwise.add_fact_source("orders", orders_file); }),
            "Fact source 'orders' cannot be loaded from '" + inputs.path("orders.csv") +
                "' now: a table builder has run on this compiler's database, which then reads no more files. Load "
                "every input before the first table builder, or call extract() to start over.");
  stepwise.add_fact_source("orders", InputSource::from_df(reader.query_df(
                                         "SELECT 'o9' AS order_id, 'c3' AS customer_id, "
                                         "DATE '2024-02-05' AS order_date, 1.5 AS amount")));
  stepwise.build_customer_metrics();
  EXPECT_EQ(std::get<int64_t>(stepwise.to_result()->to_relation(DUCKDB_METRICS).query(
                "m", "SELECT order_count FROM m WHERE profile_id = 'p3'").column(0).at(0)),
            1);
}

TEST(ZuvoCompilerRun, ASecondRunStartsOverOnAFreshDatabase) {
  Inputs inputs;
  CompilerOptions options;
  options.benchmark = true;
  ZuvoCompiler compiler(inputs.config(), options);
  TemporaryDirectory out;
  RunOptions write;
  write.output_dir = out.path();
  const auto first = compiler.run("csv", "csv", write);
  const DataFrame first_metrics = first->metrics().to_df();

  // Rows added to the compiler's database after a hand-over cannot go anywhere.
  EXPECT_EQ(error_of<RuntimeError>([&] { compiler.add_id_graph(InputSource::from_csv(inputs.path("id_graph.csv"))); }),
            TRANSFERRED);

  RunOptions no_write;
  no_write.write_outputs = false;
  const auto second = compiler.run("csv", "csv", no_write);
  EXPECT_NE(first, second);
  EXPECT_EQ(compiler.result(), second);
  // The first result was closed with its database; the second one loaded everything once.
  EXPECT_THROW(first->table_count(DUCKDB_METRICS), DuckDBError);
  EXPECT_EQ(second->table_count(ID_GRAPH_TABLE), 3);
  EXPECT_EQ(second->table_count("src_crm"), 3);
  EXPECT_EQ(second->metrics().to_df().num_rows(), first_metrics.num_rows());
  // Timings of the first run that the second does not take again stay.
  ASSERT_TRUE(second->phase_timings_sec());
  EXPECT_EQ(second->phase_timings_sec()->phases(), RUN_TIMINGS);
}

// The values of a result table by profile, as text ("NULL" for null).
std::map<std::string, std::string> by_profile(const DataFrame& frame, const std::string& column) {
  std::map<std::string, std::string> values;
  for (size_t row = 0; row < frame.num_rows(); ++row) {
    const Value value = frame.column(column).at(row);
    values[to_display(frame.column("profile_id").at(row))] = is_null(value) ? "NULL" : to_display(value);
  }
  return values;
}

// Valid configured SQL that the column scans once took for references to missing columns, so
// that the run was refused at loading or the segment set to FALSE: typed literals of multi-word
// types, SIMILAR TO, and subqueries over the run's own tables and views.
TEST(ZuvoCompilerRun, SubqueriesSimilarToAndMultiWordTypesBuildWithTheirValues) {
  Inputs inputs;
  json config = inputs.config();
  config["metrics"].push_back(
      {{"name", "late_orders"}, {"source", "orders"}, {"window", "lifetime"},
       {"measure", "COUNT(*) FILTER (WHERE order_date >= TIMESTAMP WITH TIME ZONE '2024-02-02 00:00:00+00')"}});
  config["metrics"].push_back({{"name", "first_two"}, {"source", "orders"}, {"window", "lifetime"},
                               {"measure", "COUNT(*) FILTER (WHERE order_id SIMILAR TO 'o[12]')"}});
  config["metrics"].push_back({{"name", "above_average"}, {"source", "orders"}, {"window", "lifetime"},
                               {"measure", "SUM(amount) FILTER (WHERE amount > (SELECT avg(amount) FROM src_orders))"}});
  config["segments"].push_back({{"name", "top_spenders"}, {"type", "filter_based"},
                                {"filter", "profile_id IN (SELECT profile_id FROM metrics WHERE revenue > 100)"}});
  config["segments"].push_back({{"name", "a_names"}, {"type", "filter_based"}, {"filter", "first_name SIMILAR TO 'A.*'"}});
  testing::LogCapture logs;
  ZuvoCompiler compiler(config);
  RunOptions run;
  run.write_outputs = false;
  const auto result = compiler.run("csv", "csv", run);

  using Values = std::map<std::string, std::string>;
  const DataFrame metrics = result->metrics().to_df();
  EXPECT_EQ(by_profile(metrics, "late_orders"), (Values{{"p1", "1"}, {"p2", "1"}, {"p3", "0"}}));
  EXPECT_EQ(by_profile(metrics, "first_two"), (Values{{"p1", "2"}, {"p2", "0"}, {"p3", "0"}}));
  EXPECT_EQ(by_profile(metrics, "above_average"), (Values{{"p1", "120.5"}, {"p2", "NULL"}, {"p3", "NULL"}}));
  const DataFrame segments = result->segments().to_df();
  EXPECT_EQ(by_profile(segments, "top_spenders"), (Values{{"p1", "true"}, {"p2", "false"}, {"p3", "false"}}));
  EXPECT_EQ(by_profile(segments, "a_names"), (Values{{"p1", "true"}, {"p2", "false"}, {"p3", "false"}}));
  EXPECT_EQ(logs.count(level_enum::err), 0u);
  EXPECT_EQ(logs.count(level_enum::warn), 0u);
}

// A function or type of an extension that is not built in fails like an unknown function: the
// run builds, that metric is NULL and that segment FALSE, and nothing is fetched or installed.
TEST(ZuvoCompilerRun, ConfiguredSqlNamingAnExtensionInstallsNothing) {
  Inputs inputs;
  TemporaryDirectory home_dir;
  testing_support::ScopedHome home(home_dir.path() / "home");
  json config = inputs.config();
  config["metrics"].push_back({{"name", "escaped"}, {"source", "orders"}, {"window", "lifetime"},
                               {"measure", "COUNT(*) + length(html_escape('x'))"}});
  config["segments"].push_back({{"name", "stemmed"}, {"type", "filter_based"}, {"filter", "stem(first_name, 'english') = 'ann'"}});
  ZuvoCompiler compiler(config);
  RunOptions run;
  run.write_outputs = false;
  const auto result = compiler.run("csv", "csv", run);

  using Values = std::map<std::string, std::string>;
  EXPECT_EQ(by_profile(result->metrics().to_df(), "escaped"), (Values{{"p1", "NULL"}, {"p2", "NULL"}, {"p3", "NULL"}}));
  const DataFrame segments = result->segments().to_df();
  EXPECT_EQ(by_profile(segments, "stemmed"), (Values{{"p1", "false"}, {"p2", "false"}, {"p3", "false"}}));
  EXPECT_EQ(by_profile(segments, "big_spenders"), (Values{{"p1", "true"}, {"p2", "false"}, {"p3", "false"}}));
  EXPECT_TRUE(std::filesystem::is_empty(home_dir.path() / "home")) << "something was installed";
}

TEST(ZuvoCompilerHandOver, AfterToResultEveryConnectionOperationFailsUntilTheNextExtract) {
  Inputs inputs;
  ZuvoCompiler compiler(inputs.config());
  compiler.add_id_graph(InputSource::from_csv(inputs.path("id_graph.csv")));
  compiler.add_dimension_source("crm", InputSource::from_csv(inputs.path("crm.csv")));
  const auto result = compiler.to_result(validation::ValidationChecks{});
  EXPECT_TRUE(result->validation_checks().empty());
  EXPECT_EQ(result->phase_timings_sec(), std::nullopt);

  const std::vector<std::pair<const char*, std::function<void()>>> operations = {
      {"add_id_graph", [&] { compiler.add_id_graph(InputSource::from_csv(inputs.path("id_graph.csv"))); }},
      {"add_dimension_source", [&] { compiler.add_dimension_source("crm", InputSource::from_csv(inputs.path("crm.csv"))); }},
      {"add_fact_source", [&] { compiler.add_fact_source("orders", InputSource::from_csv(inputs.path("orders.csv"))); }},
      {"build_customer_zuvo", [&] { compiler.build_customer_zuvo(); }},
      {"build_customer_metrics", [&] { compiler.build_customer_metrics(); }},
      {"build_customer_consent", [&] { compiler.build_customer_consent(); }},
      {"build_customer_segments", [&] { compiler.build_customer_segments(); }},
      {"enrich_fact_tables", [&] { compiler.enrich_fact_tables(); }},
      {"validate_outputs", [&] { compiler.validate_outputs(); }},
      {"to_result", [&] { compiler.to_result(); }},
      {"transform", [&] { compiler.transform(); }},
  };
  for (const auto& [name, operation] : operations) EXPECT_EQ(error_of<RuntimeError>(operation), TRANSFERRED) << name;

  // The result is untouched by the refusals and owns the loaded data.
  EXPECT_EQ(result->table_count(ID_GRAPH_TABLE), 5);
  EXPECT_EQ(compiler.result(), result);

  // Name and type checks come before the connection check.
  EXPECT_EQ(error_of<ValueError>([&] { compiler.add_fact_source("crm", InputSource::from_csv(inputs.path("crm.csv"))); }),
            "Source 'crm' is configured as type 'dimension', not 'fact'");

  // close() closes the result; extract starts again on an empty database.
  compiler.close();
  EXPECT_THROW(result->table_count(ID_GRAPH_TABLE), DuckDBError);
  EXPECT_EQ(error_of<RuntimeError>([&] { compiler.build_customer_zuvo(); }), TRANSFERRED);
  compiler.close();  // a second close finds nothing to close
  compiler.extract("csv");
  EXPECT_EQ(compiler.to_result()->table_count(ID_GRAPH_TABLE), 3);
}

TEST(ZuvoCompilerTransform, PhasesRequireAGraphWithRowsAndALoadedSource) {
  Inputs inputs;
  write_text_file(inputs.path("empty_graph.csv"),
             "source_dataset,source_id,profile_id,created_date,modified_date,first_name,email\n");
  ZuvoCompiler compiler(inputs.config());
  EXPECT_EQ(error_of<ValueError>([&] { compiler.build_customer_zuvo(); }),
            "ID graph not loaded; call extract() or add_id_graph() first.");
  EXPECT_EQ(error_of<ValueError>([&] { compiler.add_id_graph(InputSource::from_csv(inputs.path("empty_graph.csv"))); }),
            "ID Graph is empty after load");
  EXPECT_EQ(error_of<ValueError>([&] { compiler.validate_outputs(); }),
            "ID graph is empty; call extract() or add_id_graph() first.");
  compiler.add_id_graph(InputSource::from_csv(inputs.path("id_graph.csv")));
  EXPECT_EQ(error_of<ValueError>([&] { compiler.transform(); }),
            "No sources loaded; call extract() or add_dimension_source / add_fact_source first.");

  // A configured fact source that was never loaded is skipped by the fact step; its missing table
  // must not fail the run when the phase counts its tables.
  compiler.add_dimension_source("crm", InputSource::from_csv(inputs.path("crm.csv")));
  testing::LogCapture logs;
  const auto result = compiler.transform();
  EXPECT_EQ(result->table_count(DUCKDB_SEGMENTS), 4);  // a caller's graph is not filtered
  EXPECT_FALSE(logs.contains(level_enum::info, "Built orders"));
}

// Fact rows are joined to every graph row of their record: a record on two profiles, or on two
// rows, would have its orders copied and its revenue counted twice.
TEST(ZuvoCompilerTransform, AGraphWithOneRecordOnSeveralRowsIsRefusedBeforeAnyBuilder) {
  Inputs inputs;
  const std::string header = "source_dataset,source_id,profile_id,created_date,modified_date,first_name,email\n";
  const std::string good = "crm,c2,p2,,,bob,\nweb,c1,p5,,,ann,\n";  // one id in two datasets is two records
  struct Case {
    const char* description;
    std::string rows;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"one record on two profiles",
       "crm,c1,p1,,,ann,\ncrm,c1,p9,,,ann,\ncrm,c3,p3,,,cat,\ncrm,c3,p7,,,cat,\n",
       "The identity graph links one record to several profiles: source_dataset 'crm', source_id 'c1' carries the "
       "profile ids 'p1', 'p9' (2 records of the graph are on more than one row). Each (source_dataset, source_id) "
       "must be on one row with one profile id, or its facts would be counted once per row."},
      // The builders match a source's dataset without regard to letter case.
      {"the same record under a dataset name in another letter case", "crm,c1,p1,,,ann,\nCRM,c1,p9,,,ann,\n",
       "The identity graph links one record to several profiles: source_dataset 'CRM', source_id 'c1' carries the "
       "profile ids 'p1', 'p9' (1 record of the graph is on more than one row). Each (source_dataset, source_id) "
       "must be on one row with one profile id, or its facts would be counted once per row."},
      {"one record on two rows of one profile", "crm,c1,p1,,,ann,\ncrm,c1,p1,,,ann,\n",
       "The identity graph holds one record on several rows: source_dataset 'crm', source_id 'c1' is on 2 rows (1 "
       "record of the graph is on more than one row). Each (source_dataset, source_id) must be on one row with one "
       "profile id, or its facts would be counted once per row."},
      // The crm source's pattern crm% selects both datasets: its customer c1 would be joined to both rows.
      {"one record of a source on two profiles through its dataset pattern",
       "crm,c1,p1,,,ann,\ncrm_2025,c1,p9,,,ann,\ncrm_2025,c3,p3,,,cat,\ncrm_archive,c3,p7,,,cat,\n",
       "The identity graph links one record to several profiles through dimension source 'crm': its dataset_pattern "
       "selects source_id 'c1' on 2 rows, among them source_dataset 'crm' with profile id 'p1' and source_dataset "
       "'crm_2025' with profile id 'p9' (2 ids of the source are on more than one row). Every id that a source's "
       "datasets select must be on one row with one profile id, or its facts would be counted once per row."},
      {"one record of a source on two rows of one profile through its dataset pattern",
       "crm,c1,p1,,,ann,\nCRM_2025,c1,p1,,,ann,\n",
       "The identity graph holds one record on several rows through dimension source 'crm': its dataset_pattern "
       "selects source_id 'c1' on 2 rows, among them source_dataset 'CRM_2025' with profile id 'p1' and "
       "source_dataset 'crm' with profile id 'p1' (1 id of the source is on more than one row). Every id that a "
       "source's datasets select must be on one row with one profile id, or its facts would be counted once per "
       "row."},
  };
  for (const auto& c : cases) {
    write_text_file(inputs.path("graph.csv"), header + good + c.rows);
    ZuvoCompiler compiler(inputs.config());
    compiler.add_id_graph(InputSource::from_csv(inputs.path("graph.csv")));
    compiler.add_dimension_source("crm", InputSource::from_csv(inputs.path("crm.csv")));
    for (const auto& phase : std::vector<std::function<void()>>{[&] { compiler.build_customer_zuvo(); },
                                                                [&] { compiler.enrich_fact_tables(); }}) {
      EXPECT_EQ(error_of<ValueError>(phase), c.message) << c.description;
    }
    EXPECT_EQ(error_of<ValueError>([&] { compiler.transform(); }), c.message) << c.description;
    const auto result = compiler.to_result(validation::ValidationChecks{});
    EXPECT_THROW(result->table_count(DUCKDB_DIMENSIONS), DuckDBError) << c.description;
  }

  // Records without a dataset or an id never join anything and pass.
  write_text_file(inputs.path("graph.csv"), header + good + "crm,,p1,,,ann,\ncrm,,p9,,,ann,\n,c1,p1,,,,\n,c1,p8,,,,\n");
  ZuvoCompiler compiler(inputs.config());
  compiler.add_id_graph(InputSource::from_csv(inputs.path("graph.csv")));
  compiler.add_dimension_source("crm", InputSource::from_csv(inputs.path("crm.csv")));
  EXPECT_NO_THROW(compiler.build_customer_zuvo());
}

// A builder that cannot build a column keeps going with a constant one, and a column can come out
// NULL for everyone although its inputs have rows; the tables then look complete. Each such column
// is a failed check of the run, named with its key and the reason, so the summary never says that
// all checks passed over it.
TEST(ZuvoCompilerTransform, EveryDegradedColumnIsAFailedCheckNamingItAndWhy) {
  Inputs inputs;
  // One amount with a thousands separator: the loader reads the whole column as text.
  write_text_file(inputs.path("orders.csv"),
             "order_id,customer_id,order_date,amount\n"
             "o1,c1,2024-02-01,120.5\no2,c1,2024-02-03,30.0\no3,c2,2024-02-04,\"1,234.50\"\n");
  json config = inputs.config();
  // max_amount reads the two amounts that are numbers: it has values and passes.
  for (const char* metric : {R"j({"name": "avg_order", "source": "derived", "expression": "revenue / order_count"})j",
                             R"j({"name": "max_amount", "source": "orders", "window": "lifetime",
                                 "measure": "MAX(TRY_CAST(amount AS DOUBLE))"})j"}) {
    config["metrics"].push_back(json::parse(metric));
  }
  for (const char* segment : {R"j({"name": "ghosts", "type": "filter_based", "filter": "ghost_score > 1"})j",
                              R"j({"name": "tier", "type": "categorical_cohort", "source_expression": "no_column",
                                  "boundaries": {"type": "fixed_thresholds", "thresholds": [100],
                                                 "labels": ["low", "high"]}})j"}) {
    config["segments"].push_back(json::parse(segment));
  }
  ZuvoCompiler compiler(config);
  testing::LogCapture logs;
  RunOptions no_write;
  no_write.write_outputs = false;
  const auto result = compiler.run("csv", "csv", no_write);

  const std::string text_column =
      "column 'amount' of fact source 'orders' was read as text: its value '1,234.50' in data row 3 is not a number";
  EXPECT_TRUE(logs.contains(level_enum::warn, "Metric 'revenue' cannot be built and is set to NULL: " + text_column +
                                                  "; the measure fails with: "));
  Strings failed;
  const validation::ValidationChecks checks = result->validation_checks();
  for (const auto& [name, passed] : checks.entries()) {
    if (!passed) failed.push_back(name);
  }
  ASSERT_EQ(failed.size(), 4u) << ::testing::PrintToString(failed);
  EXPECT_EQ(failed[0].rfind("metrics_revenue_degraded: set to NULL for every profile: " + text_column +
                                "; the measure fails with: ",
                            0),
            0u)
      << failed[0];
  EXPECT_EQ(failed[1],
            "metrics_avg_order_degraded: NULL for every profile: it reads metric 'revenue', which could not be built");
  EXPECT_EQ(failed[2],
            "segments_ghosts_degraded: set to FALSE for every profile: its filter references columns that don't "
            "exist: {'ghost_score'}");
  EXPECT_EQ(failed[3].rfind("segments_tier_degraded: set to NULL for every profile: invalid source_expression: ", 0),
            0u)
      << failed[3];

  std::ostringstream summary;
  result->print_summary(summary);
  EXPECT_EQ(summary.str().find("All checks passed"), std::string::npos) << summary.str();
  EXPECT_NE(summary.str().find("    - segments_ghosts_degraded: set to FALSE for every profile: its filter references "
                               "columns that don't exist: {'ghost_score'}: FAILED"),
            std::string::npos)
      << summary.str();
}

// Amounts written for another locale in every row (a decimal comma in a file delimited by ';', a
// currency sign) read as no number at all: the metric that sums them names the column, its first
// value and its row, as it does for one odd value among numbers.
TEST(ZuvoCompilerTransform, AColumnOfNumbersWrittenForAnotherLocaleIsNamedWithItsFirstValue) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"order_id;customer_id;order_date;amount\no1;c1;2024-02-01;120,50\no2;c1;2024-02-03;30,00\n"
       "o3;c2;2024-02-04;15,25\n",
       "120,50"},
      {"order_id,customer_id,order_date,amount\no1,c1,2024-02-01,$120.50\no2,c1,2024-02-03,$30.00\n"
       "o3,c2,2024-02-04,$15.25\n",
       "$120.50"}};
  for (const auto& [orders, value] : cases) {
    SCOPED_TRACE(value);
    Inputs inputs;
    write_text_file(inputs.path("orders.csv"), orders);
    ZuvoCompiler compiler(inputs.config());
    testing::LogCapture logs;
    RunOptions no_write;
    no_write.write_outputs = false;
    compiler.run("csv", "csv", no_write);
    EXPECT_TRUE(logs.contains(level_enum::warn,
                              "Metric 'revenue' cannot be built and is set to NULL: column 'amount' of fact source "
                              "'orders' was read as text: its value '" + value +
                                  "' in data row 1 is not a number; the measure fails with: "));
  }
}

// Dates that do not read become NULL: an order leaves every metric window, a consent state loses
// its date, a demographic date field its value. Each column with such values is named with how
// many there are and one of them.
TEST(ZuvoCompilerTransform, DatesThatDoNotReadAreWarnedAboutWithACountAndAnExample) {
  Inputs inputs;
  write_text_file(inputs.path("orders.csv"),
             "order_id,customer_id,order_date,amount\n"
             "o1,c1,2025-07-10T10:00:00Z,120.5\no2,c1,07/09/2025,30.0\no3,c2,2025-07-11T08:30:00Z,15.25\n");
  write_text_file(inputs.path("crm.csv"),
             "customer_id,first_name,email,email_opt_in,updated_at\n"
             "c1,Ann,ann@example.com,yes,03/01/2024 10:00\n"
             "c2,Bob,bob@example.com,no,2024-03-02 10:00:00\n"
             "c3,Cat,,yes,\n");
  json config = inputs.config();
  config["sources"][0]["demographics"]["seen_at"] = "updated_at";
  config["metrics"].push_back(
      json::parse(R"j({"name": "recent_orders", "source": "orders", "measure": "COUNT(*)", "window": "12_months"})j"));
  ZuvoCompiler compiler(config);
  testing::LogCapture logs;
  RunOptions no_write;
  no_write.write_outputs = false;
  compiler.run("csv", "csv", no_write);
  for (const std::string warning :
       {"Fact source 'orders': 1 of 3 values of date column 'order_date' do not read as dates (for example "
        "'07/09/2025', data row 2); those rows count as undated and are left out of every windowed metric",
        "Consent source 'crm': 1 of 2 values of effective date column 'updated_at' do not read as dates (for example "
        "'03/01/2024 10:00', data row 1); those consent states have no effective date",
        "Dimension source 'crm': 1 of 2 values of column 'updated_at' do not read as dates (for example '03/01/2024 "
        "10:00', data row 1); the demographic field 'seen_at' does not take those values"}) {
    EXPECT_TRUE(logs.contains(level_enum::warn, warning)) << warning;
  }

  // Dates that all read say nothing.
  ZuvoCompiler quiet(config);
  write_text_file(inputs.path("orders.csv"), "order_id,customer_id,order_date,amount\no1,c1,2025-07-10T10:00:00Z,1\n");
  write_text_file(inputs.path("crm.csv"), "customer_id,first_name,email,email_opt_in,updated_at\n"
                                     "c1,Ann,ann@example.com,yes,2024-03-01 10:00:00+02\nc2,Bob,,no,2024-03-02 10:00:00\n");
  testing::LogCapture quiet_logs;
  quiet.run("csv", "csv", no_write);
  EXPECT_FALSE(quiet_logs.contains(level_enum::warn, "do not read as dates"));
}

// A metric whose measure or expression ran and gave NULL for every profile is legitimately
// empty (no recent order, no refund yet): a warning, not a failed check. Only a metric that could
// not be built, or whose values were lost with a metric it reads, fails its check; a builder run
// again records its columns afresh.
TEST(ZuvoCompilerTransform, AMetricThatRanAndGaveNullForEveryProfileIsAWarningNotAFailedCheck) {
  Inputs inputs;
  auto config = std::make_shared<CompilerConfig>(inputs.config());
  (*config)["metrics"][1]["measure"] = "SUM(CASE WHEN order_date >= CURRENT_DATE - INTERVAL 30 DAY THEN amount END)";
  (*config)["metrics"].push_back(json::parse(
      R"j({"name": "refunds", "source": "orders", "measure": "SUM(CASE WHEN amount < 0 THEN -amount END)",
           "window": "lifetime"})j"));
  (*config)["metrics"].push_back(
      json::parse(R"j({"name": "net", "source": "derived", "expression": "revenue - refunds"})j"));
  ZuvoCompiler compiler(config);
  compiler.extract("csv");
  compiler.build_customer_zuvo();
  testing::LogCapture logs;
  compiler.build_customer_metrics();
  validation::ValidationChecks checks = compiler.validate_outputs();
  for (const auto& name : checks.names()) EXPECT_EQ(name.find("_degraded"), std::string::npos) << name;
  EXPECT_TRUE(logs.contains(level_enum::warn, "Metric 'revenue' is NULL for every profile: its measure gives NULL "
                                              "although fact source 'orders' has 3 rows of profiles"));
  EXPECT_TRUE(logs.contains(level_enum::warn, "Metric 'refunds' is NULL for every profile: "));

  (*config)["metrics"][1]["measure"] = "SUM(amount_missing_here + 1)";
  compiler.build_customer_metrics();
  checks = compiler.validate_outputs();
  Strings degraded;
  for (const auto& name : checks.names()) {
    if (name.find("_degraded") != std::string::npos) degraded.push_back(name.substr(0, name.find(':')));
  }
  EXPECT_EQ(degraded, (Strings{"metrics_revenue_degraded", "metrics_net_degraded"}));

  (*config)["metrics"][1]["measure"] = "SUM(amount)";
  compiler.build_customer_metrics();
  checks = compiler.validate_outputs();
  for (const auto& name : checks.names()) EXPECT_EQ(name.find("_degraded"), std::string::npos) << name;
}

// Measures are bound by DuckDB over the fact source's columns when it is loaded: a lambda's
// parameter, a window frame and a subquery over the identity graph name no column of the source.
// A column that the source truly lacks still fails the load, naming the metric that reads it.
TEST(ZuvoCompilerLoading, MeasuresAreCheckedAgainstTheFactSourceAsDuckDBBindsThem) {
  Inputs inputs;
  json config = inputs.config();
  for (const char* metric : {
           R"j({"name": "doubled", "source": "orders", "window": "lifetime",
                "measure": "list_sum(list_transform(list(amount), a -> a * 2))"})j",
           R"j({"name": "top_amount", "source": "orders", "window": "lifetime",
                "measure": "max(max(amount)) OVER (ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING)"})j",
           R"j({"name": "order_share", "source": "orders", "window": "lifetime",
                "measure": "COUNT(order_id) * 1.0 / (SELECT count(DISTINCT profile_id) FROM id_graph)"})j"}) {
    config["metrics"].push_back(json::parse(metric));
  }
  ZuvoCompiler compiler(config);
  RunOptions no_write;
  no_write.write_outputs = false;
  const auto result = compiler.run("csv", "csv", no_write);
  const DataFrame metrics = result->to_relation(DUCKDB_METRICS).query(
      "m", "SELECT profile_id, doubled, top_amount, round(order_share, 3) AS share FROM m ORDER BY profile_id");
  EXPECT_EQ(metrics.column("doubled").at(0), Value(301.0));
  EXPECT_EQ(metrics.column("top_amount").at(1), Value(120.5));
  EXPECT_EQ(metrics.column("share").at(0), Value(0.667));
  EXPECT_EQ(metrics.column("share").at(2), Value(0.0));

  config["metrics"].push_back(json::parse(
      R"j({"name": "typo", "source": "orders", "window": "lifetime", "measure": "SUM(amout)"})j"));
  ZuvoCompiler typo(config);
  EXPECT_EQ(error_of<ValueError>([&] { typo.extract("csv"); }),
            "Table 'src_orders' is missing expected columns: ['amout'] (read by the measure of metric 'typo'). Found "
            "columns: ['amount', 'customer_id', 'order_date', 'order_id']");
}

TEST(ZuvoCompilerLoading, CallerSourcesAreCheckedAgainstTheConfigurationAndAppend) {
  Inputs inputs;
  json config = inputs.config();
  config["sources"].push_back({{"name", "untyped"}, {"dataset", "x.csv"}, {"id_column", "id"}});
  write_text_file(inputs.path("crm_more.csv"),
             "customer_id,first_name,email,email_opt_in,updated_at\nc9,Eve,eve@example.com,yes,2024-03-09\n");
  write_text_file(inputs.path("crm_empty.csv"), "customer_id,first_name,email,email_opt_in,updated_at\n");
  // The configuration check would refuse a source without a type; the caller's shared document
  // can still change after it.
  auto shared = std::make_shared<CompilerConfig>(inputs.config());
  ZuvoCompiler compiler(shared);
  *shared = config;
  EXPECT_EQ(&compiler.config(), shared.get());

  const InputSource crm = InputSource::from_csv(inputs.path("crm.csv"));
  const std::vector<std::pair<std::function<void()>, std::string>> refused = {
      {[&] { compiler.add_dimension_source("nope", crm); }, "Source 'nope' not found in config['sources']"},
      {[&] { compiler.add_dimension_source("orders", crm); },
       "Source 'orders' is configured as type 'fact', not 'dimension'"},
      {[&] { compiler.add_fact_source("untyped", crm); }, "Source 'untyped' is configured as type 'None', not 'fact'"},
      {[&] { compiler.add_dimension_source("crm", InputSource::from_csv(inputs.path("crm_empty.csv"))); },
       "Dimension source 'crm' is empty after load"},
  };
  for (const auto& [action, message] : refused) EXPECT_EQ(error_of<ValueError>(action), message);

  testing::LogCapture logs;
  compiler.add_dimension_source("crm", crm);
  compiler.add_dimension_source("crm", InputSource::from_csv(inputs.path("crm_more.csv")));
  EXPECT_TRUE(logs.contains(level_enum::info, "Loaded Dimension source 'crm' chunk: 1 rows (table total: 4)"));
  EXPECT_TRUE(logs.contains(level_enum::debug, "Dimension source 'crm' chunk: 1 rows (table total: 4)"));

  // Whatever was added before extract is gone after it. (extract would load the untyped source
  // through the dimension path and refuse it like add_dimension_source does.)
  *shared = inputs.config();
  compiler.extract("csv");
  EXPECT_EQ(compiler.to_result(validation::ValidationChecks{})->table_count("src_crm"), 3);
}

TEST(ZuvoCompilerExtract, RefusesBadSettingsAndEmptyInputs) {
  Inputs inputs;
  write_text_file(inputs.path("graph_header.csv"), "source_dataset,source_id,profile_id\n");
  const auto with = [&](const std::function<void(json&)>& change) {
    json config = inputs.config();
    change(config);
    return config;
  };
  struct Case {
    const char* description;
    json config;
    std::string source_type;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no dataset", with([](json& c) { c["id_graph"].erase("dataset"); }), "xml",
       "id_graph.dataset not specified in config"},
      {"unknown source type", inputs.config(), "xml",
       "Invalid source type: 'xml'. Must be one of: csv, parquet, snowflake"},
      {"source types are exact", inputs.config(), "CSV",
       "Invalid source type: 'CSV'. Must be one of: csv, parquet, snowflake"},
      {"no warehouse connection", inputs.config(), "snowflake",
       "snowflake_con is required when source_type is 'snowflake'; pass a caller-owned "
       "snowflake.connector.SnowflakeConnection."},
      {"graph without rows", with([&](json& c) { c["id_graph"]["dataset"] = inputs.path("graph_header.csv"); }), "csv",
       "ID Graph is empty after load"},
      {"no row matches a pattern", with([](json& c) { c["sources"][0]["dataset_pattern"] = "shop%"; }), "csv",
       "ID Graph is empty after loading from csv"},
  };
  // Each document is swapped in after construction: the configuration check would refuse some.
  for (const auto& c : cases) {
    auto shared = std::make_shared<CompilerConfig>(inputs.config());
    ZuvoCompiler compiler(shared);
    *shared = c.config;
    EXPECT_EQ(error_of<ValueError>([&] { compiler.extract(c.source_type); }), c.message) << c.description;
  }

  // Without a configured column the filter runs after the load on the graph's own column.
  auto shared = std::make_shared<CompilerConfig>(inputs.config());
  ZuvoCompiler compiler(shared);
  shared->at("id_graph").erase("source_dataset_column");
  compiler.extract("csv");
  EXPECT_EQ(compiler.to_result(validation::ValidationChecks{})->table_count(ID_GRAPH_TABLE), 3);
}

// The graph's other columns (names, dates, e-mails of an identity run's export) are never read:
// only the columns the builders join on are loaded, whatever the file's type.
TEST(ZuvoCompilerExtract, LoadsOnlyTheGraphColumnsTheRunReads) {
  Inputs inputs;
  write_text_file(inputs.path("graph.csv"),
                  "Source_Dataset,source_id,profile_id,created_date,Person_Key,email\n"
                  "crm,c1,p1,2024-01-01 00:00:00+00,k1,ann@example.com\n"
                  "crm,c2,p2,not a date,k2,bob@example.com\n"
                  "crm,c3,p3,2024-01-01 00:00:00+00,k3,\n");
  Connection writer = velora::io::connect_in_memory();
  writer.execute("COPY (SELECT * FROM read_csv_auto('" + inputs.path("graph.csv") + "')) TO '" +
                 inputs.path("graph.parquet") + "' (FORMAT PARQUET)");
  for (const std::string type : {"csv", "parquet"}) {
    json config = inputs.config();
    config["id_graph"]["dataset"] = inputs.path("graph." + type);
    config["sources"][0]["dataset"] = inputs.path("crm." + type);
    config["sources"][1]["dataset"] = inputs.path("orders." + type);
    for (const std::string source : {"crm", "orders"}) {
      writer.execute("COPY (SELECT * FROM read_csv_auto('" + inputs.path(source + ".csv") + "')) TO '" +
                     inputs.path(source + ".parquet") + "' (FORMAT PARQUET)");
    }
    ZuvoCompiler compiler(config);
    compiler.extract(type);
    const DataFrame graph = compiler.to_result(validation::ValidationChecks{})->to_relation(ID_GRAPH_TABLE).to_df();
    EXPECT_EQ(graph.column_names(), (Strings{"source_dataset", "source_id", "profile_id"})) << type;
    EXPECT_EQ(graph.num_rows(), 3u) << type;
  }

  // A configured column the file lacks is named with every column the file has.
  write_text_file(inputs.path("graph_without_ids.csv"),
                  "source_dataset,record_id,profile_id,email\ncrm,c1,p1,ann@example.com\n");
  json config = inputs.config();
  config["id_graph"]["dataset"] = inputs.path("graph_without_ids.csv");
  ZuvoCompiler compiler(config);
  EXPECT_EQ(error_of<ValueError>([&] { compiler.extract("csv"); }),
            "Table 'id_graph' is missing expected columns: ['source_id']. Found columns: ['email', 'profile_id', "
            "'record_id', 'source_dataset']");
}

// The dataset filter keeps only the graph rows of the configured patterns, so a dimension source
// without a pattern loses its records; the filter stays, but the run says so.
TEST(ZuvoCompilerExtract, ADimensionSourceWithoutAPatternBesideOnesWithOneIsWarnedAbout) {
  Inputs inputs;
  write_text_file(inputs.path("web.csv"), "visitor_id,email\nw1,ann@example.com\n");
  json config = inputs.config();
  config["sources"].push_back({{"name", "web"}, {"type", "dimension"}, {"dataset", inputs.path("web.csv")},
                               {"id_column", "visitor_id"}, {"demographics", {{"email", "email"}}}});
  const std::string warning =
      "Dimension sources without dataset_pattern ('web') beside sources with one: the identity graph keeps only "
      "the rows whose source_dataset matches a configured pattern (crm%), so the records of these sources are "
      "dropped unless their dataset matches one of those patterns.";
  const auto warnings = [](const testing::LogCapture& logs) {
    Strings texts;
    for (const auto& record : logs.records()) {
      if (record.level == level_enum::warn) texts.push_back(record.message);
    }
    return texts;
  };
  {
    ZuvoCompiler compiler(config);
    testing::LogCapture logs;
    compiler.extract("csv");
    EXPECT_EQ(warnings(logs), Strings{warning + " The filter removed 2 of 5 identity-graph rows."});
  }
  {
    FakeWarehouse warehouse;
    Connection backing = warehouse.duckdb();
    backing.execute("CREATE TABLE id_graph AS SELECT * FROM read_csv_auto('" + inputs.path("id_graph.csv") + "')");
    json remote = config;
    remote["id_graph"]["dataset"] = "id_graph";
    ZuvoCompiler compiler(remote);
    testing::LogCapture logs;
    EXPECT_THROW(compiler.extract("snowflake", &warehouse), std::exception);  // no source tables in the warehouse
    EXPECT_EQ(warnings(logs), Strings{warning + " The filter ran inside the warehouse query; how many rows it "
                                                "removed is not known."});
  }
  // With a pattern of its own, or without any patterns at all, nothing is dropped unasked.
  for (const auto& change : std::vector<std::function<void(json&)>>{
           [](json& c) { c["sources"][2]["dataset_pattern"] = json::array({"web%"}); },
           [](json& c) { c["sources"][0].erase("dataset_pattern"); }}) {
    json quiet = config;
    change(quiet);
    ZuvoCompiler compiler(quiet);
    testing::LogCapture logs;
    compiler.extract("csv");
    EXPECT_EQ(warnings(logs), Strings{});
  }
}

TEST(ZuvoCompilerRun, TargetTypeOtherThanFilesOrWarehouseFailsBeforeExtracting) {
  Inputs inputs;
  json config = inputs.config();
  config["id_graph"]["dataset"] = inputs.path("missing.csv");  // extracting would fail differently
  ZuvoCompiler compiler(config);
  for (const std::string target : {"xml", "CSV", ""}) {
    EXPECT_EQ(error_of<ValueError>([&] { compiler.run("csv", target); }),
              "Invalid target type: '" + target + "'. Must be one of: csv, parquet, snowflake");
  }
  // Without writing, the target is not looked at.
  RunOptions no_write;
  no_write.write_outputs = false;
  EXPECT_EQ(error_of<FileNotFoundError>([&] { compiler.run("csv", "xml", no_write); }),
            "File not found: " + inputs.path("missing.csv"));
}

TEST(ZuvoCompilerRun, WarehouseTargetNeedsAConnectionAndACurrentDatabaseWhereNamesNeedOne) {
  Inputs inputs;
  ZuvoCompiler compiler(inputs.config());
  EXPECT_EQ(error_of<ValueError>([&] { compiler.run("csv", "snowflake"); }),
            "snowflake_con is required when target_type is 'snowflake'; pass a caller-owned "
            "snowflake.connector.SnowflakeConnection.");
  ASSERT_NE(compiler.result(), nullptr);  // the run got as far as the hand-over

  FakeWarehouse warehouse;
  DataFrame nulls({Column("CURRENT_DATABASE()", ColumnType::String), Column("CURRENT_SCHEMA()", ColumnType::String)});
  nulls.column(0).push_null();
  nulls.column(1).push_null();
  warehouse.script_result("SELECT CURRENT_DATABASE(), CURRENT_SCHEMA()", nulls);
  RunOptions run;
  run.snowflake_con = &warehouse;
  const std::string message = error_of<ValueError>([&] { compiler.run("csv", "snowflake", run); });
  EXPECT_NE(message.find("Cannot write output table 'out_demo': the Snowflake connection has no current database"),
            std::string::npos)
      << message;
  EXPECT_TRUE(warehouse.writes().empty());
  EXPECT_EQ(warehouse.open_cursors(), 0u);
  EXPECT_NE(compiler.result(), nullptr);
}

TEST(ZuvoCompilerOutputs, WarehouseNamesSplitIntoDatabaseSchemaAndTable) {
  using Target = std::tuple<std::string, std::string, std::string>;
  const std::optional<std::string> db = "DB0";
  const std::optional<std::string> schema = "S0";
  // As the warehouse reads them: "database..table" names the database's PUBLIC schema.
  const std::vector<std::pair<std::string, Target>> cases = {
      {"db1.sch1.t1", {"db1", "sch1", "t1"}},
      {"sch1.t1", {"DB0", "sch1", "t1"}},
      {"t1", {"DB0", "S0", "t1"}},
      {"velora_db..seg", {"velora_db", "PUBLIC", "seg"}},
  };
  for (const auto& [name, target] : cases) EXPECT_EQ(_resolve_snowflake_target(name, db, schema), target) << name;
  // Names the warehouse cannot read are refused instead of landing somewhere else.
  const std::string too_many = "it has more than three dot-separated parts; a warehouse table is named "
                               "database.schema.table";
  const std::string empty_part = "it has an empty part before, between or after its dots (only database..table, "
                                 "for the database's PUBLIC schema, may leave a part out)";
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"a.b.c.d", too_many}, {"t1.", empty_part}, {".t1", empty_part}, {"a..", empty_part}, {"..t", empty_part},
      {"s..t.u", too_many},  {"", empty_part},
  };
  for (const auto& [name, problem] : refused) {
    EXPECT_EQ(error_of<ValueError>([&] { _resolve_snowflake_target(name, db, schema); }),
              "Output name '" + name + "' is not a warehouse table name: " + problem)
        << name;
  }

  // A name that needs what the connection does not name is refused; one that names it all is not.
  EXPECT_EQ(_resolve_snowflake_target("db1.sch1.t1", std::nullopt, std::nullopt), (Target{"db1", "sch1", "t1"}));
  EXPECT_THROW(_resolve_snowflake_target("sch1.t1", std::nullopt, schema), ValueError);
  EXPECT_EQ(_resolve_snowflake_target("sch1.t1", db, std::nullopt), (Target{"DB0", "sch1", "t1"}));
  EXPECT_THROW(_resolve_snowflake_target("t1", db, std::nullopt), ValueError);

  EXPECT_EQ(_snowflake_select_sql("DB.CORE.ID_GRAPH", "(x)"), "SELECT * FROM DB.CORE.ID_GRAPH WHERE (x)");
  EXPECT_EQ(_snowflake_select_sql("T", " \t"), "SELECT * FROM T");
  EXPECT_EQ(_snowflake_select_sql("T"), "SELECT * FROM T");
}

// Every output of a run is written under a temporary name first and moved into place once all of
// them were written: a run whose later table fails leaves the previous run's files as they were,
// and no temporary file of its own or of the database.
TEST(ZuvoCompilerOutputs, AFailingLaterTableLeavesThePreviousRunsFilesAndNothingElse) {
  Inputs inputs;
  for (const char* type : {"csv", "parquet"}) {
    TemporaryDirectory out;
    ZuvoCompiler compiler(inputs.config());
    RunOptions write;
    write.output_dir = out.path();
    compiler.run("csv", type, write);
    const auto previous = testing_support::folder_contents(out.path());
    ASSERT_EQ(previous.size(), 5u);

    RunOptions no_write;
    no_write.write_outputs = false;
    const auto result = compiler.run("csv", type, no_write);
    // The last table raises while it is written, as a full disk would.
    Connection con = result->to_relation(DUCKDB_DIMENSIONS).connection();
    con.execute("DROP TABLE fct_zuvo_orders");
    con.execute("CREATE VIEW fct_zuvo_orders AS SELECT error('disk full') AS order_id");
    EXPECT_THROW(_write_zuvo_file_outputs(*result, type, out.path()), DuckDBError) << type;
    EXPECT_EQ(testing_support::folder_contents(out.path()), previous) << type;
  }
}

// A run killed while it wrote (kill -9, a file-size limit) left hidden temporary files, one of
// them holding stale metric rows under the output's own extension; a reader globbing *metric*.csv
// read those rows too. The next run into the folder removes them and leaves only its outputs.
TEST(ZuvoCompilerOutputs, ARunRemovesTheTemporaryFilesOfAKilledRun) {
  Inputs inputs;
  TemporaryDirectory out;
  write_text_file(out.path() / ".velora-tmp-1b4e28ba-2fa1-41d2-883f-0016d3cca427-out_metric.csv", "profile_id\np_stale\n");
  write_text_file(out.path() / ".velora-tmp-6fa459ea-ee8a-4ca4-894e-db77e160355e-out_demo.csv.partial", "profile");
  ZuvoCompiler compiler(inputs.config());
  RunOptions write;
  write.output_dir = out.path();
  compiler.run("csv", "csv", write);
  Strings names;
  for (const auto& [name, bytes] : testing_support::folder_contents(out.path())) names.push_back(name);
  EXPECT_EQ(names, (Strings{"out_consent.csv", "out_demo.csv", "out_metric.csv", "out_orders.csv", "out_segment.csv"}));
  Connection con = velora::io::connect_in_memory();
  EXPECT_EQ(count_rows(con, "read_csv_auto('" + (out.path() / "*metric*.csv").string() + "')"), 3);
}

// Two runs into one folder at once would each replace the files of the other, leaving a set made
// of both. The folder is locked from before the extraction until the files are in place: a second
// run fails at once naming the folder, before it extracts anything, and so does a folder that
// cannot be written.
TEST(ZuvoCompilerRun, ARunIntoAFolderInUseOrUnusableFailsBeforeExtracting) {
  Inputs inputs;
  TemporaryDirectory out;
  {
    velora::io::OutputFolderLock other_run(out.path());
    ZuvoCompiler compiler(inputs.config());
    RunOptions write;
    write.output_dir = out.path();
    EXPECT_EQ(error_of<RuntimeError>([&] { compiler.run("csv", "csv", write); }),
              "Output folder '" + out.path().string() +
                  "' is in use by another run, which holds its lock file .velora.lock; wait for that run to end or "
                  "write to another folder");
    EXPECT_EQ(compiler.result(), nullptr);
    // Without files to write, or writing to the warehouse, the folder is not looked at.
    RunOptions no_write = write;
    no_write.write_outputs = false;
    EXPECT_NE(compiler.run("csv", "csv", no_write), nullptr);
  }
  const std::filesystem::path missing = out.path() / "missing";
  ZuvoCompiler compiler(inputs.config());
  RunOptions write;
  write.output_dir = missing;
  EXPECT_EQ(error_of<ValueError>([&] { compiler.run("csv", "parquet", write); }),
            "Output folder '" + missing.string() + "' does not exist");
  EXPECT_EQ(compiler.result(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// The warehouse writer loads every table under a temporary name first and replaces the targets
// only once all of them were loaded.
TEST(ZuvoCompilerOutputs, AFailingLaterTableLeavesThePreviousRunsWarehouseTables) {
  Inputs inputs;
  FakeWarehouse warehouse;
  RunOptions tables;
  tables.snowflake_con = &warehouse;
  ZuvoCompiler compiler(inputs.config());
  compiler.run("csv", "snowflake", tables);
  Connection backing = warehouse.duckdb();
  const auto rows = [&](const std::string& table) { return count_rows(backing, "VELORA_DB.PUBLIC." + table); };
  ASSERT_EQ(rows("OUT_DEMO"), 3);

  // A fourth customer, so that every profile table written anew would change.
  write_text_file(inputs.path("crm.csv"), "customer_id,first_name,email,email_opt_in,updated_at\n"
                                     "c1,Ann,,yes,2024-03-01\nc2,Bob,,no,2024-03-02\nc3,Cat,,yes,2024-03-03\n"
                                     "c4,Dan,,yes,2024-03-04\n");
  std::ofstream(inputs.path("id_graph.csv"), std::ios::app) << "crm,c4,p9,,,dan,\n";
  RunOptions no_write;
  no_write.write_outputs = false;
  const auto result = compiler.run("csv", "snowflake", no_write);
  ASSERT_EQ(result->table_count(DUCKDB_DIMENSIONS), 4);
  Connection con = result->to_relation(DUCKDB_DIMENSIONS).connection();
  con.execute("DROP TABLE fct_zuvo_orders");
  con.execute("CREATE VIEW fct_zuvo_orders AS SELECT error('lost connection') AS order_id");
  EXPECT_THROW(_write_zuvo_snowflake_outputs(*result, warehouse), DuckDBError);

  for (const char* table : {"OUT_DEMO", "OUT_METRIC", "OUT_CONSENT", "OUT_SEGMENT"}) EXPECT_EQ(rows(table), 3) << table;
  EXPECT_EQ(std::get<int64_t>(backing.query_value(
                "SELECT count(*) FROM duckdb_tables() WHERE table_name LIKE 'VELORA_LOAD_%'")),
            0);
  EXPECT_EQ(warehouse.open_cursors(), 0u);
}

// The configuration check refuses these names; a caller's document can still change after it, so
// the writers check the names they are handed again before they write anything.
TEST(ZuvoCompilerOutputs, WritersRefuseNamesOutsideTheFolderAndNamesTwiceBeforeWritingAnything) {
  Inputs inputs;
  const std::vector<RefusedChange> cases = {
      {"a name that climbs out of the folder", [](json& c) { c["output_names"]["dimensions"] = "../escaped_demo"; },
       "Output name '../escaped_demo' (output_names.dimensions) is not a table name: it contains a path separator "
       "('/' or '\\'). Nothing was written."},
      {"a fact prefix that is a path", [](json& c) { c["output_names"]["fact"] = "../"; },
       "Output name '../orders' (output_names.fact and the suffix of fact source 'orders') is not a table name: it "
       "contains a path separator ('/' or '\\'). Nothing was written."},
      {"a blank name", [](json& c) { c["output_names"]["metrics"] = " "; },
       "Output name ' ' (output_names.metrics) is not a table name: it starts or ends with a blank. Nothing was "
       "written."},
      {"an empty name", [](json& c) { c["output_names"]["consent"] = ""; },
       "Output name '' (output_names.consent) is not a table name: it is empty. Nothing was written."},
      {"a line break in the name", [](json& c) { c["output_names"]["segments"] = "out\nsegment"; },
       "Output name 'out\\nsegment' (output_names.segments) is not a table name: it contains a control character. "
       "Nothing was written."},
      {"two tables under one name in another letter case", [](json& c) { c["output_names"]["segments"] = "OUT_DEMO"; },
       "Output names 'out_demo' (output_names.dimensions) and 'OUT_DEMO' (output_names.segments) name the same "
       "table: names are compared without regard to letter case. Nothing was written."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    auto shared = std::make_shared<CompilerConfig>(inputs.config());
    ZuvoCompiler compiler(shared);
    c.change(*shared);
    TemporaryDirectory parent;
    const std::filesystem::path out = parent.path() / "out";
    std::filesystem::create_directory(out);
    RunOptions files;
    files.output_dir = out;
    EXPECT_EQ(error_of<ValueError>([&] { compiler.run("csv", "csv", files); }), c.message) << c.description;
    EXPECT_TRUE(std::filesystem::is_empty(out)) << c.description;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(parent.path()), {}), 1) << c.description;
    EXPECT_NE(compiler.result(), nullptr);

    if (c.message.find("same table") != std::string::npos) {
      EXPECT_EQ(warehouse_refusal(compiler),
                "Output names 'out_demo' (output_names.dimensions) and 'OUT_DEMO' (output_names.segments) name the "
                "same warehouse table VELORA_DB.PUBLIC.OUT_DEMO. Nothing was written.");
    } else if (c.message.find("path separator") == std::string::npos) {
      EXPECT_EQ(warehouse_refusal(compiler), c.message);
    }
  }
}

// The warehouse resolves a name without database or schema with the connection's current ones and
// upper-cases unquoted names: two spellings of one table would both be written, the later one
// replacing the earlier, and the run would report success.
TEST(ZuvoCompilerOutputs, WarehouseNamesAreComparedAsTheWarehouseResolvesThem) {
  Inputs inputs;
  const std::vector<RefusedChange> cases = {
      {"a full name and a bare one", [](json& c) { c["output_names"]["metrics"] = "VELORA_DB.PUBLIC.OUT_DEMO"; },
       "Output names 'out_demo' (output_names.dimensions) and 'VELORA_DB.PUBLIC.OUT_DEMO' (output_names.metrics) "
       "name the same warehouse table VELORA_DB.PUBLIC.OUT_DEMO. Nothing was written."},
      {"schema and table against the current database", [](json& c) { c["output_names"]["consent"] = "public.Out_Demo"; },
       "Output names 'out_demo' (output_names.dimensions) and 'public.Out_Demo' (output_names.consent) name the "
       "same warehouse table VELORA_DB.PUBLIC.OUT_DEMO. Nothing was written."},
      {"the PUBLIC schema left out", [](json& c) { c["output_names"]["segments"] = "velora_db..out_demo"; },
       "Output names 'out_demo' (output_names.dimensions) and 'velora_db..out_demo' (output_names.segments) name "
       "the same warehouse table VELORA_DB.PUBLIC.OUT_DEMO. Nothing was written."},
      {"a profile table written over a fact table",
       [](json& c) { c["output_names"]["dimensions"] = "velora_db.public.OUT_ORDERS"; },
       "Output names 'velora_db.public.OUT_ORDERS' (output_names.dimensions) and 'out_orders' (output_names.fact and "
       "the suffix of fact source 'orders') name the same warehouse table VELORA_DB.PUBLIC.OUT_ORDERS. Nothing was "
       "written."},
      {"a name the warehouse cannot read", [](json& c) { c["output_names"]["metrics"] = "a.b.c.d"; },
       "Output name 'a.b.c.d' (output_names.metrics) is not a warehouse table name: it has more than three "
       "dot-separated parts; a warehouse table is named database.schema.table. Nothing was written."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    json config = inputs.config();
    c.change(config);
    ZuvoCompiler compiler(config);  // the configuration check cannot know the connection's defaults
    EXPECT_EQ(warehouse_refusal(compiler), c.message);
  }

  // "database..table" lands in that database's PUBLIC schema, not in a schema named after the database.
  json config = inputs.config();
  config["output_names"]["segments"] = "velora_db..seg";
  ZuvoCompiler compiler(config);
  FakeWarehouse warehouse;
  RunOptions tables;
  tables.snowflake_con = &warehouse;
  compiler.run("csv", "snowflake", tables);
  Connection backing = warehouse.duckdb();
  EXPECT_EQ(count_rows(backing, "VELORA_DB.PUBLIC.SEG"), 3);
  EXPECT_EQ(count_rows(backing, "duckdb_schemas() WHERE upper(schema_name) = 'VELORA_DB'"), 0);
}

// A schema whose name needs quoting, as the connection's current schema or in a fully qualified
// output name: the tables land in it, and no load table is left anywhere.
TEST(ZuvoCompilerOutputs, AWarehouseSchemaWhoseNameNeedsQuotingReceivesTheTables) {
  Inputs inputs;
  const auto tables_in = [](FakeWarehouse& warehouse) {
    Strings tables;
    const DataFrame found = warehouse.duckdb().query_df(
        "SELECT schema_name || '.' || table_name FROM duckdb_tables() WHERE database_name = 'VELORA_DB' ORDER BY 1");
    for (size_t row = 0; row < found.num_rows(); ++row) tables.emplace_back(*found.column(0).string_at(row));
    return tables;
  };
  {
    FakeWarehouse warehouse("VELORA_DB", "Marketing Data");
    ZuvoCompiler compiler(inputs.config());
    RunOptions run;
    run.snowflake_con = &warehouse;
    compiler.run("csv", "snowflake", run);
    EXPECT_EQ(tables_in(warehouse), (Strings{"Marketing Data.OUT_CONSENT", "Marketing Data.OUT_DEMO",
                                             "Marketing Data.OUT_METRIC", "Marketing Data.OUT_ORDERS",
                                             "Marketing Data.OUT_SEGMENT"}));
    EXPECT_EQ(count_rows(warehouse.duckdb(), "VELORA_DB.\"Marketing Data\".OUT_DEMO"), 3);
  }
  json config = inputs.config();
  config["output_names"]["dimensions"] = "VELORA_DB.\"Marketing Data\".OUT_DEMO";
  config["output_names"]["segments"] = "\"Marketing Data\".\"Out.Segment\"";
  FakeWarehouse warehouse;
  ZuvoCompiler compiler(config);
  RunOptions run;
  run.snowflake_con = &warehouse;
  compiler.run("csv", "snowflake", run);
  EXPECT_EQ(tables_in(warehouse), (Strings{"Marketing Data.OUT_DEMO", "Marketing Data.Out.Segment",
                                           "PUBLIC.OUT_CONSENT", "PUBLIC.OUT_METRIC", "PUBLIC.OUT_ORDERS"}));
}

TEST(ZuvoCompilerConstruction, ChecksTheDocumentAndTheConfigurationFolder) {
  Inputs inputs;
  EXPECT_EQ(error_of<TypeError>([] { ZuvoCompiler{json::array()}; }),
            "Argument 'config' has incorrect type (expected dict, got list)");
  EXPECT_EQ(error_of<TypeError>([] { ZuvoCompiler{std::shared_ptr<CompilerConfig>()}; }),
            "Argument 'config' has incorrect type (expected dict, got NoneType)");
  json invalid = inputs.config();
  invalid.erase("output_names");
  EXPECT_EQ(error_of<ValueError>([&] { ZuvoCompiler{invalid}; }),
            "Configuration validation failed:\n  - output_names configuration section is missing");

  TemporaryDirectory folder;
  write_text_file(folder.path() / "a_file", "x");
  std::filesystem::create_directory(folder.path() / "sub");
  const auto dir_error = [](const std::filesystem::path& path, const std::string& filename) {
    return error_of<FileNotFoundError>([&] { ZuvoCompiler::from_config_folder(path, filename); });
  };
  EXPECT_EQ(dir_error(folder.path() / "missing", DEFAULT_CONFIG_FILENAME),
            "Configuration directory not found: " + (folder.path() / "missing").string());
  EXPECT_EQ(dir_error(folder.path() / "a_file", DEFAULT_CONFIG_FILENAME),
            "Configuration directory not found: " + (folder.path() / "a_file").string());
  EXPECT_EQ(dir_error(folder.path(), DEFAULT_CONFIG_FILENAME),
            "Configuration file not found: " + (folder.path() / "zuvo_config.yml").string());
  EXPECT_EQ(dir_error(folder.path(), "sub"), "Configuration file not found: " + (folder.path() / "sub").string());

  // A compiler made from a document keeps it, times nothing yet and holds no result.
  CompilerOptions options;
  options.benchmark = true;
  const json config = inputs.config();
  ZuvoCompiler compiler(config, options);
  EXPECT_TRUE(compiler.benchmark_enabled());
  EXPECT_EQ(compiler.config(), config);
  EXPECT_EQ(compiler.result(), nullptr);
  EXPECT_EQ(compiler.last_phase_timings_sec(), std::nullopt);

  // Benchmarking is off unless asked for; then nothing is timed.
  EXPECT_FALSE(is_benchmark_enabled(std::nullopt));
  EXPECT_TRUE(is_benchmark_enabled(true));
  ZuvoCompiler quiet(config);
  EXPECT_FALSE(quiet.benchmark_enabled());
  RunOptions no_write;
  no_write.write_outputs = false;
  EXPECT_EQ(quiet.run("csv", "csv", no_write)->phase_timings_sec(), std::nullopt);
  EXPECT_EQ(quiet.last_phase_timings_sec(), std::nullopt);
}

// A run that does not fit in DuckDB's memory limit ends with an error that says where and under
// which limit, DuckDB's own error chained to it; which step gives out first depends on DuckDB.
TEST(ZuvoCompilerMemoryLimit, RunningOutOfMemoryNamesTheStepAndTheLimit) {
  Inputs inputs;
  {
    Connection con = velora::io::connect_in_memory();
    con.execute("COPY (SELECT 'o' || i AS order_id, 'c' || (i % 3 + 1) AS customer_id, "
                "DATE '2024-01-01' + CAST(i % 300 AS INTEGER) AS order_date, i / 100.0 AS amount, "
                "repeat('x', 100) || i AS note FROM range(300000) t(i)) TO '" + inputs.path("orders.csv") +
                "' (FORMAT CSV, HEADER)");
  }
  const std::string spill = inputs.path("spill");
  CompilerOptions options;
  options.duckdb_memory_limit = "2MB";
  options.duckdb_temp_dir = spill;
  ZuvoCompiler compiler(inputs.config(), options);
  RunOptions run;
  run.output_dir = inputs.path("out");
  std::filesystem::create_directories(run.output_dir);
  try {
    compiler.run("csv", "csv", run);
    FAIL() << "the run fitted in 2MB";
  } catch (const OutOfMemoryError& error) {
    const std::string message = error.what();
    const std::set<std::string> steps = {"opening its database", "loading the identity graph", "loading dimension source 'crm'",
                                         "loading fact source 'orders'", "the identity graph check",
                                         "the demographics step (build_customer_zuvo)",
                                         "the metrics step (build_customer_metrics)",
                                         "the consent step (build_customer_consent)",
                                         "the segments step (build_customer_segments)",
                                         "the fact tables step (enrich_fact_tables)",
                                         "the output checks (validate_outputs)", "building the run result",
                                         "writing the output files"};
    const std::string prefix = "Out of memory in ";
    ASSERT_EQ(message.rfind(prefix, 0), 0u) << message;
    const size_t colon = message.find(": ", prefix.size());
    EXPECT_TRUE(steps.contains(message.substr(prefix.size(), colon - prefix.size()))) << message;
    EXPECT_EQ(message.substr(colon),
              ": the run needs more than its DuckDB memory limit of 2MB, even spilling to '" + spill +
                  "'. Raise duckdb_memory_limit or give duckdb_temp_dir more room.");
    EXPECT_NE(describe_error(error).find("Out of Memory Error"), std::string::npos) << describe_error(error);
    EXPECT_EQ(message.substr(prefix.size(), colon - prefix.size()), error.step());
  }
  // A cap too small for the database itself ends the construction the same way.
  CompilerOptions tiny;
  tiny.duckdb_memory_limit = "1KB";
  EXPECT_EQ(error_of<OutOfMemoryError>([&] { ZuvoCompiler(inputs.config(), tiny); }),
            "Out of memory in opening its database: the run needs more than its DuckDB memory limit of 1KB. Raise "
            "duckdb_memory_limit or set duckdb_temp_dir to a folder to spill to.");
}

TEST(ZuvoCompilerTimings, APhaseRunAgainKeepsItsPlaceAndAFailedPhaseRecordsNothing) {
  Inputs inputs;
  CompilerOptions options;
  options.benchmark = true;
  auto config = std::make_shared<CompilerConfig>(inputs.config());
  ZuvoCompiler compiler(config, options);
  compiler.extract("csv");
  compiler.build_customer_zuvo();
  compiler.build_customer_metrics();
  compiler.build_customer_zuvo();
  auto timings = compiler.last_phase_timings_sec();
  EXPECT_EQ(timings->phases(), (Strings{"phase_extract_id_graph", "phase_extract_sources", "phase_extract_total",
                                        "phase_transform_demographics", "phase_transform_metrics"}));
  timings->set("phase_transform_demographics", -1.0);  // a copy: the compiler keeps its own
  EXPECT_NE(*compiler.last_phase_timings_sec()->get("phase_transform_demographics"), -1.0);

  // The consent step fails on a source table without its columns: no timing, no count line.
  testing::LogCapture logs;
  (*config)["consent"]["mappings"][0]["column"] = "no_such_column";
  EXPECT_THROW(compiler.build_customer_consent(), RuntimeError);
  EXPECT_FALSE(compiler.last_phase_timings_sec()->contains("phase_transform_consent"));
  EXPECT_FALSE(logs.contains(level_enum::info, "Built fct_zuvo_consent"));
}

TEST(ZuvoCompilerLifecycle, DestroyingTheCompilerClosesItsResult) {
  Inputs inputs;
  std::shared_ptr<ZuvoResult> result;
  {
    ZuvoCompiler compiler(inputs.config());
    RunOptions no_write;
    no_write.write_outputs = false;
    result = compiler.run("csv", "csv", no_write);
    EXPECT_EQ(result->table_count(ID_GRAPH_TABLE), 3);
  }
  EXPECT_THROW(result->table_count(ID_GRAPH_TABLE), DuckDBError);

  // Moving a compiler moves its connection; the moved-from one holds nothing.
  ZuvoCompiler first(inputs.config());
  first.add_id_graph(InputSource::from_csv(inputs.path("id_graph.csv")));
  ZuvoCompiler second = std::move(first);
  second.add_dimension_source("crm", InputSource::from_csv(inputs.path("crm.csv")));
  EXPECT_EQ(second.to_result(validation::ValidationChecks{})->table_count(ID_GRAPH_TABLE), 5);
}

TEST(ZuvoCompilerLifecycle, AMovedFromCompilerRefusesEveryOperation) {
  Inputs inputs;
  ZuvoCompiler moved_from(inputs.config());
  ZuvoCompiler owner(std::move(moved_from));
  ZuvoCompiler assigned_from(inputs.config());
  owner = std::move(assigned_from);

  for (ZuvoCompiler* compiler : {&moved_from, &assigned_from}) {
    const InputSource graph = InputSource::from_csv(inputs.path("id_graph.csv"));
    const std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"config", [&] { (void)compiler->config(); }},
        {"add_id_graph", [&] { compiler->add_id_graph(graph); }},
        {"add_dimension_source", [&] { compiler->add_dimension_source("crm", graph); }},
        {"add_fact_source", [&] { compiler->add_fact_source("orders", graph); }},
        {"extract", [&] { compiler->extract("csv"); }},
        {"build_customer_zuvo", [&] { compiler->build_customer_zuvo(); }},
        {"build_customer_metrics", [&] { compiler->build_customer_metrics(); }},
        {"build_customer_consent", [&] { compiler->build_customer_consent(); }},
        {"build_customer_segments", [&] { compiler->build_customer_segments(); }},
        {"enrich_fact_tables", [&] { compiler->enrich_fact_tables(); }},
        {"validate_outputs", [&] { compiler->validate_outputs(); }},
        {"to_result", [&] { compiler->to_result(); }},
        {"transform", [&] { compiler->transform(); }},
        {"run", [&] { compiler->run("csv", "csv", {.write_outputs = false}); }},
    };
    for (const auto& [name, operation] : operations) {
      EXPECT_EQ(error_of<ValueError>(operation), MOVED_FROM) << name;
    }
    // What holds no state answers as for a closed compiler, and closing stays harmless.
    EXPECT_EQ(compiler->result(), nullptr);
    EXPECT_EQ(compiler->last_phase_timings_sec(), std::nullopt);
    EXPECT_NO_THROW(compiler->close());
  }
  // The compiler moved to works on.
  RunOptions no_write;
  no_write.write_outputs = false;
  EXPECT_EQ(owner.run("csv", "csv", no_write)->table_count(ID_GRAPH_TABLE), 3);
}

// The identity graph of the bundled job, written to `graph` as the identity example writes it.
void write_sample_identity_graph(const std::filesystem::path& data, const std::filesystem::path& graph) {
  const json job = io::load_config((data / "link_job.yml").string());
  id_linker::IDLinker linker({.id_graph_properties = job["id_graph_properties"].get<Strings>()});
  for (const auto& dataset : job["datasets"]) {
    const id_linker::FieldRegistry fields(dataset["fields"]);
    linker.add(InputSource::from_csv(data / dataset["path"].get<std::string>()), dataset["name"].get<std::string>(),
               dataset["key"].get<std::string>(), fields);
  }
  id_linker::Overrides overrides;
  overrides.add_overrides_csv(data / job["overrides"].get<std::string>());
  linker.process(job["linkage"], {.match_threshold = job["match_threshold"].get<double>(), .overrides = &overrides})
      .to_csv(graph.string());
}

// The sample that the example programs run: its configuration must stay valid and every table and
// check of it must build over the bundled files and the graph of the bundled identity job.
TEST(ZuvoCompilerSample, TheBundledConfigurationFolderCompiles) {
  const std::filesystem::path root = VELORA_SOURCE_DIR;
  json config = io::load_config((root / "examples/data/profiles/zuvo_config.yml").string());
  TemporaryDirectory scratch;
  const std::filesystem::path graph = scratch.path() / "identity_graph.csv";
  write_sample_identity_graph(root / "examples/data", graph);
  config["id_graph"]["dataset"] = graph.string();
  // The sample's dataset paths are relative to the repository root.
  for (auto& source : config["sources"]) {
    const std::filesystem::path path = root / source["dataset"].get<std::string>();
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "sample file not in this tree: " << path;
    source["dataset"] = path.string();
  }
  ZuvoCompiler compiler(config);
  RunOptions no_write;
  no_write.write_outputs = false;
  const auto result = compiler.run("csv", "csv", no_write);

  EXPECT_EQ(result->input_summary().source_rows().size(), config["sources"].size());
  const validation::ValidationChecks checks = result->validation_checks();
  for (const auto& [name, passed] : checks.entries()) EXPECT_TRUE(passed) << name;
  const DataFrame segments = result->segments().to_df();
  for (const auto& segment : config["segments"]) {
    const std::string name = segment["name"].get<std::string>();
    ASSERT_TRUE(segments.has_column(name)) << name;
    // A segment that could not be built would be a constant NULL or FALSE column.
    const Column& column = segments.column(name);
    std::set<std::string> values;
    for (size_t row = 0; row < column.size(); ++row) values.insert(to_display(column.at(row)));
    EXPECT_GE(values.size(), 2u) << name;
  }
}

}  // namespace
}  // namespace velora::zuvo_compiler
