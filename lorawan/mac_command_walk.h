#pragma once

// The walk over back-to-back MAC commands that FOpts and port-0 frame
// payloads share (internal to the frame library).

#include <cstdint>
#include <span>
#include <string>

#include "common/error.h"
#include "common/plain_log.h"
#include "lorawan/mac_commands.h"

namespace ferrowick::lorawan::internal {

inline const Error errNotEnoughRemainingBytes = Error::New("lorawan: not enough remaining bytes");

// Decodes the commands in `data` one after another, handing each to `emit`.
// A command that its own decoder refuses ends the walk with one warning line
// on the plain logger and success: what came before it is kept, the rest is
// skipped. Fails with "lorawan: not enough remaining bytes" when a command
// reaches beyond the data.
template <class Emit>
Error WalkMACCommands(bool uplink, std::span<const uint8_t> data, Emit&& emit) {
  size_t pos = 0;
  while (pos < data.size()) {
    size_t size = static_cast<size_t>(macPayloadSize(uplink, data[pos]));
    if (data.size() - pos < 1 + size) return errNotEnoughRemainingBytes;
    MACCommand command;
    if (Error err = command.UnmarshalBinary(uplink, data.subspan(pos, 1 + size))) {
      std::string line =
          "warning: unmarshal mac-command error (skipping remaining mac-command bytes): ";
      line += err.Text();
      PlainLog(line);
      return {};
    }
    emit(std::move(command));
    pos += 1 + size;
  }
  return {};
}

}  // namespace ferrowick::lorawan::internal
