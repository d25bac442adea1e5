// Companion programs in end-to-end tests: velmar-host and velmar-drive as
// child processes without a display, their output read as it grows.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// A program as a child process in its own process group, both of its output
// streams in one temporary file. It gets no DISPLAY: the companions run
// without an X server.
class CToolProcess {
public:
    CToolProcess() = default;
    ~CToolProcess();
    CToolProcess(const CToolProcess&) = delete;
    CToolProcess& operator=(const CToolProcess&) = delete;

    // argv[0] is the program's path.
    bool Start(const std::vector<std::string>& argv);
    std::string Output() const;
    // True when the output holds text at least count times within timeoutMs.
    bool WaitForOutput(const std::string& text, int count, int timeoutMs) const;
    // True when the program ended within timeoutMs; *status is its exit code,
    // or 128 + the signal number.
    bool WaitExit(int timeoutMs, int* status);
    // SIGTERM, then SIGKILL when it does not end within a few seconds.
    void Stop();
    // Sends the running program a signal (SIGHUP, say); false when none runs.
    bool Signal(int nSignal) const;

private:
    pid_t m_nPid = -1;
    int m_nStatus = -1;
    std::string m_strOutFile;
};

// velmar-host on a free loopback port.
class CHostProcess : public CToolProcess {
public:
    // Starts the host with args and waits for the port it reports.
    bool Start(const std::vector<std::string>& args);
    int Port() const { return m_nPort; }

private:
    int m_nPort = 0;
};

// Occurrences of part in text, not overlapping.
int Occurrences(const std::string& text, const std::string& part);
