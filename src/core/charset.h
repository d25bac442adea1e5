// The terminal's character set in one place: what a typed key shows, what a
// host's code shows, what the terminal sends for a screen code, how a screen
// code reads as UTF-8 text (clipboard, recorder, velmar-drive's screen), and
// the one UTF-8 decoder every reader of operator text uses (paste, scripts).
#pragma once

#include <cstddef>
#include <string>

// Screen codes of the pound sign and of the Return key's line-end mark; both
// are the ISO 8859-1 characters of those codes.
constexpr unsigned char PILCROW = 0xB6;
constexpr unsigned char POUND = 0xA3;

// The key that shows the pound sign: a typed "#".
constexpr unsigned char POUND_KEY = 0x23;

// The keys a paste or a script types, and the characters a script writes as
// they are: the printable ASCII.
bool IsTypedKey(int key);

// A character the keyboard writes at the cursor: 0x20 to 0x7F, as the
// window takes its character events; every front end types by this rule.
// Pastes and scripts take IsTypedKey, without 0x7F.
bool IsKeyboardChar(int value);

// The screen code a typed key shows: "#" the pound sign, "\" "#", "~" "|";
// the pound sign's own code (which no keyboard types) shows "$".
unsigned char KeyToScreen(unsigned char key);
// The screen code for a host's code: the host's "$" (0x24) is the pound
// sign, its 0x5C the dollar sign.
unsigned char HostToScreen(unsigned char code);
// The code the terminal sends for a screen code: the pound sign as 0x24, the
// dollar sign as 0x5C, the Return key's mark as LF, 0x87 as a blank.
unsigned char ScreenToHost(unsigned char code);

// A cell that shows nothing and reads as a blank: the controls (up to 0x1F
// and 0x7F to 0x9F), the blank itself and 0xA0, which the window draws as an
// empty cell. Codes up to 0x7E are ASCII and from 0xA1 up the ISO 8859-1
// character, the pound sign and the pilcrow among them.
bool ShowsBlank(unsigned char code);
// The code a cell reads as: a blank for a code that shows nothing, else itself.
unsigned char ShownCode(unsigned char code);

// Appends a code point as UTF-8 (code points past U+10FFFF are not written).
void AppendUtf8(std::string& text, char32_t code);
// Bytes taken as ISO 8859-1 characters, in UTF-8.
std::string Latin1ToUtf8(const std::string& latin1);
// A screen code as the operator reads it, in UTF-8: "£" for the pound sign,
// a blank for a code that shows nothing.
void AppendScreenUtf8(std::string& text, unsigned char code);
// Screen codes as the operator reads them, in UTF-8.
std::string ScreenToUtf8(const std::string& codes);

// The screen code of a character as a script or the operator writes it:
// ASCII and the ISO 8859-1 characters from U+00A1 up are their own codes,
// the no-break space is the blank the screen shows for 0xA0; false for
// everything else.
bool ScreenCodeForCharacter(char32_t character, unsigned char& code);

// The well-formed UTF-8 character at text[at]: its length in bytes and its
// code point, or 0 when no well-formed character starts there (a byte that
// starts none, a cut-off character, an overlong form, a surrogate, a code
// point past U+10FFFF). A reader that goes on takes one byte as read.
size_t DecodeUtf8(const std::string& text, size_t at, char32_t& code);
