/*
 * Routes SIGINT, SIGTERM and SIGHUP to a handler that only stores the signal number in a lock-free
 * atomic, and only while a DevicePhase exists. A depth counter lets phases nest: the first
 * installs the handler, the last restores default actions, and the number stays until
 * ClearInterruption.
 */
#include "Interruption.h"

#include <signal.h>

#include <atomic>
#include <csignal>

namespace {

constexpr int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// Lock-free atomics are safe in a signal handler and between threads.
std::atomic<int> sNoted{0};
static_assert(std::atomic<int>::is_always_lock_free, "signal-safe flag");
std::atomic<int> sDepth{0};

extern "C" void sNote(int signal) { sNoted = signal; }

void sSetAll(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : SIGNALS) sigaction(signal, &action, nullptr);
}

}  // namespace

void IgnoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }

DevicePhase::DevicePhase() {
  if (sDepth++ == 0) sSetAll(sNote);
}

DevicePhase::~DevicePhase() {
  if (--sDepth == 0) sSetAll(SIG_DFL);
}

int InterruptionSignal() { return sNoted; }

void ClearInterruption() { sNoted = 0; }
