// Map: the line-break normalisation (every break made CR LF; a scalar loop and an SSE2 one
// that copies a block before looking for its first break), then TextViewModel: loading a
// body (rich text or plain), appending an item, setting the text, and Replace with the
// edit of the format runs. Memory running out in a load or an append leaves as the view's
// failure (EOutOfResources), as a view reports it.
#include "textview/text_view.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PAGESENTRY_X86 1
#endif

#include "base/cpu_features.h"
#include "base/failures.h"

namespace pagesentry {
namespace {

bool Overlaps(std::string_view bytes, const ByteBuffer& buffer) {
  if (bytes.empty() || buffer.capacity() == 0) return false;
  const auto b = reinterpret_cast<std::uintptr_t>(bytes.data());
  const auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
  return b >= start && b < start + buffer.capacity();
}

// Writes the normalised [p, end) to `o` and returns the bytes written. The scalar tail of
// every variant, and the whole job on machines without vector units.
std::size_t NormalizeScalar(const char* p, const char* end, char* o) {
  char* const start = o;
  while (p < end) {
    const char c = *p++;
    if (c == '\r') {
      if (p < end && *p == '\n') ++p;
      *o++ = '\r';
      *o++ = '\n';
    } else if (c == '\n') {
      *o++ = '\r';
      *o++ = '\n';
    } else {
      *o++ = c;
    }
  }
  return static_cast<std::size_t>(o - start);
}

// The vector loop copies a whole block before it looks where its first line break is,
// then goes on from just after that break. The store may run past the block's last output
// byte but never past the end of the whole output: the rest of the input from the block's
// start yields at least as many bytes as the block holds, since normalising only grows.
// The branch on "no line break in this block" stays: a branch-free form makes every block
// wait for the previous load to know where it starts, and ran three times slower.
//
// One loop serves both vector widths; a width gives it the block size and one step (copy
// the block, say where its CR and LF bytes are). The AVX2 step carries its instruction set
// as an attribute, so the AVX2 entry point is compiled `flatten`: everything it calls is
// inlined into it, under its own instruction set.

#ifdef PAGESENTRY_X86
struct Sse2Blocks {
  static constexpr std::ptrdiff_t kWidth = 16;
  static unsigned CopyAndFindBreaks(const char* p, char* o) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
        _mm_cmpeq_epi8(v, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n')))));
  }
};

struct Avx2Blocks {
  static constexpr std::ptrdiff_t kWidth = 32;
  __attribute__((target("avx2"))) static unsigned CopyAndFindBreaks(const char* p, char* o) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), v);
    return static_cast<unsigned>(
        _mm256_movemask_epi8(_mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\r')),
                                             _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\n')))));
  }
};

// Normalises whole blocks of V::kWidth bytes from `p` into `o`; leaves fewer than kWidth
// bytes of input, and advances `p` and `o` past what it did.
template <class V>
void NormalizeBlocks(const char*& p, const char* end, char*& o) {
  while (end - p >= V::kWidth) {
    const unsigned mask = V::CopyAndFindBreaks(p, o);
    if (mask == 0) {
      p += V::kWidth;
      o += V::kWidth;
      continue;
    }
    const int k = __builtin_ctz(mask);
    p += k;
    o += k;
    p += (p[0] == '\r' && p + 1 < end && p[1] == '\n') ? 2 : 1;
    o[0] = '\r';
    o[1] = '\n';
    o += 2;
  }
}

__attribute__((flatten)) std::size_t NormalizeSse2(const char* p, const char* end, char* o) {
  char* const start = o;
  NormalizeBlocks<Sse2Blocks>(p, end, o);
  return static_cast<std::size_t>(o - start) + NormalizeScalar(p, end, o);
}

__attribute__((target("avx2"), flatten)) std::size_t NormalizeAvx2(const char* p, const char* end,
                                                                   char* o) {
  char* const start = o;
  NormalizeBlocks<Avx2Blocks>(p, end, o);
  NormalizeBlocks<Sse2Blocks>(p, end, o);
  return static_cast<std::size_t>(o - start) + NormalizeScalar(p, end, o);
}
#endif

std::size_t Normalize(const char* p, const char* end, char* o, TLineBreakLoop loop) {
  if (loop == TLineBreakLoop::lbAuto) {
#ifdef PAGESENTRY_X86
    loop = Cpu().avx2 ? TLineBreakLoop::lbAvx2 : TLineBreakLoop::lbSse2;
#else
    loop = TLineBreakLoop::lbScalar;
#endif
  }
  switch (loop) {
#ifdef PAGESENTRY_X86
    case TLineBreakLoop::lbAvx2:
      return NormalizeAvx2(p, end, o);
    case TLineBreakLoop::lbSse2:
      return NormalizeSse2(p, end, o);
#endif
    default:
      return NormalizeScalar(p, end, o);
  }
}

// The exact normalised size of `body`: one more byte for every lone CR or LF.
std::size_t NormalizedSize(std::string_view body) {
  std::size_t size = body.size();
  const char* p = body.data();
  const char* const end = p + body.size();
  while (p < end) {
    const char c = *p++;
    if (c == '\r') {
      if (p < end && *p == '\n') {
        ++p;
      } else {
        ++size;
      }
    } else if (c == '\n') {
      ++size;
    }
  }
  return size;
}

}  // namespace

bool LineBreakLoopSupported(TLineBreakLoop loop) {
  switch (loop) {
    case TLineBreakLoop::lbAuto:
    case TLineBreakLoop::lbScalar:
      return true;
#ifdef PAGESENTRY_X86
    case TLineBreakLoop::lbSse2:
      return true;  // every x86-64 CPU has SSE2
    case TLineBreakLoop::lbAvx2:
      return Cpu().avx2;
#endif
    default:
      return false;
  }
}

void AppendNormalizedLineBreaks(std::string_view body, ByteBuffer& out, TLineBreakLoop loop) {
  if (!LineBreakLoopSupported(loop)) {
    throw std::invalid_argument("line-break loop not supported by this CPU");
  }
  const std::size_t old_size = out.size();
  // Twice the body always suffices and costs only address space (pages are touched as
  // they are written); the exact size needs a counting pass, done only when the generous
  // reservation cannot be had.
  const bool doubled =
      body.size() <= (SIZE_MAX - old_size) / 2 && out.TryReserve(old_size + 2 * body.size());
  if (!doubled) {
    const std::size_t exact = NormalizedSize(body);
    if (exact > SIZE_MAX - old_size) throw std::bad_alloc();
    out.Reserve(old_size + exact);
  }
  if (body.empty()) return;
  const std::size_t written =
      Normalize(body.data(), body.data() + body.size(), out.data() + old_size, loop);
  out.ResizeUninitialized(old_size + written);  // within the reservation: cannot throw
}

ItemInsertion PlanItemInsertion(std::string_view text) {
  const bool at_line_start = text.empty() || text.back() == '\n' || text.back() == '\r';
  return {.line_break_before = !at_line_start, .line_break_after = at_line_start};
}

void TextViewModel::LoadFromStream(MemoryStream& stream) {
  Load(stream.Remaining());
  stream.Seek(stream.Size());
}

void TextViewModel::Load(std::string_view body) {
  // A body that is the view's own text is read into a new buffer; any other reuses the
  // view's memory, which spares the first touch of fresh pages on every check.
  const bool aliased = Overlaps(body, text_);
  ByteBuffer fresh;
  ByteBuffer& out = aliased ? fresh : text_;
  if (!aliased) text_.Clear();
  runs_.clear();
  rich_ = false;

  if (offer_rich_text_ && LooksLikeRtf(body)) {
    try {
      if (std::optional<RtfDocument> doc = ReadRtf(body)) {
        // The document's text becomes the view's: no copy of it is ever made.
        text_ = std::move(doc->text);
        runs_ = std::move(doc->runs);
        rich_ = true;
        return;
      }
    } catch (const std::bad_alloc&) {
      // Not taken as rich text; the plain load below gets its chance.
      out.Clear();
      runs_.clear();
    }
  }
  try {
    AppendNormalizedLineBreaks(body, out);
  } catch (const std::bad_alloc&) {
    text_.Clear();
    throw failures::ViewLoadFailed();
  }
  if (aliased) text_ = std::move(fresh);
}

void TextViewModel::Append(std::string_view item) {
  const ItemInsertion plan = PlanItemInsertion(text_.view());
  const std::size_t at = text_.size();
  try {
    // Growing may move the text, and with it an item that points into it.
    std::string own_copy;
    if (Overlaps(item, text_)) {
      own_copy.assign(item);
      item = own_copy;
    }
    text_.Reserve(at + item.size() + 2);
    // Within the reservation none of these can throw.
    if (plan.line_break_before) text_.Append("\r\n");
    text_.Append(item);
    if (plan.line_break_after) text_.Append("\r\n");
  } catch (const std::bad_alloc&) {
    throw failures::ViewInsertFailed();
  }
  if (rich_ && text_.size() > at) {
    // Text added at the end of a rich view takes the format in force there.
    if (runs_.empty()) {
      TextRun plain;
      plain.offset = at;
      runs_.push_back(plain);
    }
    runs_.back().length += text_.size() - at;
  }
}

void TextViewModel::SetText(std::string_view text) {
  ByteBuffer fresh(text);
  text_ = std::move(fresh);
  runs_.clear();
  rich_ = false;
}

namespace {

bool SameFormat(const TextRun& a, const TextRun& b) {
  return a.bold == b.bold && a.italic == b.italic && a.underline == b.underline &&
         a.font_size_half_points == b.font_size_half_points && a.color == b.color;
}

// The runs after [offset, offset + length) became `inserted` bytes. Builds a new vector so
// that a failure leaves the old runs as they were.
std::vector<TextRun> EditedRuns(const std::vector<TextRun>& runs, std::size_t offset,
                                std::size_t length, std::size_t inserted) {
  const std::size_t end = offset + length;
  // The format inserted text takes: that of the byte before it, at the start that of the
  // first byte, in an empty view the view's own.
  TextRun format;
  for (const TextRun& run : runs) {
    const bool holds =
        offset > 0 ? run.offset < offset && offset <= run.offset + run.length : run.offset == 0;
    if (holds) {
      format = run;
      break;
    }
  }
  std::vector<TextRun> out;
  out.reserve(runs.size() + 2);
  for (const TextRun& run : runs) {
    if (run.offset >= offset) break;
    TextRun before = run;
    before.length = std::min(run.offset + run.length, offset) - run.offset;
    out.push_back(before);
  }
  if (inserted > 0) {
    if (!out.empty() && SameFormat(out.back(), format) &&
        out.back().offset + out.back().length == offset) {
      out.back().length += inserted;
    } else {
      format.offset = offset;
      format.length = inserted;
      out.push_back(format);
    }
  }
  for (const TextRun& run : runs) {
    const std::size_t run_end = run.offset + run.length;
    if (run_end <= end) continue;
    const std::size_t from = std::max(run.offset, end);
    TextRun after = run;
    after.offset = from - length + inserted;
    after.length = run_end - from;
    if (!out.empty() && SameFormat(out.back(), after) &&
        out.back().offset + out.back().length == after.offset) {
      out.back().length += after.length;
    } else {
      out.push_back(after);
    }
  }
  return out;
}

}  // namespace

void TextViewModel::Replace(std::size_t offset, std::size_t length, std::string_view bytes) {
  const std::size_t size = text_.size();
  std::string own_copy;
  if (Overlaps(bytes, text_)) {
    own_copy.assign(bytes);
    bytes = own_copy;
  }
  std::vector<TextRun> runs;
  if (rich_) runs = EditedRuns(runs_, offset, length, bytes.size());
  const std::size_t tail = size - offset - length;
  const std::size_t new_size = size - length + bytes.size();
  if (new_size > size) {
    text_.Reserve(new_size);
    text_.ResizeUninitialized(new_size);  // within the reservation: cannot throw
  }
  char* const data = text_.data();
  if (tail > 0) std::memmove(data + offset + bytes.size(), data + offset + length, tail);
  if (!bytes.empty()) std::memcpy(data + offset, bytes.data(), bytes.size());
  if (new_size < size) text_.ResizeUninitialized(new_size);
  runs_ = std::move(runs);
}

void TextViewModel::Clear() noexcept {
  text_.Release();
  runs_.clear();
  rich_ = false;
}

}  // namespace pagesentry
