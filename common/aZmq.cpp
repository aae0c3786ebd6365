#include "aZmq.h"

#include <mutex>

void aZmq_Prepare() {
  static std::once_flag once;
  std::call_once(once, [] { zsys_handler_set(nullptr); });
}

bool aZmq_SendRetrying(zframe_t** frame, void* socket, int tries) {
  for (int i = 0; i < tries; i++) {
    if (zframe_send(frame, socket, ZFRAME_DONTWAIT | ZFRAME_REUSE) == 0) {
      zframe_destroy(frame);
      return true;
    }
    zclock_sleep(1);
  }
  zframe_destroy(frame);
  return false;
}
