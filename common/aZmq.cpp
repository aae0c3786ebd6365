/*
 * Prepares czmq once per process, sends a frame without blocking for a bounded number of tries,
 * and runs a pipe-driven worker whose start waits for the body's signal and whose stop terminates
 * and joins it.
 */
#include "aZmq.h"

#include <mutex>
#include <system_error>

void aZmq_Prepare() {
  static std::once_flag once;
  std::call_once(once, [] { zsys_handler_set(nullptr); });
}

bool aZmq_SendRetrying(zframe_t** frame, void* socket, int tries) {
  for (int i = 0; i < tries; i++) {
    // ZFRAME_REUSE keeps the frame after a send, so it is destroyed here whether a try succeeded
    // or every try failed.
    if (zframe_send(frame, socket, ZFRAME_DONTWAIT | ZFRAME_REUSE) == 0) {
      zframe_destroy(frame);
      return true;
    }
    zclock_sleep(1);
  }
  zframe_destroy(frame);
  return false;
}

bool aZmqWorker::start(Body body, void* argument) {
  if (running()) return false;
  pipe_ = zsys_create_pipe(&workerEnd_);
  if (!pipe_ || !workerEnd_) {
    stop();
    return false;
  }
  try {
    thread_ = std::thread(body, workerEnd_, argument);
  } catch (const std::system_error&) {
    stop();
    return false;
  }
  zsock_wait(pipe_);
  return true;
}

void aZmqWorker::stop() {
  if (thread_.joinable()) {
    zstr_send(pipe_, "$TERM");
    thread_.join();
  }
  zsock_destroy(&pipe_);
  zsock_destroy(&workerEnd_);
}
