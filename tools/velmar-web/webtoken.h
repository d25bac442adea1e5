// The token that lets a browser in when velmar-web listens beyond loopback:
// read from a private file, carried by a cookie or sent as a header by a
// program. A browser gets the cookie from a one-time address: ?token= with
// a login code that velmar-web --print-login-url makes from the token (an
// expiry, a random nonce and their HMAC-SHA256 under the token), so the
// server needs no store of codes shared with the command that prints them;
// the codes used are kept in a store that the servers of one token share.
#pragma once

#include <string>
#include <vector>

namespace vweb {

// A cookie with the token itself, as a program may send it; a browser is
// never given one.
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

// What a login address gives a browser: a credential of its own, never the
// token, as two cookies. The session's (SameSite=Strict) opens terminals;
// the page's (SameSite=Lax) only fetches the page's files, so that a login
// address clicked on another site (a navigation that site started, which
// carries no Strict cookie) still shows the page, which then opens its
// WebSocket itself with the Strict one. Each is "EXPIRY.ID.MAC": an expiry,
// a random id shared by the two, and an HMAC under a key made from the
// token for that cookie alone, so that a cookie tells nothing of the token,
// lets no one make login codes, and a new token ends every cookie.
// Reached over HTTPS (directly or through a proxy that says so) their names
// take the __Host- prefix, so that the browser keeps them from plain HTTP
// and from other hosts.
constexpr const char* SESSION_COOKIE = "velmar_session";
constexpr const char* PAGE_COOKIE = "velmar_page";
constexpr const char* SECURE_COOKIE_PREFIX = "__Host-";
constexpr long long CREDENTIAL_SECONDS = 12 * 3600;  // a working day

// A credential for the cookie pszCookie, good until nExpiry, with the id
// strId (RandomHex); empty when it could not be made.
std::string NewCredential(const std::string& strToken, const char* pszCookie, long long nExpiry,
                          const std::string& strId);

// The value is one NewCredential made with this token for pszCookie, and it
// has not expired at nNow.
bool CheckCredential(const std::string& strValue, const std::string& strToken, const char* pszCookie, long long nNow);

// A cookie of a Cookie header named pszCookie, with or without the __Host-
// prefix, holds a good credential for it.
bool CredentialInCookies(const std::string& strCookies, const std::string& strToken, const char* pszCookie,
                         long long nNow);

// The cookie pszName, with the value strValue (not empty), is among those
// of a Cookie header; compared in a time that does not tell where they differ.
bool CookieIs(const std::string& strCookies, const char* pszName, const std::string& strValue);

// "Bearer TOKEN" in an Authorization header.
bool TokenInAuthorization(const std::string& strValue, const std::string& strToken);

// How long a printed login address stays good, unused.
constexpr long long LOGIN_CODE_SECONDS = 24 * 3600;

// A login code good until nExpiry (seconds since the epoch) with a nonce of
// 16 random bytes, for the server reached as strServer (the Host header a
// browser sends it, "name" or "name:port", any case); empty when no random
// bytes could be had.
std::string NewLoginCode(const std::string& strToken, long long nExpiry, const std::string& strServer);

// The code is one NewLoginCode made with this token for the server strServer
// and has not expired at nNow; its expiry and nonce are given back so that
// the caller can refuse a second use.
bool CheckLoginCode(const std::string& strCode, const std::string& strToken, const std::string& strServer,
                    long long nNow, long long& nExpiry, std::string& strNonce);

// nBytes random bytes in hexadecimal; empty when none could be had.
std::string RandomHex(size_t nBytes);

// The page's WebSocket protocol: a page that offers it can take its
// terminal up again after a reload or a dropped network, by offering also
// RESUME_PROTOCOL_PREFIX with the key the server gave it. The key travels
// in a header, so that it is in no address and no proxy's log.
constexpr const char* PAGE_PROTOCOL = "velmar.1";
constexpr const char* RESUME_PROTOCOL_PREFIX = "velmar-resume.";

// A resume key: the session's number and a random secret, "N.HEX"; empty
// when no random bytes could be had.
std::string NewResumeKey(unsigned long nSession);

// The session a resume key names; false for anything not of its form.
bool ResumeKeySession(const std::string& strKey, unsigned long& nSession);

// What a Sec-WebSocket-Protocol header offers: the page's protocol, and
// the resume key when one is offered with it.
void OfferedProtocols(const std::string& strHeader, bool& bPage, std::string& strResumeKey);

// The value of the query's token parameter, when the target has one; the
// target without its query goes to strPath.
bool QueryToken(const std::string& strTarget, std::string& strValue, std::string& strPath);

// The value of the query's parameter strName, when the target has it.
bool QueryParameter(const std::string& strTarget, const std::string& strName, std::string& strValue);

// Where a browser that brought a login address goes on to: its path when
// it is a plain one of this server ("/" else, never "//elsewhere"), with
// its ?target= when that is a plain name.
std::string LoginRedirect(const std::string& strTarget);

}  // namespace vweb
