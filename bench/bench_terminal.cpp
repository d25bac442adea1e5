// Speed of the paths the host and the keyboard drive: host reads through the
// window's framing and the interpreter, beside a plain pass over the same
// bytes (the memory-speed limit), and the transmit block.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "commssocket-wx.h"
#include "forms.h"
#include "toolkit_main.h"
#include "velmarFrame.h"
#include "vt7181.h"

namespace {

constexpr int FORM_COUNT = 4;

std::vector<std::string> Forms()
{
    return benchforms::Forms(FORM_COUNT);
}

// The read as the link hands it over: one event, byte codes as characters.
wxCommandEvent ReadEvent(const std::string& bytes)
{
    wxCommandEvent event(EVT_COMMS_DATARX, 0);
    event.SetString(wxString::From8BitData(bytes.data(), bytes.size()));
    return event;
}

int64_t TotalSize(const std::vector<std::string>& forms)
{
    int64_t total = 0;
    for (const std::string& f : forms)
        total += static_cast<int64_t>(f.size());
    return total;
}

// The memory-speed limit: one pass over the same bytes, XOR of every byte.
void BM_XorLimit(benchmark::State& state)
{
    const std::vector<std::string> forms = Forms();
    for (auto _ : state) {
        unsigned char check = 0;
        for (const std::string& form : forms)
            for (char c : form)
                check ^= static_cast<unsigned char>(c);
        benchmark::DoNotOptimize(check);
    }
    state.SetBytesProcessed(state.iterations() * TotalSize(forms));
    state.counters["form_bytes"] = static_cast<double>(forms[0].size());
}
BENCHMARK(BM_XorLimit);

// Host reads of whole forms through the shown window's read handler: framing,
// block check, interpretation, the status field. Not connected, so no reply
// goes out; paints wait for the event loop and are measured on their own.
void BM_InterpretForms(benchmark::State& state)
{
    auto* frame = new VelmarFrame();
    frame->Show();
    frame->Terminal()->m_nQLSA = 0x2C;
    frame->Terminal()->VDU_Setup(CString(""));
    std::vector<wxCommandEvent> reads;
    const std::vector<std::string> forms = Forms();
    for (const std::string& form : forms)
        reads.push_back(ReadEvent(form));
    for (auto _ : state)
        for (wxCommandEvent& read : reads)
            frame->OnDataRx(read);
    state.SetBytesProcessed(state.iterations() * TotalSize(forms));
    frame->Destroy();
}
BENCHMARK(BM_InterpretForms);

// A terminal without a window, set up as the main window sets it up.
void SetUp(CVT7181& vt)
{
    vt.Init();
    vt.m_nQLSA = 0x2C;
    vt.VDU_Setup(CString(""));
}

void BM_Poll(benchmark::State& state)
{
    CVT7181 vt;
    SetUp(vt);
    const std::string poll = {char(SYN), char(SYN), char(EOT), 0x2C, 0x01, 0x05};
    for (auto _ : state)
        benchmark::DoNotOptimize(vt.ProcessData(static_cast<int>(poll.size()), poll));
}
BENCHMARK(BM_Poll);

void BM_TransmitFullScreen(benchmark::State& state)
{
    CVT7181 vt;
    SetUp(vt);
    const std::string form = Forms()[0];
    vt.ProcessData(static_cast<int>(form.size()), form);
    vt.GotoRowCol(24, 79);
    for (auto _ : state)
        vt.KeyboardAction(KB_TRANSMIT, false, false, false, 0);
    state.counters["block"] = vt.m_nTxLength;
}
BENCHMARK(BM_TransmitFullScreen);

}  // namespace

int main(int argc, char** argv)
{
    return RunBenchmarksWithToolkit(argc, argv);
}
