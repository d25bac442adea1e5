// The TCP link to the host: looks the name up on a resolver thread and connects
// to each address in turn, all within a bounded time, reads on a thread of
// its own and reports connect, data and disconnect as toolkit events. It
// carries bytes both ways unchanged and knows no protocol.
#pragma once

#include <wx/event.h>

#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <vector>

extern const wxEventTypeTag<wxCommandEvent> EVT_COMMS_CONNECT;
extern const wxEventTypeTag<wxCommandEvent> EVT_COMMS_DISCONNECT;
extern const wxEventTypeTag<wxCommandEvent> EVT_COMMS_DATARX;

// One read from the socket asks for at most this many bytes.
constexpr int COMMS_RX_BUFFER = 4096;
// The longest a connection attempt, name lookup included, holds its caller: a
// host that never answers fails the attempt then, as a refusal does.
constexpr int COMMS_CONNECT_LIMIT_MS = 10000;
// Name lookups that never answered and still hold a resolver thread; past
// this many, an attempt fails at once instead of starting another.
constexpr int COMMS_MAX_STRAY_LOOKUPS = 4;

// One address of a host, as the name lookup gives it.
struct CLinkAddress {
    sockaddr_storage address{};
    socklen_t length = 0;
};

class CCommsSocket {
public:
    CCommsSocket();
    ~CCommsSocket();
    CCommsSocket(const CCommsSocket&) = delete;
    CCommsSocket& operator=(const CCommsSocket&) = delete;

    void SetHandler(wxEvtHandler* handler) { m_pHandler = handler; }
    bool Connect(const char* host, unsigned short port);
    // Tries each address in turn until one accepts, within limitMs in all;
    // every address but the last gets an equal share of the time left, so
    // one that never answers cannot use up the others' time.
    bool ConnectToAny(const std::vector<CLinkAddress>& addresses, int limitMs);
    // Why the last Connect failed, as the system words it: "Connection
    // refused", "Connection timed out", or the name lookup's reason.
    const std::string& LastError() const { return m_strLastError; }
    void Close();
    int Send(const void* data, int length);
    int Send(const char* data, int length);

    bool IsConnected() const { return m_bIsConnected; }

    // Bounds the reads posted but not yet handled: once this many wait in the
    // owner's queue, the receive thread reads no more, and TCP holds a
    // flooding host back, until the owner calls ReadHandled. 0: no bound.
    void SetMaxPendingReads(int count) { m_nMaxPending = count; }
    // The owner has handled one EVT_COMMS_DATARX of the current connection.
    void ReadHandled();
    // The owner has handled this EVT_COMMS_DATARX: a read of an earlier
    // connection frees no room in the current one's bound.
    void ReadHandled(const wxCommandEvent& read);

    // Starts the receive thread; pthread_create unless a test replaces it.
    // A failed thread start cannot be provoked on demand with real threads,
    // and Connect must still end closed with its CONNECT matched by a
    // DISCONNECT, so tests swap this out to reach that path.
    using ThreadCreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static ThreadCreateFn s_pfnThreadCreate;

private:
    static void* RecvThread(void* arg);
    // 0 when connected, else the errno that says why.
    int ConnectWithin(const sockaddr* address, socklen_t length, int limitMs);
    bool StartReceiving();
    bool WaitForRoom();
    void PostEvent(const wxEventTypeTag<wxCommandEvent>& type, const wxString& payload = wxString());

    wxEvtHandler* m_pHandler = nullptr;
    int m_nSocket = -1;
    pthread_t m_hRxThread{};
    bool m_bHasRxThread = false;  // pthread_t has no empty value of its own
    std::atomic<bool> m_bIsConnected{false};
    std::atomic<bool> m_bRxRunning{false};
    int m_nMaxPending = 0;
    std::atomic<int> m_nPending{0};
    // Counts connections; each read carries the number of its own.
    int m_nGeneration = 0;
    std::string m_strLastError;
};

// The addresses of host:port, looked up on a thread of its own: false, with
// the reason in *error, when the lookup fails or gives no answer within
// limitMs. A lookup left behind ends on its own and its answer is dropped.
bool ResolveWithin(const char* host, unsigned short port, int limitMs, std::vector<CLinkAddress>* addresses,
                   std::string* error);
