#pragma once
// The steps of ZuvoCompiler::run that its tests drive one by one: the warehouse query of a source,
// the source a dataset loads through, where warehouse outputs go, and the output writers.

#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "velora/io/input_source.hpp"
#include "velora/snowflake/connection.hpp"
#include "velora/zuvo_compiler/types.hpp"
#include "velora/zuvo_compiler/zuvo_result.hpp"

namespace velora::zuvo_compiler {

// "SELECT * FROM <dataset>", followed by " WHERE <where_clause>" when the clause holds anything
// but blanks. The dataset is a warehouse object name inserted as written, so a qualified name
// reaches the warehouse with its dots and the warehouse's own letter-case rules.
std::string _snowflake_select_sql(const std::string& dataset,
                                  const std::optional<std::string>& where_clause = std::nullopt);

// The source that extract loads one configured dataset through. ValueError "Invalid source
// type: <repr>. Must be one of: csv, parquet, snowflake", or "snowflake_con is required when
// source_type is 'snowflake'; ..." without a warehouse connection.
velora::io::InputSource _input_source_for_extract(const std::string& dataset, const IOType& source_type,
                                                  snowflake::Connection* snowflake_con,
                                                  const std::optional<std::string>& where_clause = std::nullopt);

// The connection's current database and schema, each nullopt when the warehouse reports none.
// ValueError "Unable to resolve CURRENT_DATABASE()/CURRENT_SCHEMA() from snowflake_con" when the
// query returns no row. The cursor is closed on every path.
std::pair<std::optional<std::string>, std::optional<std::string>> _snowflake_db_schema(snowflake::Connection& con);

// (database, schema, table) of an output name, as the warehouse reads it: "db.schema.table" names
// all three, "db..table" the PUBLIC schema of that database, "schema.table" takes the default
// database, a bare name the default database and schema. A part in double quotes is one part,
// dots and all, and stays quoted. The parts and defaults are names as written in SQL. ValueError
// for a name of more than three parts, with another empty part or an unclosed quote, and when a
// default that the name needs is nullopt, rather than writing to a database or schema of a
// made-up name.
std::tuple<std::string, std::string, std::string> _resolve_snowflake_target(
    const std::string& name, const std::optional<std::string>& default_database,
    const std::optional<std::string>& default_schema);

// The writers of run: the four profile tables, then the enriched fact tables, under their output
// names. Both refuse, before writing anything, names that are no table names (see
// output_name_problem) and two names of one table, each naming the configuration keys: file
// names compared without regard to letter case, warehouse names as the warehouse resolves them
// (the connection's current database and schema filled in, quoted where their names need it,
// unquoted names upper-cased). Every
// table is first written under a temporary name (a hidden file in the locked output folder, a
// load table in the warehouse) and the previous run's outputs are replaced only once all of them
// were written, so a failed write leaves that set as it was and nothing else.
void _write_zuvo_file_outputs(ZuvoResult& result, const IOType& target_type, const std::filesystem::path& output_dir);
void _write_zuvo_snowflake_outputs(ZuvoResult& result, snowflake::Connection& snowflake_con);

}  // namespace velora::zuvo_compiler
