#include "velora/core/errors.hpp"

namespace velora {

std::exception_ptr cause_of(const std::exception& error) {
  if (const auto* nested = dynamic_cast<const std::nested_exception*>(&error)) {
    return nested->nested_ptr();
  }
  return nullptr;
}

std::string describe_error(const std::exception& error) {
  std::string text = error.what();
  std::exception_ptr cause = cause_of(error);
  while (cause) {
    try {
      std::rethrow_exception(cause);
    } catch (const std::exception& inner) {
      text += "\ncaused by: ";
      text += inner.what();
      cause = cause_of(inner);
    } catch (...) {
      text += "\ncaused by: unknown error";
      cause = nullptr;
    }
  }
  return text;
}

}  // namespace velora
