#pragma once
// Named loggers for every velora module. All of them write through one shared sink list, so a
// caller (or a test) attaches a sink once and sees every module's records; the level is likewise
// common to all of them. Defaults: one stderr sink, level warning.

#include <memory>
#include <string>

#include <spdlog/common.h>
#include <spdlog/logger.h>

#include "velora/export.hpp"

namespace velora {

// The logger registered under `name`, created on first use. Repeated calls return the same logger.
VELORA_EXPORT std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

// Adds `sink` to the sink list of every velora logger, existing and future.
VELORA_EXPORT void add_sink(spdlog::sink_ptr sink);

// Removes `sink` from the shared sink list; a sink that is not attached is ignored.
VELORA_EXPORT void remove_sink(const spdlog::sink_ptr& sink);

// Sets the level of every velora logger, existing and future.
VELORA_EXPORT void set_log_level(spdlog::level::level_enum level);

// The level currently applied to velora loggers (so that a temporary change can be undone).
VELORA_EXPORT spdlog::level::level_enum log_level();

}  // namespace velora
