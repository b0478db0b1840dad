#include "obs/readTiData.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <numeric>

#include "common/free_form.hpp"
#include "common/method.hpp"
#include "common/stop_run.hpp"
#include "obs/list_input.hpp"

namespace roedp {

namespace {

// The 13 values of one record, in file order.
struct Record {
  std::int32_t lab1 = 0, lab2 = 0;
  double lab3 = 0;
  Lab4 lab4{};
  std::int32_t lab5 = 0;
  double ele = 0, rleo = 0, lonleo = 0, latleo = 0, rgps = 0, longps = 0, latgps = 0, delay = 0;
};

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
bool read_record(ListInput& in, const std::string& tiFln, Record& r) {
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

void store(const Record& r, double p, TiData& t, std::size_t i) {
  t.lab1[i] = r.lab1;
  t.lab2[i] = r.lab2;
  t.lab3[i] = r.lab3;
  t.lab4[i] = r.lab4;
  t.lab5[i] = r.lab5;
  t.ele[i] = r.ele;
  t.rleo[i] = r.rleo;
  t.lonleo[i] = r.lonleo;
  t.latleo[i] = r.latleo;
  t.rgps[i] = r.rgps;
  t.longps[i] = r.longps;
  t.latgps[i] = r.latgps;
  t.delay[i] = r.delay;
  t.p[i] = p;
}

}  // namespace

void readTiData(const std::string& tiFln, TiData& sti, int& status, Io& io) {
  const std::optional<std::string> content = Io::read_file(tiFln);
  if (!content) {
    io.out_line(free_line("Error! Open ", tiFln, " failed!"));
    status = 1;
    return;
  }

  // Kept records in file order; sti is written only once the whole file has been read.
  auto orgti = std::make_unique<TiData>();
  ListInput in(*content);
  Record r;
  double reference = 0;
  int k = 0;
  while (read_record(in, tiFln, r)) {
    // Taken anew from every record read while nothing is kept: the reference ends up as the
    // delay of the first record that passes the elevation test.
    if (k == 0) reference = r.delay;
    const double d = r.delay - reference;
    if (!(d * d < method::delay_window_sq_m2)) continue;
    if (!(r.ele < method::max_elevation_deg)) continue;
    if (k == maxobs) {
      fail("ERROR: " + tiFln + ": more than " + std::to_string(maxobs) +
           " usable records (the capacity of an observation set)");
    }
    const double p = r.rleo * std::cos(r.ele * deg);
    store(r, p, *orgti, static_cast<std::size_t>(k));
    ++k;
  }
  orgti->count = k;

  // Highest ray first; equal p keep their file order (the same order as an insertion sort
  // that swaps only on strictly greater keys).
  std::array<int, maxobs> index;
  const auto kept = static_cast<std::size_t>(k);
  std::iota(index.begin(), index.begin() + k, 0);
  std::stable_sort(index.begin(), index.begin() + k, [&](int a, int b) {
    return orgti->p[static_cast<std::size_t>(a)] > orgti->p[static_cast<std::size_t>(b)];
  });
  for (std::size_t i = 0; i < kept; ++i) copy_entry(*orgti, index[i], sti, static_cast<int>(i));
  sti.count = k;
  status = 0;
}

}  // namespace roedp
