/*
 * Gives a test a scratch folder and an environment change, each undone by its destructor, plus
 * whole-file reads and writes and checks on a log's text. The log checks split the file into lines
 * first, so they see its content without newlines.
 */
#include "support_files.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

constexpr size_t STAMP_WIDTH = 12 + 1 + 8 + 1;

std::vector<std::string> Lines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

}  // namespace

CScratchFolder::CScratchFolder()
{
    char pattern[] = "/tmp/velmar-test-XXXXXX";
    // mkdtemp fills in the X's in place; on failure the path stays empty, and the destructor then
    // removes nothing.
    if (mkdtemp(pattern))
        m_strPath = pattern;
}

CScratchFolder::~CScratchFolder()
{
    if (!m_strPath.empty())
        std::system(("rm -rf '" + m_strPath + "'").c_str());
}

CEnvVar::CEnvVar(const char* name, const std::string& value) : m_strName(name)
{
    const char* old = std::getenv(name);
    m_bHad = old != nullptr;
    // Copied before setenv, which may invalidate the pointer from getenv.
    m_strOld = old ? old : "";
    setenv(name, value.c_str(), 1);
}

CEnvVar::~CEnvVar()
{
    if (m_bHad)
        setenv(m_strName.c_str(), m_strOld.c_str(), 1);
    else
        unsetenv(m_strName.c_str());
}

std::vector<std::string> UnstampedLogLines(const std::string& path)
{
    std::vector<std::string> lines = Lines(path);
    for (std::string& line : lines) {
        if (line.size() < STAMP_WIDTH)
            continue;
        // The time starts at index 13, so hh:mm:ss has its colons at 15 and 18.
        const bool stamped = line[15] == ':' && line[18] == ':' && line[21] == ' ';
        const bool indented = line.compare(0, STAMP_WIDTH, std::string(STAMP_WIDTH, ' ')) == 0;
        if (stamped || indented)
            line = line.substr(STAMP_WIDTH);
    }
    return lines;
}

bool EndsWithLogTrailer(const std::string& path)
{
    const std::vector<std::string> lines = Lines(path);
    // getline yields a last empty line only if the trailer's newline is followed by another.
    return lines.size() >= 2 && lines[lines.size() - 2] == "\f" + std::string(40, '^') && lines.back().empty();
}

std::string ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

bool WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    // Closing flushes, so a late write error still reaches the result.
    out.close();
    return static_cast<bool>(out);
}
