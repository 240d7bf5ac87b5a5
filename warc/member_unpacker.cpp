#include "warc/member_unpacker.h"

#include <libdeflate.h>

#include <new>

namespace pagesentry::warc_internal {

namespace {

// The scratch buffer a member is unpacked into starts at this size (typical records are
// tens of KiB) and grows to fit the largest record met.
constexpr std::size_t kFirstScratch = std::size_t{256} << 10;
// The largest scratch kept from member to member: a record larger than this is rare, and
// holding its scratch beside its block would double the memory its check takes.
constexpr std::size_t kKeptScratch = std::size_t{16} << 20;
static_assert(kFirstScratch <= kKeptScratch);

}  // namespace

void MemberUnpacker::FreeDecompressor::operator()(
    libdeflate_decompressor* decompressor) const noexcept {
  libdeflate_free_decompressor(decompressor);
}

MemberUnpacker::MemberUnpacker() = default;
MemberUnpacker::~MemberUnpacker() = default;

MemberUnpacker::Result MemberUnpacker::Unpack(std::string_view in) {
  if (decompressor_ == nullptr) {
    decompressor_.reset(libdeflate_alloc_decompressor());
    if (decompressor_ == nullptr) throw std::bad_alloc();
  }
  if (scratch_size_ == 0) Grow(kFirstScratch);
  in_used_ = 0;
  out_used_ = 0;
  const libdeflate_result result =
      libdeflate_gzip_decompress_ex(decompressor_.get(), in.data(), in.size(), scratch_.get(),
                                    scratch_size_, &in_used_, &out_used_);
  if (result == LIBDEFLATE_SUCCESS) return Result::kWhole;
  out_used_ = 0;
  if (result == LIBDEFLATE_INSUFFICIENT_SPACE) return Result::kNoRoom;
  return Result::kBroken;
}

std::size_t MemberUnpacker::Room() const noexcept {
  return scratch_size_ != 0 ? scratch_size_ : kFirstScratch;
}

void MemberUnpacker::Grow(std::size_t size) {
  scratch_.reset();
  scratch_size_ = 0;
  scratch_.reset(new char[size]);
  scratch_size_ = size;
}

void MemberUnpacker::ShrinkIfLarge() noexcept {
  if (scratch_size_ > kKeptScratch) {
    scratch_.reset();
    scratch_size_ = 0;
  }
}

}  // namespace pagesentry::warc_internal
