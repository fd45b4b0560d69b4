#pragma once
// Ctrl-C and SIGTERM for the example programs: the run ends at once, and leaves nothing of its own
// behind in the folders it writes to.

#include <string_view>

namespace velora::examples {

// From now on SIGINT and SIGTERM end the program with the signal's conventional exit code (128
// plus its number: 130 for SIGINT, 143 for SIGTERM), after the temporary files and the lock file
// of every output folder it holds are removed (io::discard_held_output_folders) and a line naming
// the signal is written to standard error. The signals are taken by a thread of their own, not by
// a handler, so the removal may do what a handler may not: call it first in main, before any
// thread starts, as the threads started later inherit the blocked signals. A signal the program
// was started ignoring stays ignored.
void end_cleanly_on_interruption(std::string_view program);

}  // namespace velora::examples
