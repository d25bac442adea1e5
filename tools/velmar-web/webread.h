// Reading the small files velmar-web is given (its token, its config file)
// within a bound, however long the file grows while it is read.
#pragma once

#include <cstddef>
#include <string>

namespace vweb {

// The rest of the open file fd into strText. False, with the reason naming
// strPath, for a read that fails or more than nMaxBytes.
bool ReadAtMost(int fd, const std::string& strPath, size_t nMaxBytes, std::string& strText, std::string& strError);

}  // namespace vweb
