#pragma once

// Whole lines collected per thread and written to a file descriptor with
// one write(2) per batch.
//
// A busy thread that logs several lines per datagram would otherwise spend a
// system call on each. Each thread appends to its own batch; a batch is
// written when the next line would make it larger than `batchBytes` (at most
// PIPE_BUF, so that a write to a pipe is never split between two writers),
// when a line is urgent, when its thread calls Flush or ends, and at the
// latest `delay` after its first line: a background thread writes what has
// waited that long, so that no line stays in a buffer when its thread
// blocks, hangs or spins. Lines of one thread keep their order; lines are
// never split, and a line longer than `batchBytes` is written alone. A crash
// loses at most the lines of the last `delay`.
//
// All members may be called from any thread. The object must outlive the
// threads that write to it, or be destroyed only after they stop writing;
// its destructor writes every pending line. A child made by fork starts with
// no pending lines (its parent writes them) and may log at once.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace ferrowick::log {

class LineBatcher {
 public:
  struct Options {
    size_t batchBytes = 4096;
    std::chrono::milliseconds delay{10};
  };

  // Does not take ownership of `fd`.
  explicit LineBatcher(int fd);
  LineBatcher(int fd, Options options);
  ~LineBatcher();
  LineBatcher(const LineBatcher&) = delete;
  LineBatcher& operator=(const LineBatcher&) = delete;

  // Appends one whole line (ending in '\n') to the calling thread's batch;
  // `urgent` writes the batch with it at once.
  void Add(std::string_view line, bool urgent);

  // Writes the calling thread's batch.
  void Flush();

  // Writes every thread's batch; with `through`, every later line is written
  // at once as it comes (for the end of the process, when threads that are
  // still running may log after the last flush).
  void FlushAll(bool through = false);

  struct ThreadBatch;

 private:
  ThreadBatch* batchOfThisThread();
  void writeLocked(ThreadBatch& b);
  void writeOut(std::string_view bytes);
  void arm(ThreadBatch& b);
  void flusher();
  friend struct ForkGuard;

  const int fd_;
  const Options options_;

  std::mutex mu_;
  std::vector<ThreadBatch*> batches_;  // guarded by mu_
  bool through_ = false;               // guarded by mu_
  std::condition_variable wake_;       // with mu_
  bool armed_ = false;                 // guarded by mu_: a batch waits for the flusher
  bool stopping_ = false;              // guarded by mu_
  // Started with the first batch; guarded by mu_. A forked child has no
  // flusher thread (and starts its own), nor the parent's pending lines.
  std::thread* flusher_ = nullptr;
};

}  // namespace ferrowick::log
