#include "obs/readTiData.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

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

// Reads the next record; false at the end of the file, which drops a record cut short by it
// (or, with refuse_cut, stops the run naming the line, as a file cut in a partial download).
// Stops the run on a value that cannot be read as its kind.
bool read_record(ListInput& in, const std::string& tiFln, Observation& r, bool refuse_cut) {
  int field = 0;
  const auto got = [&](ListInput::Got g) {
    if (g == ListInput::Got::error) {
      fail("ERROR: " + tiFln + ":" + std::to_string(in.line()) + ": field " + field_names[field] +
           ": " + in.error());
    }
    ++field;
    return g == ListInput::Got::value;
  };
  bool complete = got(in.integer(r.lab1)) && got(in.integer(r.lab2)) && got(in.real(r.lab3)) &&
                  got(in.text(r.lab4)) && got(in.integer(r.lab5)) && got(in.real(r.ele)) &&
                  got(in.real(r.rleo)) && got(in.real(r.lonleo)) && got(in.real(r.latleo)) &&
                  got(in.real(r.rgps)) && got(in.real(r.longps)) && got(in.real(r.latgps)) &&
                  got(in.real(r.delay));
  if (complete) {
    field = 12;  // what follows the last value on its line
    got(in.end_record());
  } else if (refuse_cut && field > 1) {
    fail("ERROR: " + tiFln + ":" + std::to_string(in.line()) +
         ": file is truncated: its last record ends after " + std::to_string(field - 1) +
         " of 13 values");
  }
  return complete;
}

// Closes the file however the reading ends.
struct Fd {
  int fd;
  ~Fd() { ::close(fd); }
};

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool unchanged(const struct stat& a, const struct stat& b) {
  return same_file(a, b) && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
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

std::optional<TiData> readTiData(const std::string& tiFln,
                                 Io& io,
                                 std::string* reason,
                                 bool refuse_cut) {
  const int fd = ::open(tiFln.c_str(), O_RDONLY | O_CLOEXEC);
  int open_errno = fd < 0 ? errno : 0;
  struct stat before {};
  if (fd >= 0 && ::fstat(fd, &before) != 0) open_errno = errno;
  if (fd >= 0 && open_errno == 0 && S_ISDIR(before.st_mode)) open_errno = EISDIR;
  if (open_errno != 0) {
    if (fd >= 0) ::close(fd);
    io.out_line(free_line("Error! Open ", tiFln, " failed!"));
    const std::string why = std::strerror(open_errno);
    io.err << "ERROR: cannot open ti file " << tiFln << ": " << why << '\n';
    if (reason != nullptr) *reason = why;
    return std::nullopt;
  }
  const Fd file{fd};

  ObservationSelector select(tiFln);
  ListInput in(file.fd);
  Observation r;
  while (read_record(in, tiFln, r, refuse_cut)) select.add(r);

  // A file rewritten in place (or replaced by a rename) while it was read gives records of
  // neither version. A pipe or a device has no such identity to check.
  if (S_ISREG(before.st_mode)) {
    struct stat after {
    }, at_path{};
    if (::fstat(file.fd, &after) != 0 || ::stat(tiFln.c_str(), &at_path) != 0 ||
        !unchanged(before, after) || !same_file(before, at_path)) {
      fail("ERROR: " + tiFln + ": input changed while reading");
    }
  }
  return select.take();
}

std::optional<std::vector<Observation>> read_ti_records(const std::string& tiFln, bool refuse_cut) {
  const std::optional<std::string> content = Io::read_file(tiFln);
  if (!content) return std::nullopt;
  std::vector<Observation> records;
  ListInput in(*content);
  Observation r;
  while (read_record(in, tiFln, r, refuse_cut)) records.push_back(r);
  return records;
}

}  // namespace roedp
