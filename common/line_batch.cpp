#include "common/line_batch.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace ferrowick::log {

// Shared by its thread and its batcher; whichever lets go second frees it.
// Lock order: a batcher's mu_ before a batch's mu.
struct LineBatcher::ThreadBatch {
  std::mutex mu;
  std::string pending;           // guarded by mu: whole lines
  LineBatcher* owner = nullptr;  // guarded by mu; cleared when the batcher lets go
  bool threadGone = false;       // guarded by mu

  // The batcher lets go; its pending lines are written first.
  void releaseByOwner() {
    bool last;
    {
      std::lock_guard l(mu);
      owner->writeLocked(*this);
      owner = nullptr;
      last = threadGone;
    }
    if (last) delete this;
  }
  // The thread lets go (it ended, or it writes to another batcher now).
  void releaseByThread() {
    bool last;
    {
      std::lock_guard l(mu);
      // The owner is alive while its batch is locked and still points at it.
      if (owner != nullptr) owner->writeLocked(*this);
      threadGone = true;
      last = owner == nullptr;
    }
    if (last) delete this;
  }
};

// Per thread, trivially destructible so that a line logged by another
// per-thread object's destructor, after the closer has run, still finds it
// (and is written at once).
struct ThreadBatches {
  LineBatcher::ThreadBatch* batch = nullptr;
  bool armed = false;
  bool closed = false;
};

namespace {
thread_local ThreadBatches mine;

// Touching the closer constructs this thread's one, which makes it run when
// the thread ends.
struct Closer {
  void arm() {}
  ~Closer() {
    if (mine.batch != nullptr) mine.batch->releaseByThread();
    mine.batch = nullptr;
    mine.closed = true;
  }
};
thread_local Closer closer;
}  // namespace

// Every lock of every batcher is held across fork, so that the child finds
// them in a known state; the child then drops what its parent will write.
// Lock order: the list of batchers first.
struct ForkGuard {
  static std::mutex& mu() {
    static auto* m = new std::mutex;
    return *m;
  }
  static std::vector<LineBatcher*>& live() {  // guarded by mu()
    static auto* v = new std::vector<LineBatcher*>;
    return *v;
  }
  static void add(LineBatcher* b) {
    static const bool registered = pthread_atfork(&prepare, &parent, &child) == 0;
    (void)registered;
    std::lock_guard l(mu());
    live().push_back(b);
  }
  static void remove(LineBatcher* b) {
    std::lock_guard l(mu());
    std::erase(live(), b);
  }
  static void prepare() {
    mu().lock();
    for (LineBatcher* b : live()) {
      b->mu_.lock();
      for (auto* t : b->batches_) t->mu.lock();
    }
  }
  static void parent() {
    for (LineBatcher* b : live()) {
      for (auto* t : b->batches_) t->mu.unlock();
      b->mu_.unlock();
    }
    mu().unlock();
  }
  static void child() {
    for (LineBatcher* b : live()) {
      for (auto* t : b->batches_) {
        t->pending.clear();
        t->mu.unlock();
      }
      b->flusher_ = nullptr;  // the thread is the parent's; its handle is left behind
      b->armed_ = false;
      b->mu_.unlock();
    }
    mu().unlock();
  }
};

LineBatcher::LineBatcher(int fd) : LineBatcher(fd, Options{}) {}

LineBatcher::LineBatcher(int fd, Options options) : fd_(fd), options_(options) {
  ForkGuard::add(this);
}

LineBatcher::~LineBatcher() {
  ForkGuard::remove(this);
  std::thread* flusher;
  {
    std::lock_guard l(mu_);
    stopping_ = true;
    flusher = std::exchange(flusher_, nullptr);
  }
  wake_.notify_all();
  if (flusher != nullptr) {
    flusher->join();
    delete flusher;
  }
  std::lock_guard l(mu_);
  for (ThreadBatch* b : batches_) b->releaseByOwner();
  batches_.clear();
}

void LineBatcher::writeOut(std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log file
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void LineBatcher::writeLocked(ThreadBatch& b) {
  if (b.pending.empty()) return;
  writeOut(b.pending);
  b.pending.clear();
  // Do not keep a rare huge batch's memory.
  if (b.pending.capacity() > 4 * options_.batchBytes) b.pending = std::string();
}

// Null once the thread has ended.
LineBatcher::ThreadBatch* LineBatcher::batchOfThisThread() {
  if (mine.closed) return nullptr;
  if (!mine.armed) {
    closer.arm();
    mine.armed = true;
  }
  if (mine.batch != nullptr) mine.batch->releaseByThread();  // another batcher's
  auto* b = new ThreadBatch;
  b->owner = this;
  b->pending.reserve(options_.batchBytes);
  std::lock_guard l(mu_);
  batches_.push_back(b);
  mine.batch = b;
  return b;
}

void LineBatcher::Add(std::string_view line, bool urgent) {
  for (;;) {
    ThreadBatch* b = mine.batch;
    if (b == nullptr || mine.closed) {
      if (mine.closed) return writeOut(line);
    } else {
      std::unique_lock l(b->mu);
      if (b->owner == this) {
        if (b->pending.size() + line.size() > options_.batchBytes) writeLocked(*b);
        if (urgent || line.size() > options_.batchBytes) {
          if (b->pending.empty()) return writeOut(line);
          b->pending += line;
          return writeLocked(*b);
        }
        const bool first = b->pending.empty();
        b->pending += line;
        l.unlock();
        if (first) arm(*b);
        return;
      }
    }
    if (batchOfThisThread() == nullptr) return writeOut(line);
  }
}

// The first line of a batch: the flusher writes it within the delay.
void LineBatcher::arm(ThreadBatch& b) {
  std::lock_guard l(mu_);
  if (through_) {
    std::lock_guard bl(b.mu);
    writeLocked(b);
    return;
  }
  if (armed_ || stopping_) return;
  armed_ = true;
  if (flusher_ != nullptr) {
    wake_.notify_one();
  } else {
    flusher_ = new std::thread([this] { flusher(); });
  }
}

void LineBatcher::Flush() {
  ThreadBatch* b = mine.batch;
  if (b == nullptr) return;
  std::lock_guard l(b->mu);
  if (b->owner == this) writeLocked(*b);
}

void LineBatcher::FlushAll(bool through) {
  std::lock_guard l(mu_);
  if (through) through_ = true;
  for (ThreadBatch* b : batches_) {
    std::lock_guard bl(b->mu);
    writeLocked(*b);
  }
}

void LineBatcher::flusher() {
  std::unique_lock l(mu_);
  for (;;) {
    wake_.wait(l, [this] { return armed_ || stopping_; });
    // Lines that arrive meanwhile join the batches written below.
    if (stopping_ || wake_.wait_for(l, options_.delay, [this] { return stopping_; })) return;
    armed_ = false;
    std::erase_if(batches_, [](ThreadBatch* b) {
      bool gone;
      {
        std::lock_guard bl(b->mu);
        b->owner->writeLocked(*b);
        gone = b->threadGone;
      }
      if (gone) b->releaseByOwner();
      return gone;
    });
  }
}

}  // namespace ferrowick::log
