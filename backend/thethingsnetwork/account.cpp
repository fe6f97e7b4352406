#include "backend/thethingsnetwork/account.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

namespace ferrowick::thethingsnetwork {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t appendBody(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  // The records are small; a server that sends megabytes is misbehaving.
  if (body->size() + size * n > (1u << 20)) return 0;
  body->append(data, size * n);
  return size * n;
}

std::optional<std::string> textAt(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Result<AccountGateway> DecodeAccountGateway(std::string_view json) {
  auto doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    return Unexpected(Error::New("account server: reply is not a JSON object"));
  }
  AccountGateway gw;
  if (auto t = doc.find("token"); t != doc.end() && t->is_object()) {
    gw.AccessToken = textAt(*t, "access_token");
    // An access-token object without its text still counts as a token: the
    // empty one.
    if (!gw.AccessToken) gw.AccessToken = std::string();
  }
  if (auto l = doc.find("location"); l != doc.end() && l->is_object()) {
    AccountGateway::Position loc;
    if (auto v = l->find("lat"); v != l->end() && v->is_number()) loc.Latitude = v->get<double>();
    if (auto v = l->find("lng"); v != l->end() && v->is_number()) loc.Longitude = v->get<double>();
    gw.Location = loc;
  }
  if (auto a = doc.find("altitude"); a != doc.end() && a->is_number()) gw.Altitude = a->get<double>();
  if (auto a = doc.find("attributes"); a != doc.end() && a->is_object()) {
    gw.Brand = textAt(*a, "brand");
    gw.Model = textAt(*a, "model");
    gw.Description = textAt(*a, "description");
  }
  return gw;
}

AccountClient::AccountClient(std::string server, std::string rootCAs)
    : server_(std::move(server)), rootCAs_(std::move(rootCAs)) {
  while (!server_.empty() && server_.back() == '/') const_cast<std::string&>(server_).pop_back();
  globalInit();
}

void AccountClient::SetBasicAuth(std::string_view clientID, std::string_view clientSecret) {
  std::lock_guard lock(mu_);
  auth_ = Auth::Basic;
  user_ = clientID;
  secret_ = clientSecret;
}

void AccountClient::SetAccessKey(std::string_view key) {
  std::lock_guard lock(mu_);
  auth_ = Auth::Key;
  user_.clear();
  secret_ = key;
}

void AccountClient::SetToken(std::string_view token) {
  std::lock_guard lock(mu_);
  auth_ = Auth::Bearer;
  user_.clear();
  secret_ = token;
}

Result<AccountGateway> AccountClient::FindGateway(std::string_view gatewayID) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Unexpected(Error::New("account server: could not create a request"));
  CURL* h = curl.get();

  // The ID becomes one path segment whatever it contains.
  std::unique_ptr<char, decltype(&curl_free)> escaped(
      curl_easy_escape(h, gatewayID.data(), static_cast<int>(gatewayID.size())), &curl_free);
  std::string path = "/api/v2/gateways/" + std::string(escaped ? escaped.get() : "");
  std::string url = server_ + path;

  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  std::string user, secret;
  {
    std::lock_guard lock(mu_);
    switch (auth_) {
      case Auth::None:
        break;
      case Auth::Basic:
        user = user_;
        secret = secret_;
        curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(h, CURLOPT_USERNAME, user.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, secret.c_str());
        break;
      case Auth::Key:
        headers = curl_slist_append(headers, ("Authorization: key " + secret_).c_str());
        break;
      case Auth::Bearer:
        headers = curl_slist_append(headers, ("Authorization: Bearer " + secret_).c_str());
        break;
    }
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers,
                                                                         &curl_slist_free_all);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &appendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  if (!rootCAs_.empty()) {
    curl_blob blob{const_cast<char*>(rootCAs_.data()), rootCAs_.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  }

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    // The error buffer names the host and the reason, never the credentials.
    return Unexpected(Error::WithDetail("account server: GET " + path + ": %s",
                                        errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    return Unexpected(Error::New("account server: GET " + path + ": HTTP status " +
                                 std::to_string(status)));
  }
  return DecodeAccountGateway(body);
}

}  // namespace ferrowick::thethingsnetwork
