#pragma once

#include "platform/boardapi.h"

#include <string>

namespace kavro::cli {

// The whole path of the file a board library was loaded from, whichever way the loader found
// it; empty when the system cannot say.
std::string loadedLibraryPath(const platform::BoardApi &api);

// This machine's name, for reports that say where the checks ran.
std::string machineName();

} // namespace kavro::cli
