// A program run inside a private mount namespace, so that a test can give it
// its own /etc/hosts, /etc/resolv.conf or a small file system without
// touching the machine's. Where namespaces are not allowed, tests skip.
#pragma once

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
