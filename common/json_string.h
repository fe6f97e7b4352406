#pragma once

// JSON strings written by hand where the output's bytes are ours to fix:
// the packet-forwarder objects and the operator's pages.

#include <string>
#include <string_view>

namespace ferrowick {

enum class JSONStringForm {
  // Only what JSON requires escaped: '"', '\\' and control characters.
  Plain,
  // Also '<', '>', '&' and DEL, so that the text cannot close or open markup
  // when a page or a browser's sniffing takes it as HTML.
  MarkupSafe,
};

// Appends `s` as a JSON string, quotes included. Invalid UTF-8 is written as
// \ufffd: a JSON text must be Unicode.
void AppendJSONString(std::string& out, std::string_view s, JSONStringForm form = JSONStringForm::Plain);

}  // namespace ferrowick
