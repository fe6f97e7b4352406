/*
 * Looks up service announcements over a single gRPC channel. New dials and stores the channel, the
 * caller's identity and the stop token; Get issues an asynchronous call and blocks until it ends,
 * turning a stop request into a cancellation; after Close, Get returns an error at once.
 */
#include <future>

#include "backend/thethingsnetwork/client.h"
#include "common/grpc_deadline.h"

namespace ferrowick::thethingsnetwork {

using namespace std::chrono_literals;

Result<std::unique_ptr<DiscoveryClient>> DiscoveryClient::New(std::string_view address,
                                                              std::string_view serviceName,
                                                              std::string_view identity,
                                                              const ClientOptions& options) {
  // The empty certificate makes Dial verify the server against options.rootCAs, or go plaintext if
  // the options ask for it.
  auto channel = Dial(Announcement{std::string(address), ""}, options);
  if (!channel) return Unexpected(channel.error());
  auto c = std::unique_ptr<DiscoveryClient>(new DiscoveryClient());
  c->channel_ = *channel;
  c->stub_ = discovery::Discovery::NewStub(c->channel_);
  c->serviceName_ = serviceName;
  c->identity_ = identity;
  c->stop_ = options.stop;
  return c;
}

Result<discovery::Announcement> DiscoveryClient::Get(std::string_view serviceName,
                                                     std::string_view id) {
  if (!stub_) return Unexpected(Error::New("discovery: client is closed"));
  grpc::ClientContext ctx;
  ctx.AddMetadata("service-name", serviceName_);
  ctx.AddMetadata("id", identity_);
  ctx.AddMetadata("token", "");
  ctx.AddMetadata("net-address", "");
  ctx.set_deadline(GRPCDeadlineAfter(60s));
  discovery::GetRequest req;
  req.set_id(std::string(id));
  req.set_service_name(std::string(serviceName));
  discovery::Announcement resp;
  std::promise<grpc::Status> done;
  auto result = done.get_future();
  // The callback and the call refer to locals of this frame, so Get must not return before the
  // callback has run. A stop therefore only cancels, and the loop keeps waiting for the final
  // status.
  stub_->async()->Get(&ctx, &req, &resp, [&](grpc::Status s) { done.set_value(std::move(s)); });
  while (result.wait_for(100ms) != std::future_status::ready) {
    if (stop_.stop_requested()) ctx.TryCancel();
  }
  grpc::Status s = result.get();
  // Tested before the status, so a cancelled call reports ErrStopped rather than a discovery
  // error.
  if (stop_.stop_requested()) return Unexpected(ErrStopped);
  if (!s.ok()) return Unexpected(Error::WithDetail("discovery: %s", s.error_message()));
  return resp;
}

void DiscoveryClient::Close() {
  stub_.reset();
  channel_.reset();
}

}  // namespace ferrowick::thethingsnetwork
