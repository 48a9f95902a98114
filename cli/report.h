#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kavro::cli {

// Exit codes of kavro-test. An interruption is 128 + SIGINT, as a shell reports a program that
// Ctrl-C ended, so that scripts tell it from a verdict.
enum Exit {
    Passed = 0,
    CheckFailed = 1,
    UsageError = 2,
    Unreachable = 3,
    NoLibrary = 4,
    Interrupted = 130
};

// One checked step: a test case in a JUnit report.
struct CaseResult
{
    std::string name;
    bool passed = true;
    bool error = false;       // could not be run at all, or not to its end
    bool interrupted = false; // stopped by the user before its end
    std::string message;
    double seconds = 0;
};

struct Report
{
    std::string suite; // "kavro-test selftest"
    std::vector<CaseResult> cases;
    // Name and value pairs for the suite's properties: the card, say; the suite's hostname is
    // the machine that ran the checks.
    std::vector<std::pair<std::string, std::string>> properties;
    std::string output;  // what the command printed, for the report's system-out
    double seconds = -1; // the run's time; the cases' sum when not set
    int exitCode = Passed;
};

// A JUnit XML report of one run, as CI systems read it: one testsuite in a testsuites root.
std::string junitXml(const Report &report, const std::string &timestamp,
                     const std::string &hostname);
std::string xmlEscape(const std::string &text);

} // namespace kavro::cli
