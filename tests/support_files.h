// Files and settings of one test: a scratch folder removed afterwards, an
// environment variable set for the test's length, and the lines of a log
// without their time stamps.
#pragma once

#include <string>
#include <vector>

// A folder of its own under /tmp, removed with everything the test left in it.
class CScratchFolder {
public:
    CScratchFolder();
    ~CScratchFolder();
    CScratchFolder(const CScratchFolder&) = delete;
    CScratchFolder& operator=(const CScratchFolder&) = delete;

    bool Ok() const { return !m_strPath.empty(); }
    const std::string& Path() const { return m_strPath; }

private:
    std::string m_strPath;
};

// Sets an environment variable (for this process and the programs it
// starts) and puts the old value back at the end.
class CEnvVar {
public:
    CEnvVar(const char* name, const std::string& value);
    ~CEnvVar();
    CEnvVar(const CEnvVar&) = delete;
    CEnvVar& operator=(const CEnvVar&) = delete;

private:
    std::string m_strName;
    std::string m_strOld;
    bool m_bHad = false;
};

// The lines of a log file, each without its time stamp (a 12-character
// count, the time of day, a space each) or the indent of the same width that
// an entry's later lines have; other lines as they are.
std::vector<std::string> UnstampedLogLines(const std::string& path);
// The log ends with the trailer that closing it writes.
bool EndsWithLogTrailer(const std::string& path);

// The whole file as bytes; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);
// Creates or replaces a file with bytes; false when it cannot.
bool WriteFile(const std::string& path, const std::string& bytes);
