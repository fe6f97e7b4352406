#include "common/trust_pool.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace ferrowick {

namespace {

constexpr std::string_view beginMarker = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view endMarker = "-----END CERTIFICATE-----";

// Certificates are parsed one block at a time so that one damaged block does
// not hide the good ones after it.
std::string reencode(std::string_view block) {
  BIO* in = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
  if (in == nullptr) return {};
  X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  if (cert == nullptr) return {};
  BIO* out = BIO_new(BIO_s_mem());
  std::string pem;
  if (out != nullptr && PEM_write_bio_X509(out, cert) == 1) {
    char* data = nullptr;
    long n = BIO_get_mem_data(out, &data);
    if (n > 0) pem.assign(data, static_cast<size_t>(n));
  }
  BIO_free(out);
  X509_free(cert);
  return pem;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

size_t TrustPool::AddPEM(std::string_view pem) {
  std::string added;
  size_t n = 0;
  size_t pos = 0;
  while ((pos = pem.find(beginMarker, pos)) != std::string_view::npos) {
    size_t end = pem.find(endMarker, pos);
    if (end == std::string_view::npos) break;
    end += endMarker.size();
    std::string cert = reencode(pem.substr(pos, end - pos));
    if (!cert.empty()) {
      added += cert;
      n++;
    }
    pos = end;
  }
  std::lock_guard lock(mu_);
  pem_ += added;
  count_ += n;
  return n;
}

std::string TrustPool::PEM() const {
  std::lock_guard lock(mu_);
  return pem_;
}

size_t TrustPool::Size() const {
  std::lock_guard lock(mu_);
  return count_;
}

std::string TrustPool::LoadDefaultRoots() {
  std::vector<std::string> candidates;
  if (const char* env = std::getenv("SSL_CERT_FILE"); env != nullptr && *env != '\0') {
    candidates.emplace_back(env);
  }
  for (const char* p : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                        "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"}) {
    candidates.emplace_back(p);
  }
  for (const auto& path : candidates) {
    std::string pem = readFile(path);
    if (!pem.empty() && AddPEM(pem) > 0) return path;
  }
  AddPEM(BuiltInRootBundle());
  return "built-in";
}

TrustPool& ProcessTrustPool() {
  static TrustPool* pool = [] {
    auto* p = new TrustPool();
    p->LoadDefaultRoots();
    return p;
  }();
  return *pool;
}

}  // namespace ferrowick
