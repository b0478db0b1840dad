#pragma once

// The one list of the files a run writes, per program and method: what the clash check
// compares with the input and with each other, and what the start of a run removes.

#include <filesystem>
#include <string>
#include <vector>

#include "run/verdict/event_result.hpp"

namespace roedp {

struct RunOutput {
  std::string what;  // "the profile", "the product", ... for messages
  std::filesystem::path path;
  /// An earlier run's file here is removed at the start (plain files only), so that a run
  /// that fails leaves none it did not write. The logs and the side file are rewritten by
  /// the run itself.
  bool removed_at_start = false;
  /// A file the user names (the product, the summary): checked against every other output.
  bool named = false;
};

/// What decides the outputs of a run.
struct RunKind {
  Method method = Method::classic;
  bool side_file = false;  // the classic method's ti4vtecs.tmp
};

/// The fixed-name files of a run in dir: the profile, the method's logs (the inversion and
/// fit logs of the classic method, joint_retrieval.log of the joint one) and the side file.
std::vector<RunOutput> run_outputs(const std::filesystem::path& dir, const RunKind& kind);

/// Why the run must not start: an output that is or resolves to the input (it would be
/// overwritten), or a named output that is another output; "" when there is none.
std::string output_clash(const std::vector<RunOutput>& outputs, const std::filesystem::path& input);

/// Removes the files of an earlier run that the list marks (never the input).
void remove_earlier_outputs(const std::vector<RunOutput>& outputs,
                            const std::filesystem::path& input);

}  // namespace roedp
