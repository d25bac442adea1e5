// Byte strings of the line protocol for tests: host messages and polls
// with their block check, cursor addresses, and a hex view for failure
// messages.
#pragma once

#include <initializer_list>
#include <string>

// A byte string from byte values: Bytes({SYN, SYN, EOT, 0x2C, 0x01, 0x05}).
std::string Bytes(std::initializer_list<int> values);
// Exclusive-or of every byte.
unsigned char BlockCheck(const std::string& bytes);
// The block check of a text: it covers STX, the text and ETX, not the heading.
unsigned char TextCheck(const std::string& text);
// SYN SYN SOH A B STX text ETX BCC.
std::string HostMessage(unsigned char a, unsigned char b, const std::string& text);
// SYN SYN EOT A B trigger.
std::string HostPoll(unsigned char a, unsigned char b, unsigned char trigger = 0x05);
// VT and HT with their biased parameters: puts the write position at (row, column).
std::string CursorTo(int row, int column);
// Bytes as "16 16 60 06", for failure messages.
std::string Hex(const std::string& bytes);
