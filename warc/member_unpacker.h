// Unpacking one gzip member whole, at once, into a scratch buffer kept from member to
// member: the fast way for archives written one record per member. What the unpacked
// bytes mean (records, their lengths, resynchronising) is the archive reader's concern;
// this knows only gzip and the scratch's size.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

struct libdeflate_decompressor;

namespace pagesentry::warc_internal {

class MemberUnpacker {
 public:
  enum class Result {
    kWhole,   // Unpacked() and InUsed() describe the member
    kNoRoom,  // the member unpacks to more than Room() bytes
    kBroken,  // broken, or cut by the end of `in`: only unpacking it step by step tells
  };

  MemberUnpacker();
  ~MemberUnpacker();
  MemberUnpacker(const MemberUnpacker&) = delete;
  MemberUnpacker& operator=(const MemberUnpacker&) = delete;

  // Unpacks the gzip member at the start of `in` into the scratch (made on first use, of
  // kFirstScratch bytes). Throws std::bad_alloc.
  Result Unpack(std::string_view in);
  // After kWhole: the member's unpacked bytes (valid until the next call that changes the
  // scratch), and how many bytes of `in` it took.
  std::string_view Unpacked() const noexcept { return {scratch_.get(), out_used_}; }
  std::size_t InUsed() const noexcept { return in_used_; }
  // The most bytes a member may unpack to: the scratch's size, or the first scratch's
  // before the first call.
  std::size_t Room() const noexcept;
  // Replaces the scratch with one of `size` bytes, for a member known to need it; the old
  // one is freed first. Throws std::bad_alloc.
  void Grow(std::size_t size);
  // Frees a scratch grown past what is kept between members (kKeptScratch), so a large
  // record's scratch is not held beside its block while it is checked.
  void ShrinkIfLarge() noexcept;

 private:
  struct FreeDecompressor {
    void operator()(libdeflate_decompressor* decompressor) const noexcept;
  };
  std::unique_ptr<libdeflate_decompressor, FreeDecompressor> decompressor_;
  std::unique_ptr<char[]> scratch_;
  std::size_t scratch_size_ = 0;
  std::size_t in_used_ = 0;
  std::size_t out_used_ = 0;
};

}  // namespace pagesentry::warc_internal
