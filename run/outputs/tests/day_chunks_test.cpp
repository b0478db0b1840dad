/*
 * Defines a netCDF-4 file through the library, closes it, lets DayChunks write the chunks of two
 * variables, and reads them back through the library. The order counts: DayChunks takes the path
 * and not the open handle, so the definitions must be complete on disk before write() runs. A last
 * step hands it a variable defined without filters and expects an exception.
 */
#include "run/outputs/day_chunks.hpp"

#include <gtest/gtest.h>
#include <netcdf.h>

#include <string>
#include <vector>

#include "common/testing/test_support.hpp"

namespace roedp {
namespace {

// ASSERT_EQ returns from this helper alone, so the calling test goes on after a failed call.
void ok(int status) { ASSERT_EQ(status, NC_NOERR) << nc_strerror(status); }

template <typename T>
std::string bytes_of(const std::vector<T>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

// Chunks written by the threads read back as the values, through the library, also in the
// last chunk that the rows do not fill; a variable the library would not filter so is refused.
TEST(DayChunks, ReadBackAsTheLibraryWroteThem) {
  testing::TempDir t;
  const std::string path = (t.path() / "day.nc").string();
  // 70 rows in chunks of 64 make two chunks; the second holds rows 64 to 69 and 58 rows of
  // padding.
  constexpr std::size_t rows = 70, width = 5, chunk = 64;
  int nc = -1, d[2], v_real = -1, v_byte = -1, v_plain = -1;
  ok(nc_create(path.c_str(), NC_NETCDF4 | NC_CLOBBER, &nc));
  ok(nc_def_dim(nc, "event", rows, &d[0]));
  ok(nc_def_dim(nc, "level", width, &d[1]));
  ok(nc_def_var(nc, "real", NC_DOUBLE, 2, d, &v_real));
  ok(nc_def_var(nc, "byte", NC_BYTE, 2, d, &v_byte));
  ok(nc_def_var(nc, "plain", NC_DOUBLE, 2, d, &v_plain));
  const std::size_t shape[2] = {chunk, width};
  // "plain" is left out here, so it has neither shuffle nor deflate, which the last check relies
  // on.
  for (const int v : {v_real, v_byte}) {
    ok(nc_def_var_chunking(nc, v, NC_CHUNKED, shape));
    ok(nc_def_var_deflate(nc, v, 1, 1, 1));
  }
  ok(nc_close(nc));

  // Room for two whole chunks, 64 * 5 * 2 = 640 values; the 350 of the real rows are set below and
  // the rest stay as padding.
  std::vector<double> real(chunk * width * 2, -999.0);
  std::vector<signed char> byte(real.size(), -1);
  for (std::size_t i = 0; i < rows * width; ++i) {
    real[i] = 1e11 * static_cast<double>(i % 37) + 0.25 * static_cast<double>(i);
    byte[i] = static_cast<signed char>(i % 3);
  }
  {
    DayChunks chunks(3);
    // first counts rows, not values: the second pass starts at row 64, so it takes values 320 to
    // 639.
    for (std::size_t first : {std::size_t{0}, chunk}) {
      const auto from = static_cast<std::ptrdiff_t>(first * width);
      const auto to = from + static_cast<std::ptrdiff_t>(chunk * width);
      chunks.add(
          "real", first, bytes_of(std::vector<double>(real.begin() + from, real.begin() + to)), 8);
      chunks.add("byte",
                 first,
                 bytes_of(std::vector<signed char>(byte.begin() + from, byte.begin() + to)),
                 1);
    }
    chunks.write(path);
  }
  ok(nc_open(path.c_str(), NC_NOWRITE, &nc));
  std::vector<double> got_real(rows * width);
  std::vector<signed char> got_byte(rows * width);
  ok(nc_get_var_double(nc, v_real, got_real.data()));
  ok(nc_get_var_schar(nc, v_byte, got_byte.data()));
  ok(nc_close(nc));
  // The padding lies outside the dimension, so only the first 350 values are compared.
  EXPECT_EQ(got_real, std::vector<double>(real.begin(), real.begin() + rows * width));
  EXPECT_EQ(got_byte, std::vector<signed char>(byte.begin(), byte.begin() + rows * width));

  DayChunks plain(1);
  plain.add("plain", 0, bytes_of(std::vector<double>(chunk * width, 1.0)), 8);
  EXPECT_THROW(plain.write(path), std::runtime_error);
}

}  // namespace
}  // namespace roedp
