#pragma once
// The exception kinds every velora module throws. Messages are the system's fixed texts; a
// chained cause is attached with std::throw_with_nested and read back with describe_error.

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "velora/export.hpp"

namespace velora {

class VELORA_EXPORT Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  // The kind's name as callers see it in logs ("ValueError", "DuckDBError", ...).
  virtual const char* kind() const noexcept { return "Error"; }
};

#define VELORA_DEFINE_ERROR(Name)                                         \
  class VELORA_EXPORT Name : public Error {                               \
   public:                                                                \
    using Error::Error;                                                   \
    const char* kind() const noexcept override { return #Name; }          \
  };

VELORA_DEFINE_ERROR(ValueError)
VELORA_DEFINE_ERROR(TypeError)
VELORA_DEFINE_ERROR(KeyError)
VELORA_DEFINE_ERROR(FileNotFoundError)
VELORA_DEFINE_ERROR(AssertionError)
VELORA_DEFINE_ERROR(ImportError)
VELORA_DEFINE_ERROR(AttributeError)
VELORA_DEFINE_ERROR(RuntimeError)
VELORA_DEFINE_ERROR(DuckDBError)

#undef VELORA_DEFINE_ERROR

// A run that ran out of memory in one of its steps; DuckDB's own error is chained to it. A
// program that sets the cap under another name than the library's can tell its users in its own
// words, from the step.
class VELORA_EXPORT OutOfMemoryError : public RuntimeError {
 public:
  OutOfMemoryError(const std::string& message, std::string step) : RuntimeError(message), step_(std::move(step)) {}
  const char* kind() const noexcept override { return "OutOfMemoryError"; }
  // What the run was doing: "loading fact source 'orders'", "the metrics step (...)".
  const std::string& step() const noexcept { return step_; }

 private:
  std::string step_;
};

// Whether `error`, or a cause chained to it, is running out of memory: DuckDB's out-of-memory
// error, std::bad_alloc or an OutOfMemoryError.
VELORA_EXPORT bool is_out_of_memory(const std::exception& error);

// Throws `error` with the exception currently being handled attached as its cause.
// Must be called from inside a catch block.
template <class E>
[[noreturn]] void throw_chained(E error) {
  std::throw_with_nested(std::move(error));
}

// The message of an exception followed by its chained causes, one per line, outermost first; a
// cause whose text the lines before it hold already is left out.
VELORA_EXPORT std::string describe_error(const std::exception& error);

// The direct cause chained to `error`, or nullptr when it has none.
VELORA_EXPORT std::exception_ptr cause_of(const std::exception& error);

}  // namespace velora
