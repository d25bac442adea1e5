// The tools' socket loop: one epoll set for every descriptor a tool waits on
// and the deadlines of what it serves, kept in order, so that a wake costs
// what is ready and what is due, not the number of terminals. A stop signal
// (stopsignal.h) wakes the wait at once.
#pragma once

#include <sys/epoll.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

namespace vtools {

// Milliseconds on the steady clock.
int64_t NowMs();

// When each numbered item (a terminal, a connection) is next due, earliest
// first; an item has one deadline at most.
class CDeadlineSet {
public:
    static constexpr int64_t NONE = INT64_MAX;

    // Replaces the item's deadline; NONE takes it out.
    void Set(size_t nItem, int64_t nWhenMs);
    int64_t Of(size_t nItem) const;
    // NONE when nothing is due at all.
    int64_t Earliest() const;
    // The items due at nNowMs, earliest first. Taken as a list before any
    // is served: an item whose next deadline is due at once waits for the
    // next wake rather than being served twice now.
    std::vector<size_t> Due(int64_t nNowMs) const;
    bool Empty() const { return m_set.empty(); }

private:
    std::set<std::pair<int64_t, size_t>> m_set;
    std::vector<int64_t> m_vWhen;  // by item; NONE for none
};

class CEventLoop {
public:
    // Events taken from the set at one wake; the rest wait for the next.
    static constexpr int EVENTS_PER_WAIT = 256;

    CEventLoop();
    ~CEventLoop();
    CEventLoop(const CEventLoop&) = delete;
    CEventLoop& operator=(const CEventLoop&) = delete;

    // False when the set could not be made (errno says why).
    bool IsOpen() const { return m_fd >= 0; }
    // nEvents as epoll's (EPOLLIN, EPOLLOUT); the tag comes back with them.
    bool Add(int fd, uint32_t nEvents, uint64_t nTag);
    bool Change(int fd, uint32_t nEvents, uint64_t nTag);
    void Remove(int fd);

    // How long to wait from nNowMs: at most nMaxWaitMs, not past the
    // earliest deadline, never less than 0.
    int WaitMs(int64_t nNowMs, int64_t nMaxWaitMs) const;
    // Waits up to nWaitMs for the descriptors; the number of events ready
    // (0 after a signal or at the time), -1 when waiting failed.
    int Wait(int nWaitMs);
    uint64_t Tag(int k) const { return m_events[k].data.u64; }
    uint32_t Events(int k) const { return m_events[k].events; }

    CDeadlineSet& Deadlines() { return m_deadlines; }
    const CDeadlineSet& Deadlines() const { return m_deadlines; }

private:
    int m_fd = -1;
    bool m_bStopWatched = false;
    epoll_event m_events[EVENTS_PER_WAIT];
    CDeadlineSet m_deadlines;
};

}  // namespace vtools
