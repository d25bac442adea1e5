// The page's files: a request's path mapped into the page's folder and read,
// never a file outside it.
#pragma once

#include <string>

namespace vweb {

// The largest file served; the page's files are a few kilobytes each.
constexpr size_t MAX_FILE_BYTES = 1 << 20;

enum EFileResult : unsigned char { FILE_OK, FILE_REFUSED, FILE_MISSING };

// The folder's own path with every link resolved, for StaticFile; empty when
// it is not a folder.
std::string ResolveFolder(const std::string& strFolder);

// The file a request target names in strRoot (a resolved folder): "/" is
// index.html, a query is ignored. Refused: anything but letters, digits,
// '.', '-', '_' and '/' (so no escapes), a part that starts with a dot (so
// no ".." and no hidden files), a symbolic link at the end, and a path that
// leads out of the folder through a link on its way. strType is its
// Content-Type.
EFileResult StaticFile(const std::string& strRoot, const std::string& strTarget, std::string& strBody,
                       std::string& strType);

}  // namespace vweb
