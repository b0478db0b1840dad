/*
 * Lists the files a run will write, and uses that list to decide whether the run may start and
 * what to clear first. run_outputs builds it; output_clash has to see it before
 * remove_earlier_outputs does, because a refusal must come while nothing has been touched.
 */
#include "run/commands/run_outputs.hpp"

#include "common/io.hpp"

namespace roedp {

std::vector<RunOutput> run_outputs(const std::filesystem::path& dir, const RunKind& kind) {
  // The flags are removed_at_start and named: the profile alone is marked for removal, the entries
  // below keep both defaults of false.
  std::vector<RunOutput> v = {{"the profile", dir / run_files::profile, true, false}};
  if (kind.method == Method::joint) {
    v.push_back({"the joint log", dir / run_files::joint_log});
  } else {
    v.push_back({"the inversion log", dir / run_files::inversion_log});
    v.push_back({"the fit log", dir / run_files::fit_log});
    if (kind.side_file) v.push_back({"the side file", dir / run_files::side_file});
  }
  return v;
}

std::string output_clash(const std::vector<RunOutput>& outputs,
                         const std::filesystem::path& input) {
  for (const RunOutput& o : outputs) {
    if (same_output_file(o.path, input))
      return o.what + " " + o.path.string() + " is the input file " + input.string() +
             ": refused, it would be overwritten";
  }
  // The fixed names differ from each other; a named file may be any of them.
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    // Starting at i + 1 compares each pair once and keeps an output from clashing with itself.
    for (std::size_t j = i + 1; j < outputs.size(); ++j) {
      if (!outputs[i].named && !outputs[j].named) continue;
      if (same_output_file(outputs[i].path, outputs[j].path))
        return outputs[i].what + " and " + outputs[j].what + " are the same file " +
               outputs[i].path.string() + ": refused, one would overwrite the other";
    }
  }
  return "";
}

void remove_earlier_outputs(const std::vector<RunOutput>& outputs,
                            const std::filesystem::path& input) {
  for (const RunOutput& o : outputs)
    if (o.removed_at_start && !same_output_file(o.path, input)) remove_earlier_file(o.path);
}

}  // namespace roedp
