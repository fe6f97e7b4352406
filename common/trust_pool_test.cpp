#include "common/trust_pool.h"

#include <gtest/gtest.h>

namespace ferrowick {
namespace {

constexpr std::string_view testRoot = R"(-----BEGIN CERTIFICATE-----
MIIBkzCCATmgAwIBAgIUUMtwKtVKbBBXKz8VxZ7wBmfWpgwwCgYIKoZIzj0EAwIw
HjEcMBoGA1UEAwwTZmVycm93aWNrLXRlc3Qtcm9vdDAgFw0yNjEyMjIwMjAwMDBa
GA8yMTI2MTEyODAyMDAwMFowHjEcMBoGA1UEAwwTZmVycm93aWNrLXRlc3Qtcm9v
dDBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABMtExjvEW5mk0fgE0IIVgW7hKtOh
3G7c7yE3K7c5g64Se7y/3o9DAln72rxTX2lUFqKqelntdOszPuhcc1Py97ijUzBR
MB0GA1UdDgQWBBQLRCi5p+1nzaxbWlxBGaYQaB1CqTAfBgNVHSMEGDAWgBQLRCi5
p+1nzaxbWlxBGaYQaB1CqTAPBgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0gA
MEUCIFPCEHb5MKbE1nI8cxaQ20CBfK/9naKzMsHIEs6AMSnLAiEAssY1HKJg7gx9
pUOz4O3hh2y/f0AwX8ttRGU6eI0Rn84=
-----END CERTIFICATE-----
)";

TEST(TrustPool, AddsOnlyCertificatesThatParse) {
  TrustPool pool;
  std::string damaged = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  std::string text = "junk\n" + damaged + std::string(testRoot) + "-----BEGIN PRIVATE KEY-----\nx\n-----END PRIVATE KEY-----\n";
  EXPECT_EQ(pool.AddPEM(text), 1u);
  EXPECT_EQ(pool.Size(), 1u);
  EXPECT_NE(pool.PEM().find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_EQ(pool.AddPEM("no certificate here"), 0u);
  EXPECT_EQ(pool.Size(), 1u);
}

TEST(TrustPool, DefaultRootsAndBuiltInBundleAreNotEmpty) {
  TrustPool pool;
  pool.LoadDefaultRoots();
  EXPECT_GT(pool.Size(), 10u);
  TrustPool builtIn;
  EXPECT_GT(builtIn.AddPEM(BuiltInRootBundle()), 10u);
}

}  // namespace
}  // namespace ferrowick
