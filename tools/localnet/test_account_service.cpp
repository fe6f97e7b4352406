// The stand-in's account server behind the TTN backend's test seam.

#include "tests/support/ttn_services.h"
#include "tools/localnet/account_server.h"

namespace ferrowick::thethingsnetwork::testing_support {

namespace {

// Fits AccountServer to the interface the backend's tests hold. It owns the server, so the
// reference from Addr() is good only while this object lives.
class LocalAccount final : public AccountService {
 public:
  explicit LocalAccount(std::unique_ptr<localnet::AccountServer> s) : s_(std::move(s)) {}
  const std::string& Addr() const override { return s_->Addr(); }

 private:
  std::unique_ptr<localnet::AccountServer> s_;
};

}  // namespace

Result<std::unique_ptr<AccountService>> StartAccountService(AccountBehaviour behaviour,
                                                            AccountHandler handler) {
  // Port 0 gives each service a free port of its own. The three behaviour values are matched by
  // position, so their order must follow the server's struct.
  auto s = localnet::AccountServer::Start(
      "127.0.0.1:0", {behaviour.delay, behaviour.neverAnswer, behaviour.failStatus},
      [handler = std::move(handler)](const std::string& method, const std::string& path,
                                     const std::string& auth) {
        // The closure owns the handler, because requests arrive after StartAccountService has
        // returned.
        AccountReply r = handler(method, path, auth);
        return localnet::AccountServer::Reply{r.status, std::move(r.body)};
      });
  if (!s) return Unexpected(s.error());
  return std::unique_ptr<AccountService>(new LocalAccount(std::move(*s)));
}

}  // namespace ferrowick::thethingsnetwork::testing_support
