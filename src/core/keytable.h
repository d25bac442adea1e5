// The terminal's keys in one table: the terminal's key code, the name that
// velmar-drive's scripts and the session recorder give it, and the window's
// key that presses it. The recorder writes these names and the script parser
// reads them, so the script's key vocabulary is this table.
#pragma once

#include <cstddef>
#include <string>

#include "vt7181core.h"

// The function keys F1 to F12 (scan codes): the window passes them on, the
// terminal does nothing with them.
constexpr unsigned char KB_F1 = 0x3B;
constexpr unsigned char KB_F10 = 0x44;
constexpr unsigned char KB_F11 = 0x57;
constexpr unsigned char KB_F12 = 0x58;

// The window's keys by the window toolkit's own key codes; the window checks
// at compile time that each equals the toolkit's name for it.
constexpr int WINDOW_KEY_BACK = 8;
constexpr int WINDOW_KEY_RETURN = 13;
constexpr int WINDOW_KEY_ESCAPE = 27;
constexpr int WINDOW_KEY_DELETE = 127;
constexpr int WINDOW_KEY_END = 312;
constexpr int WINDOW_KEY_HOME = 313;
constexpr int WINDOW_KEY_LEFT = 314;
constexpr int WINDOW_KEY_UP = 315;
constexpr int WINDOW_KEY_RIGHT = 316;
constexpr int WINDOW_KEY_DOWN = 317;
constexpr int WINDOW_KEY_INSERT = 322;
constexpr int WINDOW_KEY_F1 = 340;  // F2 to F12 follow in order
constexpr int WINDOW_KEY_PAGEUP = 366;
constexpr int WINDOW_KEY_PAGEDOWN = 367;

struct CKeyEntry {
    unsigned char nCode;      // the terminal's key code (KB_...)
    int nWindowKey;           // the window's key that presses it
    const char* pszName;      // its script name; empty for a key the terminal does nothing with
    const char* pszCtrlName;  // its name with ctrl held where ctrl changes what it does, else empty
};

// The table, in the order the script's key names are listed.
const CKeyEntry* KeyTable(size_t& count);

// The terminal's key code for a window key, 0 for a key not in the table.
unsigned char KeyCodeForWindowKey(int windowKey);
// The script name of a key code with or without ctrl; empty for keys the
// terminal does nothing with. Ctrl with a key it does not change gives the
// plain name.
const char* KeyScriptName(unsigned char code, bool ctrl);
// The key code and ctrl of a script name; false for a name not in the table.
bool KeyFromScriptName(const std::string& name, unsigned char& code, bool& ctrl);
// Every script name in the table's order, each after the separator but the
// first: "transmit, return, ..." for a message that lists them.
std::string KeyScriptNames(const char* separator);
