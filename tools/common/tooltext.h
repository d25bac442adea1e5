// The text the tools share: JSON strings both ways and whole numbers, so
// that each program reads and writes them the same way. Toolkit-free.
#pragma once

#include <cstddef>
#include <string>

namespace vtools {

// A JSON string: UTF-8 passes, quotes, backslashes and controls are escaped,
// and a byte that is not part of valid UTF-8 is written as the ISO 8859-1
// character of its value, so any bytes give valid JSON.
std::string JsonString(const std::string& str);

// Reads the escape at str[nPos], a backslash inside a JSON string, and
// appends what it stands for as UTF-8: \" \\ \/ \b \f \n \r \t, and \uXXXX
// with a surrogate pair read as one character. nPos moves past it. False,
// with the reason and nPos where it was found, for another escape, a hex
// digit missing, a surrogate without its other half, or the string's end.
bool ReadJsonEscape(const std::string& str, size_t& nPos, std::string& strOut, std::string& strError);

// A whole non-negative number, decimal or hexadecimal with 0x, within the
// range given.
bool ParseNumberText(const std::string& str, int nMin, int nMax, int& nValue);

// The value of a hexadecimal digit; -1 for another character.
int HexDigit(char c);

}  // namespace vtools
