// The lines of velmar-drive --stdio --terminals N, from any bytes: the
// reader never accepts what is not one JSON object of a terminal from 1 to N
// and a command of one line, every reply it leads to is valid JSON, and a
// line built from a terminal and any command reads back as them.
//
// Input: any bytes, read as a line; then the same bytes, after the first,
// as the command of a line built for the terminal the first byte names.
#include <cstddef>
#include <cstdint>
#include <string>

#include "drive_checks.h"
#include "drivemux.h"
#include "drivescreen.h"
#include "drivescript.h"

namespace {

constexpr int TERMINALS = 100;

bool IsUtf8(const std::string& text)
{
    for (size_t i = 0; i < text.size();) {
        unsigned code = 0;
        const size_t len = vdrive::DecodeUtf8(text, i, code);
        if (len == 0)
            return false;
        i += len;
    }
    return true;
}

void CheckReplies(const vdrive::CMuxLine& line, const std::string& strError)
{
    const std::string reply = vdrive::MuxLineError(7, strError);
    if (!drivecheck::CJsonReader(reply).Valid())
        drivecheck::Violation("an error reply is not valid JSON");
    if (line.m_nTerminal > 0 && !drivecheck::CJsonReader(vdrive::MuxReply(line.m_nTerminal, reply)).Valid())
        drivecheck::Violation("an error reply with its terminal is not valid JSON");
}

void CheckLine(const std::string& text)
{
    vdrive::CMuxLine line;
    std::string strError;
    if (!vdrive::ParseMuxLine(text, 1, TERMINALS, line, strError)) {
        if (strError.empty())
            drivecheck::Violation("a line refused without a reason");
        if (line.m_nTerminal < 0 || line.m_nTerminal > TERMINALS)
            drivecheck::Violation("a refused line names terminal %d", line.m_nTerminal);
        CheckReplies(line, strError);
        return;
    }
    if (line.m_nTerminal < 1 || line.m_nTerminal > TERMINALS)
        drivecheck::Violation("a line accepted for terminal %d", line.m_nTerminal);
    if (line.m_strCommand.find_first_of("\r\n") != std::string::npos)
        drivecheck::Violation("a command accepted with a line end");
    if (!IsUtf8(text))
        return;
    // What the reader took, a strict JSON reader takes too, and finds the
    // same command in it.
    drivecheck::CJsonReader strict(text);
    if (!strict.Valid())
        drivecheck::Violation("a line accepted that is not valid JSON");
    bool bFound = false;
    for (const std::string& str : strict.m_vStrings)
        bFound = bFound || str == line.m_strCommand;
    if (!bFound)
        drivecheck::Violation("the command read differs from the JSON's strings");
}

// A line as a client writes it reads back as the terminal and the command.
void CheckRoundTrip(int nTerminal, const std::string& command)
{
    const std::string text = "{\"t\": " + std::to_string(nTerminal) + ", \"cmd\": " + vdrive::JsonString(command) + "}";
    vdrive::CMuxLine line;
    std::string strError;
    const bool bLineEnd = command.find_first_of("\r\n") != std::string::npos;
    if (!vdrive::ParseMuxLine(text, 1, TERMINALS, line, strError)) {
        if (!bLineEnd)
            drivecheck::Violation("a line built by the JSON writer is refused: %s", strError.c_str());
        return;
    }
    if (bLineEnd)
        drivecheck::Violation("a command with a line end accepted");
    if (line.m_nTerminal != nTerminal)
        drivecheck::Violation("terminal %d read as %d", nTerminal, line.m_nTerminal);
    if (IsUtf8(command) && line.m_strCommand != command)
        drivecheck::Violation("a command in valid UTF-8 does not read back unchanged");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    CheckLine(text);
    if (size > 0)
        CheckRoundTrip(1 + data[0] % TERMINALS, text.substr(1));
    return 0;
}
