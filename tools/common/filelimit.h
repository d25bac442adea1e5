// The limit on open files of a program that keeps many connections open:
// the host with many sessions, the driver with many terminals.
#pragma once

namespace vtools {

// Raises this process's limit on open files as far as the system lets it
// (the soft limit to the hard one) and says whether nNeed descriptors fit,
// nNeed counting the standard streams; nLimit is the limit then in force.
// With pOpen, the descriptors already open besides those three (inherited
// from the parent, say) take their share: *pOpen is their number and nLimit
// the limit less them. The stop signal's pipe is the tool's own and is not
// counted: the tool's spare descriptors hold it.
bool FitOpenFiles(unsigned long long nNeed, unsigned long long& nLimit, unsigned long long* pOpen = nullptr);

}  // namespace vtools
