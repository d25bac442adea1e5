// Tests of the key table without a display: the window's keys, the names the
// session recorder writes and the names velmar-drive's script parser reads
// all come from the one table, and a recorded key reads back as the key.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "drivescript.h"
#include "keytable.h"
#include "recorder.h"
#include "support_files.h"
#include "vt7181core.h"

namespace {

// A key press as both sides of the round trip can express it. The ctrl flag counts only for a key
// that has a ctrl name, so expected values must drop it for the others before comparing.
struct CKeyPress {
    unsigned char code;
    bool ctrl;
};

// Copies the entries into a vector so that the tests can loop over them by range; the name
// pointers in the copies still point at the table's own strings.
std::vector<CKeyEntry> Table()
{
    size_t count = 0;
    const CKeyEntry* keys = KeyTable(count);
    return std::vector<CKeyEntry>(keys, keys + count);
}

// The key command a script line names, or false with the parser's message.
bool ParseKey(const std::string& line, CKeyPress& press, std::string& error)
{
    vdrive::CDriveCommand command;
    bool empty = false;
    if (!vdrive::ParseCommandLine(line, command, empty, error))
        return false;
    // A command of another kind marks the test as failed but does not stop it: press is still
    // filled and the result is still true, so false means only that the line did not parse.
    EXPECT_EQ(command.m_eKind, vdrive::CMD_KEY) << line;
    press = {command.m_nKeyCode, command.m_bKeyCtrl};
    return true;
}

}  // namespace

TEST(KeyTable, TheWindowsKeysPressTheTablesCodes)
{
    struct Case { int windowKey; unsigned char code; };
    // The function keys are taken as consecutive from WINDOW_KEY_F1: + 9 is F10, + 11 is F12, and
    // + 12 is the first value past them, which must give 0.
    const Case kCases[] = {
        {WINDOW_KEY_BACK, KB_BACKSPACE},   {WINDOW_KEY_RETURN, KB_RETURN}, {WINDOW_KEY_ESCAPE, KB_TRANSMIT},
        {WINDOW_KEY_DELETE, KB_DELETE},    {WINDOW_KEY_END, KB_END},       {WINDOW_KEY_HOME, KB_HOME},
        {WINDOW_KEY_LEFT, KB_LEFT},        {WINDOW_KEY_UP, KB_UP},         {WINDOW_KEY_RIGHT, KB_RIGHT},
        {WINDOW_KEY_DOWN, KB_DOWN},        {WINDOW_KEY_INSERT, KB_INSERT}, {WINDOW_KEY_PAGEUP, KB_PAGEUP},
        {WINDOW_KEY_PAGEDOWN, KB_PAGEDOWN}, {WINDOW_KEY_F1, KB_F1},        {WINDOW_KEY_F1 + 9, KB_F10},
        {WINDOW_KEY_F1 + 10, KB_F11},      {WINDOW_KEY_F1 + 11, KB_F12},
        // Keys outside the table press nothing.
        {0, 0}, {'A', 0}, {'#', 0}, {9, 0}, {WINDOW_KEY_F1 + 12, 0},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(KeyCodeForWindowKey(c.windowKey), c.code) << c.windowKey;
}

TEST(KeyTable, CodesWindowKeysAndNamesAreEachUsedOnce)
{
    std::set<int> codes, windowKeys;
    // Plain and ctrl names share one set, because a script line gives only the name: a ctrl name
    // equal to another key's plain name could not be told apart.
    std::set<std::string> names;
    for (const CKeyEntry& key : Table()) {
        EXPECT_TRUE(codes.insert(key.nCode).second) << static_cast<int>(key.nCode);
        EXPECT_TRUE(windowKeys.insert(key.nWindowKey).second) << key.nWindowKey;
        for (const char* name : {key.pszName, key.pszCtrlName}) {
            if (*name) {
                EXPECT_TRUE(names.insert(name).second) << name;
            }
        }
        EXPECT_TRUE(*key.pszName || !*key.pszCtrlName) << "a key without a name has no ctrl name";
    }
}

TEST(KeyTable, EveryKeyNameTheRecorderWritesTheParserReadsAsTheSameKey)
{
    for (const CKeyEntry& key : Table()) {
        for (bool ctrl : {false, true}) {
            const std::string name = CSessionRecorder::KeyName(key.nCode, ctrl);
            // An empty name is allowed only for a key that has none in the table; there is then no
            // script line to parse.
            if (name.empty()) {
                EXPECT_FALSE(*key.pszName) << "a named key is recorded: " << static_cast<int>(key.nCode);
                continue;
            }
            CKeyPress press{};
            std::string error;
            ASSERT_TRUE(ParseKey("key " + name, press, error)) << error;
            EXPECT_EQ(press.code, key.nCode) << name;
            // Ctrl is read back where it changes what the key does.
            EXPECT_EQ(press.ctrl, ctrl && *key.pszCtrlName) << name;
            // For a key without a ctrl name, the pass with ctrl true parses to ctrl false, so this
            // holds only if the recorder wrote the plain name there too.
            EXPECT_STREQ(KeyScriptName(press.code, press.ctrl), name.c_str());
        }
    }
}

TEST(KeyTable, AnUnknownKeyListsEveryNameOfTheTable)
{
    CKeyPress press{};
    std::string error;
    EXPECT_FALSE(ParseKey("key escape", press, error));
    // Built in table order, each key's plain name before its ctrl name, so the message must keep
    // that order as well as the full set.
    std::string listed;
    for (const CKeyEntry& key : Table())
        for (const char* name : {key.pszName, key.pszCtrlName})
            if (*name)
                listed += (listed.empty() ? "" : ", ") + std::string(name);
    EXPECT_EQ(error, "unknown key 'escape'; the keys are " + listed);
    EXPECT_EQ(KeyScriptNames(", "), listed);
    unsigned char code = 0;
    bool ctrl = false;
    EXPECT_FALSE(KeyFromScriptName("", code, ctrl)) << "keys without a name are not a name";
}

TEST(KeyTable, ARecordedSessionsKeysReplayAsTheKeysPressed)
{
    const CScratchFolder folder;
    ASSERT_TRUE(folder.Ok());
    const std::string path = folder.Path() + "/keys.vdrive";
    std::vector<CKeyPress> pressed;
    {
        CSessionRecorder recorder;
        ASSERT_TRUE(recorder.Open(path, "127.0.0.1", 10001, 0));
        for (const CKeyEntry& key : Table()) {
            for (bool ctrl : {false, true}) {
                recorder.Key(key.nCode, ctrl);
                // Each named key is expected twice: with a ctrl name as false then true, without
                // one as false both times. A nameless key is pressed too, but must leave no key
                // command in the script.
                if (*key.pszName)
                    pressed.push_back({key.nCode, ctrl && *key.pszCtrlName});
            }
        }
        // The recording is closed before the script is read back below.
        recorder.Close();
    }
    std::vector<vdrive::CDriveCommand> commands;
    std::string error;
    ASSERT_TRUE(vdrive::ParseScript(ReadWholeFile(path), path, commands, error)) << error;
    std::vector<CKeyPress> replayed;
    // Commands of other kinds in the recording are passed over; only the keys and their order are
    // compared.
    for (const vdrive::CDriveCommand& command : commands)
        if (command.m_eKind == vdrive::CMD_KEY)
            replayed.push_back({command.m_nKeyCode, command.m_bKeyCtrl});
    // Stops the test on a mismatch, since the loop below indexes both lists by the length of one.
    ASSERT_EQ(replayed.size(), pressed.size());
    for (size_t i = 0; i < pressed.size(); ++i) {
        EXPECT_EQ(replayed[i].code, pressed[i].code) << i;
        EXPECT_EQ(replayed[i].ctrl, pressed[i].ctrl) << i;
    }
}
