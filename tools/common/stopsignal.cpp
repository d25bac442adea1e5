// The stop signal: a flag for the loop's condition and a pipe for its wait.
#include "stopsignal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace vtools {

namespace {

volatile std::sig_atomic_t g_bStop = 0;
int g_fdStopRead = -1;
int g_fdStopWrite = -1;

void OnStopSignal(int)
{
    const int nSavedErrno = errno;
    g_bStop = 1;
    // A full pipe is readable already.
    const char cStop = 's';
    if (g_fdStopWrite >= 0 && write(g_fdStopWrite, &cStop, 1) < 0) {
    }
    errno = nSavedErrno;
}

}  // namespace

void InstallStopSignals()
{
    if (g_fdStopRead >= 0)
        return;
    int fds[2];
    // Without the pipe a signal still sets the flag, and a loop that wakes
    // at its longest sleep sees it then.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        g_fdStopRead = fds[0];
        g_fdStopWrite = fds[1];
    }
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: a signal ends the wait in epoll at once
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

bool StopRequested()
{
    return g_bStop != 0;
}

int StopFd()
{
    return g_fdStopRead;
}

bool IsStopPipe(int fd)
{
    return fd >= 0 && (fd == g_fdStopRead || fd == g_fdStopWrite);
}

}  // namespace vtools
