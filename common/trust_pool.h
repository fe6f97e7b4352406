#pragma once

// The process's set of trusted root certificates for TLS to the TTN services.
//
// It starts with the operating system's trusted roots (the bundle file that
// OpenSSL and Debian's ca-certificates use) or, where none can be read, with
// a bundle built into the program from Debian's ca-certificates at build
// time. Certificates are only ever added. Thread-safe.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace ferrowick {

class TrustPool {
 public:
  // An empty pool; ProcessTrustPool() is the filled one.
  TrustPool() = default;

  // Adds every certificate found in PEM text (other PEM blocks and damaged
  // certificates are skipped) and returns how many were added.
  size_t AddPEM(std::string_view pem);

  // Every certificate of the pool, as concatenated PEM.
  std::string PEM() const;
  size_t Size() const;

  // Fills the pool with the system's roots, else with the built-in bundle.
  // Returns where they came from (a file path, or "built-in").
  std::string LoadDefaultRoots();

 private:
  mutable std::mutex mu_;
  std::string pem_;   // guarded by mu_
  size_t count_ = 0;  // guarded by mu_
};

// The pool shared by the whole process, filled with the default roots on
// first use.
TrustPool& ProcessTrustPool();

// The bundle built into the program (PEM); empty if the build had none.
std::string_view BuiltInRootBundle();

}  // namespace ferrowick
