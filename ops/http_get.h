#pragma once

// A small HTTP client for the endpoint's tests (libcurl easy interface).

#include <string>

namespace ferrowick::ops::testing {

struct Reply {
  long status = 0;  // 0 when no answer came
  std::string contentType;
  std::string body;
};

// `method` "GET", "HEAD", "POST"; `url` like "http://127.0.0.1:1234/metrics".
Reply Fetch(const std::string& url, const std::string& method = "GET");

}  // namespace ferrowick::ops::testing
