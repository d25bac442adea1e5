// Watching files by looking at them.
#include "filewatch.h"

#include <sys/stat.h>

namespace vhost {

namespace {

constexpr int64_t NS_PER_S = 1000000000;

int64_t Nanoseconds(const timespec& ts)
{
    return static_cast<int64_t>(ts.tv_sec) * NS_PER_S + ts.tv_nsec;
}

}  // namespace

bool CFileWatch::CState::operator==(const CState& other) const
{
    return m_eKind == other.m_eKind && m_nDevice == other.m_nDevice && m_nInode == other.m_nInode &&
           m_nSize == other.m_nSize && m_nModifiedNs == other.m_nModifiedNs && m_nChangedNs == other.m_nChangedNs;
}

CFileWatch::CState CFileWatch::StateOf(const std::string& strPath)
{
    CState state;
    struct stat st {};
    if (stat(strPath.c_str(), &st) != 0)
        return state;
    // Only a regular file's identity and times matter: a directory in its
    // place is one state however often its entries change.
    if (S_ISDIR(st.st_mode)) {
        state.m_eKind = KIND_DIRECTORY;
        return state;
    }
    if (!S_ISREG(st.st_mode)) {
        state.m_eKind = KIND_OTHER;
        return state;
    }
    state.m_eKind = KIND_REGULAR;
    state.m_nDevice = static_cast<uint64_t>(st.st_dev);
    state.m_nInode = static_cast<uint64_t>(st.st_ino);
    state.m_nSize = static_cast<int64_t>(st.st_size);
    state.m_nModifiedNs = Nanoseconds(st.st_mtim);
    state.m_nChangedNs = Nanoseconds(st.st_ctim);
    return state;
}

std::vector<CFileWatch::CState> CFileWatch::States() const
{
    std::vector<CState> vStates;
    vStates.reserve(m_vPaths.size());
    for (const std::string& strPath : m_vPaths)
        vStates.push_back(StateOf(strPath));
    return vStates;
}

void CFileWatch::Watch(const std::vector<std::string>& vPaths, int64_t nNowMs)
{
    m_vPaths = vPaths;
    m_vSeen = States();
    m_vActed = m_vSeen;
    m_nSeenSinceMs = nNowMs;
}

std::string CFileWatch::Problem(const std::string& strPath, EKind eKind)
{
    switch (eKind) {
    case KIND_MISSING: return strPath + " is gone";
    case KIND_DIRECTORY: return strPath + " is now a directory";
    case KIND_OTHER: return strPath + " is not a regular file";
    case KIND_REGULAR: break;
    }
    return std::string();
}

bool CFileWatch::Look(int64_t nNowMs, std::string& strChanged, std::vector<std::string>& vProblems)
{
    std::vector<CState> vNow = States();
    if (vNow != m_vSeen) {
        m_vSeen = vNow;
        m_nSeenSinceMs = nNowMs;
        return false;
    }
    if (vNow == m_vActed || nNowMs - m_nSeenSinceMs < QUIET_MS)
        return false;
    // The first file, the one named on the command line, must be a regular
    // file to be loaded; one that is still missing from an earlier look is
    // not reported again. The files it names are read by the load, which
    // says what is wrong with them, so that a script that no longer names a
    // file that is gone or odd is taken up.
    const bool bLoadable = vNow.empty() || vNow[0].m_eKind == KIND_REGULAR;
    strChanged.clear();
    for (size_t i = 0; i < vNow.size(); ++i) {
        if (vNow[i] == m_vActed[i])
            continue;
        if (vNow[i].m_eKind != KIND_REGULAR)
            vProblems.push_back(Problem(m_vPaths[i], vNow[i].m_eKind));
        strChanged += (strChanged.empty() ? "" : ", ") + m_vPaths[i];
    }
    m_vActed = vNow;
    return bLoadable;
}

}  // namespace vhost
