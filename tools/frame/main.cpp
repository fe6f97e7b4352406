// ferrowick-frame: shows what a gateway received. Takes one PHY payload in
// Base64 (as the bridge logs it in `data`) or hexadecimal and prints it as
// JSON, decrypted and verified with the keys given.

#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include "tools/frame/frame_json.h"

namespace {

int fail(const std::string& message) {
  std::cerr << "ferrowick-frame: " << message << "\n";
  return 1;
}

// The key's own digits never appear in a message: a typo in a key is still
// most of the key.
bool parseKey(const std::string& option, const std::string& text,
              std::optional<ferrowick::lorawan::AES128Key>& out, std::string& err) {
  if (text.empty()) return true;
  ferrowick::lorawan::AES128Key key;
  if (key.UnmarshalText(text)) {
    err = option + " must be 32 hexadecimal digits";
    return false;
  }
  out = key;
  return true;
}

int run(int argc, char** argv) {
  CLI::App app{
      "Decodes one LoRaWAN 1.0 PHY payload and prints it as JSON.\n"
      "PAYLOAD is hexadecimal (an even number of hex digits, optionally after 0x) or Base64.",
      "ferrowick-frame"};
  std::string nwkSKey, appSKey, appKey, payload;
  std::optional<uint32_t> fCnt;
  app.add_option("--nwk-s-key", nwkSKey,
                 "network session key (32 hex digits): MIC, port-0 payload");
  app.add_option("--app-s-key", appSKey, "application session key (32 hex digits): ports 1-255");
  app.add_option("--app-key", appKey, "application key (32 hex digits): join request and accept");
  app.add_option("--fcnt", fCnt,
                 "the full 32-bit frame counter (the upper 16 bits are not on air)");
  app.add_option("PAYLOAD", payload, "the PHY payload")->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ExtrasError&) {
    // Not echoed: a stray argument is often a key pasted without its option.
    return fail("exactly one PAYLOAD is expected");
  } catch (const CLI::ParseError& e) {
    return fail(e.what());
  }

  ferrowick::frame::InspectOptions opts;
  std::string err;
  if (!parseKey("--nwk-s-key", nwkSKey, opts.nwkSKey, err) ||
      !parseKey("--app-s-key", appSKey, opts.appSKey, err) ||
      !parseKey("--app-key", appKey, opts.appKey, err)) {
    return fail(err);
  }
  opts.fCnt = fCnt;

  auto bytes = ferrowick::frame::PayloadFromText(payload);
  if (!bytes) return fail(std::string(bytes.error().Text()));
  auto json = ferrowick::frame::InspectFrame(*bytes, opts);
  if (!json) return fail(std::string(json.error().Text()));
  std::cout << json->dump(2) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
