#include "common/line_batch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"

namespace ferrowick::log {
namespace {

using namespace std::chrono_literals;

// A file the batcher writes to, read back whole.
class LogFile {
 public:
  LogFile() {
    char path[] = "/tmp/line_batch_test_XXXXXX";
    fd_ = mkstemp(path);
    path_ = path;
  }
  ~LogFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int Fd() const { return fd_; }
  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Waits, bounded, until the file holds `text`.
  bool WaitFor(const std::string& text) const {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      if (Text().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

 private:
  int fd_;
  std::string path_;
};

// With the flusher's delay this long, only the batcher's own rules write.
constexpr LineBatcher::Options kNoDelay{.batchBytes = 4096, .delay = std::chrono::hours(1)};

TEST(LineBatch, LinesWaitForTheBatchToEnd) {
  struct Case {
    const char* name;
    bool urgent;   // the third line
    bool flush;    // Flush after it
    bool through;  // FlushAll(true) before the lines
    bool written;  // all three lines in the file right after
  } cases[] = {
      {"plain lines wait", false, false, false, false},
      {"Flush writes them", false, true, false, true},
      {"an urgent line writes those before it too", true, false, false, true},
      {"after FlushAll(true) every line goes out at once", false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogFile file;
    LineBatcher b(file.Fd(), kNoDelay);
    if (c.through) b.FlushAll(true);
    b.Add("one\n", false);
    b.Add("two\n", false);
    b.Add("three\n", c.urgent);
    if (c.flush) b.Flush();
    EXPECT_EQ(file.Text(), c.written ? "one\ntwo\nthree\n" : "");
  }
}

TEST(LineBatch, FullBatchAndLongLine) {
  LogFile file;
  LineBatcher b(file.Fd(), {.batchBytes = 16, .delay = std::chrono::hours(1)});
  b.Add("aaaaaa\n", false);
  b.Add("bbbbbb\n", false);
  EXPECT_EQ(file.Text(), "");
  b.Add("cccccc\n", false);  // would make 21 bytes: the 14 before go out
  EXPECT_EQ(file.Text(), "aaaaaa\nbbbbbb\n");
  const std::string longLine = std::string(40, 'x') + "\n";
  b.Add(longLine, false);  // alone, after what waited
  EXPECT_EQ(file.Text(), "aaaaaa\nbbbbbb\ncccccc\n" + longLine);
}

// Nothing stays behind: the flusher writes the lines of a thread that went
// quiet; a thread's end and the batcher's end write the rest.
TEST(LineBatch, NoLineStaysInABuffer) {
  LogFile file;
  {
    LineBatcher b(file.Fd(), {.batchBytes = 4096, .delay = 5ms});
    std::latch logged(1), release(1);
    std::thread quiet([&] {
      b.Add("from a thread that waits\n", false);
      logged.count_down();
      release.wait();
    });
    logged.wait();
    EXPECT_TRUE(file.WaitFor("from a thread that waits\n"));
    release.count_down();
    quiet.join();
  }
  {
    LineBatcher b(file.Fd(), kNoDelay);
    std::thread([&] { b.Add("from a thread that ends\n", false); }).join();
    EXPECT_NE(file.Text().find("from a thread that ends\n"), std::string::npos);
    b.Add("pending at the end\n", false);
  }
  EXPECT_NE(file.Text().find("pending at the end\n"), std::string::npos);
}

TEST(LineBatch, ConcurrentThreadsKeepLinesWholeAndInOrder) {
  LogFile file;
  constexpr int kThreads = 4, kLines = 3000;
  {
    LineBatcher b(file.Fd(), {.batchBytes = 512, .delay = 1ms});
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++) {
      ts.emplace_back([&b, t] {
        for (int i = 0; i < kLines; i++) {
          // Lengths vary, some longer than a batch; a few lines are urgent.
          std::string line = "t=" + std::to_string(t) + " i=" + std::to_string(i) + " " +
                             std::string(static_cast<size_t>(i % 7 == 0 ? 600 : i % 50), 'p') + "\n";
          b.Add(line, i % 97 == 0);
        }
      });
    }
    for (auto& t : ts) t.join();
  }
  std::istringstream in(file.Text());
  std::string line;
  int next[kThreads] = {};
  int lines = 0;
  while (std::getline(in, line)) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "t=%d i=%d ", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    ASSERT_EQ(i, next[t]) << "thread " << t << " out of order";
    const size_t pad = static_cast<size_t>(i % 7 == 0 ? 600 : i % 50);
    ASSERT_EQ(line, "t=" + std::to_string(t) + " i=" + std::to_string(i) + " " + std::string(pad, 'p'));
    next[t]++;
    lines++;
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

// The process's standard error: every line gets out at a normal exit, and
// before a fatal line, which comes last, including the lines of a thread
// that still runs.
TEST(LogBatching, ExitAndFatalWriteEveryPendingLine) {
  // A child of its own start: the lines of the test process's threads are
  // not in it, and thread sanitizer allows threads there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto logOnAThreadThatRunsOn = [] {
    auto* logged = new std::latch(1);
    std::thread([logged] {
      Info("from a thread that runs on");
      logged->count_down();
      std::latch(1).wait();  // until the process ends
    }).detach();
    logged->wait();
  };
  EXPECT_EXIT(
      {
        SetThreshold(4);
        Info("before exit");
        logOnAThreadThatRunsOn();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "(before exit.*runs on|runs on.*before exit)");
  EXPECT_EXIT(
      {
        SetThreshold(4);
        Info("first");
        logOnAThreadThatRunsOn();
        Fatal("the end");
      },
      ::testing::ExitedWithCode(1), "(msg=first.*runs on|runs on.*msg=first).*level=fatal msg=\"the end\" \n$");
  GTEST_FLAG_SET(death_test_style, "fast");
}

// A child made by fork logs at once, although the parent's flusher thread
// is not in it, and does not repeat the parent's pending lines.
TEST(LineBatch, ForkedChildStartsClean) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "thread sanitizer allows no new thread in the child of a threaded process";
#endif
  LogFile file;
  LineBatcher b(file.Fd(), {.batchBytes = 4096, .delay = 1ms});
  b.Add("parent, before\n", false);
  ASSERT_TRUE(file.WaitFor("parent, before\n"));  // the parent's flusher runs
  b.Add("parent, pending\n", false);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    b.Add("child\n", false);
    for (int i = 0; i < 10000 && file.Text().find("child\n") == std::string::npos; i++) usleep(1000);
    _exit(file.Text().find("child\n") == std::string::npos ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's line was not written";
  b.Flush();
  const std::string text = file.Text();
  EXPECT_EQ(text.find("parent, pending\n"), text.rfind("parent, pending\n")) << text;
}

}  // namespace
}  // namespace ferrowick::log
