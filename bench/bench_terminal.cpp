// Speed of the paths the host and the keyboard drive: host reads through the
// window's framing and the interpreter, beside a plain pass over the same
// bytes (the memory-speed limit), and the transmit block.
#include <benchmark/benchmark.h>
#include <wx/app.h>
#include <wx/init.h>

#include <cstdio>
#include <string>
#include <vector>

#include "commssocket-wx.h"
#include "velmarFrame.h"
#include "vt7181.h"

namespace {

constexpr int FORM_COUNT = 4;
constexpr unsigned char ADDRESS_BIAS = 0x20;
constexpr unsigned char MESSAGE_ADDRESS = 0x01;

std::string Message(const std::string& text)
{
    std::string frame = {char(SYN), char(SYN), char(SOH), char(MESSAGE_ADDRESS), 0x01, char(STX)};
    unsigned char check = STX;
    for (char c : text)
        check ^= static_cast<unsigned char>(c);
    check ^= ETX;
    frame += text;
    frame.push_back(char(ETX));
    frame.push_back(char(check));
    return frame;
}

std::string At(int row, int column)
{
    return {char(VT), char(ADDRESS_BIAS + row), char(HT), char(ADDRESS_BIAS + column)};
}

// A full 80 x 25 form as a host application draws it: cleared screen,
// addressed labels and fields, a flashing field now and then, line ends that
// clear the rest of a row. The variant changes the texts and the layout a
// little, so that no two reads are the same. About 2 KB each.
std::string FormText(int variant)
{
    static const char* const kLabels[] = {"Customer name  ", "Account number ", "Delivery street",
                                          "Town / postcode", "Order reference", "Quantity       "};
    std::string text = {char(ESC), '5', char(DC1)};
    text += At(0, 20) + "ORDER ENTRY - SCREEN " + std::to_string(variant + 1);
    for (int row = 2; row < 24; ++row) {
        const int column = (row + variant) % 3 == 0 ? 2 : 4;
        text += At(row, column) + char(DC1) + kLabels[(row + variant) % 6] + " : ";
        text += char(row % 7 == 3 ? DC3 : DC4);
        text += std::string(static_cast<size_t>(22 + (row * 5 + variant) % 18), char('a' + (row + variant) % 26));
        text += char(DC1);
        text += " (" + std::to_string(row * 37 + variant) + ")";
        text += At(row, 58) + "Code " + char(DC4) + std::to_string(100000 + row * 7919 + variant) + char(DC1);
        if (row % 4 == 0)
            text += char(LF);  // ends the row: the rest of it is cleared
    }
    text += At(24, 0) + char(DC2) + "F1 help  F2 lookup  F5 send  F10 leave" + char(DC1);
    text += At(2, 22) + char(ESC) + '6';
    return text;
}

std::vector<std::string> Forms()
{
    std::vector<std::string> forms;
    for (int v = 0; v < FORM_COUNT; ++v)
        forms.push_back(Message(FormText(v)));
    return forms;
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

void BM_Poll(benchmark::State& state)
{
    CVT7181 vt;
    vt.Init();
    vt.m_nQLSA = 0x2C;
    vt.VDU_Setup(CString(""));
    const std::string poll = {char(SYN), char(SYN), char(EOT), 0x2C, 0x01, 0x05};
    for (auto _ : state)
        benchmark::DoNotOptimize(vt.ProcessData(static_cast<int>(poll.size()), poll));
}
BENCHMARK(BM_Poll);

void BM_TransmitFullScreen(benchmark::State& state)
{
    CVT7181 vt;
    vt.Init();
    vt.m_nQLSA = 0x2C;
    vt.VDU_Setup(CString(""));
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
    benchmark::Initialize(&argc, argv);
    wxApp::SetInstance(new wxApp);
    if (!wxEntryStart(argc, argv)) {
        std::fprintf(stderr, "the toolkit could not start (no X display?)\n");
        return 1;
    }
    wxTheApp->CallOnInit();
    VelmarInstallAssertHandler();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    wxEntryCleanup();
    return 0;
}
