#pragma once

#include <string>
#include <vector>

namespace kavro::cli {

// Exit codes of kavro-test.
enum Exit { Passed = 0, CheckFailed = 1, UsageError = 2, Unreachable = 3 };

// One checked step: a test case in a JUnit report.
struct CaseResult
{
    std::string name;
    bool passed = true;
    bool error = false; // could not be run at all (the card was not reached)
    std::string message;
    double seconds = 0;
};

struct Report
{
    std::string suite; // "kavro-test selftest"
    std::vector<CaseResult> cases;
    std::string output;  // what the command printed, for the report's system-out
    double seconds = -1; // the run's time; the cases' sum when not set
    int exitCode = Passed;
};

// A JUnit XML report of one run, as CI systems read it: one testsuite in a testsuites root.
std::string junitXml(const Report &report, const std::string &timestamp, const std::string &host);
std::string xmlEscape(const std::string &text);

} // namespace kavro::cli
