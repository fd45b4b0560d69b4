#pragma once
// Work that leaves something behind to remove (a scratch table, a registered frame) whether it
// succeeds or fails.

#include <type_traits>
#include <utility>

namespace velora {

// Runs `body`, then `cleanup`, and returns what the body returned. When the body fails, its error
// is the one that reaches the caller: a cleanup that also fails on that path is passed over. When
// the body succeeds, a failing cleanup is reported like any other error.
template <class Body, class Cleanup>
std::invoke_result_t<Body&> run_then_clean_up(Body&& body, Cleanup&& cleanup) {
  const auto clean_up_after_failure = [&cleanup] {
    try {
      cleanup();
    } catch (...) {
      // The body's own error is the one worth reporting.
    }
  };
  if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
    try {
      body();
    } catch (...) {
      clean_up_after_failure();
      throw;
    }
    cleanup();
  } else {
    auto result = [&] {
      try {
        return body();
      } catch (...) {
        clean_up_after_failure();
        throw;
      }
    }();
    cleanup();
    return result;
  }
}

}  // namespace velora
