// Many terminals on one standard input (--stdio --terminals N): each line a
// JSON object that names its terminal and holds one command, each reply the
// terminal's own JSON reply with its number added. Only the lines' reading
// and the replies' writing are here; the loop that runs the terminals is in
// drivemuxrun.
#pragma once

#include <cstddef>
#include <string>

namespace vdrive {

// Commands of one terminal waiting for their replies: a line beyond them is
// refused with an error reply, so that one terminal that never finishes a
// wait cannot hold the input of the others.
constexpr size_t MAX_MUX_QUEUED = 64;

// One line of the multiplexed input: {"t": 7, "cmd": "type \"abc\""}.
struct CMuxLine {
    int m_nTerminal = 0;  // 0 while the line names no terminal of the driver's
    std::string m_strCommand;
};

// Reads a line of a driver whose terminals are numbered nFirst to
// nFirst + nTerminals - 1. False with the problem (bad JSON, a key missing,
// given twice or unknown, a terminal number that is not a whole number or
// not one of those, a command that is not a string or holds a line end);
// m_nTerminal is set whenever the line names a terminal that exists, so the
// error reply can carry it.
bool ParseMuxLine(const std::string& strLine, int nFirst, int nTerminals, CMuxLine& line, std::string& strError);

// A terminal's JSON reply with its number first: {"t":7,"ok":true}.
std::string MuxReply(int nTerminal, const std::string& strJson);

// The reply to a line that names no terminal that exists: no "t".
// {"ok":false,"error":"line 3: ...","code":2}
std::string MuxLineError(int nLine, const std::string& strError);

}  // namespace vdrive
