#include "interruption.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "velora/io/output_folder.hpp"

namespace velora::examples {

void end_cleanly_on_interruption(std::string_view program) {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : {SIGINT, SIGTERM}) {
    // A signal the program was started ignoring (SIGINT for a job a script runs in the background)
    // stays ignored, as its starter meant: blocked, it would be taken after all.
    struct sigaction action {};
    if (sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) continue;
    sigaddset(&signals, signal);
  }
  if (const int error = pthread_sigmask(SIG_BLOCK, &signals, nullptr); error != 0) {
    throw std::system_error(error, std::generic_category(), "cannot block SIGINT and SIGTERM");
  }
  std::thread([signals, line = std::string(program)]() {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) return;
    io::discard_held_output_folders();
    const std::string text = line + ": stopped by " + (signal == SIGINT ? "SIGINT" : "SIGTERM") + "\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    // At once: the other threads are still at work, and no destructor may run under them.
    std::_Exit(128 + signal);
  }).detach();
}

}  // namespace velora::examples
