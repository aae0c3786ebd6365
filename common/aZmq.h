/* Helpers the broker and its client stream share. */
#ifndef QUILLOMAT_AZMQ_H
#define QUILLOMAT_AZMQ_H

#ifndef __cplusplus
#error "aZmq.h is a C++ header"
#endif

#include <czmq.h>

#include <thread>

/* Called before any ZeroMQ object is made: keeps czmq from installing its
 * own SIGINT/SIGTERM handlers, which would swallow the program's signals. */
void aZmq_Prepare();

/* Sends a frame without blocking, trying `tries` times 1 ms apart; the frame
 * is consumed either way. False when every try failed. */
bool aZmq_SendRetrying(zframe_t** frame, void* socket, int tries);

/* A worker thread with a control pipe, in the manner of a czmq actor: the
 * body gets its end of the pipe, signals it once it runs (zsock_signal) and
 * returns when a message on the pipe tells it to. Stopping sends "$TERM" and
 * joins the thread, so everything the body did happens before the stop
 * returns. */
class aZmqWorker {
 public:
  using Body = void (*)(zsock_t* pipe, void* argument);

  aZmqWorker() = default;
  ~aZmqWorker() { stop(); }
  aZmqWorker(const aZmqWorker&) = delete;
  aZmqWorker& operator=(const aZmqWorker&) = delete;

  /* False when the pipe or the thread cannot be made. */
  bool start(Body body, void* argument);
  void stop();
  bool running() const { return thread_.joinable(); }
  /* The caller's end of the control pipe. */
  zsock_t* pipe() const { return pipe_; }

 private:
  zsock_t* pipe_ = nullptr;
  zsock_t* workerEnd_ = nullptr;
  std::thread thread_;
};

#endif
