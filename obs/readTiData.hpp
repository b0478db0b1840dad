#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/io.hpp"
#include "obs/Mod_Ti.hpp"

namespace roedp {

/// The reader's choice and order of the epochs of one event, for records from any source:
/// add() takes them in the order of their source and keeps those with ele below
/// method::max_elevation_deg whose delay lies within the delay window of the first kept
/// delay, computing the impact parameter p; take() returns them ordered by p, highest ray
/// first (stable). add() stops the run (fail), naming `source`, at the first usable record
/// past maxobs.
class ObservationSelector {
 public:
  explicit ObservationSelector(std::string source) : source_(std::move(source)) {}
  void add(const Observation& record);
  TiData take();

 private:
  std::string source_;
  double reference_ = 0;  // m, the delay the window is centred on
  TiData kept_;           // in source order
};

/// The selector over a whole list of records (from another reader than readTiData).
TiData select_observations(std::span<const Observation> records, const std::string& source);

/// Reads the ti file tiFln (the path exactly as given) into an observation set through an
/// ObservationSelector. Nothing when the file cannot be opened (missing, no permission, a
/// directory): then one free-form line "Error! Open <path> failed!" goes to io.out and one line
/// with the reason to io.err (also into *reason when given).
/// The file is read in blocks. Stops the run (diagnostic naming file, line and field) on a
/// value that cannot be read as its kind or that no ti file holds (see ListInput), on more
/// than maxobs usable records, and when a regular file changed while it was read (its size,
/// modification time or inode, or another file renamed over its path). A record cut short by
/// the end of the file is dropped, or with refuse_cut stops the run ("file is truncated").
std::optional<TiData> readTiData(const std::string& tiFln,
                                 Io& io,
                                 std::string* reason = nullptr,
                                 bool refuse_cut = false);

/// Every complete record of the ti file, in file order, unfiltered (p left 0); nothing when
/// the file cannot be opened. Stops the run as readTiData does on a value that cannot be read.
std::optional<std::vector<Observation>> read_ti_records(const std::string& tiFln,
                                                        bool refuse_cut = false);

}  // namespace roedp
