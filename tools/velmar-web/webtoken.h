// The token that lets a browser in when velmar-web listens beyond loopback:
// read from a private file, given once in the address the operator opens
// (?token=...), and carried from then on by a cookie; or sent as a header
// by a program.
#pragma once

#include <string>

namespace vweb {

// The cookie that carries the token.
constexpr const char* TOKEN_COOKIE = "velmar_token";
constexpr size_t MIN_TOKEN_BYTES = 16;
constexpr size_t MAX_TOKEN_BYTES = 256;

// The token: the file's first line. False, with the reason, when the file
// is not a regular file of this user readable by its owner only (never
// through a symbolic link), or the token is shorter than MIN_TOKEN_BYTES,
// longer than MAX_TOKEN_BYTES or holds other than letters, digits and
// "-._~+/=".
bool ReadTokenFile(const std::string& strPath, std::string& strToken, std::string& strError);

// The whole of a private file: a regular file of this user, of mode 0600
// or 0400 (never through a symbolic link), of at most nMaxBytes. False,
// with the reason, otherwise.
bool ReadPrivateFile(const std::string& strPath, size_t nMaxBytes, std::string& strText, std::string& strError);

// The two are equal, compared in a time that does not tell where they differ.
bool SameToken(const std::string& strA, const std::string& strB);

// The token is among the cookies of a Cookie header.
bool TokenInCookies(const std::string& strCookies, const std::string& strToken);

// "Bearer TOKEN" in an Authorization header.
bool TokenInAuthorization(const std::string& strValue, const std::string& strToken);

// The value of the query's token parameter, when the target has one; the
// target without its query goes to strPath.
bool QueryToken(const std::string& strTarget, std::string& strValue, std::string& strPath);

}  // namespace vweb
