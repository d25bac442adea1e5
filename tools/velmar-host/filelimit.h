// The limit on open files of a program that keeps many connections open:
// the host with many sessions, the driver with many terminals.
#pragma once

namespace vhost {

// Raises this process's limit on open files as far as the system lets it
// (the soft limit to the hard one) and says whether nNeed descriptors fit,
// nNeed counting the standard streams. Descriptors already open besides
// those three (inherited from the parent, say) take their share of the
// limit: nLimit is the limit then in force less them.
bool FitOpenFiles(unsigned long long nNeed, unsigned long long& nLimit);

// Descriptors this process has open besides the standard streams.
unsigned long long OpenFilesBesidesStandard();

}  // namespace vhost
