#pragma once

// Starting another program through an argument vector, never a shell.

#include <functional>
#include <string>
#include <vector>

#include "sash/base/result.h"

namespace sash::plugins {

enum class PathSearch { no, yes };

// Starts `program` with `argv` (argv[0] included) and does not wait for it;
// a detached thread reaps it when it ends. With PathSearch::yes a program
// name without '/' is looked up in PATH. The child gets an empty signal
// mask. Fails with the system's reason when the program cannot be started.
// Any thread.
Status spawn_detached(const std::string& program, const std::vector<std::string>& argv,
                      PathSearch search);

// How a plug-in starts a program: the program and its whole argument vector.
// Tests put a recorder in its place.
using Launcher =
    std::function<Status(const std::string& program, const std::vector<std::string>& argv)>;

}  // namespace sash::plugins
