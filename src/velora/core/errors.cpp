#include "velora/core/errors.hpp"

#include <new>
#include <string_view>

namespace velora {

std::exception_ptr cause_of(const std::exception& error) {
  if (const auto* nested = dynamic_cast<const std::nested_exception*>(&error)) {
    return nested->nested_ptr();
  }
  return nullptr;
}

bool is_out_of_memory(const std::exception& error) {
  if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr || dynamic_cast<const OutOfMemoryError*>(&error) != nullptr) {
    return true;
  }
  // DuckDB's error kind starts its message; a builder's failure carries it in its own text too.
  if (std::string_view(error.what()).find("Out of Memory Error") != std::string_view::npos) return true;
  const std::exception_ptr cause = cause_of(error);
  if (!cause) return false;
  try {
    std::rethrow_exception(cause);
  } catch (const std::exception& inner) {
    return is_out_of_memory(inner);
  } catch (...) {
  }
  return false;
}

std::string describe_error(const std::exception& error) {
  std::string text = error.what();
  std::exception_ptr cause = cause_of(error);
  while (cause) {
    try {
      std::rethrow_exception(cause);
    } catch (const std::exception& inner) {
      // A cause whose text the message above holds already (a parser's error quoted whole) adds
      // nothing but a second copy.
      if (text.find(inner.what()) == std::string::npos) {
        text += "\ncaused by: ";
        text += inner.what();
      }
      cause = cause_of(inner);
    } catch (...) {
      text += "\ncaused by: unknown error";
      cause = nullptr;
    }
  }
  return text;
}

}  // namespace velora
