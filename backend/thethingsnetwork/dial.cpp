#include <absl/synchronization/mutex.h>
#include <arpa/inet.h>
#include <grpc/support/log.h>
#include <grpcpp/generic/generic_stub.h>

#include <algorithm>
#include <climits>
#include <future>

#include "backend/thethingsnetwork/client.h"
#include "backend/thethingsnetwork/tls_diagnosis.h"
#include "common/log.h"
#include "common/grpc_deadline.h"

namespace ferrowick::thethingsnetwork {

namespace {

using namespace std::chrono_literals;

void grpcLog(gpr_log_func_args* args) {
  log::Debug("grpc", log::F("error", std::string_view(args->message ? args->message : "")),
             log::F("source", std::string_view(args->file ? args->file : "")),
             log::F("line", args->line));
}

// The host part of "host:port", "[v6]:port" or a bare host.
std::string hostOf(std::string_view address) {
  if (!address.empty() && address.front() == '[') {
    auto end = address.find(']');
    return std::string(address.substr(1, end == std::string_view::npos ? address.npos : end - 1));
  }
  auto colon = address.rfind(':');
  if (colon != std::string_view::npos && address.find(':') == colon) {
    return std::string(address.substr(0, colon));
  }
  return std::string(address);
}

bool isLoopback(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// OpenSSL's words for a first record that is not TLS at all.
bool isRecordHeaderError(std::string_view reason) {
  return reason.find("wrong version number") != reason.npos ||
         reason.find("WRONG_VERSION_NUMBER") != reason.npos ||
         reason.find("packet length too long") != reason.npos;
}

int clampMillis(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 1, INT_MAX));
}

std::shared_ptr<grpc::Channel> newChannel(const std::string& address, const std::string& host,
                                          std::shared_ptr<grpc::ChannelCredentials> creds,
                                          bool tls, const ClientOptions& options) {
  grpc::ChannelArguments args;
  // A path that drops packets without a reset (a lost NAT entry, a cut
  // link) leaves TCP retransmitting for many minutes. The keepalive timeout
  // is also the socket's TCP_USER_TIMEOUT, so data left unacknowledged that
  // long ends the connection even between pings; the pings find a
  // connection that carries nothing. The servers' default enforcement
  // answers pings closer than their floor with GOAWAY "too_many_pings", and
  // the calls on that connection with it.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, clampMillis(options.keepaliveTime));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, clampMillis(options.keepaliveTimeout));
  // Without calls there is nothing to lose, and such pings count twice as
  // much against the server's floor (two hours).
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  // The uplink streams send data often; a connection that carries only
  // Subscribe streams (and so sends no data) must be pinged all the same.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // A channel of its own per attempt: a shared subchannel would carry the
  // previous attempt's failure and gRPC's own back-off into this one.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // Our own back-off paces stream retries; the channel's reconnect back-off
  // would only stack on top of it, so it is kept short.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  // The streams reopen themselves. gRPC's own retry layer would add nothing
  // but memory that grows with every message of a long-lived stream.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  if (tls) args.SetSslTargetNameOverride(host);
  return grpc::CreateCustomChannel(address, std::move(creds), args);
}

// The reason a channel in failure gives to a call: gRPC hands it to a call
// that is not willing to wait, without sending anything.
std::string failureReason(const std::shared_ptr<grpc::Channel>& channel) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(GRPCDeadlineAfter(5s));
  grpc::Slice empty("", 0);
  grpc::ByteBuffer req(&empty, 1), resp;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&ctx, "/grpc.health.v1.Health/Check", grpc::StubOptions(), &req, &resp,
                 [&](grpc::Status s) { done.set_value(std::move(s)); });
  grpc::Status s = done.get_future().get();
  return s.error_message();
}

struct ConnectOutcome {
  bool ready = false;
  std::string reason;
};

ConnectOutcome connectOnce(const std::shared_ptr<grpc::Channel>& channel,
                           std::chrono::milliseconds timeout, const std::stop_token& stop) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  grpc_connectivity_state state = channel->GetState(true);
  for (;;) {
    if (state == GRPC_CHANNEL_READY) return {true, ""};
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      return {false, failureReason(channel)};
    }
    if (stop.stop_requested()) return {false, "stopped"};
    // Short waits, so that a stop request is seen within a tenth of a second.
    auto slice = std::min<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now(), 100ms);
    if (!channel->WaitForStateChange(state, GRPCDeadlineAfter(slice))) {
      if (std::chrono::steady_clock::now() >= deadline) return {false, "connection timed out"};
      continue;
    }
    state = channel->GetState(true);
  }
}

}  // namespace

// gRPC 1.51 shuts the queue behind its callback API down when the last
// channel or server using it goes away, and that shutdown can race with the
// next user taking it up again (a double free, seen under AddressSanitizer
// when channels and servers come and go). One channel that has made a
// callback call and is kept for the life of the process keeps the queue up.
static void holdCallbackQueue() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Never connects: the call's deadline has passed before it starts.
    static auto* keeper = new std::shared_ptr<grpc::Channel>(
        grpc::CreateChannel("127.0.0.1:9", grpc::InsecureChannelCredentials()));
    grpc::GenericStub stub(*keeper);
    grpc::ClientContext ctx;
    ctx.set_deadline(GRPCDeadlineNow());
    grpc::Slice empty("", 0);
    grpc::ByteBuffer req(&empty, 1), resp;
    std::promise<void> done;
    stub.UnaryCall(&ctx, "/keep.Alive/Call", grpc::StubOptions(), &req, &resp,
                   [&](grpc::Status) { done.set_value(); });
    done.get_future().wait();
  });
}

void RouteGRPCLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    gpr_set_log_function(&grpcLog);
    // The distribution's Abseil is built with lock-order tracking on: every
    // mutex gRPC locks gets a node in one process-wide graph, checked under a
    // global lock at each acquisition, and the graph's storage grows to the
    // most mutexes ever alive and is never handed back (about 10 MB for
    // 10,000 concurrent sessions, kept after they close).
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  });
  holdCallbackQueue();
}

Result<std::shared_ptr<grpc::Channel>> Dial(const Announcement& announcement,
                                            const ClientOptions& options, bool* plaintext) {
  RouteGRPCLog();
  std::string address = announcement.netAddress.substr(0, announcement.netAddress.find(','));
  if (address.empty()) return Unexpected(ErrCannotDial);
  std::string host = hostOf(address);

  bool fromPool = announcement.certificate.empty();
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = fromPool ? options.rootCAs : announcement.certificate;
  auto creds = grpc::SslCredentials(ssl);
  bool tls = true;
  // Asked for by the operator, for a trusted private network. An announced
  // certificate still means TLS: the option lowers no endpoint that asks
  // for it.
  if (options.plaintext && fromPool) {
    creds = grpc::InsecureChannelCredentials();
    tls = false;
  }

  std::string reason;
  for (unsigned attempt = 0;; attempt++) {
    auto channel = newChannel(address, host, creds, tls, options);
    ConnectOutcome out = connectOnce(channel, options.connectTimeout, options.stop);
    if (out.ready) {
      if (plaintext) *plaintext = !tls;
      return channel;
    }
    if (options.stop.stop_requested()) return Unexpected(ErrStopped);
    reason = out.reason;
    // A plaintext server answers a TLS hello with bytes that are no TLS
    // record. Falling back to plaintext would let anyone on the path strip
    // TLS, so it is done only towards this machine (the local stand-in) and
    // only when no certificate was announced.
    if (tls && fromPool && isRecordHeaderError(reason) && isLoopback(host)) {
      log::Warning("Could not connect to gRPC server with TLS, reconnecting without it...");
      creds = grpc::InsecureChannelCredentials();
      tls = false;
      attempt--;
      continue;
    }
    if (attempt >= options.dialRetries) break;
    Duration delay = BackoffDelay(attempt, options.jitter());
    if (tls) reason = DescribeTLSFailure(address, host, reason, ssl.pem_root_certs);
    log::Warning("could not connect to gRPC server, retrying", log::F("addr", address),
                 log::F("error", reason),
                 log::F("backoff_ms", std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()));
    if (!options.clock->SleepFor(delay, options.stop)) return Unexpected(ErrStopped);
  }
  return Unexpected(Error::WithDetail("could not connect to " + address + ": %s", reason));
}

}  // namespace ferrowick::thethingsnetwork
