// The frame of a tool's --trace: a line with the time, the direction and what
// the bytes mean, then the bytes in hexadecimal. velmar-host says the meaning
// in its own words and velmar-drive in the terminal's.
#pragma once

#include <string>
#include <vector>

namespace vtools {

// "16 16 04 00 01 05".
std::string HexBytes(const std::string& strBytes);
// One entry of the trace: the time of day, the direction ("host > term" or
// "term > host") and the meaning, then the bytes in hexadecimal, 24 a line.
std::vector<std::string> TraceLines(bool bToTerminal, const std::string& strBytes, const std::string& strMeaning);

}  // namespace vtools
