#include "backend/thethingsnetwork/tls_diagnosis.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <memory>

namespace ferrowick::thethingsnetwork {

namespace {

bool isHandshakeFailure(const std::string& reason) {
  return reason.find("andshake") != std::string::npos ||
         reason.find("CERTIFICATE_VERIFY_FAILED") != std::string::npos;
}

const char* problemOf(long v) {
  switch (v) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "certificate expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "certificate not yet valid";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      return "certificate of unknown issuer";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "certificate name mismatch";
    default:
      return "certificate refused";
  }
}

// OpenSSL writes to the socket with write(), and a server that has already
// closed would make that raise SIGPIPE, which ends the process. Held
// blocked on this thread for the probe, and taken if it came.
class SIGPIPEHeld {
 public:
  SIGPIPEHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SIGPIPEHeld() {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_, old_;
};

bool isIPAddress(const std::string& host) {
  in6_addr buf{};
  return inet_pton(AF_INET, host.c_str(), &buf) == 1 || inet_pton(AF_INET6, host.c_str(), &buf) == 1;
}

}  // namespace

std::string DescribeTLSFailure(const std::string& address, const std::string& host,
                               const std::string& reason, const std::string& rootsPEM) {
  if (!isHandshakeFailure(reason)) return reason;
  SIGPIPEHeld held;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        &SSL_CTX_free);
  if (!ctx) return reason;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  std::unique_ptr<BIO, decltype(&BIO_free)> mem(
      BIO_new_mem_buf(rootsPEM.data(), static_cast<int>(rootsPEM.size())), &BIO_free);
  while (X509* cert = PEM_read_bio_X509(mem.get(), nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  ERR_clear_error();
  // Verification runs and records its result; the handshake goes on, so
  // that the result is there to read whatever it is.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);

  BIO* conn = BIO_new_connect(address.c_str());
  if (!conn) return reason;
  if (BIO_do_connect(conn) <= 0) {
    BIO_free_all(conn);
    ERR_clear_error();
    return reason;
  }
  int fd = -1;
  BIO_get_fd(conn, &fd);
  timeval tv{3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
  if (!ssl) {
    BIO_free_all(conn);
    return reason;
  }
  SSL_set_bio(ssl.get(), conn, conn);  // ssl owns conn from here
  // gRPC offers ALPN "h2"; a server may refuse a hello without it.
  static const unsigned char alpn[] = {2, 'h', '2'};
  SSL_set_alpn_protos(ssl.get(), alpn, sizeof alpn);
  if (isIPAddress(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl.get(), host.c_str());
    SSL_set1_host(ssl.get(), host.c_str());
  }
  SSL_connect(ssl.get());
  long v = SSL_get_verify_result(ssl.get());
  ERR_clear_error();
  if (v == X509_V_OK) return reason;
  return std::string(problemOf(v)) + " (" + X509_verify_cert_error_string(v) + "): " + reason;
}

}  // namespace ferrowick::thethingsnetwork
