// The login codes already used, kept in a small file that every velmar-web
// of one token shares (processes behind one proxy, or on one machine), so
// that a code works once across them all: each use takes the file's lock,
// reads it, and writes it back with the code added and the expired left out.
#pragma once

#include <map>
#include <string>

namespace vweb {

// The file is of lines "EXPIRY NONCE"; at most this many codes are kept,
// and a code beyond them is refused until one expires.
constexpr size_t MAX_USED_LOGIN_CODES = 65536;

enum ECodeUse { CODE_FIRST_USE, CODE_USED_BEFORE, CODE_STORE_FULL, CODE_STORE_FAILED };

class CUsedCodes {
public:
    // strPath empty: the codes are kept in this process only.
    explicit CUsedCodes(std::string strPath = "") : m_strPath(std::move(strPath)) {}

    // Whether the store can be opened, created if it is not there: a file
    // of this user that others may not write, never through a symbolic link.
    bool Check(std::string& strError) const;

    // Marks the code used; what it was before. strError says why the store
    // failed, when it did: the code is then refused.
    ECodeUse Use(const std::string& strNonce, long long nExpiry, long long nNow, std::string& strError);

    const std::string& Path() const { return m_strPath; }

private:
    // Takes the code into codes, the expired left out first when it is full.
    static ECodeUse Add(std::map<std::string, long long>& codes, const std::string& strNonce, long long nExpiry,
                        long long nNow);

    std::string m_strPath;
    std::map<std::string, long long> m_codes;  // without a file: nonce, expiry
};

}  // namespace vweb
