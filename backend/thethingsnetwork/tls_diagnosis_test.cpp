/*
 * Checks DescribeTLSFailure against real handshakes on loopback, with certificates made in memory
 * for the run. Two self-signed roots are built, but only the first is handed over as trusted; the
 * leaves signed by them share one key and differ in dates, issuer or name. For each case a fresh
 * server thread presents the leaf while the test calls DescribeTLSFailure with its address and
 * compares the text returned. The server must be listening before that call, and its destructor
 * joins the thread before the next case starts.
 */
#include "backend/thethingsnetwork/tls_diagnosis.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>

namespace ferrowick::thethingsnetwork {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Key newKey() { return Key(EVP_EC_gen("P-256"), &EVP_PKEY_free); }

// A certificate for `key`, signed by `issuerKey` (self-signed without an
// issuer), valid from `from` to `until` seconds from now.
Cert makeCert(EVP_PKEY* key, const char* cn, const char* san, X509* issuer, EVP_PKEY* issuerKey,
              long from, long until, bool ca) {
  Cert c(X509_new(), &X509_free);
  // The field counts from zero, so 2 means X.509 v3, the version that allows the extensions added
  // below.
  X509_set_version(c.get(), 2);
  // The mask keeps the serial positive for a negative `from`: -3600 & 0xffff is 61936, giving
  // 61937. Certificates with the same `from` share a serial.
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), 1 + (from & 0xffff));
  X509_gmtime_adj(X509_getm_notBefore(c.get()), from);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), until);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // Copies the name as it stands, so a self-signed certificate needs its CN entry added first.
  X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer ? issuer : c.get(), c.get(), nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // X509_add_ext stores a copy, so the original is still ours to free.
    X509_add_ext(c.get(), ext, -1);
    X509_EXTENSION_free(ext);
  };
  add(NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (san) add(NID_subject_alt_name, san);
  // Signing comes last because the signature covers every field and extension set above.
  X509_sign(c.get(), issuerKey ? issuerKey : key, EVP_sha256());
  return c;
}

std::string pemOf(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(b.get(), cert);
  char* data = nullptr;
  // `data` points into the BIO's own buffer and has no terminating NUL, so the string is copied
  // out by length before the BIO is freed.
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// A TLS server on loopback that completes one handshake per connection
// with the given certificate, then closes.
class TLSServer {
 public:
  TLSServer(X509* cert, EVP_PKEY* key) : ctx_(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free) {
    SSL_CTX_use_certificate(ctx_.get(), cert);
    SSL_CTX_use_PrivateKey(ctx_.get(), key);
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in `a` is still zero, so the kernel picks a free one; getsockname below reads it
    // back for the address.
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    addr_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    // Started last, since the thread uses `ctx_` and `fd_`. A client connecting before accept runs
    // waits in the listen backlog.
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      SSL* ssl = SSL_new(ctx_.get());
      SSL_set_fd(ssl, c);
      // The result is ignored: a client that rejects the certificate may make this fail, which is
      // expected here.
      SSL_accept(ssl);
      SSL_free(ssl);
      close(c);
    });
  }
  ~TLSServer() {
    // A connection of our own ends the accept should nobody have come.
    int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    close(c);
    // The thread may still be using `fd_`, so it is closed only after the join.
    thread_.join();
    close(fd_);
  }
  const std::string& Addr() const { return addr_; }

 private:
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_;
  int fd_ = -1;
  std::string addr_;
  std::thread thread_;
};

TEST(DescribeTLSFailure, NamesTheCertificateProblem) {
  // The server's side writes to clients that have gone; this test's own
  // server, not the code under test, would take SIGPIPE for it.
  signal(SIGPIPE, SIG_IGN);
  Key caKey = newKey(), otherKey = newKey(), leafKey = newKey();
  Cert ca = makeCert(caKey.get(), "test root", nullptr, nullptr, nullptr, -3600, 86400, true);
  Cert other = makeCert(otherKey.get(), "other root", nullptr, nullptr, nullptr, -3600, 86400, true);
  const std::string handshake = "Ssl handshake failed: CERTIFICATE_VERIFY_FAILED";
  // Each bad leaf departs from the valid one in one respect; the expired one's validity ran from
  // two hours ago to one hour ago. The last case has an untrusted issuer too, so its unchanged
  // text shows that the reason alone decided against a diagnosis.
  struct Case {
    const char* name;
    Cert leaf;
    std::string reason;  // gRPC's text
    std::string prefix;  // what the description begins with; empty: unchanged
  } cases[] = {
      {"valid", makeCert(leafKey.get(), "router", "IP:127.0.0.1", ca.get(), caKey.get(), -60, 3600, false),
       handshake, ""},
      {"expired", makeCert(leafKey.get(), "router", "IP:127.0.0.1", ca.get(), caKey.get(), -7200, -3600, false),
       handshake, "certificate expired ("},
      {"unknown issuer",
       makeCert(leafKey.get(), "router", "IP:127.0.0.1", other.get(), otherKey.get(), -60, 3600, false),
       handshake, "certificate of unknown issuer ("},
      {"name mismatch",
       makeCert(leafKey.get(), "router", "DNS:router.example", ca.get(), caKey.get(), -60, 3600, false),
       handshake, "certificate name mismatch ("},
      {"not a handshake failure: left alone",
       makeCert(leafKey.get(), "router", "IP:127.0.0.1", other.get(), otherKey.get(), -60, 3600, false),
       "Connection refused", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLSServer server(c.leaf.get(), leafKey.get());
    std::string got = DescribeTLSFailure(server.Addr(), "127.0.0.1", c.reason, pemOf(ca.get()));
    if (c.prefix.empty()) {
      EXPECT_EQ(got, c.reason);
    } else {
      EXPECT_TRUE(got.starts_with(c.prefix)) << got;
      // With the prefix ending in "(", this pins the whole shape: problem, OpenSSL's words in
      // parentheses, then gRPC's reason intact.
      EXPECT_TRUE(got.ends_with("): " + c.reason)) << got;
    }
  }
}

}  // namespace
}  // namespace ferrowick::thethingsnetwork
