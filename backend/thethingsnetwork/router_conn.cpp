#include "backend/thethingsnetwork/client.h"

namespace ferrowick::thethingsnetwork {

RouterConn::RouterConn(std::shared_ptr<grpc::Channel> channel, ClientOptions options)
    : channel_(std::move(channel)),
      stub_(router::Router::NewStub(channel_)),
      uplinkMethod_("/router.Router/Uplink", grpc::internal::RpcMethod::CLIENT_STREAMING, channel_),
      statusMethod_("/router.Router/GatewayStatus", grpc::internal::RpcMethod::CLIENT_STREAMING,
                    channel_),
      options_(std::move(options)) {}

void RouterConn::Close() {
  // The channel goes when its last call has ended; the stub stays valid for
  // streams that are still winding down.
  closed_.store(true, std::memory_order_release);
}

}  // namespace ferrowick::thethingsnetwork
