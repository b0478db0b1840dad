#include "obs/readTiData.hpp"

#include <algorithm>
#include <cmath>

#include "common/free_form.hpp"
#include "common/method.hpp"
#include "common/stop_run.hpp"
#include "obs/list_input.hpp"

namespace roedp {

namespace {

constexpr const char* field_names[13] = {"lab1",
                                         "lab2",
                                         "lab3",
                                         "lab4",
                                         "lab5",
                                         "ele",
                                         "rleo",
                                         "lonleo",
                                         "latleo",
                                         "rgps",
                                         "longps",
                                         "latgps",
                                         "delay"};

// Reads the next record; false at the end of the file, which drops a record cut short by it.
// Stops the run on a value that cannot be read as its kind.
bool read_record(ListInput& in, const std::string& tiFln, Observation& r) {
  int field = 0;
  const auto got = [&](ListInput::Got g) {
    if (g == ListInput::Got::error) {
      fail("ERROR: " + tiFln + ":" + std::to_string(in.line()) + ": field " + field_names[field] +
           ": " + in.error());
    }
    ++field;
    return g == ListInput::Got::value;
  };
  const bool complete = got(in.integer(r.lab1)) && got(in.integer(r.lab2)) &&
                        got(in.real(r.lab3)) && got(in.text(r.lab4)) && got(in.integer(r.lab5)) &&
                        got(in.real(r.ele)) && got(in.real(r.rleo)) && got(in.real(r.lonleo)) &&
                        got(in.real(r.latleo)) && got(in.real(r.rgps)) && got(in.real(r.longps)) &&
                        got(in.real(r.latgps)) && got(in.real(r.delay));
  if (complete) in.end_record();
  return complete;
}

}  // namespace

void ObservationSelector::add(const Observation& record) {
  // Taken anew from every record while nothing is kept: the reference ends up as the delay of
  // the first record that passes the elevation test.
  if (kept_.obs.empty()) reference_ = record.delay;
  const double d = record.delay - reference_;
  if (!(d * d < method::delay_window_sq_m2)) return;
  if (!(record.ele < method::max_elevation_deg)) return;
  if (kept_.count() == maxobs) {
    fail("ERROR: " + source_ + ": more than " + std::to_string(maxobs) +
         " usable records (the capacity of an observation set)");
  }
  Observation& o = kept_.obs.emplace_back(record);
  o.p = record.rleo * std::cos(record.ele * deg);
}

TiData ObservationSelector::take() {
  // Highest ray first; equal p keep their source order (the same order as an insertion sort
  // that swaps only on strictly greater keys).
  std::stable_sort(kept_.obs.begin(),
                   kept_.obs.end(),
                   [](const Observation& a, const Observation& b) { return a.p > b.p; });
  return std::move(kept_);
}

TiData select_observations(std::span<const Observation> records, const std::string& source) {
  ObservationSelector select(source);
  for (const Observation& r : records) select.add(r);
  return select.take();
}

std::optional<TiData> readTiData(const std::string& tiFln, Io& io) {
  const std::optional<std::string> content = Io::read_file(tiFln);
  if (!content) {
    io.out_line(free_line("Error! Open ", tiFln, " failed!"));
    return std::nullopt;
  }

  ObservationSelector select(tiFln);
  ListInput in(*content);
  Observation r;
  while (read_record(in, tiFln, r)) select.add(r);
  return select.take();
}

std::optional<std::vector<Observation>> read_ti_records(const std::string& tiFln) {
  const std::optional<std::string> content = Io::read_file(tiFln);
  if (!content) return std::nullopt;
  std::vector<Observation> records;
  ListInput in(*content);
  Observation r;
  while (read_record(in, tiFln, r)) records.push_back(r);
  return records;
}

}  // namespace roedp
