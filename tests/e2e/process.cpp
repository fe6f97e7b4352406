/*
 * Runs a child process with its three standard streams on pipes. The constructor forks and execs,
 * then starts one reader thread for stdout and one for stderr; each cuts its pipe into lines and
 * stores them under that stream's mutex, or hands stdout lines to a callback. Waiting calls scan
 * the stored lines and sleep on the condition variable until a match, the end of the stream or the
 * deadline. The exit status is collected once by polling and then kept, and the destructor ends
 * the child before it joins the readers. A separate helper asks the kernel for an unused loopback
 * port.
 */
#include "tests/e2e/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace ferrowick::e2e {

Process::Process(std::vector<std::string> argv, std::map<std::string, std::string> env)
    : Process(std::move(argv), std::move(env), nullptr) {}

Process::Process(std::vector<std::string> argv, std::map<std::string, std::string> env,
                 std::function<void(const std::string&)> onStdout) {
  out_.onLine = std::move(onStdout);
  int in[2], out[2], err[2];
  // Close-on-exec keeps these descriptors out of every program started later. A stray copy of a
  // write end in another child would hold the pipe open, and the reader would not see its end.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::map<std::string, std::string> merged;
  // Each entry splits at its first '=', so "A=b=c" gives the name "A" and the value "b=c". Going
  // through a map leaves one entry per name, with the caller's value replacing the inherited one.
  for (char** e = environ; *e != nullptr; e++) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> envStrings;
  for (auto& [k, v] : merged) envStrings.push_back(k + "=" + v);

  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A test or benchmark killed outright must not leave its bridge and
    // simulators running; the signal comes when the thread that started
    // the child ends, so children are started from threads that outlive them.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent ended between fork and prctl, its death signal has already been missed, so the
    // child checks for a changed parent and leaves by itself.
    if (getppid() != parent) _exit(127);
    // dup2 clears close-on-exec on the copy, so just 0, 1 and 2 of these pipes survive the exec.
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The test runner may block signals; the child must see them.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : envStrings) ev.push_back(e.data());
    ev.push_back(nullptr);
    // execve does no PATH search, so argv[0] must be a path. It returns only on failure, which the
    // parent then sees as exit status 127.
    execve(av[0], av.data(), ev.data());
    _exit(127);
  }
  // The parent must drop the child's ends: while it held a write end itself, its readers would
  // never reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  stdin_ = in[1];
  out_.reader = std::thread([this, fd = out[0]] { read(fd, out_); });
  err_.reader = std::thread([this, fd = err[0]] { read(fd, err_); });
}

Process::~Process() {
  if (!status_) {
    // Killing the child closes its ends of the output pipes, which lets both readers finish; the
    // joins below depend on that.
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  if (stdin_ >= 0) close(stdin_);
  out_.reader.join();
  err_.reader.join();
}

void Process::read(int fd, Stream& s) {
  std::string partial;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(buf, static_cast<size_t>(n));
    size_t nl;
    std::vector<std::string> got;
    // A chunk can end in the middle of a line: "a\nb\nc" yields "a" and "b", while "c" waits for
    // the next read or the end of the stream.
    while ((nl = partial.find('\n')) != std::string::npos) {
      got.push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
    }
    if (s.onLine) {
      for (auto& g : got) s.onLine(g);
    } else if (!got.empty()) {
      std::lock_guard l(s.mu);
      for (auto& g : got) s.lines.push_back(std::move(g));
      s.cv.notify_all();
    }
  }
  close(fd);
  std::lock_guard l(s.mu);
  if (!partial.empty()) s.lines.push_back(partial);
  s.ended = true;
  s.cv.notify_all();
}

std::optional<std::string> Process::wait(Stream& s, const std::function<bool(const std::string&)>& match,
                                         std::chrono::milliseconds timeout) {
  std::unique_lock l(s.mu);
  size_t seen = 0;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (; seen < s.lines.size(); seen++) {
      // The predicate runs with the stream's mutex held, so it must not call back into this
      // stream's waiting or listing methods.
      if (match(s.lines[seen])) return s.lines[seen];
    }
    if (s.ended) return std::nullopt;
    // A time-out counts only when no unseen lines are left; lines that arrived at the deadline get
    // one more scan.
    if (s.cv.wait_until(l, deadline) == std::cv_status::timeout && seen == s.lines.size()) {
      return std::nullopt;
    }
  }
}

std::optional<std::string> Process::WaitStdout(const std::function<bool(const std::string&)>& match,
                                               std::chrono::milliseconds timeout) {
  return wait(out_, match, timeout);
}

std::optional<std::string> Process::WaitStderr(const std::function<bool(const std::string&)>& match,
                                               std::chrono::milliseconds timeout) {
  return wait(err_, match, timeout);
}

std::vector<std::string> Process::StdoutLines() {
  std::lock_guard l(out_.mu);
  return out_.lines;
}

std::vector<std::string> Process::StderrLines() {
  std::lock_guard l(err_.mu);
  return err_.lines;
}

void Process::WriteStdin(const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(stdin_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void Process::CloseStdin() {
  if (stdin_ >= 0) close(stdin_);
  // The -1 marks the pipe as closed, so the destructor does not close a descriptor number that may
  // since belong to something else.
  stdin_ = -1;
}

void Process::Signal(int sig) {
  // Once the child has been reaped its pid may be reused, so no signal is sent after a status is
  // stored.
  if (!status_) kill(pid_, sig);
}

int Process::Wait(std::chrono::milliseconds timeout) {
  if (status_) return *status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A normal exit gives its own code; death by SIGKILL (9) gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return *status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int FreePort(bool udp) {
  int fd = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads the choice back.
  a.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace ferrowick::e2e
