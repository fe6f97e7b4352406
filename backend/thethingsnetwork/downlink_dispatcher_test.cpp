#include "backend/thethingsnetwork/downlink_dispatcher.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/fake_clock.h"

namespace ferrowick::thethingsnetwork {
namespace {

using namespace std::chrono_literals;

// A feed of numbered downlinks; what it hands over goes to one shared list.
class NumberFeed : public DownlinkDispatcher::Feed {
 public:
  NumberFeed(std::string name, std::vector<std::string>& out, std::mutex& outMu)
      : name_(std::move(name)), out_(out), outMu_(outMu) {}
  // Queues a downlink; the caller posts its notice.
  void Queue(int n) {
    std::lock_guard lock(mu_);
    queued_.push_back(n);
  }
  bool HandOne() override {
    int n;
    {
      std::lock_guard lock(mu_);
      if (queued_.empty()) return false;
      n = queued_.front();
      queued_.pop_front();
    }
    std::unique_lock lock(outMu_);
    out_.push_back(name_ + std::to_string(n));
    return true;
  }
  size_t Discard() override {
    std::lock_guard lock(mu_);
    size_t n = queued_.size();
    queued_.clear();
    return n;
  }

 private:
  const std::string name_;
  std::vector<std::string>& out_;
  std::mutex& outMu_;
  std::mutex mu_;
  std::deque<int> queued_;
};

struct Fixture {
  FakeClock clock;
  Heartbeats beats{clock};
  std::mutex outMu;
  std::vector<std::string> out;
  std::vector<std::string> Out() {
    std::lock_guard lock(outMu);
    return out;
  }
  bool WaitFor(size_t n) {
    for (int i = 0; i < 5000; i++) {
      if (Out().size() >= n) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
};

// Each feed's downlinks in the order it queued them, a closing notice
// handing nothing.
TEST(DownlinkDispatcher, HandsEachFeedInOrder) {
  Fixture f;
  DownlinkDispatcher d(f.beats, "test-dispatch");
  auto a = std::make_shared<NumberFeed>("a", f.out, f.outMu);
  auto b = std::make_shared<NumberFeed>("b", f.out, f.outMu);
  for (int i = 0; i < 3; i++) {
    a->Queue(i);
    d.Notify(a);
    b->Queue(i);
    d.Notify(b);
  }
  d.Notify(a);  // closing notice
  ASSERT_TRUE(f.WaitFor(6));
  std::vector<std::string> onlyA, onlyB;
  for (auto& s : f.Out()) (s[0] == 'a' ? onlyA : onlyB).push_back(s);
  EXPECT_EQ(onlyA, (std::vector<std::string>{"a0", "a1", "a2"}));
  EXPECT_EQ(onlyB, (std::vector<std::string>{"b0", "b1", "b2"}));
}

// A dispatcher whose consumer does not take is stuck, and says so through
// its heartbeat; what it still holds at shutdown is counted, each feed once.
TEST(DownlinkDispatcher, BlockedHandOverShowsStuckAndDiscardCountsWhatIsHeld) {
  Fixture f;
  std::mutex gate;
  std::unique_lock closedGate(gate);
  struct Blocking : DownlinkDispatcher::Feed {
    std::mutex& gate;
    std::atomic<bool> entered{false};
    explicit Blocking(std::mutex& g) : gate(g) {}
    bool HandOne() override {
      entered = true;
      std::lock_guard wait(gate);
      return true;
    }
    size_t Discard() override { return 0; }
  };
  auto blocking = std::make_shared<Blocking>(gate);
  auto held = std::make_shared<NumberFeed>("h", f.out, f.outMu);
  {
    DownlinkDispatcher d(f.beats, "test-dispatch");
    d.Notify(blocking);
    while (!blocking->entered) std::this_thread::yield();
    held->Queue(1);
    d.Notify(held);
    held->Queue(2);
    d.Notify(held);
    EXPECT_TRUE(f.beats.Stuck().empty());
    f.clock.Advance(Heartbeats::kDefaultPeriod + 1s);
    EXPECT_EQ(f.beats.Stuck(), (std::vector<std::string>{"test-dispatch"}));
    EXPECT_EQ(d.DiscardPending(), 2u);
    EXPECT_EQ(d.DiscardPending(), 0u) << "counted once";
    d.Notify(held);  // ignored once stopped
    closedGate.unlock();
  }
  EXPECT_TRUE(f.Out().empty());
}

}  // namespace
}  // namespace ferrowick::thethingsnetwork
