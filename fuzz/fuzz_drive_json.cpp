// The driver's screen as JSON and as text, from cells holding any byte
// values: every reply must be valid JSON in valid UTF-8, and each row must
// read back as the cells show it (controls as blanks, the rest ISO 8859-1,
// trailing blanks dropped). Any bytes given to the JSON writer as a string
// must give a valid JSON string too, which reads back as the bytes when they
// were valid UTF-8.
//
// Input: one byte of the status, one byte whose bit 0 is the connection,
// then the cells from the top left (up to the whole screen); the cursor and
// the SOM are where the writing left them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "drive_checks.h"
#include "drivescreen.h"
#include "drivescript.h"
#include "vducore.h"

namespace {

constexpr int ROWS = vdrive::SCREEN_ROWS;
constexpr int COLUMNS = vdrive::SCREEN_COLUMNS;
constexpr size_t CELLS = static_cast<size_t>(ROWS) * COLUMNS;

// A row as the operator reads it, worked out here independently.
std::string ExpectedRow(const std::string& cells)
{
    std::string row;
    for (unsigned char c : cells) {
        // Controls, and 0xA0, which the window draws as an empty cell.
        const bool blank = c < 0x20 || (c >= 0x7F && c <= 0xA0);
        const unsigned code = blank ? 0x20 : c;
        if (code < 0x80) {
            row += static_cast<char>(code);
        } else {
            row += static_cast<char>(0xC0 | (code >> 6));
            row += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    const size_t last = row.find_last_not_of(' ');
    row.resize(last == std::string::npos ? 0 : last + 1);
    return row;
}

bool IsUtf8(const std::string& text)
{
    for (size_t i = 0; i < text.size();) {
        unsigned code = 0;
        const size_t len = vdrive::DecodeUtf8(text, i, code);
        if (len == 0)
            return false;
        i += len;
    }
    return true;
}

void CheckScreen(const std::string& cells, int status, bool connected)
{
    CVDUCore display(COLUMNS, ROWS);
    display.Init();
    for (unsigned char c : cells)
        display.WriteCharEx(static_cast<char>(c), 0, false);
    const vdrive::CDriveScreen screen = vdrive::TakeScreen(display, status, connected);
    const std::string json = vdrive::ScreenJson(screen);
    drivecheck::CJsonReader reader(json);
    if (!reader.Valid())
        drivecheck::Violation("the screen's JSON is not valid: %s", json.c_str());
    // "rows", 25 rows, then "cursor", "som", "status", "connected" and "ok" first.
    if (reader.m_vStrings.size() != static_cast<size_t>(ROWS) + 6)
        drivecheck::Violation("the screen's JSON holds %zu strings", reader.m_vStrings.size());
    std::string full = cells;
    full.resize(CELLS, ' ');
    const std::string text = vdrive::ScreenText(screen);
    std::string rebuilt;
    for (int r = 0; r < ROWS; ++r) {
        const std::string want = ExpectedRow(full.substr(static_cast<size_t>(r) * COLUMNS, COLUMNS));
        if (reader.m_vStrings[static_cast<size_t>(r) + 2] != want)
            drivecheck::Violation("row %d reads back wrong from the JSON", r);
        rebuilt += want + "\n";
    }
    if (text != rebuilt)
        drivecheck::Violation("the screen's text differs from its rows");
}

void CheckString(const std::string& bytes)
{
    const std::string json = vdrive::JsonString(bytes);
    drivecheck::CJsonReader reader(json);
    if (!reader.Valid() || reader.m_vStrings.size() != 1)
        drivecheck::Violation("a string's JSON is not valid");
    if (IsUtf8(bytes) && reader.m_vStrings[0] != bytes)
        drivecheck::Violation("valid UTF-8 does not read back unchanged");
    drivecheck::CJsonReader error(vdrive::ErrorJson(bytes, 3));
    if (!error.Valid())
        drivecheck::Violation("an error reply is not valid JSON");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const std::string cells(reinterpret_cast<const char*>(data) + 2, std::min(size - 2, CELLS));
    CheckScreen(cells, data[0], (data[1] & 1) != 0);
    CheckString(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
