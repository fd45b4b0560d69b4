#pragma once
// A connection holding an identity staging table built by hand, in the shape the identity
// builder creates: unique id, source dataset and id, profile id, the two dates, then one text
// column per identity property.

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "velora/core/duckdb.hpp"
#include "velora/core/sql_text.hpp"
#include "velora/id_linker/constants.hpp"
#include "velora/io/connect_in_memory.hpp"

namespace velora::testing_support {

inline const std::vector<std::string>& default_identity_properties() {
  static const std::vector<std::string> properties = {
      "first_name", "last_name", "email", "phone", "street_address", "city", "state",
      "zip_code", "country", "birthdate", "gender", "full_name", "full_address", "age"};
  return properties;
}

inline void create_staging_table(Connection& connection,
                                 const std::vector<std::string>& properties = default_identity_properties()) {
  namespace c = id_linker::constants;
  std::string sql = std::string("CREATE OR REPLACE TABLE ") + c::TEMP_TABLE_NAME + " (" + c::UNIQUE_ID_COLUMN_NAME +
                    " VARCHAR UNIQUE, " + c::SOURCE_DATASET_COLUMN_NAME + " VARCHAR, " + c::SOURCE_ID_COLUMN_NAME +
                    " VARCHAR, " + c::PROFILE_ID_COLUMN_NAME + " VARCHAR DEFAULT NULL, " + c::CREATED_DATE_COLUMN_NAME +
                    " TIMESTAMPTZ DEFAULT NULL, " + c::MODIFIED_DATE_COLUMN_NAME + " TIMESTAMPTZ DEFAULT NULL";
  for (const auto& property : properties) sql += ", " + sql::quote_identifier(property) + " VARCHAR DEFAULT NULL";
  connection.execute(sql + ")");
}

// One staged record: its source id and the identity properties it has (absent ones are NULL).
struct StagedRecord {
  std::string source_id;
  std::map<std::string, std::string> fields;
  std::string source_dataset = "crm";
};

// Inserts the records column-wise; the unique id is "<source_dataset>__<source_id>".
inline void stage(Connection& connection, const std::vector<StagedRecord>& records) {
  namespace c = id_linker::constants;
  std::vector<std::string> names = {c::UNIQUE_ID_COLUMN_NAME, c::SOURCE_DATASET_COLUMN_NAME, c::SOURCE_ID_COLUMN_NAME};
  for (const auto& record : records) {
    for (const auto& [name, value] : record.fields) {
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  std::vector<Column> columns;
  for (const auto& name : names) columns.emplace_back(name, ColumnType::String);
  for (const auto& record : records) {
    columns[0].push_back(Value{record.source_dataset + "__" + record.source_id});
    columns[1].push_back(Value{record.source_dataset});
    columns[2].push_back(Value{record.source_id});
    for (size_t i = 3; i < names.size(); ++i) {
      const auto found = record.fields.find(names[i]);
      columns[i].push_back(found == record.fields.end() ? Value{} : Value{found->second});
    }
  }
  connection.register_frame("_test_staged_records", DataFrame(std::move(columns)));
  connection.execute(std::string("INSERT INTO ") + c::TEMP_TABLE_NAME + " BY NAME SELECT * FROM _test_staged_records");
  connection.unregister("_test_staged_records");
}

inline Connection staging_connection(const std::vector<StagedRecord>& records = {}) {
  Connection connection = io::connect_in_memory();
  create_staging_table(connection);
  if (!records.empty()) stage(connection, records);
  return connection;
}

}  // namespace velora::testing_support
