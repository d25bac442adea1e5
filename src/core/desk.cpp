// The operator's desk without a window: paste decoding and the pictures folder.
#include "desk.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "charset.h"

namespace {

constexpr char CR_BYTE = '\r';
constexpr char LF_BYTE = '\n';
constexpr char32_t NOT_UTF8 = 0xFFFFFFFF;
// Names of one stem a new file tries before it gives up.
constexpr int MAX_SAME_NAME = 1000;
const char REPLACEMENT_UTF8[] = "\xEF\xBF\xBD";

// One character at text[i]: its code and length in bytes, or NOT_UTF8 and
// a length of 1 for a byte that starts no well-formed character.
char32_t Decode(const std::string& text, size_t i, size_t& length)
{
    char32_t code = 0;
    length = DecodeUtf8(text, i, code);
    if (length != 0)
        return code;
    length = 1;
    return NOT_UTF8;
}

// The key that types a character, PASTE_RETURN for a line break, or 0.
char KeyFor(char32_t code)
{
    if (IsTypedKey(static_cast<int>(code)))
        return static_cast<char>(code);
    // The screen's pound sign is the pound sign's character (ISO 8859-1).
    if (code == static_cast<char32_t>(POUND))
        return static_cast<char>(POUND_KEY);
    if (code == static_cast<char32_t>(LF_BYTE) || code == static_cast<char32_t>(CR_BYTE))
        return PASTE_RETURN;
    return 0;
}

}  // namespace

CPasteKeys PasteKeys(const std::string& utf8, size_t limit)
{
    CPasteKeys result;
    result.strKeys.reserve(std::min(limit, utf8.size()));
    size_t length = 1;
    for (size_t i = 0; i < utf8.size(); i += length) {
        const char32_t code = Decode(utf8, i, length);
        // CR LF is one line break.
        if (code == static_cast<char32_t>(CR_BYTE) && i + 1 < utf8.size() && utf8[i + 1] == LF_BYTE)
            length = 2;
        const char key = code == NOT_UTF8 ? 0 : KeyFor(code);
        if (key == 0 || result.strKeys.size() >= limit) {
            ++result.nLeftOut;
            continue;
        }
        result.strKeys += key;
    }
    return result;
}

// ---------------------------------------------------------------------------
// Folders

std::string HomeFolder()
{
    const char* home = std::getenv("HOME");
    if (home && *home)
        return home;
    const passwd* entry = getpwuid(getuid());
    return entry && entry->pw_dir ? entry->pw_dir : "/";
}

namespace {

// The most of user-dirs.dirs read: a few lines in practice.
constexpr size_t USER_DIRS_MAX_BYTES = 64 * 1024;

// The whole of a small regular file; empty when it is missing, is not a
// regular file (a FIFO would hold the window) or cannot be read.
std::string ReadSmallFile(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return std::string();
    struct stat info {};
    std::string text;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        char buf[4096];
        ssize_t n = 0;
        while (text.size() < USER_DIRS_MAX_BYTES && (n = read(fd, buf, sizeof buf)) > 0)
            text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

// The folder of one line's value ("$HOME/..." or "/..." in double quotes,
// with \ before ", \, $ and `); empty when the value is not of that form.
std::string UserDirValue(const std::string& value, const std::string& home)
{
    static const std::string kHome = "$HOME";
    if (value.size() < 2 || value[0] != '"')
        return std::string();
    size_t at = 1;
    std::string folder;
    if (value.compare(at, kHome.size(), kHome) == 0 &&
        (value[at + kHome.size()] == '/' || value[at + kHome.size()] == '"')) {
        folder = home;
        at += kHome.size();
    } else if (value[at] != '/') {
        return std::string();  // a relative path: the format has none
    }
    for (; at < value.size(); ++at) {
        if (value[at] == '"')
            return folder;
        if (value[at] == '\\' && at + 1 < value.size())
            ++at;
        folder += value[at];
    }
    return std::string();  // no closing quote
}

}  // namespace

std::string UserDirFromText(const std::string& text, const std::string& name, const std::string& home)
{
    const std::string key = "XDG_" + name + "_DIR=";
    std::string folder;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        line.erase(0, line.find_first_not_of(" \t"));
        // As the shell that reads the file would: the last line that sets it.
        if (line.compare(0, key.size(), key) == 0)
            folder = UserDirValue(line.substr(key.size()), home);
    }
    return folder;
}

std::string PicturesFolder()
{
    // The file itself, not xdg-user-dir: its shell would strip quotes,
    // expand $ and join spaces in the folder's name.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const std::string home = HomeFolder();
    const std::string folder = config != nullptr && config[0] == '/' ? config : home + "/.config";
    const std::string pictures = UserDirFromText(ReadSmallFile(folder + "/user-dirs.dirs"), "PICTURES", home);
    return pictures.empty() ? home : pictures;
}

std::string ShortPath(const std::string& path)
{
    std::string home = HomeFolder();
    while (home.size() > 1 && home.back() == '/')
        home.pop_back();
    if (home.size() > 1 && path.size() > home.size() && path.compare(0, home.size(), home) == 0 &&
        path[home.size()] == '/')
        return "~" + path.substr(home.size());
    return path;
}

std::string DisplayName(const std::string& path)
{
    std::string shown;
    size_t length = 1;
    for (size_t i = 0; i < path.size(); i += length) {
        if (Decode(path, i, length) == NOT_UTF8)
            shown += REPLACEMENT_UTF8;
        else
            shown.append(path, i, length);
    }
    return shown;
}

namespace {

bool WriteAll(int fd, const std::string& bytes, std::string* reason)
{
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *reason = std::strerror(n < 0 ? errno : ENOSPC);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // Some file systems report a full disk only when the data goes out.
    if (fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
        *reason = std::strerror(errno);
        return false;
    }
    return true;
}

// Puts the finished temporary file at a free name; the name of a picture
// made meanwhile is never replaced.
std::string LinkIntoPlace(const std::string& temporary, const std::string& base, const std::string& extension,
                          std::string* reason)
{
    for (int n = 1; n <= MAX_SAME_NAME; ++n) {
        const std::string name = base + (n == 1 ? "" : "-" + std::to_string(n)) + extension;
        if (link(temporary.c_str(), name.c_str()) == 0)
            return name;
        if (errno == EEXIST)
            continue;
        if (errno != EPERM && errno != ENOSYS && errno != EOPNOTSUPP) {
            *reason = std::strerror(errno);
            return std::string();
        }
        // A file system without hard links: the name is checked, then taken.
        struct stat info {};
        if (lstat(name.c_str(), &info) == 0)
            continue;
        if (rename(temporary.c_str(), name.c_str()) == 0)
            return name;
        *reason = std::strerror(errno);
        return std::string();
    }
    *reason = std::strerror(EEXIST);
    return std::string();
}

}  // namespace

std::string WriteNewFile(const std::string& folder, const std::string& stem, const std::string& extension,
                         const std::string& bytes, std::string* reason)
{
    std::string temporary = folder + "/." + stem + "-XXXXXX";
    // mkostemp creates the file with O_EXCL and mode 0600: never through a link.
    const int fd = mkostemp(&temporary[0], O_CLOEXEC);
    if (fd < 0) {
        *reason = std::strerror(errno);
        return std::string();
    }
    const bool written = WriteAll(fd, bytes, reason);
    const int closed = close(fd);
    if (written && closed != 0)
        *reason = std::strerror(errno);
    std::string path;
    if (written && closed == 0)
        path = LinkIntoPlace(temporary, folder + "/" + stem, extension, reason);
    unlink(temporary.c_str());  // gone after a rename, which is fine
    return path;
}
