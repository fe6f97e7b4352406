#include "common/thread_priority.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/named_thread.h"

namespace ferrowick {
namespace {

using testing_support::NamedThread;
using testing_support::NiceOf;

TEST(RaiseThreadsNamed, RaisesOnlyThreadsWithThePrefixOnce) {
  const int base = NiceOf(getpid());
  NamedThread a("fw-raise-a"), b("fw-raise-b"), other("fw-other");
  Error err;
  size_t changed = RaiseThreadsNamed("fw-raise", 3, err);
  if (err) {
    // Without CAP_SYS_NICE nothing may be raised, and the failure is told.
    EXPECT_EQ(changed, 0u);
    EXPECT_EQ(NiceOf(a.tid), base);
    GTEST_SKIP() << "not permitted here: " << err.Text();
  }
  EXPECT_EQ(changed, 2u);
  EXPECT_EQ(NiceOf(a.tid), std::max(-20, base - 3));
  EXPECT_EQ(NiceOf(b.tid), std::max(-20, base - 3));
  EXPECT_EQ(NiceOf(other.tid), base);
  EXPECT_EQ(NiceOf(gettid()), base);
  // Threads already raised are left alone: a second pass changes nothing.
  EXPECT_EQ(RaiseThreadsNamed("fw-raise", 3, err), 0u);
  EXPECT_FALSE(err);
}

}  // namespace
}  // namespace ferrowick
