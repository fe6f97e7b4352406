#pragma once

// The account server of the stand-in: plain HTTP/1.1 on one thread that
// polls every connection, so that many lookups are answered at once and a
// slow answer holds up nothing else. One request per connection.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/result.h"

namespace ferrowick::localnet {

// How the server misbehaves, for tests of the bridge's lookups.
struct AccountBehaviour {
  std::chrono::milliseconds delay{0};  // every answer waits this long
  bool neverAnswer = false;            // requests are read and never answered
  int failStatus = 0;                  // not 0: every answer has this status
};

// Binds host:port (port 0: any free one) and listens; fd and bound address.
Result<std::pair<int, std::string>> ListenTCP(const std::string& address);

class AccountServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
  };
  // Called on the server's thread for each request, with the method, the
  // path and the value of the Authorization header (empty when absent).
  using Handler = std::function<Reply(const std::string& method, const std::string& path,
                                      const std::string& authorization)>;

  static Result<std::unique_ptr<AccountServer>> Start(const std::string& address,
                                                      AccountBehaviour behaviour, Handler handler);
  ~AccountServer();
  AccountServer(const AccountServer&) = delete;
  AccountServer& operator=(const AccountServer&) = delete;

  const std::string& Addr() const;
  // Ends the thread and closes every connection. Idempotent.
  void Stop();

  struct Impl;

 private:
  explicit AccountServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ferrowick::localnet
