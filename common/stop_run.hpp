#pragma once

#include <string>
#include <string_view>

namespace roedp {

/// The one way a stage ends the run early. Library code throws it after writing its own
/// lines; only run control catches it, flushes every file and turns it into the exit status.
struct StopRun {
  std::string stderr_line;  // written to standard error as it stands; "" for a quiet stop
  int exit_status = 1;      // a stop is a failure: scripts must see it
};

/// Stop with the line "STOP <message>" on standard error.
[[noreturn]] void stop(std::string_view message);
/// Stop without a message (the stage has written its own lines).
[[noreturn]] void stop_quietly();
/// Stop with a diagnostic of our own wording (unreadable input, a file that cannot be written).
[[noreturn]] void fail(std::string diagnostic);

}  // namespace roedp
