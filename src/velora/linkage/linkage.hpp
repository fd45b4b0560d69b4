#pragma once
// The record-linkage engine: blocking rules, comparisons, training of u and the prior, scoring,
// deterministic links and clustering on a DuckDB connection.

#include "velora/linkage/block_groups.hpp"
#include "velora/linkage/blocking.hpp"
#include "velora/linkage/bounded_levenshtein.hpp"
#include "velora/linkage/comparison.hpp"
#include "velora/linkage/duckdb_api.hpp"
#include "velora/linkage/linker.hpp"
#include "velora/linkage/settings.hpp"
#include "velora/linkage/union_find.hpp"
