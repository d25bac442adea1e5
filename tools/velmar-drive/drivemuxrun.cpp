// Many terminals on one standard input: each line goes to the terminal it
// names, whose connection is made on its first command; each terminal's
// replies carry its number and leave as they complete, so a terminal that
// waits for its host holds up no other.
#include "drivemuxrun.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "drivelink.h"
#include "drivemany.h"
#include "drivemux.h"
#include "drivescript.h"

namespace vdrive {

namespace {

void WriteReply(const std::string& strJson)
{
    std::fwrite(strJson.data(), 1, strJson.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// A terminal of the many: its replies name it.
class CMuxConnection : public CDriveConnection {
public:
    CMuxConnection(const CSessionOptions& options, const std::string& strHost, int nPort)
        : CDriveConnection(options, strHost, nPort), m_nTerminal(options.m_nNumber)
    {
    }
    void Output(const std::string& strText) override { WriteReply(MuxReply(m_nTerminal, strText)); }

private:
    int m_nTerminal;
};

// The terminals, made as their first commands come.
class CMuxTerminals {
public:
    CMuxTerminals(const CDriveOptions& options, CDriveLink& link)
        : m_options(options), m_link(link), m_vTerminals(static_cast<size_t>(options.m_nTerminals)),
          m_vQuit(m_vTerminals.size(), false)
    {
    }

    void Line(const std::string& strLine)
    {
        ++m_nLine;
        // Blank and comment lines get no reply, as with one terminal.
        const size_t nFirst = strLine.find_first_not_of(" \t\r");
        if (nFirst == std::string::npos || strLine[nFirst] == '#')
            return;
        CMuxLine line;
        std::string strError;
        if (strLine.size() > MAX_LINE_BYTES)
            strError = "the line is longer than " + std::to_string(MAX_LINE_BYTES) + " bytes";
        else if (ParseMuxLine(strLine, m_options.m_nFirstTerminal, m_options.m_nTerminals, line, strError))
            strError = Refusal(line);
        if (!strError.empty()) {
            const std::string strReply = MuxLineError(m_nLine, strError);
            WriteReply(line.m_nTerminal > 0 ? MuxReply(line.m_nTerminal, strReply) : strReply);
            return;
        }
        Terminal(line.m_nTerminal).Session().AddLine(line.m_strCommand, m_nLine);
    }

    void End()
    {
        for (const auto& pTerminal : m_vTerminals)
            if (pTerminal)
                pTerminal->Session().EndOfInput();
    }

private:
    // Why a line that reads well is not run: nothing, a terminal that has
    // quit, or one with too many commands waiting. A command that does not
    // parse goes to its terminal, whose reply says why in its turn.
    std::string Refusal(const CMuxLine& line)
    {
        const size_t nIndex = Index(line.m_nTerminal);
        const std::string strTerminal = "terminal " + std::to_string(line.m_nTerminal);
        if (m_vQuit[nIndex])
            return strTerminal + " has quit";
        if (m_vTerminals[nIndex] && m_vTerminals[nIndex]->Session().Queued() >= MAX_MUX_QUEUED)
            return strTerminal + " has " + std::to_string(MAX_MUX_QUEUED) + " commands waiting already";
        CDriveCommand command;
        bool bEmpty = false;
        std::string strError;
        const bool bParsed = ParseCommandLine(line.m_strCommand, command, bEmpty, strError);
        if (bParsed && bEmpty)
            return "\"cmd\" holds no command";
        if (bParsed && command.m_eKind == CMD_QUIT)
            m_vQuit[nIndex] = true;
        return std::string();
    }

    // Where a terminal's number, from --first-terminal on, is kept.
    size_t Index(int nTerminal) const { return static_cast<size_t>(nTerminal - m_options.m_nFirstTerminal); }

    CMuxConnection& Terminal(int nTerminal)
    {
        std::unique_ptr<CMuxConnection>& pTerminal = m_vTerminals[Index(nTerminal)];
        if (pTerminal)
            return *pTerminal;
        CSessionOptions session;
        session.m_nQLSA = static_cast<unsigned char>(m_options.m_nQLSA);
        session.m_nAddress = m_options.m_nAddress;
        session.m_bStdio = true;
        session.m_bTrace = m_options.m_bTrace;
        session.m_nTimeoutMs = m_options.m_nTimeoutMs;
        session.m_strName = "stdin";
        session.m_nNumber = nTerminal;
        pTerminal = std::make_unique<CMuxConnection>(session, m_options.m_strHost, m_options.m_nPort);
        pTerminal->SetPrefix("[" + std::to_string(nTerminal) + "] ");
        m_link.Add(pTerminal.get());
        return *pTerminal;
    }

    const CDriveOptions& m_options;
    CDriveLink& m_link;
    std::vector<std::unique_ptr<CMuxConnection>> m_vTerminals;  // by number, the first at [0]
    std::vector<bool> m_vQuit;
    int m_nLine = 0;
};

}  // namespace

int RunMultiplexed(const CDriveOptions& options)
{
    std::string strError;
    if (!MakeRoomForTerminals(options.m_nTerminals, strError)) {
        std::fprintf(stderr, "velmar-drive: %s\n", strError.c_str());
        return EXIT_USAGE;
    }
    CDriveLink link(options.m_strHost, options.m_nPort, options.m_nTimeoutMs);
    CMuxTerminals terminals(options, link);
    CLineSource source(
        STDIN_FILENO, [&](const std::string& strLine) { terminals.Line(strLine); }, [&]() { terminals.End(); });
    link.SetLineSource(&source);
    link.SetRunUntilInputEnds();
    link.Run();
    // Standard input closed or a signal: each is a clean end.
    return EXIT_PASSED;
}

}  // namespace vdrive
