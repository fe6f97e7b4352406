/*
 * Appends a string to the output as a quoted JSON string, escaping byte by byte what WalkUTF8
 * hands over singly and copying its sequences unchanged.
 */
#include "common/json_string.h"

#include "common/utf8.h"

namespace ferrowick {

void AppendJSONString(std::string& out, std::string_view s, JSONStringForm form) {
  static constexpr char hex[] = "0123456789abcdef";
  const bool markup = form == JSONStringForm::MarkupSafe;
  out += '"';
  WalkUTF8(
      s,
      [&](unsigned char c) {
        switch (c) {
          case '"': out += "\\\""; return;
          case '\\': out += "\\\\"; return;
          case '\n': out += "\\n"; return;
          case '\r': out += "\\r"; return;
          case '\t': out += "\\t"; return;
          default: break;
        }
        if (c < 0x20 || (markup && (c == '<' || c == '>' || c == '&' || c == 0x7F))) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
      },
      [&](std::string_view seq) { out += seq; }, [&](unsigned char) { out += "\\ufffd"; });
  out += '"';
}

}  // namespace ferrowick
