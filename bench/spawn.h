// Starting whole programs from a benchmark: a child with its standard
// streams where the benchmark wants them, which dies with the benchmark so
// that none outlives a killed run.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace benchspawn {

// Starts args (the program found on PATH unless given with a path) with
// standard input from /dev/null, standard output to fdOut and standard
// error to fdErr (-1: /dev/null), in a process group of its own when
// bOwnGroup. Returns the child's pid, or -1.
inline pid_t Spawn(std::vector<std::string> args, int fdOut, int fdErr, bool bOwnGroup)
{
    std::vector<char*> argv;
    for (std::string& s : args)
        argv.push_back(&s[0]);
    argv.push_back(nullptr);
    const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0)
        return -1;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // Nothing but system calls until exec.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        if (bOwnGroup)
            setpgid(0, 0);
        dup2(devNull, 0);
        dup2(fdOut >= 0 ? fdOut : devNull, 1);
        dup2(fdErr >= 0 ? fdErr : devNull, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(devNull);
    return pid;
}

}  // namespace benchspawn
