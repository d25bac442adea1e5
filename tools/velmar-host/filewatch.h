// Notices that files have been saved, by looking at them when the caller
// asks: the kind of each path, its device and inode, size and times. A file
// saved by writing it in place and one saved by renaming a new file over it
// both show up, without any notification service of the system.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vhost {

class CFileWatch {
public:
    // A change counts once the files have stayed as they are for this long.
    static constexpr int64_t QUIET_MS = 1000;

    // Starts over with these paths, taking their present state as known.
    void Watch(const std::vector<std::string>& vPaths, int64_t nNowMs);

    // Looks at the files again. A change counts once the files have not
    // changed for QUIET_MS, so that a save caught halfway (a file truncated
    // but not yet written, written in parts with pauses, or briefly gone while
    // an editor renames it) is not taken for the new state. Returns true when
    // such a change has come and the first file is a regular file; strChanged
    // then names the files that changed. A file that has gone, or is no
    // longer a regular file, is described in vProblems once for each such
    // state.
    bool Look(int64_t nNowMs, std::string& strChanged, std::vector<std::string>& vProblems);

    // True while the files are as they were when the last change was taken:
    // what was read of them then is what they hold. A file saved again while
    // it was read is taken up by a later look, once it is quiet.
    bool AsTaken() const { return States() == m_vActed; }

    const std::vector<std::string>& Paths() const { return m_vPaths; }

private:
    enum EKind { KIND_MISSING, KIND_REGULAR, KIND_DIRECTORY, KIND_OTHER };

    struct CState {
        EKind m_eKind = KIND_MISSING;
        uint64_t m_nDevice = 0;
        uint64_t m_nInode = 0;
        int64_t m_nSize = 0;
        int64_t m_nModifiedNs = 0;
        int64_t m_nChangedNs = 0;

        bool operator==(const CState& other) const;
        bool operator!=(const CState& other) const { return !(*this == other); }
    };

    static CState StateOf(const std::string& strPath);
    std::vector<CState> States() const;
    static std::string Problem(const std::string& strPath, EKind eKind);

    std::vector<std::string> m_vPaths;
    std::vector<CState> m_vSeen;   // at the last look
    int64_t m_nSeenSinceMs = 0;    // when the files last looked different
    std::vector<CState> m_vActed;  // when a change was last taken up
};

}  // namespace vhost
