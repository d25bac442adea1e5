// What the benchmarks that run whole programs read and write besides the
// programs themselves: small files, a process's CPU time and resident memory
// from /proc and the kernel, the port a program prints once it listens, and
// which process is the X server that draws for them.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace benchproc {

inline std::string ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

inline bool WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    return static_cast<bool>(file.flush());
}

// CPU seconds (user, system) of a running process, from /proc/PID/stat;
// zero when it cannot be read.
struct CCpu {
    double user = 0.0;
    double system = 0.0;
    double Total() const { return user + system; }
};

inline CCpu ProcessCpu(pid_t pid)
{
    constexpr size_t STAT_UTIME = 11;  // field 14 counted from the state, field 3
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    CCpu cpu;
    if (!std::getline(in, line) || line.rfind(')') == std::string::npos)
        return cpu;
    std::istringstream words(line.substr(line.rfind(')') + 1));
    std::vector<std::string> fields;
    for (std::string word; words >> word;)
        fields.push_back(word);
    if (fields.size() <= STAT_UTIME + 1)
        return cpu;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    cpu.user = std::strtod(fields[STAT_UTIME].c_str(), nullptr) / tick;
    cpu.system = std::strtod(fields[STAT_UTIME + 1].c_str(), nullptr) / tick;
    return cpu;
}

// CPU seconds of a running process, every thread of it, ended ones
// included, to the nanosecond; -1 when it is gone. The kernel keeps this sum
// and /proc/PID/stat gives it in clock ticks of 10 ms, which is too coarse
// for a process that idles: 0.05 % of a core over 10 s is half a tick.
inline double ProcessCpuSeconds(pid_t pid)
{
    clockid_t clock = 0;
    timespec now{};
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &now) != 0)
        return -1.0;
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The machine's load average over the last minute, from /proc/loadavg: how
// much other work shared the cores with a measurement.
inline double LoadAverage()
{
    std::ifstream in("/proc/loadavg");
    double load = 0.0;
    in >> load;
    return load;
}

// The process of the X server named by DISPLAY (":N", on this machine), from
// the credentials of a connection to its local socket; -1 when there is none.
// Its CPU time is the server's share of what a client asks it to draw.
inline pid_t XServerPid()
{
    const char* display = std::getenv("DISPLAY");
    if (!display || display[0] != ':')
        return -1;
    const std::string number(display + 1, std::strcspn(display + 1, "."));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = "/tmp/.X11-unix/X" + number;
    if (path.size() >= sizeof address.sun_path)
        return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    ucred peer{};
    socklen_t size = sizeof peer;
    const bool known = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                       getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.pid > 0;
    close(fd);
    return known ? peer.pid : -1;
}

// Resident memory in kB, from /proc/PID/status; -1 when it cannot be read.
inline long ReadRssKb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + std::strlen("VmRSS:"), nullptr, 10);
    }
    return -1;
}

// The port a program writes into its output file after marker (a whole
// line of it), read until timeoutMs has passed; 0 when it never came.
inline int ListeningPort(const std::string& outPath, const std::string& marker, int timeoutMs, int pollMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        const std::string text = ReadFile(outPath);
        const size_t at = text.find(marker);
        if (at != std::string::npos && text.find('\n', at) != std::string::npos)
            return std::atoi(text.c_str() + at + marker.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
    return 0;
}

}  // namespace benchproc
