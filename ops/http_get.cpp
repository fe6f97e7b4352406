/*
 * Performs one blocking HTTP request with libcurl and collects status, content type and body; a
 * failed request leaves the status at 0.
 */
#include "ops/http_get.h"

#include <curl/curl.h>

namespace ferrowick::ops::testing {

Reply Fetch(const std::string& url, const std::string& method) {
  Reply r;
  CURL* c = curl_easy_init();
  if (!c) return r;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
  // Keeps a proxy set in the environment from taking the loopback requests.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "x=1");
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t size, size_t n, void* ud) {
    static_cast<std::string*>(ud)->append(p, size * n);
    return size * n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  if (curl_easy_perform(c) == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    // The string belongs to the handle, so it is copied before the cleanup.
    char* type = nullptr;
    curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type);
    if (type) r.contentType = type;
  }
  curl_easy_cleanup(c);
  return r;
}

}  // namespace ferrowick::ops::testing
