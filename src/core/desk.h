// The operator's desk without a window: what a paste types, and where a
// picture of the screen goes. The main window's clipboard, menu and mouse
// build on it; tests and benchmarks call it directly.
#pragma once

#include <cstddef>
#include <string>

// A line break in the keys of a paste: the Return key.
constexpr char PASTE_RETURN = '\n';

// What a paste types: the keyboard's characters 0x20 to 0x7E as keys, with
// PASTE_RETURN for each line break, and the count of what was left out.
struct CPasteKeys {
    std::string strKeys;
    size_t nLeftOut = 0;
};

// Reads UTF-8 text as the keyboard would type it, at most limit keys. A
// pound sign becomes the key that shows it (#); CR, LF and CR LF are one
// line break each. Characters the keyboard has no key for, bytes that are
// not UTF-8 (each counted alone) and everything past the limit are left out.
CPasteKeys PasteKeys(const std::string& utf8, size_t limit);

// The user's pictures folder as ${XDG_CONFIG_HOME:-~/.config}/user-dirs.dirs
// names it, its bytes as they are, else the home folder.
std::string PicturesFolder();
// The folder a user-dirs.dirs text gives XDG_<name>_DIR (the last line that
// sets it): "$HOME/..." with home put in, or an absolute path, with the
// backslash escapes undone; empty when no line sets it or its value is not
// of that form (a relative path, no closing quote).
std::string UserDirFromText(const std::string& text, const std::string& name, const std::string& home);
// The home folder from the environment, else the password entry.
std::string HomeFolder();
// A path shown with the home folder as "~".
std::string ShortPath(const std::string& path);

// Writes bytes as a new file in folder, named stem + extension, else
// stem-2 + extension and so on: first into a temporary file of its own there
// (mode 0600, never an existing name or link), every write, the flush to disk
// and the close checked, then linked into place under a name not taken, so a
// reader never sees half a file and a link put at the name is never followed.
// Returns the path written, or empty with the reason in *reason.
std::string WriteNewFile(const std::string& folder, const std::string& stem, const std::string& extension,
                         const std::string& bytes, std::string* reason);
// A file name for showing: its bytes as UTF-8, each byte that is not UTF-8
// (the system's names are bytes) shown as U+FFFD.
std::string DisplayName(const std::string& path);
