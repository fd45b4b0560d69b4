#include "velora/snowflake/connection.hpp"

namespace velora::snowflake {

FrameBatches Cursor::fetch_pandas_batches() {
  throw AttributeError("This warehouse cursor cannot fetch its result in frame batches");
}

ScopedCursor::ScopedCursor(Connection& connection) : cursor_(connection.cursor()) {
  if (!cursor_) throw AssertionError("Snowflake connection returned no cursor");
}

ScopedCursor::~ScopedCursor() {
  try {
    close();
  } catch (...) {
    // The scope is ending, possibly because of another error that must reach the caller.
  }
}

void ScopedCursor::close() {
  if (cursor_ && !cursor_->is_closed()) cursor_->close();
}

}  // namespace velora::snowflake
