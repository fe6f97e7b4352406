#pragma once

// What ferrowick-frame prints: a received PHY payload as a JSON object,
// decrypted and verified with the keys the operator has.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "lorawan/aes128_key.h"

namespace ferrowick::frame {

struct InspectOptions {
  std::optional<lorawan::AES128Key> nwkSKey;  // MIC of data frames, port-0 payloads
  std::optional<lorawan::AES128Key> appSKey;  // payloads on ports 1-255
  std::optional<lorawan::AES128Key> appKey;   // join request and join accept
  // The full 32-bit frame counter; its low 16 bits must be the ones on air.
  std::optional<uint32_t> fCnt;
};

// The frame's bytes from the text an operator pastes: hexadecimal when the
// text is nothing but an even number of hex digits (an optional "0x" in
// front), Base64 otherwise. Surrounding blanks are ignored.
Result<std::vector<uint8_t>> PayloadFromText(std::string_view text);

// The decoded frame. Keys that apply: mtype, major, mic (always); dev_addr,
// fctrl, fcnt, fopts, fport, frm_payload, frm_payload_decrypted,
// mac_commands, mac_commands_error (data frames); app_eui, dev_eui,
// dev_nonce (join requests); encrypted_payload or app_nonce, net_id,
// dev_addr, dl_settings, rx_delay, cf_list (join accepts); mic_valid
// whenever a key for the MIC was given. Fails with the decoder's error for
// bytes that are not a frame, or when fCnt does not match the counter on
// air. Never prints or returns a key.
Result<nlohmann::ordered_json> InspectFrame(std::span<const uint8_t> phy,
                                            const InspectOptions& opts);

}  // namespace ferrowick::frame
