#pragma once
// The whole public API in one include. The headers reached from here are the ones an install
// ships: anything a caller may name is reachable from this file, and nothing else is installed.

#include "velora/core/arrow_table.hpp"
#include "velora/core/dataframe.hpp"
#include "velora/core/duckdb.hpp"
#include "velora/core/errors.hpp"
#include "velora/core/logging.hpp"
#include "velora/core/phase_timings.hpp"
#include "velora/id_linker/constants.hpp"
#include "velora/id_linker/field_registry.hpp"
#include "velora/id_linker/id_linker.hpp"
#include "velora/id_linker/linkage_result.hpp"
#include "velora/id_linker/overrides.hpp"
#include "velora/id_linker/scrub_data.hpp"
#include "velora/io/io.hpp"
#include "velora/snowflake/connection.hpp"
#include "velora/version.hpp"
#include "velora/zuvo_compiler/io/config_reader.hpp"
#include "velora/zuvo_compiler/zuvo_compiler.hpp"
#include "velora/zuvo_compiler/zuvo_result.hpp"
