#pragma once

// The pieces of the Prometheus text exposition format (version 0.0.4) that
// need care: escaping and numbers. Kept apart so that the rules are tested on
// their own and the registry only arranges lines.

#include <string>
#include <string_view>

namespace ferrowick::ops {

// Appends `v` as the inside of a quoted label value: backslash, double quote
// and line feed are escaped, everything else is copied as it stands.
void AppendLabelValue(std::string& out, std::string_view v);

// Appends `v` as the text of a HELP line: backslash and line feed escaped.
void AppendHelpText(std::string& out, std::string_view v);

// Appends a sample value: integral values below 2^53 in plain decimal (as a
// counter reads), others in the shortest form that reads back to the same
// double, NaN and infinities as "NaN", "+Inf", "-Inf".
void AppendSampleValue(std::string& out, double v);

// True for a valid metric or label name ([a-zA-Z_:][a-zA-Z0-9_:]*; labels
// without ':').
bool ValidMetricName(std::string_view name);
bool ValidLabelName(std::string_view name);

}  // namespace ferrowick::ops
