// Signals around the device work. A closed output pipe never stops the
// tool (SIGPIPE is ignored; writes then fail quietly). SIGINT, SIGTERM and
// SIGHUP end the process at once, except while a DevicePhase is alive:
// then they are noted, the transfer stops at its next packet, and the
// workflow tells the user what state the device was left in.
#pragma once

// Called once at start: ignores SIGPIPE.
void IgnoreBrokenPipe();

// While alive, SIGINT, SIGTERM and SIGHUP only set the interruption flag.
// Nests; the outermost one restores the default actions, and a signal noted
// during the phase is not acted on afterwards (the workflow reports it).
class DevicePhase {
 public:
  DevicePhase();
  ~DevicePhase();
  DevicePhase(const DevicePhase&) = delete;
  DevicePhase& operator=(const DevicePhase&) = delete;
};

// The signal that interrupted the current device phase, or 0.
int InterruptionSignal();
inline bool Interrupted() { return InterruptionSignal() != 0; }
// Forgets a noted signal (the next workflow starts afresh).
void ClearInterruption();
