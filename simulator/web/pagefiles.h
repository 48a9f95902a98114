#pragma once

#include <cstddef>

namespace kavro::sim::web {

// The page's files, compiled into the host so that it serves them without any other file.
struct PageFile
{
    const char *path; // as requested: "/", "/app.js"
    const char *type; // Content-Type
    const unsigned char *data;
    std::size_t size;
};

extern const PageFile kPageFiles[];
extern const std::size_t kPageFileCount;

} // namespace kavro::sim::web
