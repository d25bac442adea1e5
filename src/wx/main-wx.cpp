// Program entry: validates the command line and opens the main window.
#include <wx/app.h>
#include <wx/cmdline.h>
#include <wx/log.h>

#include <cstdio>

#include "velmarFrame.h"

class VelmarApp : public wxApp {
public:
    VelmarApp() { VelmarInstallAssertHandler(); }
    bool Initialize(int& argc, wxChar** argv) override;
    bool OnInit() override;
    void OnInitCmdLine(wxCmdLineParser& parser) override;
    bool OnCmdLineParsed(wxCmdLineParser& parser) override;
};

wxIMPLEMENT_APP_NO_MAIN(VelmarApp);

namespace {

// Exit status of a start without a display to open the window on.
constexpr int EXIT_NO_DISPLAY = 1;
bool g_bNoDisplay = false;

}  // namespace

bool VelmarApp::Initialize(int& argc, wxChar** argv)
{
    // The toolkit's own words about a missing display name neither what is
    // needed nor what runs without one.
    bool started = false;
    {
        wxLogNull quiet;
        started = wxApp::Initialize(argc, argv);
    }
    if (!started) {
        g_bNoDisplay = true;
        std::fputs("velmar: needs a graphical display, and none could be opened (is DISPLAY set?)\n"
                   "velmar: velmar-drive runs the terminal without one\n",
                   stderr);
    }
    return started;
}

bool VelmarApp::OnInit()
{
    // The toolkit's own error messages go to standard error too: no dialog
    // may ever stop the terminal.
    delete wxLog::SetActiveTarget(new wxLogStderr);
    // The base start-up parses the line; on an error it prints the usage
    // text on standard error and the program ends before any window exists.
    if (!wxApp::OnInit())
        return false;
    auto* frame = new VelmarFrame();
    // Before the first attempt, so that the log holds the whole conversation.
    frame->StartLineLogFromEnvironment();
    frame->SetupFromArgs(argc, argv);
    frame->Show(true);
    return true;
}

void VelmarApp::OnInitCmdLine(wxCmdLineParser& parser)
{
    // Exactly the five options: no help or verbose switch of the toolkit's.
    parser.AddOption("h", "", "hostname", wxCMD_LINE_VAL_STRING, 0);
    parser.AddOption("p", "", "port", wxCMD_LINE_VAL_STRING, 0);
    parser.AddOption("address", "", "device address (octal)", wxCMD_LINE_VAL_STRING, 0);
    parser.AddOption("connect", "", "auto-connect (yes/no)", wxCMD_LINE_VAL_STRING, 0);
    parser.AddOption("qlsa", "", "QLSA address", wxCMD_LINE_VAL_STRING, 0);
}

bool VelmarApp::OnCmdLineParsed(wxCmdLineParser&)
{
    return true;
}

int main(int argc, char** argv)
{
    const int status = wxEntry(argc, argv);
    return g_bNoDisplay ? EXIT_NO_DISPLAY : status;
}
