#pragma once
// The one factory of the in-memory databases that every identity and compiler run works in.

#include <optional>
#include <string>
#include <string_view>

#include "velora/core/duckdb.hpp"
#include "velora/export.hpp"

namespace velora::io {

// A new connection to a new, empty in-memory database, separate for every call. The optional
// settings cap DuckDB's memory (e.g. "4GB") and name the directory it spills to beyond that
// (made when missing): DuckDB spills into a folder of its own there, which goes when the
// database closes, so that the directory's other files stay out of a confined database's reach
// (see Connection::confine). ValueError when the directory cannot be made.
// The session time zone is UTC, so naive timestamps never depend on the host machine.
//
// DuckDB runs `threads` worker threads when given; otherwise as many as the CPUs the process may
// run on (its affinity mask and cgroup CPU quota), never one per CPU of the machine: a process
// pinned to 2 of 8 CPUs with 8 workers runs every parallel statement slower than with 2. Under a
// memory limit, and unless `threads` is given, it runs at most one worker per 256 MiB of the limit
// (at least two): each worker holds memory beside DuckDB's limit, and a process that should stay
// near its limit must not multiply that by every CPU. Spilling statements are not slowed much by
// it, since they wait on the spill files more than on the CPUs.
//
// ValueError when `duckdb_memory_limit` is not a positive size (see memory_limit_problem): DuckDB
// itself takes a negative size or "none" for no cap at all.
VELORA_EXPORT Connection connect_in_memory(const std::optional<std::string>& duckdb_memory_limit = std::nullopt,
                                           const std::optional<std::string>& duckdb_temp_dir = std::nullopt,
                                           std::optional<int> threads = std::nullopt);

// Why `limit`, the value of the setting `option`, is no memory cap: nullopt for a positive size,
// a number (a fraction allowed) and a unit as DuckDB reads them (B, KB, MB, GB, TB in steps of
// 1000, KiB, MiB, GiB, TiB in steps of 1024, in any letter case, a blank allowed between), of at
// least one byte; otherwise the sentence "<option> '<limit>' is not a positive size ...". A
// negative size, "none" or a size without a unit, which DuckDB takes for no cap or refuses, are
// problems, as is a cap of nothing.
VELORA_EXPORT std::optional<std::string> memory_limit_problem(std::string_view option, std::string_view limit);

}  // namespace velora::io
