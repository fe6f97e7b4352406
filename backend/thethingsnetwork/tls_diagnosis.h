#pragma once

// Names why a TLS handshake failed where gRPC says only that it did.

#include <string>

namespace ferrowick::thethingsnetwork {

// When `reason` (gRPC's text for a failed connection to `address`) is a
// failed TLS handshake, makes one handshake of its own with the same roots
// (PEM) and server name `host`, and returns the reason with the
// certificate's problem in front: "certificate expired", "certificate not
// yet valid", "certificate of unknown issuer", "certificate name mismatch"
// or "certificate refused", each with OpenSSL's words. Otherwise, or when
// the certificate verifies, returns `reason` unchanged. Blocks for at most
// a few seconds.
std::string DescribeTLSFailure(const std::string& address, const std::string& host,
                               const std::string& reason, const std::string& rootsPEM);

}  // namespace ferrowick::thethingsnetwork
