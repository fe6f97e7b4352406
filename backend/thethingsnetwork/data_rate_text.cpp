/*
 * Converts between a LoRa data rate and its text: parsing accepts exactly 18 spellings, six
 * spreading factors by three bandwidths, while formatting writes out whatever numbers it is given.
 */
#include "backend/thethingsnetwork/data_rate_text.h"

#include <regex>

namespace ferrowick::thethingsnetwork {

Result<band::DataRate> ParseDataRate(std::string_view text) {
  static const std::regex re("SF(7|8|9|10|11|12)BW(125|250|500)");
  std::match_results<std::string_view::const_iterator> m;
  // The whole text: a search would take "SF7BW125xx" for SF7BW125.
  if (!std::regex_match(text.begin(), text.end(), m, re)) return Unexpected(ErrInvalidDataRate);
  band::DataRate dr;
  dr.Modulation = band::LoRaModulation;
  // The pattern leaves only short digit groups, so stoll cannot throw.
  dr.SpreadFactor = std::stoll(m[1].str());
  dr.Bandwidth = std::stoll(m[2].str());
  return dr;
}

std::string DataRateText(const band::DataRate& dr) {
  return "SF" + std::to_string(dr.SpreadFactor) + "BW" + std::to_string(dr.Bandwidth);
}

}  // namespace ferrowick::thethingsnetwork
