// The command line as every tool reads it: a table of options (flags,
// numbers within a range, text values), "--name value" and "--name=value",
// numbers read as ParseNumberText reads them unless a program reads its own
// way, and the words of a refusal. Each program keeps its own table, its own
// words and its own rules for what is left over (a script's name, options
// that go against each other). Toolkit-free.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tooltext.h"

namespace vtools {

// The highest TCP port, the bound of every option that names one.
constexpr int MAX_PORT = 65535;

// What a text option or a lone argument does with its value: false, with
// the reason in strError, for a value it does not take.
using TakeText = std::function<bool(const std::string& strValue, std::string& strError)>;

// How a number option reads its value: true, with nValue set, for a whole
// number from nMin to nMax; nValue stays as it was otherwise.
using ReadNumber = bool (*)(const std::string& str, int nMin, int nMax, int& nValue);

enum EOptionKind { OPTION_FLAG, OPTION_NUMBER, OPTION_TEXT };

// One option of a program's table, bound to the place its value goes.
struct COption {
    const char* m_pszName = "";  // "--port", "-h"
    EOptionKind m_eKind = OPTION_FLAG;
    bool* m_pFlag = nullptr;      // OPTION_FLAG: set when given
    int* m_pNumber = nullptr;     // OPTION_NUMBER
    int m_nMin = 0;
    int m_nMax = 0;
    TakeText m_take;              // OPTION_TEXT
    bool* m_pGiven = nullptr;     // set when the option has been taken, if not null
};

COption FlagOption(const char* pszName, bool& bFlag);
COption NumberOption(const char* pszName, int& nNumber, int nMin, int nMax);
// The value as given, any text, the empty one too.
COption TextOption(const char* pszName, std::string& strText);
COption TextOption(const char* pszName, TakeText take);
// The option, which also sets bGiven whenever it is taken.
COption Marking(COption option, bool& bGiven);

// The words that refuse a second value where one is allowed, given the one
// taken and the one refused.
using SecondValueWords = std::string (*)(const std::string& strFirst, const std::string& strSecond);

// A value that may be given once, such as the script a lone argument names:
// it goes to strText, and while strText holds one another is refused.
TakeText OnceOnly(std::string& strText, SecondValueWords words);

// Where an option's own value may follow an '=': only after a long name
// ("--port=1"; "-h=1" is an argument of its own), or after any option's
// name ("-h=1" is -h given the value 1).
enum EValueSplit { SPLIT_LONG_OPTIONS, SPLIT_ALL_OPTIONS };

// What a flag given a value ("--trace=yes") is told: that it takes none;
// that it takes none, and which value it was given; or that it is an
// unknown option, the flag itself being known only without a value.
enum EFlagValue { FLAG_VALUE_REFUSED, FLAG_VALUE_REFUSED_SHOWN, FLAG_VALUE_UNKNOWN };

// A program's ways with its command line: its users and the scripts that
// start it know these words, so each program keeps its own.
struct COptionStyle {
    EValueSplit m_eSplit = SPLIT_LONG_OPTIONS;
    EFlagValue m_eFlagValue = FLAG_VALUE_REFUSED;
    const char* m_pszUnknownQuote = "";  // around the name in "unknown option NAME"
    const char* m_pszUnknownHint = "";   // after it
    const char* m_pszNumberVerb = "needs";  // "--port needs a number from 1 to 65535, not 'x'"
    ReadNumber m_readNumber = ParseNumberText;
};

// An argument as an option: its name, and the value after '=' where the
// style splits one off.
struct COptionArg {
    std::string m_strName;
    std::string m_strValue;
    bool m_bInline = false;
};
COptionArg SplitOptionArg(const std::string& strArg, EValueSplit eSplit);

// A program's table and what it does with an argument that is not an
// option (empty, or not starting with '-'); without that, such an argument
// is refused as an unknown option.
class COptionTable {
public:
    COptionTable(const COptionStyle& style, std::vector<COption> vOptions, TakeText takeArgument = nullptr);

    // Each of args in turn, later ones over earlier ones. An option is
    // known before a value is taken, so an unknown one is refused as unknown
    // and never takes the argument after it. False, with the reason in the
    // style's words, at the first argument it does not take.
    bool Parse(const std::vector<std::string>& args, std::string& strError) const;

    // The option strName ("--listen") takes a value, as the next argument or
    // after '='.
    bool TakesValue(const std::string& strName) const;

private:
    const COption* Find(const std::string& strName) const;
    bool TakeOne(const std::vector<std::string>& args, size_t& i, std::string& strError) const;
    bool TakeFlag(const COption& option, const COptionArg& arg, std::string& strError) const;
    bool TakeValue(const COption& option, const std::string& strValue, std::string& strError) const;
    std::string Unknown(const std::string& strName) const;

    COptionStyle m_style;
    std::vector<COption> m_vOptions;
    TakeText m_takeArgument;
};

}  // namespace vtools
