// The trace's lines: time, direction, meaning and hexadecimal.
#include "tooltrace.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>

namespace vtools {

namespace {

// A full line is 13 blanks and 71 characters of hexadecimal (24 pairs and 23 spaces), 84 columns
// in all.
constexpr size_t HEX_PER_TRACE_LINE = 24;
// The hexadecimal lines stand under the meaning, past the time of day.
const char HEX_INDENT[] = "             ";

std::string TimeOfDay()
{
    timeval tv {};
    gettimeofday(&tv, nullptr);
    std::tm tmLocal {};
    localtime_r(&tv.tv_sec, &tmLocal);
    char buf[32];
    // The division cuts rather than rounds: 999999 microseconds give 999, so the milliseconds stay
    // within three digits.
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tmLocal.tm_hour, tmLocal.tm_min, tmLocal.tm_sec,
                  static_cast<int>(tv.tv_usec / 1000));
    return buf;
}

}  // namespace

std::string HexBytes(const std::string& strBytes)
{
    std::string str;
    str.reserve(strBytes.size() * 3);
    char buf[4];
    // Unsigned, because a negative char would widen to an int such as FFFFFFFF and print more than
    // two digits.
    for (unsigned char c : strBytes) {
        if (!str.empty())
            str += ' ';
        std::snprintf(buf, sizeof buf, "%02X", c);
        str += buf;
    }
    return str;
}

std::vector<std::string> TraceLines(bool bToTerminal, const std::string& strBytes, const std::string& strMeaning)
{
    std::vector<std::string> vLines;
    vLines.push_back(TimeOfDay() + (bToTerminal ? " host > term " : " term > host ") + strMeaning);
    // The last piece may be short: 30 bytes give lines of 24 and 6, and no bytes give the heading
    // alone.
    for (size_t i = 0; i < strBytes.size(); i += HEX_PER_TRACE_LINE)
        vLines.push_back(HEX_INDENT + HexBytes(strBytes.substr(i, HEX_PER_TRACE_LINE)));
    return vLines;
}

}  // namespace vtools
