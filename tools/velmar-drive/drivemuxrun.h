// velmar-drive --stdio --terminals N: N terminals driven from one standard
// input, each connecting on its first command.
#pragma once

#include "driveoptions.h"

namespace vdrive {

// Runs until standard input ends and every command read has had its reply,
// or a signal; returns the exit code (0, or 2 when N terminals cannot have
// their descriptors).
int RunMultiplexed(const CDriveOptions& options);

}  // namespace vdrive
