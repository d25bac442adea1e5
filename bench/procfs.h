// What the benchmarks that run whole programs read and write besides the
// programs themselves: small files, a child's CPU time and resident memory
// from /proc, and the port a program prints once it listens.
#pragma once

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
