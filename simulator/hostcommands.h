#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kavro::sim {

class CardHost;

// The board host's control lines, as its standard input takes them (hostCommandHelp lists
// them). Returns an empty text when the line was carried out, else what is wrong with it.
// Lines for the user go to print.
std::string runHostCommand(CardHost &host, const std::string &line,
                           const std::function<void(const std::string &)> &print);

// One line per form of control line: its usage, then what it does, in aligned columns. The
// "help" line prints these, and --help shows them.
std::vector<std::string> hostCommandHelp();

} // namespace kavro::sim
