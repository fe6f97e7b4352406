#pragma once

// Reading the stand-in's event lines (one flat JSON object a line, written
// by ferrowick-localnet): the few fields a benchmark counts, without a JSON
// parser on the path that reads hundreds of thousands of them.

#include <string>

namespace ferrowick::bench {

// The number after "key": in `line`, or 0 when there is none.
inline long LineNumber(const std::string& line, const std::string& key) {
  auto at = line.find("\"" + key + "\":");
  return at == std::string::npos ? 0 : std::stol(line.substr(at + key.size() + 3));
}

// The text after "key":" in `line` (no escapes expected), or empty.
inline std::string LineText(const std::string& line, const std::string& key) {
  auto at = line.find("\"" + key + "\":\"");
  if (at == std::string::npos) return {};
  at += key.size() + 4;
  return line.substr(at, line.find('"', at) - at);
}

}  // namespace ferrowick::bench
