/*
 * Builds small NetCDF files with the library itself and checks what read_mission_file makes of
 * them: records with geometry, delay and time labels, metadata on dropped epochs and kept
 * attributes, or a stop with an exact error text. A typical test takes the Content from
 * two_epochs, edits it in memory, hands it to write and reads the path back. Where a test needs
 * more than a Content can hold, such as an attribute with many values, it opens the file again
 * through the library. Refusals go through stop_line, which turns a StopRun into its text. The
 * last test covers input_kind, which sorts files by their leading bytes.
 */
#include "obs/mission_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netcdf.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/testing/test_support.hpp"

namespace roedp {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

using Value = std::variant<std::string, int, double>;

// A mission file: variables over time, their numeric attributes, the global attributes.
struct Content {
  // Each vector must be as long as the one for "time": write puts all variables on a single
  // dimension and takes its length from there.
  std::map<std::string, std::vector<double>> vars;
  // One number per attribute is all this can hold; ValidRangeAndLongMissingValues therefore writes
  // its arrays directly.
  std::map<std::string, std::map<std::string, double>> var_atts;
  // The order counts: it is the order in the file, and tests edit entries by position (0 year, 1
  // month, 2 day, 5 second, 7 leo_id). A new entry ahead of these in two_epochs would redirect
  // those edits to the wrong attribute.
  std::vector<std::pair<std::string, Value>> globals;
  int mode = NC_CLOBBER;   // | NC_NETCDF4 for HDF5
  // With a record dimension the file header carries a count of records, which one of the forged
  // cases overwrites.
  bool unlimited = false;  // time as the record dimension
};

// Two epochs 40 s apart across midnight of 2020-02-01 (day 32); the LEO on the x axis, the
// GPS at longitude 90, latitude 45.
Content two_epochs() {
  Content s;
  // S4_L1 is there as a variable the reader does not use: a NaN in it must not cost an epoch. The
  // others are needed for a record.
  s.vars = {{"time", {1000, 1040}},
            {"TEC", {10, 20}},
            {"elevation", {-10, -11}},
            {"x_LEO", {7000, 7000}},
            {"y_LEO", {0, 0}},
            {"z_LEO", {0, 0}},
            {"x_GPS", {0, 0}},
            {"y_GPS", {20000, 20000}},
            {"z_GPS", {20000, 20000}},
            {"S4_L1", {0.1, 0.1}}};
  // The start, 23:59:30, is 86370 s into the day. The time values 1000 and 1040 matter only
  // through their difference, so the second epoch lands at 86410 s, which is 10 s into the next
  // day.
  s.globals = {{"year", 2020},
               {"month", 2},
               {"day", 1},
               {"hour", 23},
               {"minute", 59},
               {"second", 30.0},
               {"prn_id", 28},
               {"leo_id", 3},
               {"conid", std::string("G")},
               {"fileStamp", std::string("C2E1.2020.032.23.59.0019.G28.02")}};
  return s;
}

// ASSERT_EQ needs a function that returns void. A failure marks the test as failed but leaves only
// this function; the caller goes on to its next statement.
void ok(int status) { ASSERT_EQ(status, NC_NOERR) << nc_strerror(status); }

void put_att(int id, int var, const std::string& name, const Value& v) {
  // The type held in the Value decides the type on disk, and the tests depend on it: an int comes
  // back as 64-bit integers, a double as doubles. Text is written by its size, without a closing
  // NUL.
  if (const auto* s = std::get_if<std::string>(&v))
    ok(nc_put_att_text(id, var, name.c_str(), s->size(), s->data()));
  else if (const auto* i = std::get_if<int>(&v))
    ok(nc_put_att_int(id, var, name.c_str(), NC_INT, 1, i));
  else
    ok(nc_put_att_double(id, var, name.c_str(), NC_DOUBLE, 1, &std::get<double>(v)));
}

void write(const fs::path& path, const Content& s) {
  int id = 0, dim = 0;
  ok(nc_create(path.c_str(), s.mode, &id));
  ok(nc_def_dim(id, "time", s.unlimited ? NC_UNLIMITED : s.vars.at("time").size(), &dim));
  std::map<std::string, int> ids;
  for (const auto& [name, values] : s.vars) {
    // Indexing ids creates the entry that the library then fills with the variable's id.
    // Attributes are put here because the definitions have to be complete before nc_enddef.
    ok(nc_def_var(id, name.c_str(), NC_DOUBLE, 1, &dim, &ids[name]));
    if (s.var_atts.count(name))
      for (const auto& [att, v] : s.var_atts.at(name)) put_att(id, ids[name], att, v);
  }
  for (const auto& [name, v] : s.globals) put_att(id, NC_GLOBAL, name, v);
  ok(nc_enddef(id));
  for (const auto& [name, values] : s.vars) {
    // The count is given explicitly because a record dimension has length 0 until data are
    // written; a call that takes the current length would write nothing for the first variable.
    const std::size_t start = 0, count = values.size();
    ok(nc_put_vara_double(id, ids[name], &start, &count, values.data()));
  }
  ok(nc_close(id));
}

// Only StopRun is caught; another exception passes through and fails the test. The fallback text
// matches no expected error, so a reader that fails to stop shows up as a plain mismatch.
std::string stop_line(const std::function<void()>& f) {
  try {
    f();
  } catch (const StopRun& s) {
    return s.stderr_line;
  }
  return "(no stop)";
}

TEST(read_mission_file, GeometryDelayLabelsAndMetadata) {
  TempDir dir;
  // The LEO name comes from the field after the first underscore, up to the dot: C2E1. The
  // attribute leo_id is 3 here, so the check on m.leo also shows that the file name goes first.
  const fs::path p = dir.path() / "podTc2_C2E1.2020.032.23.59.0019.G28.02_2019.3430_nc";
  write(p, two_epochs());
  const MissionEvent ev = read_mission_file(p.string());
  ASSERT_EQ(ev.records.size(), 2u);
  const Observation& a = ev.records[0];
  EXPECT_EQ(a.ele, -10.0);
  EXPECT_EQ(a.rleo, 7000.0);
  EXPECT_EQ(a.lonleo, 0.0);
  EXPECT_EQ(a.latleo, 0.0);
  // The GPS is at (0, 20000, 20000): the radius is 20000 times the root of 2, and equal y and z
  // with x = 0 give longitude 90 and latitude 45.
  EXPECT_DOUBLE_EQ(a.rgps, std::sqrt(2.0) * 20000);
  EXPECT_DOUBLE_EQ(a.longps, 90.0);
  EXPECT_DOUBLE_EQ(a.latgps, 45.0);
  // A TEC of 10 gives 1.05 and one of 20 gives 2.1, so the factor is 0.105.
  EXPECT_DOUBLE_EQ(a.delay, 1.05);
  EXPECT_DOUBLE_EQ(ev.records[1].delay, 2.1);
  // Labels: 2020 day 32 at 86370 s, then 40 s later day 33 at 10 s; the time of day in hours.
  EXPECT_EQ(std::vector<double>({a.lab1 * 1.0, a.lab2 * 1.0, a.lab3, a.lab5 * 1.0}),
            std::vector<double>({20, 32, 86370 / 3600.0, 28}));
  const Observation& b = ev.records[1];
  EXPECT_EQ(std::vector<double>({b.lab1 * 1.0, b.lab2 * 1.0, b.lab3}),
            std::vector<double>({20, 33, 10 / 3600.0}));
  // Exactly four characters are taken by length, so the comparison does not rely on a closing NUL.
  EXPECT_EQ(std::string(a.lab4.data(), 4), "C2E1");

  const MissionMetadata& m = ev.meta;
  EXPECT_EQ(m.time, "2020-02-01T23:59:30Z");
  EXPECT_EQ(m.prn, 28);
  EXPECT_EQ(m.leo, "C2E1");
  EXPECT_EQ(m.gnss, "G");
  EXPECT_EQ(m.epochs, 2);
  EXPECT_EQ(m.dropped_epochs, 0);
  ASSERT_EQ(m.attributes.size(), 10u);
  EXPECT_EQ(m.attributes[0].name, "year");
  // Numeric attributes come back as vectors even for a single value, with integers and reals kept
  // apart.
  EXPECT_EQ(std::get<std::vector<std::int64_t>>(m.attributes[0].value),
            std::vector<std::int64_t>{2020});
  EXPECT_EQ(std::get<std::vector<double>>(m.attributes[5].value), std::vector<double>{30});
  EXPECT_EQ(std::get<std::string>(m.attributes[9].value), "C2E1.2020.032.23.59.0019.G28.02");
}

TEST(read_mission_file, LeoNameYearEndAndHdf5) {
  struct Case {
    const char* file;
    Value leo_id;
    const char* leo;
  };
  // Three sources of the name: a field in the file name, which beats leo_id; no underscore, so the
  // text of leo_id cut to four characters; and an underscore with nothing before the dot, so the
  // number 3 written as text.
  const Case cases[] = {
      {"podTec_C001.2011.091.00.55.0018.G02.01_2013.3520_nc", 3, "C001"},
      {"event.nc", std::string("FM5_long"), "FM5_"},
      {"event_.nc", 3, "3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    Content s = two_epochs();
    s.mode = NC_CLOBBER | NC_NETCDF4;
    s.globals[7].second = c.leo_id;
    s.globals[1].second = 12;
    s.globals[2].second = 31;  // 2020-12-31 23:59:30 + 40 s: 2021, day 1
    // The fraction must survive in meta.time in full, neither rounded to whole seconds nor padded
    // with zeros.
    s.globals[5].second = 30.0000001;
    write(dir.path() / c.file, s);
    const MissionEvent ev = read_mission_file((dir.path() / c.file).string());
    EXPECT_EQ(ev.meta.leo, c.leo);
    EXPECT_EQ(ev.meta.time, "2020-12-31T23:59:30.0000001Z");
    // 2020 is a leap year, so 31 December is day 366. Forty seconds later the year label must step
    // to 21 and the day back to 1 together.
    EXPECT_EQ(ev.records[0].lab2, 366);
    EXPECT_EQ(ev.records[1].lab1, 21);
    EXPECT_EQ(ev.records[1].lab2, 1);
  }
}

TEST(read_mission_file, EpochsWithFillMissingOrNaNAreDroppedAndCounted) {
  TempDir dir;
  Content s = two_epochs();
  // Each variable grows to six epochs by repeating its first value, so an epoch is unusable only
  // where a line below spoils it.
  for (auto& [name, v] : s.vars) v.resize(6, v[0]);
  s.vars["time"] = {0, 1, 2, 3, 4, 5};
  s.vars["TEC"][1] = -999;
  s.var_atts["TEC"]["_FillValue"] = -999;
  s.vars["x_GPS"][2] = -1;
  s.var_atts["x_GPS"]["missing_value"] = -1;
  s.vars["elevation"][3] = NAN;
  s.vars["time"][0] = NC_FILL_DOUBLE;  // no _FillValue: the library's default fill
  // Epoch 3 now has two bad values, in elevation and z_LEO. It is one dropped epoch but gives two
  // entries in the note: five entries, four epochs.
  s.vars["z_LEO"][3] = INFINITY;
  s.vars["S4_L1"][4] = NAN;  // not used: the epoch stays
  const fs::path p = dir.path() / "f.nc";
  write(p, s);
  const MissionEvent ev = read_mission_file(p.string());
  EXPECT_EQ(ev.meta.epochs, 6);
  EXPECT_EQ(ev.meta.dropped_epochs, 4);
  // The note goes variable by variable, not epoch by epoch, which is why x_GPS at epoch 2 stands
  // after the entries for epoch 3.
  EXPECT_EQ(ev.meta.dropped_note,
            "time at epoch 0; TEC at epoch 1; elevation at epoch 3; z_LEO at epoch 3; x_GPS at "
            "epoch 2");
  // Epoch 1 is dropped for its TEC, yet its time is good and still sets the zero of the time
  // count.
  ASSERT_EQ(ev.records.size(), 2u);
  // Time counts from the first usable time (epoch 1, 1 s): epoch 4 is 3 s later.
  EXPECT_EQ(ev.records[0].lab3, (86370 + 3.0) / 3600.0);
  EXPECT_EQ(ev.records[1].lab3, (86370 + 4.0) / 3600.0);
  EXPECT_EQ(ev.time, std::vector<double>({4, 5}));
}

TEST(read_mission_file, RefusalsNameTheFileAndWhat) {
  struct Case {
    const char* name;
    // Each edit spoils one thing in an otherwise good file, so the message can only come from that
    // change.
    std::function<void(Content&)> edit;
    const char* message;  // after "ERROR: <path>: "
  };
  // The inner lambda copies the pointer n, which stays valid because the callers pass string
  // literals.
  const auto drop_global = [](const char* n) {
    return
        [n](Content& s) { std::erase_if(s.globals, [n](const auto& g) { return g.first == n; }); };
  };
  // The limits depend on the other attributes: February 2020 has 29 days, so day 30 is refused
  // with 29 as the upper end. Setting y and z of the GPS to 0 leaves radius 0, as x is 0 already.
  const Case cases[] = {
      {"missing variable", [](Content& s) { s.vars.erase("z_GPS"); }, "no variable z_GPS"},
      {"missing attribute", drop_global("prn_id"), "no global attribute prn_id"},
      {"no LEO name",
       drop_global("leo_id"),
       "no LEO name: the file name has no field after an underscore and there is no global "
       "attribute leo_id"},
      {"an empty LEO name",
       [](Content& s) { s.globals[7].second = std::string(" "); },
       "no LEO name: the file name has no field after an underscore and the global attribute "
       "leo_id is empty"},
      {"valid_range of one value",
       [](Content& s) { s.var_atts["TEC"]["valid_range"] = 1; },
       "attribute valid_range of variable TEC must be two numbers"},
      {"month out of range",
       [](Content& s) { s.globals[1].second = 13; },
       "global attribute month = 13 must be a whole number from 1 to 12"},
      {"day beyond the month",
       [](Content& s) { s.globals[2].second = 30; },
       "global attribute day = 30 must be a whole number from 1 to 29"},
      {"text where a number is needed",
       [](Content& s) { s.globals[0].second = std::string("2020"); },
       "global attribute year must be one number"},
      {"packed",
       [](Content& s) { s.var_atts["TEC"]["scale_factor"] = 0.01; },
       "variable TEC is packed (scale_factor, add_offset), which is not supported"},
      {"position at the centre",
       [](Content& s) { s.vars["y_GPS"][1] = s.vars["z_GPS"][1] = 0; },
       "the GPS position at epoch 1 has no direction (radius 0 km)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Content s = two_epochs();
    c.edit(s);
    // This name has no underscore on purpose; with one, the two cases on leo_id would find a name
    // in the file name and not stop.
    const fs::path p = dir.path() / "event.nc";
    write(p, s);
    EXPECT_EQ(stop_line([&] { read_mission_file(p.string()); }),
              "ERROR: " + p.string() + ": " + c.message);
  }
}

// Gives the cut and forged cases real bytes from the library in each format, so that a single
// change is all that is wrong with them.
std::string bytes_of(const Content& s) {
  TempDir dir;
  write(dir.path() / "f.nc", s);
  return read_text(dir.path() / "f.nc");
}

// A cut or forged file is refused before the library reads it: the library would read zeros
// past the end, or allocate what a forged count claims.
TEST(read_mission_file, CutAndForgedFilesAreRefusedFirst) {
  Content cdf5 = two_epochs(), hdf5 = two_epochs(), records = two_epochs();
  cdf5.mode = NC_CLOBBER | NC_64BIT_DATA;
  hdf5.mode = NC_CLOBBER | NC_NETCDF4;
  records.unlimited = true;
  const std::string classic = bytes_of(two_epochs()), c5 = bytes_of(cdf5), h5 = bytes_of(hdf5),
                    rec = bytes_of(records);
  const auto size = [](const std::string& b) { return std::to_string(b.size()); };
  const auto cut = [](const std::string& b, std::size_t n) { return b.substr(0, n); };
  // Takes b by value, so the good bytes stay intact for the next case. In the classic header the
  // version is byte 3, the record count starts at byte 4 and the number of dimensions at byte 12,
  // all big-endian: 02 FA F0 80 at byte 4 is 50,000,000.
  const auto forged = [](std::string b, std::size_t at, std::string_view with) {
    std::copy(with.begin(), with.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
  };
  const struct {
    const char* name;
    std::string bytes;
    // Only a start is compared, because the rest may hold a size computed from the header or text
    // from the library.
    std::string message;  // the start of what follows "ERROR: <path>: "
  } cases[] = {
      {"empty", "", "file is empty"},
      {"classic: the first bytes only", cut(classic, 13), "file is truncated: 13 of "},
      {"classic: cut in the header", cut(classic, 100), "file is truncated: 100 of "},
      {"classic: cut in the data",
       cut(classic, classic.size() - 9),
       "file is truncated: " + std::to_string(classic.size() - 9) + " of " + size(classic) +
           " bytes"},
      {"CDF5: cut in the data",
       cut(c5, c5.size() - 1),
       "file is truncated: " + std::to_string(c5.size() - 1) + " of " + size(c5) + " bytes"},
      {"HDF5: cut in half",
       cut(h5, h5.size() / 2),
       "file is truncated: " + std::to_string(h5.size() / 2) + " of " + size(h5) + " bytes"},
      {"HDF5: the signature only", cut(h5, 8), "file is truncated: 8 of "},
      {"classic: a forged count of dimensions",
       forged(classic, 12, std::string("\x7f\xff\xff\xf0", 4)),
       "cannot read it as NetCDF: its classic header claims 2147483632 dimensions in "},
      {"classic: 50,000,000 records claimed",
       forged(rec, 4, std::string("\x02\xfa\xf0\x80", 4)),
       "file is truncated: " + size(rec) + " of "},
      {"classic: a forged version", forged(classic, 3, "\x03"), "cannot read it as NetCDF: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path p = dir.path() / "event.nc";
    write_text(p, c.bytes);
    const std::string line = stop_line([&] { read_mission_file(p.string()); });
    EXPECT_TRUE(line.starts_with("ERROR: " + p.string() + ": " + c.message)) << line;
  }
}

// What a compressed file may claim is bounded by its size, not by its header: 50,000,000
// epochs of unwritten (fill) chunks in a few kilobytes.
TEST(read_mission_file, EpochsAreBoundedByTheFileSize) {
  TempDir dir;
  const fs::path p = dir.path() / "event.nc";
  int id = 0, dim = 0, var = 0;
  // No data and no global attributes are written. The expected error is the one about the
  // dimension, so that check has to come before the search for attributes such as year.
  ok(nc_create(p.c_str(), NC_CLOBBER | NC_NETCDF4, &id));
  // Read as doubles, one such variable would take 400 MB, and nine are defined below.
  ok(nc_def_dim(id, "time", 50'000'000, &dim));
  for (const char* name :
       {"time", "TEC", "elevation", "x_LEO", "y_LEO", "z_LEO", "x_GPS", "y_GPS", "z_GPS"}) {
    ok(nc_def_var(id, name, NC_DOUBLE, 1, &dim, &var));
    ok(nc_def_var_deflate(id, var, 0, 1, 9));
  }
  ok(nc_close(id));
  const std::string line = stop_line([&] { read_mission_file(p.string()); });
  EXPECT_EQ(line,
            "ERROR: " + p.string() + ": dimension time claims 50000000 epochs in a file of " +
                std::to_string(fs::file_size(p)) + " bytes");
}

// A file rewritten in place while it is read gives records of neither version: refused.
TEST(read_mission_file, InputChangedWhileReading) {
  TempDir dir;
  Content s = two_epochs();
  s.vars["S4_L1"].assign(2, 0);
  const fs::path p = dir.path() / "event.nc";
  write(p, s);
  {
    // Megabytes of an unused variable: the reading takes a while.
    int id = 0, dim = 0, var = 0;
    ok(nc_open(p.c_str(), NC_WRITE, &id));
    ok(nc_redef(id));
    ok(nc_def_dim(id, "padding", 20'000'000, &dim));
    ok(nc_def_var(id, "padding", NC_BYTE, 1, &dim, &var));
    ok(nc_close(id));
  }
  std::atomic<bool> done = false;
  // The thread changes only the file's times, never its bytes, so the reader has to notice the
  // change from the file's status and not from its contents.
  std::thread touch([&] {
    // Counting up gives each touch a new time; setting the same one again could go unnoticed.
    for (long i = 1; !done; ++i) {
      const struct timespec t[2] = {{i, 0}, {i, 0}};
      ::utimensat(AT_FDCWD, p.c_str(), t, 0);
    }
  });
  const std::string line = stop_line([&] { read_mission_file(p.string()); });
  // stop_line has already caught the StopRun, so control reaches this line and the join. A
  // std::thread destroyed while still joinable would end the whole program.
  done = true;
  touch.join();
  EXPECT_EQ(line, "ERROR: " + p.string() + ": input changed while reading");
}

// Values outside valid_range (or valid_min, valid_max) are no values; a missing_value of many
// entries is searched, not scanned, per epoch.
TEST(read_mission_file, ValidRangeAndLongMissingValues) {
  TempDir dir;
  Content s = two_epochs();
  for (auto& [name, v] : s.vars) v.resize(5, v[0]);
  s.vars["time"] = {0, 1, 2, 3, 4};
  s.vars["TEC"] = {10, 2000, 11, 12, 13};
  s.vars["elevation"] = {-10, -11, -95, -12, -13};
  s.vars["x_LEO"][3] = 17;
  // Epoch 2 has elevation -95, below this minimum. Epoch 1 has TEC 2000, above the 1000 of the
  // valid_range written further down.
  s.var_atts["elevation"]["valid_min"] = -90;
  const fs::path p = dir.path() / "f.nc";
  write(p, s);
  {
    int id = 0, var = 0;
    ok(nc_open(p.c_str(), NC_WRITE, &id));
    ok(nc_redef(id));
    ok(nc_inq_varid(id, "TEC", &var));
    const double range[2] = {0, 1000};
    ok(nc_put_att_double(id, var, "valid_range", NC_DOUBLE, 2, range));
    std::vector<double> missing(200'000);
    for (std::size_t i = 0; i < missing.size(); ++i) missing[i] = 100000.0 + static_cast<double>(i);
    // The smallest value goes last, so the list is not in ascending order as stored; a binary
    // search on it without sorting first would miss 17 and keep epoch 3.
    missing.back() = 17;
    ok(nc_inq_varid(id, "x_LEO", &var));
    ok(nc_put_att_double(id, var, "missing_value", NC_DOUBLE, missing.size(), missing.data()));
    ok(nc_close(id));
  }
  const MissionEvent ev = read_mission_file(p.string());
  EXPECT_EQ(ev.meta.dropped_epochs, 3);
  EXPECT_EQ(ev.meta.dropped_note, "TEC at epoch 1; elevation at epoch 2; x_LEO at epoch 3");
  EXPECT_EQ(ev.time, std::vector<double>({0, 4}));
}

// Attributes of the input that the product keeps: bounded in number and length, the ones
// that identify the event always kept, and what was cut said.
TEST(read_mission_file, InputAttributesAreBounded) {
  TempDir dir;
  Content s = two_epochs();
  // Inserting at the front moves the identifying attributes one place on, to positions 1 to 10.
  s.globals.insert(s.globals.begin(), {"history", std::string(100'000, 'h')});
  for (int i = 0; i < 500; ++i) s.globals.emplace_back("extra_" + std::to_string(i), i);
  const fs::path p = dir.path() / "f.nc";
  write(p, s);
  const MissionMetadata m = read_mission_file(p.string()).meta;
  // The file has 1 + 10 + 500 = 511 attributes. After history and the ten identifying ones, 89
  // places are left, which extra_0 to extra_88 fill.
  ASSERT_EQ(m.attributes.size(), 100u);
  EXPECT_EQ(m.attributes[0].name, "history");
  EXPECT_EQ(std::get<std::string>(m.attributes[0].value), std::string(1024, 'h'));
  EXPECT_EQ(m.attributes[10].name, "fileStamp");  // the identifying ones are all there
  EXPECT_EQ(m.attributes[99].name, "extra_88");
  EXPECT_EQ(m.attributes_note,
            "kept 100 of 511 global attributes of the input (the first 100); cut to 1024 bytes "
            "or 64 values: history");
  EXPECT_EQ(m.prn, 28);
}

TEST(input_kind, FromTheFirstBytes) {
  TempDir dir;
  // Heads with zero bytes are built with an explicit length, since a string made from a plain
  // literal would end at the first zero.
  const struct {
    std::string head;
    InputKind kind;
  } cases[] = {
      {std::string("CDF\x01\0\0\0\0", 8), InputKind::netcdf},
      {std::string("CDF\x02", 4), InputKind::netcdf},
      {std::string("CDF\x05\0\0\0\0", 8), InputKind::netcdf},
      {"\x89HDF\r\n\x1a\n and more", InputKind::netcdf},
      {"26 100 12.0 L001 7 -10 7170 10 30 26560 1 -44 4\n", InputKind::ti},
      {"CDF", InputKind::ti},
      {"", InputKind::empty},
      {std::string("CDF\x03\0\0\0\0", 8), InputKind::unknown},
      {std::string("\x89PNG\r\n\x1a\n\0\0", 10), InputKind::unknown},
  };
  // Near misses matter here: three letters without a version byte count as ti, a version of 3 is
  // unknown, and the PNG head shares its first byte with HDF5 but is not taken for it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    write_text(dir.path() / "f", c.head);
    EXPECT_EQ(input_kind((dir.path() / "f").string()), c.kind);
  }
  // A path that does not exist counts as ti, not as empty.
  EXPECT_EQ(input_kind((dir.path() / "absent").string()), InputKind::ti);
}

}  // namespace
}  // namespace roedp
