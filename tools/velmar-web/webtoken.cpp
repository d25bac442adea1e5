// The token of velmar-web: its file, its comparison, and where a request
// carries it.
#include "webtoken.h"
#include "weboptions.h"

#include "webread.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace vweb {

namespace {

constexpr size_t MAX_FILE_BYTES = 4096;

bool TokenCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
}

std::string Trim(const std::string& str)
{
    const size_t nFirst = str.find_first_not_of(" \t");
    if (nFirst == std::string::npos)
        return "";
    return str.substr(nFirst, str.find_last_not_of(" \t") - nFirst + 1);
}

constexpr size_t NONCE_BYTES = 16;
constexpr char CODE_SEPARATOR = '-';
constexpr size_t RESUME_SECRET_BYTES = 16;
constexpr size_t MAX_SESSION_DIGITS = 12;

std::string Hex(const unsigned char* pBytes, size_t nBytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string str;
    for (size_t i = 0; i < nBytes; ++i) {
        str += kDigits[pBytes[i] >> 4];
        str += kDigits[pBytes[i] & 0x0F];
    }
    return str;
}

// HMAC-SHA256 of "EXPIRY-NONCE" under the token, in hexadecimal.
std::string CodeMac(const std::string& strToken, const std::string& strSigned)
{
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned nMac = 0;
    if (!HMAC(EVP_sha256(), strToken.data(), static_cast<int>(strToken.size()),
              reinterpret_cast<const unsigned char*>(strSigned.data()), strSigned.size(), mac, &nMac))
        return "";
    return Hex(mac, nMac);
}

// The key a cookie's credential is signed with: made from the token for
// that cookie alone, so that neither cookie opens what the other does, and
// no credential is ever a MAC under the token, which signs login codes.
std::string CookieKey(const std::string& strToken, const char* pszCookie)
{
    return CodeMac(strToken, std::string("velmar-web cookie ") + pszCookie);
}

constexpr size_t MAX_EXPIRY_DIGITS = 18;  // a long long's

// Decimal digits, at least one, at most MAX_EXPIRY_DIGITS.
bool ParseDigits(const std::string& str, long long& nValue)
{
    if (str.empty() || str.size() > MAX_EXPIRY_DIGITS)
        return false;
    nValue = 0;
    for (const char c : str) {
        if (c < '0' || c > '9')
            return false;
        nValue = nValue * 10 + (c - '0');
    }
    return true;
}

// The values of the cookies named strName in a Cookie header, in order.
std::vector<std::string> CookieValues(const std::string& strCookies, const std::string& strName)
{
    std::vector<std::string> vValues;
    const std::string strPrefix = strName + "=";
    size_t nStart = 0;
    while (nStart <= strCookies.size()) {
        const size_t nEnd = std::min(strCookies.find(';', nStart), strCookies.size());
        const std::string strCookie = Trim(strCookies.substr(nStart, nEnd - nStart));
        if (strCookie.compare(0, strPrefix.size(), strPrefix) == 0)
            vValues.push_back(strCookie.substr(strPrefix.size()));
        nStart = nEnd + 1;
    }
    return vValues;
}

}  // namespace

std::string RandomHex(size_t nBytes)
{
    std::vector<unsigned char> bytes(nBytes);
    if (getrandom(bytes.data(), nBytes, 0) != static_cast<ssize_t>(nBytes))
        return "";
    return Hex(bytes.data(), nBytes);
}

std::string NewResumeKey(unsigned long nSession)
{
    const std::string strSecret = RandomHex(RESUME_SECRET_BYTES);
    return strSecret.empty() ? "" : std::to_string(nSession) + "." + strSecret;
}

bool ResumeKeySession(const std::string& strKey, unsigned long& nSession)
{
    const size_t nDot = strKey.find('.');
    if (nDot == 0 || nDot == std::string::npos || nDot > MAX_SESSION_DIGITS ||
        strKey.size() != nDot + 1 + 2 * RESUME_SECRET_BYTES)
        return false;
    nSession = 0;
    for (size_t i = 0; i < nDot; ++i) {
        if (strKey[i] < '0' || strKey[i] > '9')
            return false;
        nSession = nSession * 10 + static_cast<unsigned long>(strKey[i] - '0');
    }
    return true;
}

void OfferedProtocols(const std::string& strHeader, bool& bPage, std::string& strResumeKey)
{
    bPage = false;
    strResumeKey.clear();
    std::string strKey;
    size_t nStart = 0;
    while (nStart <= strHeader.size()) {
        size_t nEnd = strHeader.find(',', nStart);
        if (nEnd == std::string::npos)
            nEnd = strHeader.size();
        const std::string strItem = Trim(strHeader.substr(nStart, nEnd - nStart));
        const size_t nPrefix = std::char_traits<char>::length(RESUME_PROTOCOL_PREFIX);
        if (strItem == PAGE_PROTOCOL)
            bPage = true;
        else if (strItem.compare(0, nPrefix, RESUME_PROTOCOL_PREFIX) == 0)
            strKey = strItem.substr(nPrefix);
        nStart = nEnd + 1;
    }
    if (bPage)
        strResumeKey = strKey;
}

// What a login code's MAC covers: its expiry, nonce and the server it is for.
std::string CodeSigned(const std::string& strCode, const std::string& strServer)
{
    return strCode + "@" + LowerCase(strServer);
}

std::string NewLoginCode(const std::string& strToken, long long nExpiry, const std::string& strServer)
{
    const std::string strNonce = RandomHex(NONCE_BYTES);
    if (strNonce.empty())
        return "";
    const std::string strSigned = std::to_string(nExpiry) + CODE_SEPARATOR + strNonce;
    const std::string strMac = CodeMac(strToken, CodeSigned(strSigned, strServer));
    return strMac.empty() ? "" : strSigned + CODE_SEPARATOR + strMac;
}

bool CheckLoginCode(const std::string& strCode, const std::string& strToken, const std::string& strServer,
                    long long nNow, long long& nExpiry, std::string& strNonce)
{
    const size_t nFirst = strCode.find(CODE_SEPARATOR);
    const size_t nSecond = nFirst == std::string::npos ? std::string::npos : strCode.find(CODE_SEPARATOR, nFirst + 1);
    if (nSecond == std::string::npos || nFirst == 0 || nFirst > MAX_EXPIRY_DIGITS)
        return false;
    const std::string strSigned = strCode.substr(0, nSecond);
    const std::string strMac = CodeMac(strToken, CodeSigned(strSigned, strServer));
    if (strMac.empty() || !SameToken(strCode.substr(nSecond + 1), strMac))
        return false;
    if (!ParseDigits(strCode.substr(0, nFirst), nExpiry))
        return false;
    strNonce = strCode.substr(nFirst + 1, nSecond - nFirst - 1);
    return nExpiry > nNow;
}

std::string NewCredential(const std::string& strToken, const char* pszCookie, long long nExpiry,
                          const std::string& strId)
{
    if (strId.empty())
        return "";
    const std::string strSigned = std::to_string(nExpiry) + "." + strId;
    const std::string strMac = CodeMac(CookieKey(strToken, pszCookie), strSigned);
    return strMac.empty() ? "" : strSigned + "." + strMac;
}

bool CheckCredential(const std::string& strValue, const std::string& strToken, const char* pszCookie, long long nNow)
{
    const size_t nFirst = strValue.find('.');
    const size_t nSecond = nFirst == std::string::npos ? std::string::npos : strValue.find('.', nFirst + 1);
    if (nSecond == std::string::npos || nFirst == 0 || nFirst > MAX_EXPIRY_DIGITS)
        return false;
    const std::string strMac = CodeMac(CookieKey(strToken, pszCookie), strValue.substr(0, nSecond));
    long long nExpiry = 0;
    return !strMac.empty() && SameToken(strValue.substr(nSecond + 1), strMac) &&
           ParseDigits(strValue.substr(0, nFirst), nExpiry) && nExpiry > nNow;
}

bool CredentialInCookies(const std::string& strCookies, const std::string& strToken, const char* pszCookie,
                         long long nNow)
{
    const std::string kNames[] = {pszCookie, std::string(SECURE_COOKIE_PREFIX) + pszCookie};
    for (const std::string& strName : kNames)
        for (const std::string& strValue : CookieValues(strCookies, strName))
            if (CheckCredential(strValue, strToken, pszCookie, nNow))
                return true;
    return false;
}

bool ReadPrivateFile(const std::string& strPath, size_t nMaxBytes, std::string& strText, std::string& strError)
{
    const int fd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        strError = "cannot read " + strPath + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    bool bOk = false;
    // Owner's read and write at most: a file others may read is no secret.
    constexpr mode_t NOT_PRIVATE = 0177;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & NOT_PRIVATE))
        strError = strPath + " must be a regular file of this user, readable by its owner only (chmod 600)";
    else
        bOk = ReadAtMost(fd, strPath, nMaxBytes, strText, strError);
    close(fd);
    return bOk;
}

bool ReadTokenFile(const std::string& strPath, std::string& strToken, std::string& strError)
{
    std::string strText;
    if (!ReadPrivateFile(strPath, MAX_FILE_BYTES, strText, strError))
        return false;
    strToken = Trim(strText.substr(0, strText.find_first_of("\r\n")));
    bool bPlain = true;
    for (const char c : strToken)
        bPlain = bPlain && TokenCharacter(c);
    if (!bPlain || strToken.size() < MIN_TOKEN_BYTES || strToken.size() > MAX_TOKEN_BYTES) {
        strError = "the first line of " + strPath + " must be a token of " + std::to_string(MIN_TOKEN_BYTES) +
                   " to " + std::to_string(MAX_TOKEN_BYTES) + " letters, digits and -._~+/=";
        return false;
    }
    return true;
}

bool SameToken(const std::string& strA, const std::string& strB)
{
    unsigned char nDiffer = strA.size() == strB.size() ? 0 : 1;
    for (size_t i = 0; i < strA.size(); ++i)
        nDiffer |= static_cast<unsigned char>(strA[i] ^ strB[i % (strB.empty() ? 1 : strB.size())]);
    return nDiffer == 0 && !strB.empty();
}

bool TokenInCookies(const std::string& strCookies, const std::string& strToken)
{
    return CookieIs(strCookies, TOKEN_COOKIE, strToken);
}

bool CookieIs(const std::string& strCookies, const char* pszName, const std::string& strValue)
{
    for (const std::string& strHas : CookieValues(strCookies, pszName))
        if (!strValue.empty() && SameToken(strHas, strValue))
            return true;
    return false;
}

bool TokenInAuthorization(const std::string& strValue, const std::string& strToken)
{
    // The scheme's name is not case-sensitive: "bearer" is "Bearer".
    const std::string strScheme = "bearer ";
    if (strValue.size() < strScheme.size())
        return false;
    for (size_t i = 0; i < strScheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(strValue[i])) != strScheme[i])
            return false;
    return SameToken(Trim(strValue.substr(strScheme.size())), strToken);
}

bool QueryToken(const std::string& strTarget, std::string& strValue, std::string& strPath)
{
    strPath = strTarget.substr(0, strTarget.find('?'));
    return QueryParameter(strTarget, "token", strValue);
}

std::string LoginRedirect(const std::string& strTarget)
{
    auto Plain = [](const std::string& str, const char* pszMore) {
        for (const char c : str)
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || std::strchr(pszMore, c)))
                return false;
        return true;
    };
    std::string strPath = strTarget.substr(0, strTarget.find('?'));
    if (strPath.empty() || strPath[0] != '/' || strPath.compare(0, 2, "//") == 0 || !Plain(strPath, "/._-"))
        strPath = "/";
    std::string strName;
    if (QueryParameter(strTarget, "target", strName) && !strName.empty() && Plain(strName, "_-"))
        strPath += "?target=" + strName;
    return strPath;
}

bool QueryParameter(const std::string& strTarget, const std::string& strParameter, std::string& strValue)
{
    const size_t nQuery = strTarget.find('?');
    if (nQuery == std::string::npos)
        return false;
    const std::string strName = strParameter + "=";
    size_t nStart = nQuery + 1;
    while (nStart <= strTarget.size()) {
        const size_t nEnd = std::min(strTarget.find('&', nStart), strTarget.size());
        if (strTarget.compare(nStart, strName.size(), strName) == 0) {
            strValue = strTarget.substr(nStart + strName.size(), nEnd - nStart - strName.size());
            return true;
        }
        nStart = nEnd + 1;
    }
    return false;
}

}  // namespace vweb
