// velmar-web's log: one line an event on standard error. Under systemd,
// whose journal reads standard error, each line starts with its level as
// "<N>", so that journalctl -p can pick out warnings and errors.
#pragma once

namespace vweb {

enum ELogLevel { LOG_LEVEL_ERROR = 3, LOG_LEVEL_WARNING = 4, LOG_LEVEL_INFO = 6 };

// "velmar-web: " and the text, with its level when standard error is the
// journal's.
void Log(ELogLevel eLevel, const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));

}  // namespace vweb
