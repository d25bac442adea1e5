// Frames, block check and descriptions of the host line protocol.
#include "hostproto.h"

#include <cstdio>

namespace vhost {

namespace {

// Builds the frames the host sends, and turns frames, status bytes and text back into readable
// words. BuildMessage wraps text in heading, ETX and the check from BlockCheck; BuildPoll makes
// the short frame that carries no text. In the other direction DescribeHostFrame tells the two
// apart by their third byte and hands a message's text to DescribeText, which writes cursor moves
// and controls in braces. ShowHostText works byte by byte and interprets no sequences. The
// functions keep no state between calls.
constexpr uint8_t HOST_POUND = 0x24;   // shown by the terminal as the pound sign
constexpr uint8_t HOST_DOLLAR = 0x5C;  // shown by the terminal as the dollar sign
// Three spaces stay as they are; four become {sp 4}.
constexpr size_t MIN_SPACE_RUN = 4;    // shorter runs of spaces read better as spaces

std::string Hex2(unsigned nValue)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", nValue & 0xFFu);
    return buf;
}

std::string RawByte(uint8_t c)
{
    return "{" + Hex2(c) + "}";
}

// An empty result tells DescribeText that the byte after ESC is no known command. ESC then prints
// as {0x1B} and the following byte is read on its own.
std::string EscCommandName(uint8_t c)
{
    switch (c) {
    case '1': return "{receive}";
    case '2': return "{local output}";
    case '3': return "{local input}";
    case '4': return "{send}";
    case '5': return "{clear}";
    case '6': return "{som}";
    case '7': return "{scroll}";
    default: return "";
    }
}

std::string ControlName(uint8_t c)
{
    switch (c) {
    case DC1: return "{protect}";
    case DC2: return "{protect flash}";
    case DC3: return "{field flash}";
    case DC4: return "{field}";
    case LF: return "{lf}";
    case FF: return "{home}";
    default: return RawByte(c);
    }
}

// The subtraction is done in int, so 0x22 gives 2 and a byte below the bias gives a negative
// number instead of wrapping: 0x1F gives -1.
std::string Address(uint8_t p)
{
    return std::to_string(static_cast<int>(p) - ADDRESS_BIAS);
}

}  // namespace

uint8_t BlockCheck(const std::string& strText)
{
    // For the text "A" this runs 0x02 ^ 0x41 = 0x43, then 0x43 ^ 0x03 = 0x40. An empty text gives
    // 0x01.
    uint8_t nCheck = STX;
    for (unsigned char c : strText)
        nCheck ^= c;
    return nCheck ^ ETX;
}

// The caller keeps strText within MAX_TEXT_BYTES, 4096 - 8 = 4088, so that the whole frame fits
// one read of the terminal.
std::string BuildMessage(uint8_t nAddress, uint8_t nHeadingB, const std::string& strText)
{
    std::string str;
    str.reserve(strText.size() + MESSAGE_OVERHEAD);
    str += static_cast<char>(SYN);
    str += static_cast<char>(SYN);
    str += static_cast<char>(SOH);
    str += static_cast<char>(nAddress);
    str += static_cast<char>(nHeadingB);
    str += static_cast<char>(STX);
    str += strText;
    str += static_cast<char>(ETX);
    str += static_cast<char>(BlockCheck(strText));
    return str;
}

std::string BuildPoll(uint8_t nAddress, uint8_t nHeadingB)
{
    const char bytes[] = {static_cast<char>(SYN),      static_cast<char>(SYN),
                          static_cast<char>(EOT),      static_cast<char>(nAddress),
                          static_cast<char>(nHeadingB), static_cast<char>(POLL_TRIGGER)};
    // The length is given explicitly because the address and the second heading byte may be 0x00,
    // which would end a string built from the pointer alone.
    return std::string(bytes, sizeof bytes);
}

std::string HexByte(uint8_t nValue)
{
    return Hex2(nValue);
}

std::string DescribeStatus(uint8_t nStatus)
{
    // The rows cover all eight bits, lowest first, so no set bit is dropped: 0x60 gives "ACCEPTED,
    // 0x40". Only 0 leaves the list empty.
    static const struct {
        uint8_t nBit;
        const char* pszName;
    } kBits[] = {
        {ST_RECEIVE, "RECEIVE"},         {ST_SEND, "SEND"},
        {ST_LOCAL_OUTPUT, "LOCAL_OUTPUT"}, {ST_LOCAL_INPUT, "LOCAL_INPUT"},
        {0x10, "0x10"},                  {ST_ACCEPTED, "ACCEPTED"},
        {0x40, "0x40"},                  {0x80, "0x80"},
    };
    std::string strNames;
    for (const auto& bit : kBits) {
        if ((nStatus & bit.nBit) == 0)
            continue;
        if (!strNames.empty())
            strNames += ", ";
        strNames += bit.pszName;
    }
    if (strNames.empty())
        strNames = "no bits";
    return Hex2(nStatus) + " (" + strNames + ")";
}

std::string DescribeText(const std::string& strText)
{
    std::string str;
    const size_t n = strText.size();
    for (size_t i = 0; i < n; ++i) {
        const uint8_t c = static_cast<uint8_t>(strText[i]);
        const bool bHasNext = i + 1 < n;
        const uint8_t next = bHasNext ? static_cast<uint8_t>(strText[i + 1]) : 0;
        // The pair is tried before the lone VT, which would otherwise split it into a row and a
        // column. 0B 22 09 24 becomes {at 2 4}; i moves on by 3 and the loop steps over the last
        // byte. A sequence cut off at the end of the text falls through, and its control byte
        // prints as a raw value.
        if (c == VT && bHasNext && i + 3 < n && static_cast<uint8_t>(strText[i + 2]) == HT) {
            str += "{at " + Address(next) + " " + Address(static_cast<uint8_t>(strText[i + 3])) + "}";
            i += 3;
        } else if (c == VT && bHasNext) {
            str += "{row " + Address(next) + "}";
            ++i;
        } else if (c == HT && bHasNext) {
            str += "{col " + Address(next) + "}";
            ++i;
        } else if (c == ESC && bHasNext && !EscCommandName(next).empty()) {
            str += EscCommandName(next);
            ++i;
        } else if (c == ' ') {
            size_t nRun = 1;
            while (i + nRun < n && strText[i + nRun] == ' ')
                ++nRun;
            str += nRun >= MIN_SPACE_RUN ? "{sp " + std::to_string(nRun) + "}" : std::string(nRun, ' ');
            i += nRun - 1;
        } else if (c == '{') {
            // Doubled so that a brace in the text is not mistaken for the start of a notation.
            str += "{{";
        } else if (c == HOST_POUND) {
            // Both currency codes must be tested before the printable range: as ASCII, 0x24 would
            // print as a dollar sign and 0x5C as a backslash.
            str += "{pound}";
        } else if (c == HOST_DOLLAR) {
            str += "$";
        } else if (c > ' ' && c < 0x7F) {
            str += static_cast<char>(c);
        } else {
            str += ControlName(c);
        }
    }
    return str;
}

std::string ShowHostText(const std::string& strText)
{
    std::string str;
    for (unsigned char c : strText) {
        // The argument bytes of cursor moves and ESC commands are shown as ordinary characters
        // here, and a brace is not doubled.
        if (c == HOST_POUND)
            str += "\xC2\xA3";  // the pound sign in UTF-8
        else if (c == HOST_DOLLAR)
            str += '$';
        else if (c == LF)
            str += "{lf}";
        else if (c >= ' ' && c < 0x7F)
            str += static_cast<char>(c);
        else
            str += RawByte(c);
    }
    return str;
}

std::string DescribeHostFrame(const std::string& strFrame)
{
    const size_t n = strFrame.size();
    // The length test comes first and guards the fixed indexes that follow.
    if (n >= 6 && static_cast<uint8_t>(strFrame[2]) == EOT) {
        const uint8_t a = static_cast<uint8_t>(strFrame[3]);
        const uint8_t b = static_cast<uint8_t>(strFrame[4]);
        const char* pszKind = b == POLL_B_RESET ? "reset poll" : "poll";
        return std::string(pszKind) + " A=" + Hex2(a) + " B=" + Hex2(b);
    }
    if (n >= MESSAGE_OVERHEAD && static_cast<uint8_t>(strFrame[2]) == SOH) {
        // Six heading bytes are skipped and the two at the end left out, so an 8-byte frame yields
        // empty text. The check reported below is the one in the frame, not a recomputed one.
        const std::string strText = strFrame.substr(6, n - MESSAGE_OVERHEAD);
        return "message A=" + Hex2(static_cast<uint8_t>(strFrame[3])) +
               " B=" + Hex2(static_cast<uint8_t>(strFrame[4])) + ", " +
               std::to_string(strText.size()) + " text bytes, check " +
               Hex2(static_cast<uint8_t>(strFrame[n - 1])) + ": " + DescribeText(strText);
    }
    return "bytes";
}

}  // namespace vhost
