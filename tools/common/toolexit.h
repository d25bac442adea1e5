// The exit codes that velmar-host, velmar-drive and velmar-web share: a run passed, an
// expectation failed, the command line or a script was wrong, or time (or a
// signal) ran out first. Each program's manual page says when it uses which.
#pragma once

namespace vtools {

constexpr int EXIT_PASSED = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_TIMEOUT = 3;

}  // namespace vtools
