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
    // Starts over with these paths, taking their present state as known.
    void Watch(const std::vector<std::string>& vPaths);

    // Looks at the files again. A change counts once the files have looked
    // the same twice in a row, so that a save caught halfway (a file
    // truncated but not yet written, or briefly gone while an editor renames
    // it) is not taken for the new state. Returns true when such a change has
    // come and every file is a regular file again; strChanged then names the
    // files that changed. A file that has gone, or is no longer a regular
    // file, is described in vProblems once for each such state.
    bool Look(std::string& strChanged, std::vector<std::string>& vProblems);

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
    std::vector<CState> m_vActed;  // when a change was last taken up
};

}  // namespace vhost
