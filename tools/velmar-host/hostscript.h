// Host scripts: a sequence of screens, each with what the terminal should
// send back after it. Also the built-in demo and the comparison of a reply
// with what a script expects.
#pragma once

#include <string>
#include <vector>

namespace vhost {

struct CDataBlock;

// A screen's text fits one read of the terminal (a few KB); its source, with
// comments, is refused beyond this size before a byte of it is read.
constexpr size_t MAX_SCREEN_FILE_BYTES = 64 * 1024;
constexpr size_t MAX_SCRIPT_FILE_BYTES = 1024 * 1024;
// Every screen of a script together.
constexpr size_t MAX_SCRIPT_SCREEN_BYTES = 16 * 1024 * 1024;

enum EExpectKind {
    EXPECT_FIELD,     // a field of the block holds a text
    EXPECT_FUNCTION,  // the block is a function key
    EXPECT_STATUS,    // the terminal's acknowledgement of the screen carries a status byte
    EXPECT_FORM,      // the block's fields fit a form of fields of these lengths
};

struct CExpectation {
    EExpectKind m_eKind = EXPECT_FIELD;
    int m_nField = 0;       // EXPECT_FIELD
    int m_nValue = 0;       // function number or status byte
    std::string m_strText;  // EXPECT_FIELD: host codes
    std::vector<int> m_vLengths;  // EXPECT_FORM
    int m_nLine = 0;        // line of the script

    // "field 1 \"abc\"", "function 3", "status 0x60", "form 30 30 6"
    std::string Describe() const;
    bool NeedsBlock() const { return m_eKind != EXPECT_STATUS; }
};

struct CScriptStep {
    std::string m_strName;    // file name, or the name given to an inline screen
    std::string m_strSource;  // screen source, compiled when it is sent
    std::vector<CExpectation> m_vExpect;

    bool NeedsBlock() const;
};

struct CHostScript {
    std::string m_strName;
    std::vector<CScriptStep> m_vSteps;
    // The screen files the script names, as read; after an error, those up
    // to and including the one that failed.
    std::vector<std::string> m_vFiles;

    int ExpectationCount() const;
};

// Parses script text. Screen files are read relative to strBaseDir. Every
// screen is compiled once to find errors before any terminal connects.
// Errors read "NAME:LINE: message".
// After an error, script holds what was parsed up to it.
bool ParseScript(const std::string& strText, const std::string& strName, const std::string& strBaseDir,
                 CHostScript& script, std::string& strError);

// Loads a .script file, or a single .screen file as a script of one step.
// Only regular files are read, never waiting for one to open, and none
// larger than the bounds above.
bool LoadScript(const std::string& strPath, CHostScript& script, std::string& strError);

// The demo that runs when no script is given: an entry form and a screen
// that shows what was sent, then the form again.
bool LoadDemoScript(CHostScript& script, std::string& strError);
const char* DemoScriptText();

// Compares a block with a field or function expectation. Returns an empty
// text when it matches, else the difference in plain words.
std::string CompareBlock(const CExpectation& expect, const CDataBlock& block);
// The same for a status expectation and the status byte of the acknowledgement.
std::string CompareStatus(const CExpectation& expect, int nStatus);

}  // namespace vhost
