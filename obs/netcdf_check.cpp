/*
 * Walks the header of a NetCDF image held in memory and compares the extent it claims with the
 * bytes present. The signature picks the route: a classic header is parsed field by field through
 * one shared cursor, so the reading calls must follow the order of the fields in the file, while
 * for HDF5 only the start of the superblock is read. Classic variable data is not read; its end is
 * computed from the dimensions, types and offsets. Every refusal ends the run through fail, so a
 * returned format means that all the checks passed.
 */
#include "obs/netcdf_check.hpp"

#include <netcdf.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "common/stop_run.hpp"

namespace roedp {

namespace {

using u64 = std::uint64_t;
constexpr u64 u64_max = std::numeric_limits<u64>::max();

[[noreturn]] void truncated(const std::string& path, u64 have, u64 need) {
  fail("ERROR: " + path + ": file is truncated: " + std::to_string(have) + " of " +
       std::to_string(need) + " bytes");
}

// Pinned at u64_max, an overflowing extent stays larger than the file and is refused; wrapped
// around, it could come out small and pass.
u64 saturating_add(u64 a, u64 b) { return a > u64_max - b ? u64_max : a + b; }
u64 saturating_mul(u64 a, u64 b) { return b != 0 && a > u64_max / b ? u64_max : a * b; }

/// A reader of a classic header: big-endian fields whose width depends on the version.
class ClassicHeader {
 public:
  // Needs at least 4 bytes in b, which check_netcdf_image tests first. Parsing starts at byte 4,
  // after "CDF" and the version byte.
  ClassicHeader(const std::string& path, std::string_view b) : path_(path), b_(b) {
    version_ = static_cast<unsigned char>(b[3]);
    size_width_ = version_ == 5 ? 8 : 4;
  }

  [[noreturn]] void bad(const std::string& what) const {
    fail("ERROR: " + path_ + ": cannot read it as NetCDF: its classic header " + what);
  }

  int version() const { return version_; }
  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return b_.size() - pos_; }

  // The length needed is the end of this field, so the message gives a lower bound, not the full
  // size of the file.
  u64 field(std::size_t width) {
    // A header cut short is a truncated file: the data it describes is missing too.
    if (remaining() < width) truncated(path_, b_.size(), pos_ + width);
    u64 v = 0;
    // The first byte is the highest: 00 00 01 02 gives 258.
    for (std::size_t i = 0; i < width; ++i) v = v << 8 | static_cast<unsigned char>(b_[pos_ + i]);
    pos_ += width;
    return v;
  }
  u64 word() { return field(4); }
  u64 size() { return field(size_width_); }

  /// A count of elements of at least min_bytes each: no more than the rest of the header holds.
  u64 count(std::size_t min_bytes, const std::string& what) {
    // Dividing the remainder instead of multiplying n keeps the test free of overflow: with 100
    // bytes left and 12 per element, 8 pass and 9 do not. min_bytes must not be 0.
    const u64 n = size();
    if (n > remaining() / min_bytes) {
      // A count the rest of a cut file could have held is a truncation; one no event's
      // header could hold is damage.
      const u64 need = saturating_add(pos_, saturating_mul(n, min_bytes));
      // At position 8, a claim of 1000 elements of 12 bytes needs 12008 bytes and counts as
      // truncation; a need above 4 GiB counts as damage.
      if (need <= (u64{1} << 32)) truncated(path_, b_.size(), need);
      bad("claims " + std::to_string(n) + " " + what + " in " + std::to_string(remaining()) +
          " bytes");
    }
    return n;
  }

  // Skips n bytes and their padding to a multiple of 4: n = 5 moves the cursor by 8.
  void skip_padded(u64 n) {
    const u64 padded = saturating_add(n, 3) / 4 * 4;
    if (padded > remaining()) truncated(path_, b_.size(), saturating_add(pos_, padded));
    pos_ += static_cast<std::size_t>(padded);
  }

  void name(const char* what) {
    const u64 n = size();
    if (n == 0 || n > NC_MAX_NAME)
      bad(std::string("has a ") + what + " name of " + std::to_string(n) + " bytes");
    skip_padded(n);
  }

  /// The list tag and length: 0 0 for an empty list, else tag and a bounded count.
  u64 list(u64 tag, std::size_t min_bytes, const char* what) {
    // The count is bounded before the tag is compared, so a wrong tag with a huge count is
    // reported as a count error. The right tag with a count of 0 also passes as an empty list.
    const u64 t = word();
    const u64 n = count(min_bytes, what);
    if (t == 0 && n == 0) return 0;
    if (t != tag) bad(std::string("has no valid list of ") + what);
    return n;
  }

  std::size_t size_width() const { return size_width_; }

 private:
  const std::string& path_;
  std::string_view b_;
  std::size_t pos_ = 4;
  int version_ = 1;
  std::size_t size_width_ = 4;
};

constexpr u64 tag_dimension = 0x0A, tag_variable = 0x0B, tag_attribute = 0x0C;

/// Bytes per value of a type, 0 for a type the version does not have.
u64 type_size(u64 type, int version) {
  switch (type) {
    case NC_BYTE:
    case NC_CHAR:
      return 1;
    case NC_SHORT:
      return 2;
    case NC_INT:
    case NC_FLOAT:
      return 4;
    case NC_DOUBLE:
      return 8;
    default:
      break;
  }
  // The types below exist only in version 5; for versions 1 and 2 the callers turn this 0 into a
  // refusal.
  if (version != 5) return 0;
  switch (type) {
    case NC_UBYTE:
      return 1;
    case NC_USHORT:
      return 2;
    case NC_UINT:
      return 4;
    case NC_INT64:
    case NC_UINT64:
      return 8;
    default:
      return 0;
  }
}

void check_attributes(ClassicHeader& h, const char* owner) {
  const std::size_t w = h.size_width();
  // The smallest attribute has a name length, 4 bytes of padded name, a type and a value count: 16
  // bytes when w is 4.
  const u64 n = h.list(tag_attribute, w + 4 + w + 4, "attributes");
  for (u64 i = 0; i < n; ++i) {
    h.name("attribute");
    const u64 type = h.word();
    const u64 size = type_size(type, h.version());
    // Must come before the count below, which divides by size.
    if (size == 0) h.bad(std::string("has an attribute of ") + owner + " of unknown type");
    const u64 values = h.count(static_cast<std::size_t>(size), "attribute values");
    // The product cannot overflow, because count has bounded it by the bytes left.
    h.skip_padded(values * size);
  }
}

NetcdfFormat check_classic(const std::string& path, std::string_view b) {
  ClassicHeader h(path, b);
  const std::size_t w = h.size_width();
  const u64 numrecs = h.size();
  // A record count with all bits set, in the width of the field, means that the number of records
  // is not known.
  const bool streaming = numrecs == (w == 8 ? u64_max : u64{0xFFFFFFFF});

  std::vector<u64> dims;
  const u64 ndims = h.list(tag_dimension, w + 4 + w, "dimensions");
  int record_dim = -1;
  for (u64 i = 0; i < ndims; ++i) {
    h.name("dimension");
    const u64 len = h.size();
    if (len == 0) {
      if (record_dim >= 0) h.bad("has two unlimited dimensions");
      record_dim = static_cast<int>(i);
    }
    // The unlimited dimension keeps its 0 here so that indices match the dimension ids; that 0 is
    // not multiplied into a slab.
    dims.push_back(len);
  }
  check_attributes(h, "the file");

  // For a record variable slab is the bytes of one record, otherwise of the whole variable. It
  // starts at 1, so a variable without dimensions takes one value.
  struct Extent {
    u64 begin, slab;
    bool record;
  };
  std::vector<Extent> vars;
  // Version 2 has 4-byte counts like version 1 but 8-byte data offsets, so this width is separate
  // from w.
  const std::size_t begin_width = h.version() == 1 ? 4 : 8;
  const u64 nvars = h.list(tag_variable, w + 4 + w + 4 + w + 4 + w + begin_width, "variables");
  for (u64 i = 0; i < nvars; ++i) {
    h.name("variable");
    const u64 rank = h.count(w, "dimensions of a variable");
    if (rank > NC_MAX_VAR_DIMS) h.bad("has a variable of " + std::to_string(rank) + " dimensions");
    Extent e{0, 1, false};
    for (u64 d = 0; d < rank; ++d) {
      const u64 id = h.size();
      if (id >= ndims)
        h.bad("has a variable over dimension " + std::to_string(id) + " of " +
              std::to_string(ndims));
      if (static_cast<int>(id) == record_dim) {
        if (d != 0) h.bad("has a variable whose unlimited dimension is not its first");
        e.record = true;
      } else {
        e.slab = saturating_mul(e.slab, dims[id]);
      }
    }
    check_attributes(h, "a variable");
    const u64 type = h.word();
    const u64 size = type_size(type, h.version());
    if (size == 0) h.bad("has a variable of unknown type");
    e.slab = saturating_mul(e.slab, size);
    h.size();  // vsize: recomputed above, as the library does
    e.begin = h.field(begin_width);
    vars.push_back(e);
  }
  const u64 header_end = h.position();
  const u64 have = b.size();

  u64 need = header_end, recsize = 0;
  int record_vars = 0;
  for (const Extent& e : vars) {
    if (e.record) {
      // Each variable's part of a record is padded to 4 bytes: slabs of 6 and 8 bytes make a
      // record of 16.
      recsize = saturating_add(recsize, saturating_add(e.slab, 3) / 4 * 4);
      ++record_vars;
    }
  }
  // A single record variable is stored without padding.
  if (record_vars == 1)
    for (const Extent& e : vars)
      if (e.record) recsize = e.slab;
  for (const Extent& e : vars) {
    if (e.slab == 0) continue;
    if (e.begin < header_end) h.bad("places a variable's data inside the header");
    u64 end = saturating_add(e.begin, e.slab);
    if (e.record) {
      // Without a known, non-zero record count there is no record data to demand; the offset has
      // still been tested against the header.
      if (streaming || numrecs == 0) continue;
      // The end lies in the last record: begin 100, slab 8 and 10 records of 16 bytes give 108 + 9
      // * 16 = 252. Padding after that slab is not demanded.
      end = saturating_add(end, saturating_mul(numrecs - 1, recsize));
    }
    need = std::max(need, end);
  }
  if (need > have) truncated(path, have, need);
  return NetcdfFormat::classic;
}

// Does no bounds check, so the caller must first test that at + width lies within b.
u64 little_endian(std::string_view b, std::size_t at, std::size_t width) {
  u64 v = 0;
  for (std::size_t i = width; i > 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i - 1]);
  return v;
}

NetcdfFormat check_hdf5(const std::string& path, std::string_view b) {
  const u64 have = b.size();
  if (have < 12) truncated(path, have, 12);
  const unsigned version = static_cast<unsigned char>(b[8]);
  std::size_t offsets_at = 0, width = 0;
  switch (version) {
    case 0:
    case 1:
      if (have < 24) truncated(path, have, 24);
      width = static_cast<unsigned char>(b[13]);
      // Version 1 has 4 more bytes than version 0 before its addresses.
      offsets_at = version == 0 ? 24 : 28;
      break;
    case 2:
    case 3:
      width = static_cast<unsigned char>(b[9]);
      offsets_at = 12;
      break;
    default:
      fail("ERROR: " + path + ": cannot read it as NetCDF: HDF5 superblock version " +
           std::to_string(version) + " is unknown");
  }
  // Must precede the shift below, which is undefined for a count of 64 or more.
  if (width != 2 && width != 4 && width != 8)
    fail("ERROR: " + path + ": cannot read it as NetCDF: HDF5 addresses of " +
         std::to_string(width) + " bytes");
  // Base address, then (v0/1) free-space address or (v2/3) extension address, then the end.
  const std::size_t eof_at = offsets_at + 2 * width;
  if (have < eof_at + width) truncated(path, have, eof_at + width);
  const u64 undefined = width == 8 ? u64_max : (u64{1} << (8 * width)) - 1;
  const u64 base = little_endian(b, offsets_at, width);
  const u64 eof = little_endian(b, eof_at, width);
  // An address with all bits set is undefined and gives no length to compare, so the file is
  // accepted on its superblock alone.
  if (eof == undefined || base == undefined) return NetcdfFormat::hdf5;
  const u64 need = saturating_add(base, eof);
  if (need > have) truncated(path, have, need);
  return NetcdfFormat::hdf5;
}

}  // namespace

NetcdfFormat check_netcdf_image(const std::string& path, std::string_view bytes) {
  if (bytes.empty()) fail("ERROR: " + path + ": file is empty");
  if (bytes.size() >= 4 && bytes.substr(0, 3) == "CDF") {
    const char v = bytes[3];
    if (v != 1 && v != 2 && v != 5)
      fail("ERROR: " + path + ": cannot read it as NetCDF: unknown classic version");
    return check_classic(path, bytes);
  }
  // Compares only the bytes present, so a file cut inside the signature, say after 5 bytes, is
  // reported as truncated (5 of 8) and not as lacking a signature.
  if (bytes.substr(0, std::min<std::size_t>(bytes.size(), 8)) ==
      std::string_view("\x89HDF\r\n\x1a\n", 8).substr(0, std::min<std::size_t>(bytes.size(), 8))) {
    if (bytes.size() < 8) truncated(path, bytes.size(), 8);
    return check_hdf5(path, bytes);
  }
  fail("ERROR: " + path + ": cannot read it as NetCDF: no NetCDF signature");
}

}  // namespace roedp
