/*
 * Drives the toolkit's events by hand so that tests can wait for a result within a time limit.
 * PumpUntil alternates its condition with one bounded round of PumpOnce, and PumpFor gives it a
 * condition that never holds. The frame helpers pass a command line in and delete the window.
 */
#include "support_wx.h"

#include "velmarFrame.h"

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/utils.h>

#include <chrono>
#include <thread>

namespace {

void PumpOnce()
{
    if (wxTheApp == nullptr)
        return;
    wxTheApp->ProcessPendingEvents();
    // A bounded round: under a flood of reads the queue is never empty, and
    // the caller's time limit must still be looked at.
    constexpr int MAX_DISPATCHES = 1000;
    wxEventLoopBase* loop = wxEventLoopBase::GetActive();
    if (loop) {
        // Pending is asked first because Dispatch blocks on an empty queue.
        for (int i = 0; i < MAX_DISPATCHES && loop->Pending(); ++i)
            loop->Dispatch();
        return;
    }
    // With no loop running, a temporary one is made active for this round.
    wxEventLoop temp;
    wxEventLoopActivator activate(&temp);
    for (int i = 0; i < MAX_DISPATCHES && temp.Pending(); ++i)
        temp.Dispatch();
    wxTheApp->ProcessPendingEvents();
}

}  // namespace

bool PumpUntil(const std::function<bool()>& pred, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end)
            return pred();
        PumpOnce();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void PumpFor(int ms)
{
    PumpUntil([] { return false; }, ms);
}

bool SetupFrameFromArgs(VelmarFrame& frame, const std::vector<std::wstring>& args)
{
    std::vector<std::wstring> all{L"velmar"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<wchar_t*> argv;
    // Points into all, which must not grow after this.
    for (std::wstring& a : all)
        argv.push_back(&a[0]);
    return frame.SetupFromArgs(static_cast<int>(argv.size()), argv.data());
}

void DestroyFrame(VelmarFrame*& frame)
{
    if (!frame)
        return;
    frame->Destroy();
    // Destroy only marks a frame for deletion in idle time.
    wxTheApp->ProcessIdle();  // deletes the frame
    frame = nullptr;
}
