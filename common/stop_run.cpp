/*
 * Builds the StopRun exceptions that end a run, each with exit status 1.
 */
#include "common/stop_run.hpp"

namespace roedp {

void stop(std::string_view message) { throw StopRun{"STOP " + std::string(message), 1}; }

void stop_quietly() { throw StopRun{"", 1}; }

void fail(std::string diagnostic) { throw StopRun{std::move(diagnostic), 1}; }

}  // namespace roedp
