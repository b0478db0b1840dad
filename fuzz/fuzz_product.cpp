// The day file's reading of an event: a product (NetCDF, seeded with complete and failed
// products of both methods) read into its day-file part, and the part's bytes read back, as
// roedp-collect reads its kept parts. The product is read in a child process, as
// roedp-collect does; the part's bytes, anything at all, are parsed here.

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "common/isolated.hpp"
#include "run/outputs/day_part.hpp"

namespace {

// What the day file relies on in a part it takes.
void check(const roedp::DayPart& part) {
  if (!part.unusable.empty()) return;
  if (part.levels.empty() || part.levels.front().name != "altitude") __builtin_trap();
  const std::size_t n = part.levels.front().values.size();
  for (const roedp::DayLevels& l : part.levels)
    if (l.values.size() != n) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path dir = [] {
    char tmpl[] = "/tmp/roedp_fuzz_product_XXXXXX";
    return std::filesystem::path(::mkdtemp(tmpl));
  }();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const bool netcdf = bytes.starts_with("CDF") || bytes.starts_with("\x89HDF");
  if (!netcdf) {
    // A kept part of any content: a whole part or nothing.
    if (const std::optional<roedp::DayPart> part = roedp::day_part_from_bytes(bytes)) check(*part);
    return 0;
  }
  const std::filesystem::path product = dir / "profile.nc";
  {
    std::ofstream out(product, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const roedp::IsolatedResult r =
      roedp::run_isolated([&] { return roedp::day_part_bytes(roedp::read_day_part(product)); });
  if (!r.ok) return 0;  // the library failed on it: roedp-collect omits the event
  const std::optional<roedp::DayPart> part = roedp::day_part_from_bytes(r.data);
  if (!part) __builtin_trap();  // a part made here must read back
  check(*part);
  return 0;
}
