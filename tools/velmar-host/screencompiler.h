// The screen compiler: turns the text of a .screen file (plain text plus
// named controls in braces) into the text of a host message.
#pragma once

#include <string>

namespace vhost {

struct CDataBlock;

// Largest screen the terminal is built with; {at} refuses positions beyond it.
constexpr int MAX_SCREEN_ROWS = 25;
constexpr int MAX_SCREEN_COLUMNS = 80;

struct CCompileError {
    int m_nLine = 0;    // 1-based, in the source given to the compiler
    int m_nColumn = 0;  // 1-based, in bytes
    std::string m_strMessage;

    // "3:14: unknown control {foo}"
    std::string Format() const;
};

// Compiles a screen. pEcho is the last block received from the terminal,
// whose fields {echo N}, {echo} and {function} insert; with none they insert
// nothing. Returns false with the first error.
bool CompileScreen(const std::string& strSource, const CDataBlock* pEcho, std::string& strText,
                   CCompileError& error);

// Compiles text for comparison with what the terminal sends: characters,
// {pound}, {dollar}, {{, {lf}, {sp N} and {0xNN} only.
bool CompilePlainText(const std::string& strSource, std::string& strText, CCompileError& error);

}  // namespace vhost
