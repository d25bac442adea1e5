// Program entry: validates the command line and opens the main window.
#include <wx/app.h>
#include <wx/cmdline.h>
#include <wx/log.h>

#include "velmarFrame.h"

class VelmarApp : public wxApp {
public:
    VelmarApp() { VelmarInstallAssertHandler(); }
    bool OnInit() override;
    void OnInitCmdLine(wxCmdLineParser& parser) override;
    bool OnCmdLineParsed(wxCmdLineParser& parser) override;
};

wxIMPLEMENT_APP_NO_MAIN(VelmarApp);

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
    return wxEntry(argc, argv);
}
