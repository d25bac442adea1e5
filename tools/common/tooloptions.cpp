// The mechanics of a tool's command line, the same for every tool: which
// option an argument names, where its value comes from, and what a refusal
// says, in the words of the program's style.
#include "tooloptions.h"

#include <utility>

namespace vtools {

// The option keeps the address of bFlag, and parsing writes through it, so the variable must
// outlive every table that holds the option. The same goes for the numbers and texts bound below.
COption FlagOption(const char* pszName, bool& bFlag)
{
    COption option;
    option.m_pszName = pszName;
    option.m_eKind = OPTION_FLAG;
    option.m_pFlag = &bFlag;
    return option;
}

COption NumberOption(const char* pszName, int& nNumber, int nMin, int nMax)
{
    COption option;
    option.m_pszName = pszName;
    option.m_eKind = OPTION_NUMBER;
    option.m_pNumber = &nNumber;
    option.m_nMin = nMin;
    option.m_nMax = nMax;
    return option;
}

// Built on the general text option with a taker that stores the value and never refuses, so a
// later value replaces an earlier one.
COption TextOption(const char* pszName, std::string& strText)
{
    std::string* pText = &strText;
    return TextOption(pszName, [pText](const std::string& strValue, std::string&) {
        *pText = strValue;
        return true;
    });
}

COption TextOption(const char* pszName, TakeText take)
{
    COption option;
    option.m_pszName = pszName;
    option.m_eKind = OPTION_TEXT;
    option.m_take = std::move(take);
    return option;
}

// Works on its own copy of the option and hands that back, so it can wrap a builder call inside a
// table's list. The mark lets a program tell a value that was given from a default that happens to
// equal it.
COption Marking(COption option, bool& bGiven)
{
    option.m_pGiven = &bGiven;
    return option;
}

// Whether a value was taken is read from strText itself, with no separate flag: it must start
// empty, and an empty value leaves the place open for another. On a refusal the first value stays,
// and words builds the reason from both.
TakeText OnceOnly(std::string& strText, SecondValueWords words)
{
    std::string* pText = &strText;
    return [pText, words](const std::string& strValue, std::string& strError) {
        if (!pText->empty()) {
            strError = words(*pText, strValue);
            return false;
        }
        *pText = strValue;
        return true;
    };
}

// Splits at the first '=', so "--set=a=b" is the name "--set" with the value "a=b". "--set=" is
// inline with an empty value, which differs from "--set", where the value is still to come.
COptionArg SplitOptionArg(const std::string& strArg, EValueSplit eSplit)
{
    COptionArg arg;
    arg.m_strName = strArg;
    const size_t nEq = strArg.find('=');
    const std::string strDashes = eSplit == SPLIT_LONG_OPTIONS ? "--" : "-";
    // compare stops at the end of a short argument, so "-" is simply unequal to "--". An argument
    // that is not split stays whole as the name.
    if (strArg.compare(0, strDashes.size(), strDashes) != 0 || nEq == std::string::npos)
        return arg;
    arg.m_strName = strArg.substr(0, nEq);
    arg.m_strValue = strArg.substr(nEq + 1);
    arg.m_bInline = true;
    return arg;
}

COptionTable::COptionTable(const COptionStyle& style, std::vector<COption> vOptions, TakeText takeArgument)
    : m_style(style), m_vOptions(std::move(vOptions)), m_takeArgument(std::move(takeArgument))
{
}

// TakeOne gets i by reference and moves it onto a value it uses up; the loop's own step then goes
// past it. With "--port", "80", "x", i goes from 0 to 1 inside TakeOne and the loop goes on at 2.
// What was stored before a refusal stays stored.
bool COptionTable::Parse(const std::vector<std::string>& args, std::string& strError) const
{
    for (size_t i = 0; i < args.size(); ++i)
        if (!TakeOne(args, i, strError))
            return false;
    return true;
}

bool COptionTable::TakesValue(const std::string& strName) const
{
    const COption* pOption = Find(strName);
    return pOption != nullptr && pOption->m_eKind != OPTION_FLAG;
}

// Compares the text of the whole name, so abbreviations are not found, and the first of two equal
// names wins. The pointer leads into m_vOptions and is good while the table lives.
const COption* COptionTable::Find(const std::string& strName) const
{
    for (const COption& option : m_vOptions)
        if (strName == option.m_pszName)
            return &option;
    return nullptr;
}

// One argument, with the next when it is the option's value.
bool COptionTable::TakeOne(const std::vector<std::string>& args, size_t& i, std::string& strError) const
{
    const std::string& strArg = args[i];
    // A lone "-" starts with a dash, so it is looked up as an option and does not reach
    // m_takeArgument.
    if (strArg.empty() || strArg[0] != '-') {
        if (m_takeArgument)
            return m_takeArgument(strArg, strError);
        strError = Unknown(strArg);
        return false;
    }
    const COptionArg arg = SplitOptionArg(strArg, m_style.m_eSplit);
    const COption* pOption = Find(arg.m_strName);
    if (pOption == nullptr) {
        strError = Unknown(arg.m_strName);
        return false;
    }
    if (pOption->m_eKind == OPTION_FLAG)
        return TakeFlag(*pOption, arg, strError);
    // The next argument is the value whatever it looks like: in "--port -1" the number reader gets
    // "-1". Only the end of the list counts as a missing value.
    if (!arg.m_bInline && i + 1 >= args.size()) {
        strError = arg.m_strName + " needs a value";
        return false;
    }
    const std::string& strValue = arg.m_bInline ? arg.m_strValue : args[++i];
    if (!TakeValue(*pOption, strValue, strError))
        return false;
    // Marked only after the value was accepted, so a refused value leaves the mark as it was.
    if (pOption->m_pGiven != nullptr)
        *pOption->m_pGiven = true;
    return true;
}

bool COptionTable::TakeFlag(const COption& option, const COptionArg& arg, std::string& strError) const
{
    if (!arg.m_bInline) {
        *option.m_pFlag = true;
        if (option.m_pGiven != nullptr)
            *option.m_pGiven = true;
        return true;
    }
    // Reached only for a flag written with '='. The flag and its mark are left alone, and the
    // style chooses just the words, since each case refuses.
    switch (m_style.m_eFlagValue) {
    case FLAG_VALUE_REFUSED: strError = arg.m_strName + " takes no value"; break;
    case FLAG_VALUE_REFUSED_SHOWN: strError = arg.m_strName + " takes no value, not '" + arg.m_strValue + "'"; break;
    case FLAG_VALUE_UNKNOWN: strError = Unknown(arg.m_strName); break;
    }
    return false;
}

// A text option must have its m_take set, as calling an empty std::function throws. A number is
// written straight to its bound variable by the style's reader, which also checks the range.
bool COptionTable::TakeValue(const COption& option, const std::string& strValue, std::string& strError) const
{
    if (option.m_eKind == OPTION_TEXT)
        return option.m_take(strValue, strError);
    if (m_style.m_readNumber(strValue, option.m_nMin, option.m_nMax, *option.m_pNumber))
        return true;
    strError = std::string(option.m_pszName) + " " + m_style.m_pszNumberVerb + " a number from " +
               std::to_string(option.m_nMin) + " to " + std::to_string(option.m_nMax) + ", not '" + strValue + "'";
    return false;
}

// The quote goes on both sides of the name and the hint straight after, so a hint must bring its
// own leading space or punctuation. With a quote of ' the text starts: unknown option '--foo'.
std::string COptionTable::Unknown(const std::string& strName) const
{
    return std::string("unknown option ") + m_style.m_pszUnknownQuote + strName + m_style.m_pszUnknownQuote +
           m_style.m_pszUnknownHint;
}

}  // namespace vtools
