// The key table: the terminal's key codes with their script names and the
// window's keys.
#include "keytable.h"

#include <iterator>

namespace {

// Every lookup scans this one array from the top and stops at the first matching row, so a script
// name given out for a key code reads back as that code. An empty string marks a name the key
// lacks, which the name functions must step round. Row order is also the order in which names are
// listed.
const CKeyEntry kKeys[] = {
    {KB_TRANSMIT, WINDOW_KEY_ESCAPE, "transmit", ""},
    {KB_RETURN, WINDOW_KEY_RETURN, "return", ""},
    {KB_HOME, WINDOW_KEY_HOME, "home", "ctrl+home"},
    {KB_UP, WINDOW_KEY_UP, "up", ""},
    {KB_DOWN, WINDOW_KEY_DOWN, "down", ""},
    {KB_LEFT, WINDOW_KEY_LEFT, "left", ""},
    {KB_RIGHT, WINDOW_KEY_RIGHT, "right", ""},
    {KB_PAGEUP, WINDOW_KEY_PAGEUP, "page-up", ""},
    {KB_END, WINDOW_KEY_END, "end", "ctrl+end"},
    {KB_INSERT, WINDOW_KEY_INSERT, "insert", "ctrl+insert"},
    {KB_DELETE, WINDOW_KEY_DELETE, "delete", "ctrl+delete"},
    {KB_BACKSPACE, WINDOW_KEY_BACK, "backspace", ""},
    // Keys the window passes on and the terminal does nothing with.
    {KB_PAGEDOWN, WINDOW_KEY_PAGEDOWN, "", ""},
    {KB_F1, WINDOW_KEY_F1, "", ""},
    {KB_F1 + 1, WINDOW_KEY_F1 + 1, "", ""},
    {KB_F1 + 2, WINDOW_KEY_F1 + 2, "", ""},
    {KB_F1 + 3, WINDOW_KEY_F1 + 3, "", ""},
    {KB_F1 + 4, WINDOW_KEY_F1 + 4, "", ""},
    {KB_F1 + 5, WINDOW_KEY_F1 + 5, "", ""},
    {KB_F1 + 6, WINDOW_KEY_F1 + 6, "", ""},
    {KB_F1 + 7, WINDOW_KEY_F1 + 7, "", ""},
    {KB_F1 + 8, WINDOW_KEY_F1 + 8, "", ""},
    {KB_F10, WINDOW_KEY_F1 + 9, "", ""},
    {KB_F11, WINDOW_KEY_F1 + 10, "", ""},
    {KB_F12, WINDOW_KEY_F1 + 11, "", ""},
};

}  // namespace

const CKeyEntry* KeyTable(size_t& count)
{
    count = std::size(kKeys);
    return kKeys;
}

unsigned char KeyCodeForWindowKey(int windowKey)
{
    for (const CKeyEntry& key : kKeys)
        if (key.nWindowKey == windowKey)
            return key.nCode;
    return 0;
}

const char* KeyScriptName(unsigned char code, bool ctrl)
{
    for (const CKeyEntry& key : kKeys) {
        if (key.nCode != code)
            continue;
        // With ctrl, "home" becomes "ctrl+home", while "up" has an empty ctrl name and stays "up".
        return ctrl && *key.pszCtrlName ? key.pszCtrlName : key.pszName;
    }
    return "";
}

bool KeyFromScriptName(const std::string& name, unsigned char& code, bool& ctrl)
{
    // Without this test an empty name would equal the empty ctrl name in the first row and come
    // back as KB_TRANSMIT with ctrl set.
    if (name.empty())
        return false;
    for (const CKeyEntry& key : kKeys) {
        if (name != key.pszName && name != key.pszCtrlName)
            continue;
        code = key.nCode;
        ctrl = name == key.pszCtrlName;
        return true;
    }
    return false;
}

std::string KeyScriptNames(const char* separator)
{
    std::string names;
    for (const CKeyEntry& key : kKeys) {
        for (const char* name : {key.pszName, key.pszCtrlName}) {
            // Skipped before the separator is added, so keys without names leave no doubled or
            // trailing separators.
            if (!*name)
                continue;
            if (!names.empty())
                names += separator;
            names += name;
        }
    }
    return names;
}
