// A program run inside a private mount namespace, so that a test can give it
// its own /etc/hosts, /etc/resolv.conf or a small file system without
// touching the machine's. Where namespaces are not allowed, tests skip.
#pragma once

#include <netinet/in.h>

#include <string>
#include <vector>

// Empty when this process may make a private mount namespace; else why not,
// worded for a test's skip message.
std::string MountNamespaceRefusal();

// Runs setup (shell commands, e.g. "mount --bind A /etc/hosts") and then argv
// in a private mount namespace; the mounts vanish with it. Returns the exit
// status, 128 + the signal for a killed program, -1 when it did not end
// within timeoutMs (it is killed then).
int RunInMountNamespace(const std::string& setup, const std::vector<std::string>& argv, int timeoutMs);

// This test program run again inside a namespace for the tests of filter
// (DISABLED_ tests included, so that they never run on their own).
int RunTestsInMountNamespace(const std::string& setup, const std::string& filter, int timeoutMs);

// A shell word: the text in single quotes.
std::string ShellQuote(const std::string& text);

// A name server on port 53 of an address of its own in 127.0.0.0/8 (chosen
// at random, so that servers of test programs run side by side and a
// machine's resolver on 127.0.0.1 leave each other alone) that takes every
// query and answers none,
// and the files a namespace binds over /etc/resolv.conf and /etc/hosts to
// use it (the resolver more patient than any bound of the program: 3 tries
// of 6 s). Binding port 53 needs the right to; Why says why it failed.
class CSilentNameServer {
public:
    explicit CSilentNameServer(const std::string& folder);
    ~CSilentNameServer();
    CSilentNameServer(const CSilentNameServer&) = delete;
    CSilentNameServer& operator=(const CSilentNameServer&) = delete;

    bool Ok() const { return m_strWhy.empty(); }
    const std::string& Why() const { return m_strWhy; }
    // Shell commands that bind the files in a namespace.
    std::string MountCommands() const;
    // The address it listens on.
    const std::string& Address() const { return m_strAddress; }

private:
    // 0, or the errno of binding the socket to port 53 of address.
    int Bind(in_addr_t address);

    int m_nSocket = -1;
    std::string m_strResolv, m_strHosts, m_strAddress, m_strWhy;
};

// This test program's tests of filter run again in a namespace whose resolver
// asks a CSilentNameServer (its files in folder). -1 with *skip saying why
// where that cannot be (no namespaces, port 53 not to be had).
int RunTestsBehindSilentNameServer(const std::string& folder, const std::string& filter, int timeoutMs,
                                   std::string* skip);
