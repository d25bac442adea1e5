/*
 * Builds the host's side of the line protocol as byte strings and renders bytes as hex. Messages,
 * polls and cursor moves all start from Bytes; HostMessage then appends the text unescaped, ETX
 * and the check from TextCheck.
 */
#include "support_frames.h"

#include <cstdio>

namespace {

constexpr unsigned char SOH = 0x01;
constexpr unsigned char STX = 0x02;
constexpr unsigned char ETX = 0x03;
constexpr unsigned char EOT = 0x04;
constexpr unsigned char HT = 0x09;
constexpr unsigned char VT = 0x0B;
constexpr unsigned char SYN = 0x16;
// Cursor addresses are biased so that the space addresses row or column 0.
constexpr unsigned char ADDRESS_BIAS = 0x20;

}  // namespace

std::string Bytes(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values)
        s.push_back(static_cast<char>(v & 0xFF));
    return s;
}

unsigned char BlockCheck(const std::string& bytes)
{
    unsigned char check = 0;
    for (char c : bytes)
        check ^= static_cast<unsigned char>(c);
    return check;
}

unsigned char TextCheck(const std::string& text)
{
    // For "A" this is 0x02 ^ 0x41 ^ 0x03 = 0x40; an empty text gives 0x01.
    return STX ^ BlockCheck(text) ^ ETX;
}

std::string HostMessage(unsigned char a, unsigned char b, const std::string& text)
{
    std::string frame = Bytes({SYN, SYN, SOH, a, b, STX}) + text;
    frame.push_back(static_cast<char>(ETX));
    frame.push_back(static_cast<char>(TextCheck(text)));
    return frame;
}

std::string HostPoll(unsigned char a, unsigned char b, unsigned char trigger)
{
    return Bytes({SYN, SYN, EOT, a, b, trigger});
}

std::string CursorTo(int row, int column)
{
    // Row 2, column 10 becomes 0B 22 09 2A.
    return Bytes({VT, ADDRESS_BIAS + row, HT, ADDRESS_BIAS + column});
}

std::string Hex(const std::string& bytes)
{
    std::string out;
    char buf[4];
    for (char c : bytes) {
        // Without the cast, a byte from 0x80 up could sign-extend and print as FF.
        std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned char>(c));
        if (!out.empty())
            out.push_back(' ');
        out += buf;
    }
    return out.empty() ? std::string("(nothing)") : out;
}
