// The host's side of the terminal line protocol: control bytes, the frames the
// host sends (messages and polls), the block check, and readable descriptions
// of status bytes and frames for reports and traces.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tooltrace.h"

namespace vhost {

// Line control characters (7-bit).
constexpr uint8_t SOH = 0x01;
constexpr uint8_t STX = 0x02;
constexpr uint8_t ETX = 0x03;
constexpr uint8_t EOT = 0x04;
constexpr uint8_t ENQ = 0x05;
constexpr uint8_t ACK = 0x06;
constexpr uint8_t NAK = 0x15;
constexpr uint8_t SYN = 0x16;

// Controls inside message and block text.
constexpr uint8_t HT = 0x09;
constexpr uint8_t LF = 0x0A;
constexpr uint8_t VT = 0x0B;
constexpr uint8_t FF = 0x0C;
constexpr uint8_t DC1 = 0x11;
constexpr uint8_t DC2 = 0x12;
constexpr uint8_t DC3 = 0x13;
constexpr uint8_t DC4 = 0x14;
constexpr uint8_t ESC = 0x1B;

// Cursor addresses after HT and VT are biased so that a space means 0.
constexpr uint8_t ADDRESS_BIAS = 0x20;

// Station status bits as the terminal reports them in a short reply.
constexpr uint8_t ST_RECEIVE = 0x01;
constexpr uint8_t ST_SEND = 0x02;
constexpr uint8_t ST_LOCAL_OUTPUT = 0x04;
constexpr uint8_t ST_LOCAL_INPUT = 0x08;
constexpr uint8_t ST_ACCEPTED = 0x20;

// Every station address is 0 after the terminal's set-up, and a message whose
// address byte is 0x00 is taken as a poll, so messages go to 0x01: bit 0 is
// ignored when a message picks its station.
constexpr uint8_t MSG_ADDRESS = 0x01;
// The second heading byte of a message. It must not be 0: for a poll of the
// QLSA address 0x00 the terminal reads no second byte and reuses the one of
// the previous heading, and 0 there would turn every such poll into a reset.
constexpr uint8_t MSG_HEADING_B = 0x01;
// Second heading byte of the reset poll and of the repeated QLSA poll.
constexpr uint8_t POLL_B_RESET = 0x00;
constexpr uint8_t POLL_B_REPEAT = 0x01;
// The byte after a poll's heading only makes the terminal act; its value is
// not examined, but it must not be SYN, which would start a new frame.
constexpr uint8_t POLL_TRIGGER = ENQ;

// The terminal reads at most this many bytes at a time; a message longer than
// one read is split and refused.
constexpr size_t MAX_READ_BYTES = 4096;
// Heading (SYN SYN SOH A B STX) plus ETX and the check character.
constexpr size_t MESSAGE_OVERHEAD = 8;
constexpr size_t MAX_TEXT_BYTES = MAX_READ_BYTES - MESSAGE_OVERHEAD;

// Exclusive-or of STX, every text byte and ETX: the heading is outside the
// check, STX is inside it.
uint8_t BlockCheck(const std::string& strText);

// SYN SYN SOH A B STX text ETX BCC.
std::string BuildMessage(uint8_t nAddress, uint8_t nHeadingB, const std::string& strText);
// SYN SYN EOT A B trigger.
std::string BuildPoll(uint8_t nAddress, uint8_t nHeadingB);

// "0x60".
std::string HexByte(uint8_t nValue);
// "16 16 04 00 01 05", as the trace writes bytes.
using vtools::HexBytes;
// "0x60 (ACCEPTED, 0x40)"; bits without a name are given as their value.
std::string DescribeStatus(uint8_t nStatus);
// What a host frame means, for the trace: "poll A=0x00 B=0x01", or a message
// with its text written back in screen notation.
std::string DescribeHostFrame(const std::string& strFrame);
// Message text written back in screen notation: "{clear}{at 2 4}Name".
std::string DescribeText(const std::string& strText);
// A host code as the operator sees it on the screen: 0x24 is the pound sign,
// 0x5C the dollar sign, other controls and 8-bit bytes as {0xNN}.
std::string ShowHostText(const std::string& strText);

// One frame of the trace, in the tools' common frame (tooltrace.h).
using vtools::TraceLines;

}  // namespace vhost
