// What goes over the line, in hex and in words: the terminal's line log.
// The window writes it, and so can a program without a display that drives
// the terminal core. No toolkit in here.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "vt7181core.h"

// Entries of the line log go through the terminal's log at this level.
constexpr int LINE_LOG_LEVEL = 1;
// Bytes shown in hex on one line of the log.
constexpr size_t LINE_HEX_PER_ROW = 32;
// The logger's time stamp: a 12-character count, the time of day, a space each.
constexpr size_t LINE_LOG_STAMP_WIDTH = 12 + 1 + 8 + 1;

// Bytes as "16 16 04 2C", LINE_HEX_PER_ROW of them to a row.
std::vector<std::string> HexRows(const std::string& bytes);
// Text with its control characters by name: "AB<ESC>a<FF>".
std::string TextInWords(const std::string& text);
// One read from the host (7-bit bytes): each poll and message it holds, with
// address, second heading byte, block check and text, and any stray bytes.
std::string DescribeHostRead(const std::string& bytes);
// One reply of the terminal: ACK or NAK with the status byte, or the data block.
std::string DescribeReply(const std::string& bytes);

// The line log's entries, one per read, reply or link event: hex rows, then
// words. Each does nothing while the terminal's log is closed. A read is
// logged as the framing sees it, every byte masked to 7 bits.
void LogHostRead(CVT7181Core& terminal, const std::string& bytes);
// The same for a read already masked to 7 bits, as the terminal session hands it on.
void LogMaskedHostRead(CVT7181Core& terminal, const std::string& masked);
void LogReply(CVT7181Core& terminal, const std::string& bytes);
// A line about the link itself: connected, disconnected.
void LogLinkEvent(CVT7181Core& terminal, const std::string& text);

// Where a new line log goes: $XDG_STATE_HOME/velmar, or ~/.local/state/velmar
// when that is unset or not an absolute path.
std::string LineLogFolder();
// Creates a folder and the folders above it as needed; false when it cannot.
bool MakeFolders(const std::string& path);
// A file in folder that does not exist yet, named by the local date and time:
// velmar-YYYYMMDD-HHMMSS.log, else velmar-YYYYMMDD-HHMMSS-2.log and so on;
// empty when a thousand of that second are taken.
std::string NewLineLogPath(const std::string& folder, time_t when);
