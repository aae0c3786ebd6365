// ThreadSanitizer cannot see libzmq's own synchronisation (the library is not
// instrumented and hands messages between threads through lock-free pipes),
// so accesses to its message buffers look like races. Test programs that use
// ZeroMQ include this once; it has no effect in other builds.
#pragma once

extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions() {
  return "race:libzmq.so\n"
         "called_from_lib:libzmq.so\n";
}
