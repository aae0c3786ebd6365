// What a Link runs on its engine link besides requests: the stream table and
// filter with the callback worker, and the packet logger. Internal to the
// object layer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "Link.h"
#include "aLogger.h"
#include "aPacket.h"

namespace Ostrevan {
namespace Quillomat {

// A fixed ring for one producer thread and one consumer thread. A slot is
// written before the write index that publishes it and read before the read
// index that frees it, so neither side ever touches a slot the other owns.
template <typename T, uint16_t Slots>
class LocklessQueue_SPSC {
 public:
  // False when full (Slots - 1 jobs wait).
  bool push(T&& job) {
    uint16_t write = m_write.load();
    uint16_t next = static_cast<uint16_t>((write + 1) % Slots);
    if (next == m_read.load()) return false;
    m_slots[next] = std::move(job);
    m_write.store(next);
    return true;
  }
  bool pop(T& job) {
    uint16_t read = m_read.load();
    if (read == m_write.load()) return false;
    uint16_t next = static_cast<uint16_t>((read + 1) % Slots);
    job = std::move(m_slots[next]);
    m_read.store(next);
    return true;
  }
  bool empty() const { return m_read.load() == m_write.load(); }

 private:
  T m_slots[Slots];
  std::atomic<uint16_t> m_write{0};
  std::atomic<uint16_t> m_read{0};
};

// One callback job: the subscriber's callback, its reference and an owned
// copy of the packet.
struct asyncPacket {
  Link::StreamCallback callback;
  void* reference = nullptr;
  aPacket* packet = nullptr;
};

// The thread that runs stream callbacks in arrival order. It sleeps on a
// condition while the queue is empty; the producer wakes it only when it is
// asleep, so a busy stream costs no lock per sample.
class CallbackWorker {
 public:
  CallbackWorker();
  ~CallbackWorker();  // stop()
  CallbackWorker(const CallbackWorker&) = delete;
  CallbackWorker& operator=(const CallbackWorker&) = delete;

  // Producer side (the link's input thread). False when the queue is full.
  bool push(asyncPacket&& job);
  // Lets a running callback finish, drops the jobs still queued and ends
  // the thread. Called from a callback itself, the thread ends after it.
  void stop();

 private:
  struct State;
  static void run(std::shared_ptr<State> state);
  std::shared_ptr<State> m_state;
  std::thread m_thread;
};

class LinkServices {
 public:
  struct StreamEntry {
    uint64_t key = 0;
    bool fresh = false;
    Link::StreamCallback callback;
    void* reference = nullptr;
    uint32_t value = 0;
  };

  // The owner calls stopStreams() and stopLogger() before the engine link
  // goes and before destruction.

  // Removes the filter, stops the worker and clears the table.
  void stopStreams();
  // Stops and destroys the packet logger.
  void stopLogger();
  // Installs the filter and starts the worker while the table holds a
  // subscription; removes them (and clears the table) when it holds none.
  aErr updateFilter(uint32_t linkId);
  // Erases the entries whose elements match (0xFF matches any).
  void erase(uint8_t module, uint8_t command, uint8_t option, uint8_t index);

  // The input thread's filter: takes every stream packet out of the flow.
  static bool linkStreamFilter(const aPacket* packet, void* reference);

  std::mutex tableLock;
  std::map<uint64_t, StreamEntry> table;
  std::atomic<uint64_t> dropped{0};

  std::mutex loggerLock;
  aLoggerRef logger = nullptr;

 private:
  void queue(const StreamEntry& entry, const aPacket* packet);

  std::mutex m_filterLock;  // serialises installing and removing
  uint32_t m_filterLink = 0;
  std::unique_ptr<CallbackWorker> m_worker;
};

// True when each of the key's five elements equals the wanted one or the
// wanted one is 0xFF (the module address must always be equal).
bool streamKeyMatches(uint64_t key, uint8_t module, uint8_t command, uint8_t option,
                      uint8_t index, uint8_t subindex);

}  // namespace Quillomat
}  // namespace Ostrevan
