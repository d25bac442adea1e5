// The page's messages parsed, and the screen's changes written for it.
#include "webproto.h"

#include "charset.h"
#include "keytable.h"

#include <map>

#include "charset.h"
#include "tooltext.h"
#include "vducore.h"

namespace vweb {

namespace {

// A function message's n runs from 1 to this. The refusal text in Fill spells the 9 out, so the
// two change together.
constexpr int MAX_FUNCTION = 9;
constexpr int FUNCTION_KEY_COUNT = 12;  // F1 to F12 on the window's keyboard
// A message of the page is a handful of fields.
constexpr size_t MAX_FIELDS = 4;
// Six digits keep every value within plus or minus 999999, so neither the sum in ReadNumber nor
// the later casts to int can overflow.
constexpr size_t MAX_NUMBER_DIGITS = 6;
// The attributes a page draws; the others stay on the server.
constexpr unsigned short SHOWN_ATTRS = VA_BRIGHT | VA_UNDERLINE | VA_BLINK | VA_REVERSE | VA_ITALIC |
                                       VA_PROTECTED | VA_OVERLINE | VA_RAISED | VA_LOWERED;

// One value of a flat JSON object: a string or an integer.
struct CJsonValue {
    // Chooses which of the two values below counts. Fill checks it before using either, as a field
    // of the wrong kind parses well here.
    bool bString = false;
    std::string strValue;
    long nValue = 0;
};

// A flat JSON object of strings and integers, as the page writes its
// messages; anything else (nesting, fractions, true, null) is refused.
class CFlatJson {
public:
    // Keeps a reference, not a copy: the string has to outlive the parser.
    explicit CFlatJson(const std::string& str) : m_str(str) {}
    bool Parse(std::map<std::string, CJsonValue>& fields, std::string& strError);

private:
    void SkipBlanks();
    bool Take(char c);
    bool ReadString(std::string& strOut);
    bool ReadNumber(long& nOut);

    const std::string& m_str;
    // The next byte to read, shared by all the readers below. Each moves it past what it took, and
    // none goes back.
    size_t m_nPos = 0;
};

void CFlatJson::SkipBlanks()
{
    while (m_nPos < m_str.size() &&
           (m_str[m_nPos] == ' ' || m_str[m_nPos] == '\t' || m_str[m_nPos] == '\n' || m_str[m_nPos] == '\r'))
        ++m_nPos;
}

// Skips blanks, then takes c only if it is next. On a mismatch the character stays, which lets
// Parse try a comma and then a closing brace at the same place.
bool CFlatJson::Take(char c)
{
    SkipBlanks();
    if (m_nPos >= m_str.size() || m_str[m_nPos] != c)
        return false;
    ++m_nPos;
    return true;
}

bool CFlatJson::Parse(std::map<std::string, CJsonValue>& fields, std::string& strError)
{
    // Set before anything is read, so that each plain false below carries a reason. It is still
    // there after a success, so it means something only when Parse returns false.
    strError = "not a JSON object of strings and numbers";
    if (!Take('{'))
        return false;
    // An empty object is well formed here; ParsePageMessage then refuses it for having no type.
    if (Take('}')) {
        SkipBlanks();
        return m_nPos == m_str.size();
    }
    // One name and value per round. A comma promises another field, so {"n":1,} fails when the
    // next round finds no opening quote.
    do {
        std::string strName;
        CJsonValue value;
        SkipBlanks();
        if (!ReadString(strName) || !Take(':'))
            return false;
        SkipBlanks();
        if (m_nPos < m_str.size() && m_str[m_nPos] == '"') {
            value.bString = true;
            if (!ReadString(value.strValue))
                return false;
        } else if (!ReadNumber(value.nValue))
            return false;
        // Checked before the insertion, as fields[strName] would quietly replace the earlier
        // value. With four fields held, a fifth is refused.
        if (fields.count(strName) || fields.size() >= MAX_FIELDS) {
            strError = "a field twice, or too many fields";
            return false;
        }
        fields[strName] = std::move(value);
    } while (Take(','));
    if (!Take('}'))
        return false;
    // Only blanks may follow the closing brace; a second object or stray text makes the whole
    // message malformed.
    SkipBlanks();
    return m_nPos == m_str.size();
}

// Reads from the opening quote past the closing one and appends the decoded bytes to strOut.
// Expects blanks to be skipped already. On false, strOut may hold part of the string.
bool CFlatJson::ReadString(std::string& strOut)
{
    if (m_nPos >= m_str.size() || m_str[m_nPos] != '"')
        return false;
    ++m_nPos;
    while (m_nPos < m_str.size()) {
        const unsigned char c = static_cast<unsigned char>(m_str[m_nPos]);
        if (c == '"') {
            ++m_nPos;
            return true;
        }
        // JSON allows control characters in a string only as escapes, so a raw tab or newline ends
        // the parse.
        if (c < 0x20)
            return false;
        if (c == '\\') {
            std::string strWhy;  // the page is told only that the message is malformed
            if (!vtools::ReadJsonEscape(m_str, m_nPos, strOut, strWhy))
                return false;
            // m_nPos was handed to the escape reader, so the loop goes on without a step of its
            // own.
            continue;
        }
        char32_t nCode = 0;
        // Decoded only to check the sequence and learn its length. The original bytes are copied,
        // so strOut stays UTF-8.
        const size_t nLen = ::DecodeUtf8(m_str, m_nPos, nCode);
        if (nLen == 0)
            return false;
        strOut.append(m_str, m_nPos, nLen);
        m_nPos += nLen;
    }
    // The message ended before the closing quote.
    return false;
}

// Reads an optional minus and the digits, and stops at the first other character. For 1.5 it
// returns 1 and leaves the point, which Parse then refuses as neither comma nor brace.
bool CFlatJson::ReadNumber(long& nOut)
{
    const size_t nStart = m_nPos;
    bool bNegative = false;
    if (m_nPos < m_str.size() && m_str[m_nPos] == '-') {
        bNegative = true;
        ++m_nPos;
    }
    nOut = 0;
    size_t nDigits = 0;
    while (m_nPos < m_str.size() && m_str[m_nPos] >= '0' && m_str[m_nPos] <= '9') {
        if (++nDigits > MAX_NUMBER_DIGITS)
            return false;
        nOut = nOut * 10 + (m_str[m_nPos++] - '0');
    }
    // No digits refuses a lone minus, and words such as true. A leading zero is refused as in
    // JSON: 0 passes, 07 and -07 do not; the index steps over the minus.
    if (nDigits == 0 || (nDigits > 1 && m_str[nStart + (bNegative ? 1 : 0)] == '0'))
        return false;
    if (bNegative)
        nOut = -nOut;
    return true;
}

// The page's name for a key the window passes on and the terminal does
// nothing with (scripts have no name for these): "page-down", "f1" to "f12".
std::string PassedOnKeyName(const CKeyEntry& key)
{
    if (key.nWindowKey == WINDOW_KEY_PAGEDOWN)
        return "page-down";
    // The upper bound is exclusive: the last key is WINDOW_KEY_F1 + 11, which gives "f12".
    if (key.nWindowKey >= WINDOW_KEY_F1 && key.nWindowKey < WINDOW_KEY_F1 + FUNCTION_KEY_COUNT)
        return "f" + std::to_string(key.nWindowKey - WINDOW_KEY_F1 + 1);
    return "";
}

// Tries the script names first, then the page's own names for passed-on keys. nCode and bCtrl are
// to be used only when it returns true.
bool KeyCode(const std::string& strName, unsigned char& nCode, bool& bCtrl)
{
    if (KeyFromScriptName(strName, nCode, bCtrl))
        return true;
    size_t nKeys = 0;
    const CKeyEntry* pKeys = KeyTable(nKeys);
    // PassedOnKeyName gives an empty string for other keys, so an empty strName would match the
    // first nameless one; the loop does not run for it.
    for (size_t i = 0; i < nKeys && !strName.empty(); ++i) {
        // An entry with a script name is passed over, since KeyFromScriptName has already had its
        // chance at it.
        if (*pKeys[i].pszName || PassedOnKeyName(pKeys[i]) != strName)
            continue;
        nCode = pKeys[i].nCode;
        bCtrl = false;
        return true;
    }
    return false;
}

// The fields a message of each type has besides "type".
struct CMessageShape {
    const char* pszType;
    EPageMessage eType;
    std::vector<std::string> vFields;
    std::vector<std::string> vOptional;  // fields it may have besides
};

// Built once, at the first call. A new message type needs an entry here and a case in Fill.
const std::vector<CMessageShape>& Shapes()
{
    static const std::vector<CMessageShape> kShapes = {
        {"key", PAGE_KEY, {"name"}, {}},
        {"text", PAGE_TEXT, {"text"}, {}},
        {"paste", PAGE_PASTE, {"text"}, {"omitted"}},
        {"function", PAGE_FUNCTION, {"n"}, {}},
        {"cursor", PAGE_CURSOR, {"row", "col"}, {}},
        {"connect", PAGE_CONNECT, {}, {}},
        {"disconnect", PAGE_DISCONNECT, {}, {}},
    };
    return kShapes;
}

// Checks the values and copies them into message, whose eType is already set. The at() calls rely
// on ParsePageMessage having found each required field; without that they would throw. On false,
// message may be partly filled.
bool Fill(const std::map<std::string, CJsonValue>& fields, CPageMessage& message, std::string& strError, int nRows,
          int nColumns)
{
    switch (message.eType) {
    case PAGE_KEY:
        if (!fields.at("name").bString || !KeyCode(fields.at("name").strValue, message.nKeyCode, message.bCtrl)) {
            strError = "no such key";
            return false;
        }
        return true;
    case PAGE_TEXT:
    case PAGE_PASTE:
        // The limit counts UTF-8 bytes after the escapes are decoded, not characters.
        if (!fields.at("text").bString || fields.at("text").strValue.size() > MAX_TEXT_BYTES) {
            strError = "the text is not a string of at most " + std::to_string(MAX_TEXT_BYTES) + " bytes";
            return false;
        }
        message.strText = fields.at("text").strValue;
        // Only the paste shape allows this field, so a text message never gets here with it.
        if (fields.count("omitted")) {
            const CJsonValue& omitted = fields.at("omitted");
            if (omitted.bString || omitted.nValue < 0) {
                strError = "omitted is a count of characters";
                return false;
            }
            message.nOmitted = static_cast<int>(omitted.nValue);
        }
        return true;
    case PAGE_FUNCTION: {
        const CJsonValue& n = fields.at("n");
        if (n.bString || n.nValue < 1 || n.nValue > MAX_FUNCTION) {
            strError = "function keys are 1 to 9";
            return false;
        }
        message.nNumber = static_cast<int>(n.nValue);
        return true;
    }
    case PAGE_CURSOR: {
        const CJsonValue& row = fields.at("row");
        const CJsonValue& col = fields.at("col");
        // Rows and columns count from 0: on 24 rows by 80 columns the last cell is 23, 79, and row
        // 24 is refused.
        if (row.bString || col.bString || row.nValue < 0 || col.nValue < 0 || row.nValue >= nRows ||
            col.nValue >= nColumns) {
            strError = "row and col are a cell of the screen";
            return false;
        }
        message.nRow = static_cast<int>(row.nValue);
        message.nColumn = static_cast<int>(col.nValue);
        return true;
    }
    case PAGE_CONNECT:
    case PAGE_DISCONNECT: return true;
    }
    return false;
}

// Adds one entry, such as [2,5,"AB",0] for two cells from row 2, column 5. strOut must already
// hold the opening bracket: back() needs a character, and the bracket tells that no comma is due.
void AppendCell(std::string& strOut, int nRow, int nColumn, const std::string& strText, unsigned short nAttr)
{
    if (strOut.back() != '[')
        strOut += ',';
    strOut += "[" + std::to_string(nRow) + "," + std::to_string(nColumn) + "," + vtools::JsonString(strText) + "," +
              std::to_string(nAttr) + "]";
}

// Turns a pointer into the display's cells into [row,column]: with 80 columns, index 165 gives
// [2,5]. A null pointer gives [0,0].
std::string Position(const CVDUCore& display, const CCharCell* pCell)
{
    const int nIndex = pCell ? static_cast<int>(pCell - display.Cells()) : 0;
    return "[" + std::to_string(nIndex / display.Columns()) + "," + std::to_string(nIndex % display.Columns()) + "]";
}

}  // namespace

// Works in three steps: CFlatJson splits the text into fields, the shape for the type checks which
// fields are there, and Fill checks their values. message is untouched until the shape fits.
bool ParsePageMessage(const std::string& strJson, CPageMessage& message, std::string& strError, int nRows,
                      int nColumns)
{
    std::map<std::string, CJsonValue> fields;
    if (!CFlatJson(strJson).Parse(fields, strError))
        return false;
    const auto type = fields.find("type");
    if (type == fields.end() || !type->second.bString) {
        strError = "no type";
        return false;
    }
    for (const CMessageShape& shape : Shapes()) {
        if (type->second.strValue != shape.pszType)
            continue;
        size_t nOptional = 0;
        for (const std::string& strField : shape.vOptional)
            nOptional += fields.count(strField);
        // The 1 is "type" itself: a paste with omitted has 1 + 1 + 1 = 3 fields. The count alone
        // would accept a cursor message with row and a stray field; the loop below then misses
        // col. Together they leave no room for unknown fields.
        if (fields.size() != shape.vFields.size() + nOptional + 1) {
            strError = std::string("a ") + shape.pszType + " message has other fields";
            return false;
        }
        for (const std::string& strField : shape.vFields)
            if (!fields.count(strField)) {
                strError = std::string("a ") + shape.pszType + " message needs " + strField;
                return false;
            }
        // Starts from the defaults, so nothing of an earlier message stays in fields this type
        // does not set.
        message = CPageMessage();
        message.eType = shape.eType;
        return Fill(fields, message, strError, nRows, nColumns);
    }
    strError = "unknown type";
    return false;
}

// Compares the display and state with what was last recorded, records the new values and returns
// the difference. A returned message counts as heard, so the caller has to deliver it: a lost
// change is not repeated by the next call.
std::string CScreenWatch::Changes(CVDUCore& display, const CPageState& state, const std::string& strNote)
{
    const CCharCell* pCells = display.Cells();
    const size_t nCount = static_cast<size_t>(display.CellCount());
    // Returns before the damage is taken, so the display keeps it for a later call.
    if (!pCells)
        return "";
    // A different cell count makes the remembered cells useless for comparison, so the whole
    // screen goes out again.
    const bool bFull = !m_bSent || m_vCodes.size() != nCount;
    if (bFull) {
        m_vCodes.assign(nCount, 0);
        m_vAttrs.assign(nCount, 0);
    }
    std::string strCells = "[";
    // Runs of changed cells of one look within a row go out as one entry.
    std::string strRun;
    // Row -1 means no run is open. nRunEnd is the column just after the run, where the next cell
    // must lie to join it.
    int nRunRow = -1, nRunColumn = -1, nRunEnd = -1;
    unsigned short nRunAttr = 0;
    // Only the rows the display says changed are compared with what the
    // page last heard: a poll costs no pass over the cells, a typed key one row.
    const CVDUCore::CRowSet damaged = display.TakeDamage();
    const size_t nColumns = display.Columns();
    for (size_t i = 0; i < nCount; ++i) {
        if (!bFull && !damaged.test(i / nColumns)) {
            // The loop's own ++i completes the jump: with 80 columns, i = 160 becomes 239 and then
            // 240, the start of row 3.
            i += nColumns - 1 - i % nColumns;  // on to the next row's first cell
            continue;
        }
        const unsigned char nCode = ::ShownCode(static_cast<unsigned char>(pCells[i].m_cChar));
        // Masked before the comparison, so a change in an attribute the page does not draw sends
        // nothing.
        const unsigned short nAttr = pCells[i].m_wAttr & SHOWN_ATTRS;
        if (!bFull && nCode == m_vCodes[i] && nAttr == m_vAttrs[i])
            continue;
        m_vCodes[i] = nCode;
        m_vAttrs[i] = nAttr;
        const int nRow = static_cast<int>(i) / display.Columns();
        const int nColumn = static_cast<int>(i) % display.Columns();
        // A new row, a gap or another look ends the run. If columns 5, 6 and 8 of a row changed, 5
        // and 6 share an entry and 8 starts its own.
        if (nRow != nRunRow || nColumn != nRunEnd || nAttr != nRunAttr) {
            if (nRunRow >= 0)
                AppendCell(strCells, nRunRow, nRunColumn, ::Latin1ToUtf8(strRun), nRunAttr);
            strRun.clear();
            nRunRow = nRow;
            nRunColumn = nColumn;
            nRunAttr = nAttr;
        }
        // One Latin-1 byte per cell; the conversion to UTF-8 waits until the run is written.
        strRun += static_cast<char>(nCode);
        nRunEnd = nColumn + 1;
    }
    // A run is otherwise written only when the next begins, so the last one is written here.
    if (nRunRow >= 0)
        AppendCell(strCells, nRunRow, nRunColumn, ::Latin1ToUtf8(strRun), nRunAttr);
    strCells += "]";

    std::string strOut;
    // Each part begins with a comma because strHead, with the type, always goes in front.
    if (strCells != "[]")
        strOut += ",\"cells\":" + strCells;
    const int nCursor = display.Cursor() ? static_cast<int>(display.Cursor() - pCells) : 0;
    const int nSOM = display.SOM() ? static_cast<int>(display.SOM() - pCells) : 0;
    if (bFull || nCursor != m_nCursor)
        strOut += ",\"cursor\":" + Position(display, display.Cursor());
    if (bFull || nSOM != m_nSOM)
        strOut += ",\"som\":" + Position(display, display.SOM());
    if (bFull || state.nStatus != m_state.nStatus)
        strOut += ",\"status\":" + std::to_string(state.nStatus);
    if (bFull || state.strLink != m_state.strLink)
        strOut += ",\"link\":" + vtools::JsonString(state.strLink);
    // A first message leaves out an empty reason, but a later change to empty is sent, so that the
    // page hears the reason is gone.
    if ((bFull && !state.strReason.empty()) || (!bFull && state.strReason != m_state.strReason))
        strOut += ",\"reason\":" + vtools::JsonString(state.strReason);
    // The key and the resume result go only with a full message; a change in them alone sends
    // nothing.
    if (bFull && !state.strResumeKey.empty())
        strOut += ",\"resume\":" + vtools::JsonString(state.strResumeKey);
    if (bFull && state.nResumed != CPageState::RESUME_NOT_ASKED)
        strOut += std::string(",\"resumed\":") + (state.nResumed ? "true" : "false");
    if (bFull || state.bBlockWaiting != m_state.bBlockWaiting)
        strOut += std::string(",\"block\":") + (state.bBlockWaiting ? "true" : "false");
    if (bFull || state.strTitle != m_state.strTitle)
        strOut += ",\"title\":" + vtools::JsonString(state.strTitle);
    // Not remembered or compared: a note goes out each time it is given, and is enough by itself
    // to make a message.
    if (!strNote.empty())
        strOut += ",\"note\":" + vtools::JsonString(strNote);
    m_nCursor = nCursor;
    m_nSOM = nSOM;
    m_state = state;
    // Never true for a full message, which always has at least the cursor, so m_bSent below is set
    // with the first full screen.
    if (strOut.empty())
        return "";
    std::string strHead = "{\"type\":\"screen\"";
    if (bFull)
        strHead += ",\"full\":true,\"rows\":" + std::to_string(display.Rows()) + ",\"cols\":" +
                   std::to_string(display.Columns());
    m_bSent = true;
    return strHead + strOut + "}";
}

}  // namespace vweb
