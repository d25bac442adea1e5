// The epoll set and the ordered deadlines of velmar-host and velmar-drive.
#include "eventloop.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#include "stopsignal.h"

namespace vtools {

namespace {

// The stop pipe's events carry a tag no tool gives: the tools number their
// items from 0 and tag their own descriptors from the top down.
constexpr uint64_t STOP_TAG = UINT64_MAX / 2;

}  // namespace

int64_t NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void CDeadlineSet::Set(size_t nItem, int64_t nWhenMs)
{
    if (nItem >= m_vWhen.size()) {
        if (nWhenMs == NONE)
            return;
        m_vWhen.resize(nItem + 1, NONE);
    }
    int64_t& nWas = m_vWhen[nItem];
    if (nWas == nWhenMs)
        return;
    if (nWas != NONE)
        m_set.erase({nWas, nItem});
    nWas = nWhenMs;
    if (nWhenMs != NONE)
        m_set.insert({nWhenMs, nItem});
}

int64_t CDeadlineSet::Of(size_t nItem) const
{
    return nItem < m_vWhen.size() ? m_vWhen[nItem] : NONE;
}

int64_t CDeadlineSet::Earliest() const
{
    return m_set.empty() ? NONE : m_set.begin()->first;
}

std::vector<size_t> CDeadlineSet::Due(int64_t nNowMs) const
{
    std::vector<size_t> vDue;
    for (auto it = m_set.begin(); it != m_set.end() && it->first <= nNowMs; ++it)
        vDue.push_back(it->second);
    return vDue;
}

CEventLoop::CEventLoop() : m_fd(epoll_create1(EPOLL_CLOEXEC))
{
    // Left readable once written: every later wait returns at once, and the
    // tool's loop, seeing the stop, ends.
    if (m_fd >= 0 && StopFd() >= 0)
        m_bStopWatched = Add(StopFd(), EPOLLIN, STOP_TAG);
}

CEventLoop::~CEventLoop()
{
    if (m_fd >= 0)
        close(m_fd);
}

bool CEventLoop::Add(int fd, uint32_t nEvents, uint64_t nTag)
{
    epoll_event event {};
    event.events = nEvents;
    event.data.u64 = nTag;
    return epoll_ctl(m_fd, EPOLL_CTL_ADD, fd, &event) == 0;
}

bool CEventLoop::Change(int fd, uint32_t nEvents, uint64_t nTag)
{
    epoll_event event {};
    event.events = nEvents;
    event.data.u64 = nTag;
    return epoll_ctl(m_fd, EPOLL_CTL_MOD, fd, &event) == 0;
}

void CEventLoop::Remove(int fd)
{
    epoll_ctl(m_fd, EPOLL_CTL_DEL, fd, nullptr);
}

int CEventLoop::WaitMs(int64_t nNowMs, int64_t nMaxWaitMs) const
{
    int64_t nWait = nMaxWaitMs;
    if (!m_deadlines.Empty())
        nWait = std::min(nWait, m_deadlines.Earliest() - nNowMs);
    return static_cast<int>(std::clamp<int64_t>(nWait, 0, INT_MAX));
}

int CEventLoop::Wait(int nWaitMs)
{
    const int n = epoll_wait(m_fd, m_events, EVENTS_PER_WAIT, nWaitMs);
    if (n < 0)
        return errno == EINTR ? 0 : -1;
    if (!m_bStopWatched)
        return n;
    // The stop pipe's event is the loop's own: the tools see only theirs.
    int nKept = 0;
    for (int k = 0; k < n; ++k) {
        if (m_events[k].data.u64 != STOP_TAG)
            m_events[nKept++] = m_events[k];
    }
    return nKept;
}

}  // namespace vtools
