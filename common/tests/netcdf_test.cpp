/*
 * Checks that NetCDF failures reach the caller's handler with a text saying what failed, that a
 * dataset built in memory can be read back from its bytes, and which fill value belongs to which
 * type. The handler used here throws, so control leaves the failing call at once.
 */
#include "common/netcdf.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace roedp {
namespace {

// A type of its own tells the handler's exceptions from other runtime errors.
struct Raised : std::runtime_error {
  using std::runtime_error::runtime_error;
};

NcHandle::Raise raise_as_exception() {
  return
      [](const std::string& what, int status) { throw Raised(what + ": " + nc_strerror(status)); };
}

TEST(NcHandle, FailuresRaisedWithWhatFailed) {
  EXPECT_THROW(
      {
        try {
          NcHandle::open_memory("x.nc", "not a NetCDF file", raise_as_exception(), "cannot read");
        } catch (const Raised& e) {
          // Only the start is compared, since the rest is the NetCDF library's own message.
          EXPECT_EQ(std::string(e.what()).rfind("cannot read: ", 0), 0u) << e.what();
          throw;
        }
      },
      Raised);
  NcHandle nc = NcHandle::create_memory("x.nc", raise_as_exception());
  int dim = -1;
  ASSERT_EQ(nc_def_dim(nc.id(), "n", 3, &dim), NC_NOERR);
  // A second dimension of the same name fails; the handle is not touched again after it.
  EXPECT_THROW(nc.check(nc_def_dim(nc.id(), "n", 3, &dim), "dimension n"), Raised);
  // A failed check leaves the handle without a dataset, so its id must not be used afterwards.
  EXPECT_EQ(nc.id(), -1);
}

TEST(NcHandle, AnImageInMemoryReadsBack) {
  NcHandle out = NcHandle::create_memory("x.nc", raise_as_exception());
  const double v = 2.5;
  out.check(nc_put_att_double(out.id(), NC_GLOBAL, "v", NC_DOUBLE, 1, &v), "v");
  const NC_memio image = out.close_memory();
  // The bytes are copied because the image belongs to the caller, who has to free it.
  const std::string bytes(static_cast<const char*>(image.memory), image.size);
  std::free(image.memory);
  const NcHandle in = NcHandle::open_memory("x.nc", bytes, raise_as_exception());
  double got = 0;
  in.check(nc_get_att_double(in.id(), NC_GLOBAL, "v", &got), "v");
  EXPECT_EQ(got, 2.5);
}

TEST(output_fill, RealsAndWideIntegersAtTheSystemsFill) {
  EXPECT_EQ(output_fill(NC_DOUBLE), real_fill);
  EXPECT_EQ(output_fill(NC_INT64), real_fill);
  EXPECT_EQ(output_fill(NC_INT), NC_FILL_INT);
  EXPECT_EQ(output_fill(NC_BYTE), NC_FILL_BYTE);
  EXPECT_EQ(library_fill(NC_DOUBLE), NC_FILL_DOUBLE);
}

}  // namespace
}  // namespace roedp
