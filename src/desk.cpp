// The operator's desk without a window: paste decoding and the pictures folder.
#include "desk.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace {

constexpr unsigned char FIRST_KEY = 0x20;
constexpr unsigned char LAST_KEY = 0x7E;
constexpr char32_t POUND_SIGN = 0xA3;
// The key whose character the screen shows as the pound sign.
constexpr char POUND_KEY = '#';
constexpr char CR_BYTE = '\r';
constexpr char LF_BYTE = '\n';
constexpr char32_t NOT_UTF8 = 0xFFFFFFFF;
constexpr int TOOL_WAIT_MS = 2000;
// Names of one stem a new file tries before it gives up.
constexpr int MAX_SAME_NAME = 1000;
const char REPLACEMENT_UTF8[] = "\xEF\xBF\xBD";

bool IsContinuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

// One character at text[i]: its code and length in bytes, or NOT_UTF8 and
// a length of 1 for a byte that starts no well-formed sequence (overlong
// forms, surrogates and codes past U+10FFFF included).
char32_t Decode(const std::string& text, size_t i, size_t& length)
{
    length = 1;
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80)
        return lead;
    size_t need = 0;
    char32_t code = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        code = lead & 0x0F;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        code = lead & 0x07;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return NOT_UTF8;
    }
    if (i + need >= text.size())
        return NOT_UTF8;
    const unsigned char second = static_cast<unsigned char>(text[i + 1]);
    if (second < low || second > high)
        return NOT_UTF8;
    for (size_t k = 1; k <= need; ++k) {
        const unsigned char byte = static_cast<unsigned char>(text[i + k]);
        if (!IsContinuation(byte))
            return NOT_UTF8;
        code = (code << 6) | (byte & 0x3F);
    }
    length = need + 1;
    return code;
}

// The key that types a character, PASTE_RETURN for a line break, or 0.
char KeyFor(char32_t code)
{
    if (code >= FIRST_KEY && code <= LAST_KEY)
        return static_cast<char>(code);
    if (code == POUND_SIGN)
        return POUND_KEY;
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

// Runs xdg-user-dir PICTURES and returns the first line it prints; empty when
// the tool is missing, fails or takes too long.
std::string AskUserDirs()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return std::string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    char tool[] = "xdg-user-dir";
    char which[] = "PICTURES";
    char* argv[] = {tool, which, nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, tool, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(TOOL_WAIT_MS);
    while (spawned == 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buf[512];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (spawned != 0)
        return std::string();
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= end) {
            kill(pid, SIGKILL);  // it never finished: its answer is not taken
            waitpid(pid, &status, 0);
            return std::string();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::string();
    return out.substr(0, out.find('\n'));
}

}  // namespace

std::string PicturesFolder()
{
    const std::string folder = AskUserDirs();
    if (!folder.empty() && folder[0] == '/')
        return folder;
    return HomeFolder();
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
