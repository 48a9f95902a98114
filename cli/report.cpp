/*
 * Builds a JUnit XML report as one string from a Report. xmlEscape makes text fit for quoted
 * attributes and element content, seconds prints times with three decimals, and junitXml writes a
 * testsuites root holding one testsuite, its optional properties, one testcase per case and the
 * captured output. The counts attribute string is built once and repeated on both the root and the
 * suite.
 */
#include "report.h"

#include <cstdio>

namespace kavro::cli {

std::string xmlEscape(const std::string &text)
{
    std::string out;
    for (const char c : text) {
        // The cast makes bytes 0x80 and above compare as large values, so UTF-8 sequences pass
        // through unchanged; compared as a signed char they would fall below 0x20 and be replaced.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            // XML 1.0 allows no control characters but tab, line feed and carriage return.
            if (u < 0x20 && c != '\t' && c != '\n' && c != '\r')
                out += '?';
            else
                out += c;
        }
    }
    return out;
}

namespace {

std::string seconds(double s)
{
    char buf[32];
    // For example, 1.5 seconds becomes "1.500".
    std::snprintf(buf, sizeof buf, "%.3f", s);
    return buf;
}

} // namespace

std::string junitXml(const Report &report, const std::string &timestamp,
                     const std::string &hostname)
{
    int failures = 0, errors = 0;
    double total = 0;
    for (const CaseResult &c : report.cases) {
        // A case that did not pass counts as a failure only when it is not an error, and an error
        // counts whatever passed says: passed false with error true adds 0 failures and 1 error.
        failures += !c.passed && !c.error;
        errors += c.error;
        total += c.seconds;
    }
    // Cases may overlap (a selftest checks outputs and inputs in one pass): the run's own time.
    if (report.seconds >= 0)
        total = report.seconds;
    const std::string counts = " tests=\"" + std::to_string(report.cases.size()) +
                               "\" failures=\"" + std::to_string(failures) + "\" errors=\"" +
                               std::to_string(errors) + "\" time=\"" + seconds(total) + "\"";
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    x += "<testsuites name=\"kavro-test\"" + counts + ">\n";
    x += "  <testsuite name=\"" + xmlEscape(report.suite) + "\"" + counts + " skipped=\"0\"" +
         " timestamp=\"" + xmlEscape(timestamp) + "\" hostname=\"" + xmlEscape(hostname) + "\">\n";
    if (!report.properties.empty()) {
        x += "    <properties>\n";
        for (const auto &[name, value] : report.properties)
            x += "      <property name=\"" + xmlEscape(name) + "\" value=\"" + xmlEscape(value) +
                 "\"/>\n";
        x += "    </properties>\n";
    }
    for (const CaseResult &c : report.cases) {
        x += "    <testcase classname=\"" + xmlEscape(report.suite) + "\" name=\"" +
             xmlEscape(c.name) + "\" time=\"" + seconds(c.seconds) + "\"";
        if (c.passed) {
            x += "/>\n";
            continue;
        }
        const char *tag = c.error ? "error" : "failure";
        // When the message has no line feed, find gives npos and substr takes the whole message.
        // "bad\ndetail" gives the attribute "bad", while the element keeps both lines.
        const std::string firstLine = c.message.substr(0, c.message.find('\n'));
        x += ">\n      <" + std::string(tag) + " message=\"" + xmlEscape(firstLine) + "\">" +
             xmlEscape(c.message) + "</" + tag + ">\n    </testcase>\n";
    }
    // The element is written even when the output is empty.
    x += "    <system-out>" + xmlEscape(report.output) + "</system-out>\n";
    x += "  </testsuite>\n</testsuites>\n";
    return x;
}

} // namespace kavro::cli
