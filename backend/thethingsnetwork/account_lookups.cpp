/*
 * Fetches gateway records from the account server over HTTP, many at a time on one thread, and
 * retries each failed one until it succeeds or is cancelled. Watch() adds an entry and queues its
 * id; the lookup thread turns queued ids into libcurl transfers, passes each result to the entry's
 * callback, and has a clock timer queue the id again after a failure. Entries and the queue are
 * shared under mu, while transfers belong to the thread alone. Other threads change the shared
 * state and then wake the thread, which is how a cancellation reaches a transfer already under
 * way.
 */
#include "backend/thethingsnetwork/account_lookups.h"

#include <curl/curl.h>
#include <pthread.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "absl/base/thread_annotations.h"
#include "common/mutex.h"
#include "backend/thethingsnetwork/throttled_report.h"
#include "common/log.h"
#include "common/utf8.h"

namespace ferrowick::thethingsnetwork {

AccountCredential AccountCredential::Basic(std::string id, std::string secret) {
  return {Scheme::Basic, std::move(id), std::move(secret)};
}
// Key and Bearer leave the user empty; the scheme alone decides which word precedes the secret in
// the Authorization header.
AccountCredential AccountCredential::Key(std::string key) { return {Scheme::Key, "", std::move(key)}; }
AccountCredential AccountCredential::Bearer(std::string token) {
  return {Scheme::Bearer, "", std::move(token)};
}

namespace {

// Failure lines written in full per interval, over all gateways.
constexpr size_t kFullLinesPerInterval = 10;
// At most this much of a failure's text goes into a line: libcurl's and the
// decoder's texts carry what the account server sent, a path and a reason.
constexpr size_t kErrorTextShown = 160;

// curl_global_init has to precede other libcurl use and several AccountLookups may be constructed,
// hence the once flag shared by the process.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Returning less than size * n makes libcurl abort the transfer with a write error, so an
// oversized body ends as a failed attempt and is retried.
size_t appendBody(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  // The records are small; a server that sends megabytes is misbehaving.
  if (body->size() + size * n > (1u << 20)) return 0;
  body->append(data, size * n);
  return size * n;
}

// One transfer under way; owned by the lookup thread.
struct Transfer {
  AccountLookups::WatchID id = 0;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string path;
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {};

  // The easy handle refers to the header list, so it goes first. It must already have been removed
  // from the multi handle. libcurl also holds pointers to body and errbuf, so a Transfer must not
  // move while in use.
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }
};

}  // namespace

// Held by shared_ptr so that retry timers can keep a weak reference: a timer that fires late finds
// either a live Impl or nothing.
struct AccountLookups::Impl : std::enable_shared_from_this<AccountLookups::Impl> {
  // An entry waits in ready, has a transfer running, or waits for its retry timer. A retryTimer of
  // 0 means no timer is pending.
  struct Entry {
    std::string gatewayID;
    AccountCredential credential;
    Done done;
    unsigned failures = 0;
    bool running = false;
    Clock::TimerId retryTimer = 0;
    bool warned = false;  // its first failure has been logged in full
  };

  Impl(std::string s, AccountLookupOptions o) : server(std::move(s)), options(std::move(o)) {
    while (!server.empty() && server.back() == '/') server.pop_back();
    globalInit();
    multi = curl_multi_init();
  }

  std::string server;
  const AccountLookupOptions options;
  CURLM* multi = nullptr;  // used by the lookup thread; woken from any thread under mu
  std::thread thread;
  std::unique_ptr<Heartbeat> heartbeat;  // the lookup thread's, when asked for

  mutable SharedMutex mu;
  bool stopping ABSL_GUARDED_BY(mu) = false;
  WatchID nextID ABSL_GUARDED_BY(mu) = 1;
  std::unordered_map<WatchID, Entry> entries ABSL_GUARDED_BY(mu);
  // Ids due for an attempt, oldest first. An id may outlive its entry here, because Cancel()
  // leaves it for run() to skip.
  std::deque<WatchID> ready ABSL_GUARDED_BY(mu);
  // Full failure lines written in the current interval, and when it began:
  // a flood of new gateways (spoofed ones) must not write one line each.
  size_t fullLines ABSL_GUARDED_BY(mu) = 0;
  std::optional<MonoTime> fullLinesSince ABSL_GUARDED_BY(mu);
  // Failures not logged in full, said in one summary line per interval.
  ThrottledReport failures;

  // The lookup thread's own.
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> running;

  // Every caller holds mu, and the destructor sets stopping under mu before it cleans up multi, so
  // no wake reaches a freed handle. A wakeup sent before the poll makes that next poll return at
  // once, so none is lost.
  void wake() { curl_multi_wakeup(multi); }

  // Called with mu held, which keeps the references into the entry valid; it must not take mu
  // itself. Returns null when libcurl gives no handle.
  std::unique_ptr<Transfer> newTransfer(WatchID id, const std::string& gatewayID,
                                        const AccountCredential& cred) {
    auto t = std::make_unique<Transfer>();
    t->id = id;
    t->easy = curl_easy_init();
    if (!t->easy) return nullptr;
    CURL* h = t->easy;
    // The ID becomes one path segment whatever it contains.
    char* escaped = curl_easy_escape(h, gatewayID.data(), static_cast<int>(gatewayID.size()));
    t->path = "/api/v2/gateways/" + std::string(escaped ? escaped : "");
    curl_free(escaped);
    std::string url = server + t->path;
    t->headers = curl_slist_append(nullptr, "Accept: application/json");
    switch (cred.scheme) {
      case AccountCredential::Scheme::None:
        break;
      case AccountCredential::Scheme::Basic:
        curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(h, CURLOPT_USERNAME, cred.user.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, cred.secret.c_str());
        break;
      case AccountCredential::Scheme::Key:
        t->headers = curl_slist_append(t->headers, ("Authorization: key " + cred.secret).c_str());
        break;
      case AccountCredential::Scheme::Bearer:
        t->headers = curl_slist_append(t->headers, ("Authorization: Bearer " + cred.secret).c_str());
        break;
    }
    // libcurl copies string options, so the local url may go out of scope; the header list is not
    // copied and stays with the Transfer.
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, t->headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &appendBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t->body);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
    // A redirect is not followed: its 3xx status reaches outcome() and counts as a failure.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    if (!options.rootCAs.empty()) {
      // The certificate bytes are not copied; they stay valid because options is const and
      // outlives every transfer.
      curl_blob blob{const_cast<char*>(options.rootCAs.data()), options.rootCAs.size(),
                     CURL_BLOB_NOCOPY};
      curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    }
    return t;
  }

  Result<AccountGateway> outcome(Transfer& t, CURLcode rc) {
    if (rc != CURLE_OK) {
      // The error buffer names the host and the reason, never the credential.
      return Unexpected(Error::WithDetail("account server: GET " + t.path + ": %s",
                                          t.errbuf[0] ? t.errbuf : curl_easy_strerror(rc)));
    }
    // CURLE_OK only says that the exchange completed. A 404 arrives here too, so the status is
    // checked before the body is decoded.
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
      return Unexpected(Error::New("account server: GET " + t.path + ": HTTP status " +
                                   std::to_string(status)));
    }
    return DecodeAccountGateway(t.body);
  }

  // The thread's step after an attempt: the callback, and a retry after a
  // failure.
  void finished(WatchID id, const Result<AccountGateway>& result) ABSL_LOCKS_EXCLUDED(mu) {
    Done done;
    std::string gatewayID;
    bool warn = false;
    Duration delay{};
    {
      WriterMutexLock lock(&mu);
      auto it = entries.find(id);
      if (it == entries.end()) return;  // cancelled meanwhile
      Entry& e = it->second;
      e.running = false;
      // Copied, because the entry may be erased before the callback runs outside the lock.
      done = e.done;
      gatewayID = e.gatewayID;
      if (result) {
        // Success ends the watch: the record is not fetched again, and a later Cancel() of this id
        // does nothing.
        entries.erase(it);
      } else {
        // Doubles once per earlier failure, up to the cap: with a first delay of 1 s and a maximum
        // of 5 s the waits are 1, 2, 4, 5, 5 s. Stopping at the cap also keeps a long run of
        // failures from overflowing the delay.
        delay = options.firstBackoff;
        for (unsigned i = 0; i < e.failures && delay < options.maxBackoff; i++) delay *= 2;
        if (delay > options.maxBackoff) delay = options.maxBackoff;
        e.failures++;
        std::weak_ptr<Impl> weak = weak_from_this();
        e.retryTimer = options.clock->Schedule(delay, [weak, id] {
          if (auto self = weak.lock()) self->due(id);
        });
        MonoTime now = options.clock->Monotonic();
        if (!fullLinesSince || now - *fullLinesSince >= options.warnEvery) {
          fullLinesSince = now;
          fullLines = 0;
        }
        // If 25 new gateways fail within one interval, 10 get a full line and 15 go to the
        // summary. Those 15 stay unwarned and may get their full line in a later interval.
        if (!e.warned && fullLines < kFullLinesPerInterval) {
          e.warned = true;
          fullLines++;
          warn = true;
        }
      }
    }
    if (warn) {
      log::Warning("backend/thethingsnetwork: could not get config for gateway",
                   log::F("GatewayID", gatewayID),
                   log::F("error", BoundedText(result.error().Text(), kErrorTextShown)),
                   log::F("retry_s", std::chrono::duration_cast<std::chrono::seconds>(delay).count()));
    } else if (!result) {
      failures.Add(1, gatewayID, BoundedText(result.error().Text(), kErrorTextShown));
    }
    // Runs after every attempt, failed ones included, on the lookup thread. mu is free by now, so
    // the callback may call Watch() or Cancel().
    if (done) done(result);
  }

  // The summary of the failures not logged in full, when one is due.
  void reportDue() {
    if (auto due = failures.Take(options.clock->Monotonic(), options.warnEvery)) {
      log::Warning("backend/thethingsnetwork: account lookups failed, retrying with back-off",
                   log::F("failed", due->count), log::F("GatewayID", due->gateway),
                   log::F("error", due->detail));
    }
  }

  // A retry timer fired.
  void due(WatchID id) ABSL_LOCKS_EXCLUDED(mu) {
    WriterMutexLock lock(&mu);
    if (stopping) return;
    auto it = entries.find(id);
    if (it == entries.end()) return;
    // The timer is spent; clearing it keeps Cancel() and the destructor from cancelling it.
    it->second.retryTimer = 0;
    ready.push_back(id);
    wake();
  }

  void run() ABSL_LOCKS_EXCLUDED(mu) {
    // Woken by every change, and at least this often to beat.
    const int waitMs = static_cast<int>(std::min<int64_t>(
        1000, heartbeat ? std::chrono::duration_cast<std::chrono::milliseconds>(heartbeat->WaitBound()).count()
                        : 1000));
    for (;;) {
      if (heartbeat) heartbeat->Beat();
      std::vector<std::pair<WatchID, std::unique_ptr<Transfer>>> starts;
      std::vector<CURL*> abandoned;
      {
        WriterMutexLock lock(&mu);
        if (stopping) break;
        // Transfers chosen in this pass count towards the limit too. Those abandoned below still
        // hold their place until the next pass.
        while (!ready.empty() && running.size() + starts.size() < options.maxConcurrent) {
          WatchID id = ready.front();
          ready.pop_front();
          auto it = entries.find(id);
          if (it == entries.end() || it->second.running) continue;
          it->second.running = true;
          starts.emplace_back(id, newTransfer(id, it->second.gatewayID, it->second.credential));
        }
        // A transfer without an entry was cancelled. It is only noted here, since erasing from
        // running would upset this loop.
        for (auto& [easy, t] : running) {
          if (!entries.contains(t->id)) abandoned.push_back(easy);
        }
      }
      for (CURL* easy : abandoned) {
        curl_multi_remove_handle(multi, easy);
        running.erase(easy);
      }
      for (auto& [id, t] : starts) {
        if (!t) {
          // Takes the same path as a network failure, back-off included. It waits until here
          // because finished() takes mu.
          finished(id, Unexpected(Error::New("account server: could not create a request")));
          continue;
        }
        CURL* easy = t->easy;
        curl_multi_add_handle(multi, easy);
        running.emplace(easy, std::move(t));
      }
      int still = 0;
      curl_multi_perform(multi, &still);
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
        if (m->msg != CURLMSG_DONE) continue;
        // Handle and result are read out first: removing the handle from multi invalidates the
        // message m points to.
        CURL* easy = m->easy_handle;
        CURLcode rc = m->data.result;
        auto it = running.find(easy);
        if (it == running.end()) continue;
        std::unique_ptr<Transfer> t = std::move(it->second);
        running.erase(it);
        curl_multi_remove_handle(multi, easy);
        finished(t->id, outcome(*t, rc));
      }
      reportDue();
      curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
    }
    // Transfers still under way at shutdown are dropped without a callback, and their handles are
    // freed before the destructor cleans up multi.
    for (auto& [easy, t] : running) curl_multi_remove_handle(multi, easy);
    running.clear();
  }
};

AccountLookups::AccountLookups(std::string server, AccountLookupOptions options)
    : impl_(std::make_shared<Impl>(std::move(server), std::move(options))) {
  // A raw pointer is enough, as the destructor joins the thread before impl_ is released. The
  // heartbeat is set before the thread starts because run() reads it without a lock.
  Impl* raw = impl_.get();
  if (impl_->options.heartbeats) impl_->heartbeat = impl_->options.heartbeats->Register("ttn-account");
  impl_->thread = std::thread([raw] { raw->run(); });
  pthread_setname_np(impl_->thread.native_handle(), "ttn-account");
}

// Clearing the entries under mu stops further callbacks from being picked up and further retries
// from being scheduled; only then is the thread joined. Must not run inside a Done callback, where
// the thread would be joining itself.
AccountLookups::~AccountLookups() {
  {
    WriterMutexLock lock(&impl_->mu);
    impl_->stopping = true;
    for (auto& [id, e] : impl_->entries) {
      if (e.retryTimer) impl_->options.clock->Cancel(e.retryTimer);
    }
    impl_->entries.clear();
    impl_->wake();
  }
  impl_->thread.join();
  curl_multi_cleanup(impl_->multi);
  impl_->multi = nullptr;
}

// Returns nullopt when stopping or when maxWatched entries exist, and the callback is then never
// called. Ids are not tied to gateways: watching one gateway twice gives two independent lookups.
std::optional<AccountLookups::WatchID> AccountLookups::Watch(std::string gatewayID,
                                                             AccountCredential credential,
                                                             Done done) {
  WriterMutexLock lock(&impl_->mu);
  if (impl_->stopping || impl_->entries.size() >= impl_->options.maxWatched) return std::nullopt;
  WatchID id = impl_->nextID++;
  Impl::Entry e;
  e.gatewayID = std::move(gatewayID);
  e.credential = std::move(credential);
  e.done = std::move(done);
  impl_->entries.emplace(id, std::move(e));
  impl_->ready.push_back(id);
  impl_->wake();
  return id;
}

// An unknown or finished id is ignored. A callback that finished() has already copied can still
// run after this returns.
void AccountLookups::Cancel(WatchID id) {
  WriterMutexLock lock(&impl_->mu);
  auto it = impl_->entries.find(id);
  if (it == impl_->entries.end()) return;
  if (it->second.retryTimer) impl_->options.clock->Cancel(it->second.retryTimer);
  impl_->entries.erase(it);
  impl_->wake();
}

// Counts entries queued, running or backing off; successful lookups have already left.
size_t AccountLookups::Watched() const {
  ReaderMutexLock lock(&impl_->mu);
  return impl_->entries.size();
}

}  // namespace ferrowick::thethingsnetwork
