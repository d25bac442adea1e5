// Reading the X selection (PRIMARY, or CLIPBOARD) without ever holding the
// window: a thread of its own asks the selection's owner over a connection
// of its own to the X server, gives up when the owner does not answer within
// a deadline, and posts what it got to the window as an event.
#pragma once

#include <wx/event.h>

#include <pthread.h>

#include <atomic>
#include <string>

extern const wxEventTypeTag<wxCommandEvent> EVT_SELECTION_READ;

// How long a selection's owner may take to answer, for the whole answer or,
// in a long one sent in parts, for each part.
constexpr int SELECTION_DEADLINE_MS = 1500;
// How long the whole answer may take, however often its parts come: an owner
// that drips parts or never sends the last one is given up on after this.
constexpr int SELECTION_TOTAL_DEADLINE_MS = 5000;
// The most of a selection taken: far more than a screen holds.
constexpr size_t SELECTION_MAX_BYTES = 64u * 1024 * 1024;

// What EVT_SELECTION_READ's GetInt says; its string holds the bytes, one
// character per byte.
enum ESelectionResult {
    SELECTION_TEXT = 0,    // the owner gave text (UTF-8 as it gave it)
    SELECTION_EMPTY,       // no owner, or nothing as text
    SELECTION_NO_ANSWER,   // the owner did not answer within the deadline
    SELECTION_NO_DISPLAY,  // the X server could not be reached
};

class CSelectionReader {
public:
    CSelectionReader() = default;
    ~CSelectionReader();
    CSelectionReader(const CSelectionReader&) = delete;
    CSelectionReader& operator=(const CSelectionReader&) = delete;

    // Starts a read for handler; false while an earlier one still runs. A
    // reading thread that cannot be made is an owner that did not answer.
    bool Start(wxEvtHandler* handler, bool primary, int deadlineMs = SELECTION_DEADLINE_MS);
    bool Busy() const { return m_bBusy; }

    // How the reading thread is made; tests put a failing one in its place.
    using ThreadCreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static ThreadCreateFn s_pfnThreadCreate;

private:
    static void* ReadThread(void* self);
    void Run();
    void Post(wxEvtHandler* handler, ESelectionResult result, const std::string& bytes);

    pthread_t m_hThread{};
    bool m_bThread = false;
    wxEvtHandler* m_pHandler = nullptr;
    bool m_bPrimary = true;
    int m_nDeadlineMs = SELECTION_DEADLINE_MS;
    std::atomic<bool> m_bBusy{false};
    std::atomic<bool> m_bCancelled{false};
};
