// Map: the reader's bounds and defaults, the group state (format and destination), then
// Reader: Run walks the bytes once; groups, text, control symbols and words (Act, on the
// table of rtf_words.h), \uN with its fallback, and the pending bytes and surrogates that
// are decoded whole (text of other code pages by codec/code_page.h) before anything else
// is emitted. ReadRtf is last.
#include "textview/rtf_reader.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "codec/code_page.h"
#include "codec/cp932.h"
#include "textview/rtf_words.h"

namespace pagesentry {
namespace {

using rtf_internal::Action;
using rtf_internal::FindWord;
using rtf_internal::WordEntry;

// RTF 1.9.1, "Control words": a control word has at most 32 letters, and its numeric
// parameter is a signed 16- or 32-bit integer, so 10 digits are enough for any of them.
// Longer ones are refused rather than scanned, as no writer produces them.
constexpr std::size_t kMaxControlWordLetters = 32;
constexpr int kMaxParameterDigits = 10;

// The code page that 8-bit text is read in when a document names none: the system's ANSI
// code page, which on the systems the views show text for is 932.
constexpr int kSystemCodePage = 932;

// Text of another code page waits to be decoded until something other than text comes,
// so that a character written as two escapes is decoded whole. Past this many bytes it is
// decoded in pieces (a character cut at a piece's end waits for the next one), so that a
// document of nothing but such text needs no buffers of its size.
constexpr std::size_t kMaxPendingBytes = std::size_t{1} << 14;

// Largest \fs a rich edit view takes: 1638 points, in half points.
constexpr int kMaxFontSizeHalfPoints = 3276;
// \fs without a parameter: RTF's default size of 12 points.
constexpr int kDefaultFontSizeHalfPoints = 24;

enum class Destination : std::uint8_t {
  kText,        // text that the view shows
  kColorTable,  // \colortbl: read for \cf
  kSkipped,     // anything else that holds no shown text
};

struct CharFormat {
  bool bold = false;
  bool italic = false;
  bool underline = false;
  int font_size_half_points = 0;
  std::optional<std::uint32_t> color;
};

// What a group saves on entry and restores on exit.
struct GroupState {
  CharFormat format;
  Destination destination = Destination::kText;
  int fallback_length = 1;  // \ucN: bytes of fallback text after each \uN
};

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {
    // At most two bytes of text per byte read (see ReadRtf): reserving that much up front
    // spares every regrowth of the text, and only the bytes written are ever touched.
    doc_.text.TryReserve(in.size() <= SIZE_MAX / 2 ? 2 * in.size() : in.size());
  }

  // Reads the whole input; false when it is no well-formed document.
  bool Run() {
    while (pos_ < in_.size()) {
      switch (in_[pos_]) {
        case '{':
          if (!OpenGroup()) return false;
          break;
        case '}':
          if (stack_.empty()) return false;
          CloseGroup();
          if (stack_.empty()) return OnlyPaddingFollows();
          break;
        case '\\':
          if (!ControlSequence()) return false;
          break;
        case '\r':
        case '\n':
          ++pos_;  // line breaks in the file are no text
          break;
        default:
          Text();
          break;
      }
    }
    return false;  // the outer group never closed
  }

  RtfDocument Take() { return std::move(doc_); }

 private:
  bool OpenGroup() {
    if (stack_.size() >= static_cast<std::size_t>(kRtfMaxGroupDepth)) return false;
    FlushAll();
    stack_.push_back(state_);
    fallback_left_ = 0;  // a group boundary ends a Unicode fallback
    ++pos_;
    return true;
  }

  void CloseGroup() {
    FlushAll();
    if (state_.destination == Destination::kColorTable &&
        stack_.back().destination != Destination::kColorTable) {
      FinishColor(/*only_if_set=*/true);  // a last entry without its ";"
    }
    state_ = stack_.back();
    stack_.pop_back();
    fallback_left_ = 0;
    ++pos_;
  }

  bool OnlyPaddingFollows() const {
    return std::all_of(in_.begin() + static_cast<std::ptrdiff_t>(pos_), in_.end(), [](char c) {
      return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0';
    });
  }

  // A run of text up to the next brace, backslash or line break.
  void Text() {
    if (fallback_left_ > 0) {
      --fallback_left_;
      ++pos_;
      return;
    }
    const std::size_t start = pos_;
    const bool pairs = !decoder_.has_value();  // code page 932: keep double-byte pairs whole
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c == '{' || c == '}' || c == '\\' || c == '\r' || c == '\n') break;
      // A trail byte may be "\", "{" or "}", which must not be read as markup.
      if (pairs && cp932::IsLeadByte(static_cast<unsigned char>(c)) && pos_ + 1 < in_.size() &&
          cp932::IsTrailByte(static_cast<unsigned char>(in_[pos_ + 1]))) {
        pos_ += 2;
      } else {
        ++pos_;
      }
    }
    DocumentBytes(in_.substr(start, pos_ - start));
  }

  // Bytes of text in the document's code page.
  void DocumentBytes(std::string_view bytes) {
    switch (state_.destination) {
      case Destination::kText:
        if (!decoder_.has_value()) {
          Emit(bytes);
        } else {
          while (!bytes.empty()) {
            const std::size_t take = std::min(bytes.size(), kMaxPendingBytes - pending_.size());
            pending_.append(bytes.substr(0, take));
            bytes.remove_prefix(take);
            if (pending_.size() >= kMaxPendingBytes) DecodePending(/*last=*/false);
          }
        }
        break;
      case Destination::kColorTable:
        for (char c : bytes) {
          if (c == ';') FinishColor(/*only_if_set=*/false);
        }
        break;
      case Destination::kSkipped:
        break;
    }
  }

  bool ControlSequence() {
    ++pos_;  // the backslash
    if (pos_ >= in_.size()) return false;
    const char c = in_[pos_];
    if (IsLetter(c)) return ControlWord();
    ++pos_;
    if (c == '\'') {
      if (pos_ + 2 > in_.size()) return false;
      const int high = HexValue(in_[pos_]);
      const int low = HexValue(in_[pos_ + 1]);
      if (high < 0 || low < 0) return false;
      pos_ += 2;
      if (fallback_left_ > 0) {
        --fallback_left_;
        return true;
      }
      const char byte = static_cast<char>(high * 16 + low);
      DocumentBytes(std::string_view(&byte, 1));
      return true;
    }
    if (fallback_left_ > 0) {
      --fallback_left_;
      return true;
    }
    switch (c) {
      case '\\':
      case '{':
      case '}':
        DocumentBytes(std::string_view(&c, 1));
        break;
      case '*':  // the group is a destination this reader need not know: skip it
        FlushAll();
        state_.destination = Destination::kSkipped;
        break;
      case '~':  // non-breaking space
        Character(' ');
        break;
      case '_':  // non-breaking hyphen
        Character('-');
        break;
      case '\r':
      case '\n':  // a backslash before a line break in the file is a paragraph mark
        Paragraph();
        break;
      case '\t':
        Character('\t');
        break;
      default:  // "\-" (optional hyphen), "\:", "\|" and unknown symbols show nothing
        break;
    }
    return true;
  }

  bool ControlWord() {
    const std::size_t start = pos_;
    while (pos_ < in_.size() && IsLetter(in_[pos_])) ++pos_;
    if (pos_ - start > kMaxControlWordLetters) return false;
    const std::string_view name = in_.substr(start, pos_ - start);

    std::optional<std::int32_t> parameter;
    const bool negative = pos_ + 1 < in_.size() && in_[pos_] == '-' && IsDigit(in_[pos_ + 1]);
    if (negative) ++pos_;
    if (pos_ < in_.size() && IsDigit(in_[pos_])) {
      std::int64_t value = 0;
      int digits = 0;
      while (pos_ < in_.size() && IsDigit(in_[pos_])) {
        if (++digits > kMaxParameterDigits) return false;
        value = value * 10 + (in_[pos_] - '0');
        ++pos_;
      }
      if (negative) value = -value;
      if (value < INT32_MIN || value > INT32_MAX) return false;
      parameter = static_cast<std::int32_t>(value);
    }
    if (pos_ < in_.size() && in_[pos_] == ' ') ++pos_;  // the delimiter belongs to the word

    const WordEntry* word = FindWord(name);
    if (word != nullptr && word->action == Action::kBinary) {
      // \binN: N bytes of binary data, never text and never markup.
      const std::int64_t length = parameter.value_or(0);
      if (length < 0 || static_cast<std::uint64_t>(length) > in_.size() - pos_) return false;
      pos_ += static_cast<std::size_t>(length);
      if (fallback_left_ > 0) --fallback_left_;
      return true;
    }
    if (fallback_left_ > 0) {
      --fallback_left_;
      return true;
    }
    if (word == nullptr) return true;
    if (word->action == Action::kUnicode) {
      Unicode(parameter.value_or(0));
      return true;
    }
    FlushAll();
    Act(*word, parameter);
    return true;
  }

  void Act(const WordEntry& word, std::optional<std::int32_t> parameter) {
    CharFormat& format = state_.format;
    const bool on = parameter.value_or(1) != 0;
    switch (word.action) {
      case Action::kSkipDestination:
        state_.destination = Destination::kSkipped;
        break;
      case Action::kColorTable:
        if (state_.destination != Destination::kSkipped) {
          state_.destination = Destination::kColorTable;
          colors_.clear();
          color_ = {};
        }
        break;
      case Action::kParagraph:
        Paragraph();
        break;
      case Action::kCharacter:
        Character(word.value);
        break;
      case Action::kBold:
        format.bold = on;
        break;
      case Action::kItalic:
        format.italic = on;
        break;
      case Action::kUnderline:
        format.underline = on;
        break;
      case Action::kUnderlineNone:
        format.underline = false;
        break;
      case Action::kFontSize: {
        const std::int32_t size = parameter.value_or(kDefaultFontSizeHalfPoints);
        format.font_size_half_points = std::clamp(size, 0, kMaxFontSizeHalfPoints);
        break;
      }
      case Action::kColor: {
        const std::int32_t index = parameter.value_or(0);
        format.color = index >= 0 && static_cast<std::size_t>(index) < colors_.size()
                           ? colors_[static_cast<std::size_t>(index)]
                           : std::nullopt;
        break;
      }
      case Action::kPlain:
        format = CharFormat{};
        break;
      case Action::kFallbackLength:
        state_.fallback_length = std::max<std::int32_t>(parameter.value_or(1), 0);
        break;
      case Action::kUnicode:
      case Action::kBinary:
        break;  // handled before
      case Action::kAnsiCodePage:
        SetCodePage(parameter.value_or(0));
        break;
      case Action::kCharacterSet:
        SetCodePage(static_cast<int>(word.value));
        break;
      case Action::kRed:
      case Action::kGreen:
      case Action::kBlue:
        if (state_.destination == Destination::kColorTable) {
          const int shift = word.action == Action::kRed     ? 16
                            : word.action == Action::kGreen ? 8
                                                            : 0;
          const auto value = static_cast<std::uint32_t>(std::clamp(parameter.value_or(0), 0, 255));
          color_.value = (color_.value & ~(0xFFu << shift)) | (value << shift);
          color_.set = true;
        }
        break;
    }
  }

  // \uN: a UTF-16 unit, then the fallback for readers without Unicode, to be skipped.
  void Unicode(std::int32_t parameter) {
    FlushBytes();
    fallback_left_ = state_.fallback_length;
    if (state_.destination != Destination::kText) return;
    // The parameter is a signed 16-bit number; larger ones are no UTF-16 unit.
    if (parameter < -32768 || parameter > 65535) {
      Emit("?");
      return;
    }
    const auto unit = static_cast<char32_t>(parameter < 0 ? parameter + 65536 : parameter);
    if (unit >= 0xDC00 && unit <= 0xDFFF && high_surrogate_ != 0) {
      const char32_t code_point = 0x10000 + ((high_surrogate_ - 0xD800) << 10) + (unit - 0xDC00);
      high_surrogate_ = 0;
      Character(code_point);
      return;
    }
    FlushSurrogate();
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      high_surrogate_ = unit;
      return;
    }
    Character(unit);
  }

  // One character given by its code point, in code page 932.
  void Character(char32_t code_point) {
    if (state_.destination != Destination::kText) return;
    FlushBytes();
    if (code_point < 0x80) {
      const char byte = static_cast<char>(code_point);
      Emit(std::string_view(&byte, 1));
      return;
    }
    // The codec's reserved escapes would turn into arbitrary raw bytes; a document may
    // name characters, not bytes.
    const bool unpaired = code_point >= 0xD800 && code_point <= 0xDFFF;
    if (unpaired || cp932::IsEscape(code_point)) {
      Emit("?");
      return;
    }
    Emit(cp932::Encode(std::u32string_view(&code_point, 1)));
  }

  void Paragraph() {
    if (state_.destination != Destination::kText) return;
    FlushBytes();
    Emit("\r\n");
  }

  void SetCodePage(int code_page) {
    decoder_.reset();
    if (code_page == 0 || code_page == kSystemCodePage) return;
    // A code page that iconv does not know is read as the system's, as the view does
    // with a character set it has no table for.
    decoder_ = CodePageDecoder::Open(code_page);
  }

  void FinishColor(bool only_if_set) {
    if (only_if_set && !color_.set) return;
    if (colors_.size() < kRtfMaxColors) {
      colors_.push_back(color_.set ? std::optional<std::uint32_t>(color_.value) : std::nullopt);
    }
    color_ = {};
  }

  // Text of other code pages waits in `pending_` so that a double-byte character
  // written as two escapes is decoded whole; it is decoded before anything else happens.
  void FlushBytes() {
    if (pending_.empty() || !decoder_.has_value()) return;
    DecodePending(/*last=*/true);
  }

  void DecodePending(bool last) {
    const std::string utf8 = decoder_->Decode(pending_, last);
    Emit(cp932::EncodeFromUtf8(utf8));
  }

  void FlushSurrogate() {
    if (high_surrogate_ == 0) return;
    high_surrogate_ = 0;
    Append("?");
  }

  void FlushAll() {
    FlushBytes();
    FlushSurrogate();
  }

  // Appends code page 932 text in the current format, after a lone high surrogate's "?".
  void Emit(std::string_view bytes) {
    if (bytes.empty()) return;
    FlushSurrogate();
    Append(bytes);
  }

  void Append(std::string_view bytes) {
    const std::size_t offset = doc_.text.size();
    doc_.text.Append(bytes);
    const CharFormat& f = state_.format;
    if (!doc_.runs.empty()) {
      TextRun& last = doc_.runs.back();
      const bool same =
          last.bold == f.bold && last.italic == f.italic && last.underline == f.underline &&
          last.font_size_half_points == f.font_size_half_points && last.color == f.color;
      if (same || doc_.runs.size() >= kRtfMaxRuns) {
        last.length += bytes.size();
        return;
      }
    }
    doc_.runs.push_back(TextRun{offset, bytes.size(), f.bold, f.italic, f.underline,
                                f.font_size_half_points, f.color});
  }

  struct PendingColor {
    std::uint32_t value = 0;
    bool set = false;
  };

  std::string_view in_;
  std::size_t pos_ = 0;
  GroupState state_;
  std::vector<GroupState> stack_;
  int fallback_left_ = 0;                   // fallback bytes of the last \uN still to skip
  char32_t high_surrogate_ = 0;             // a \uN high surrogate waiting for its low half
  std::optional<CodePageDecoder> decoder_;  // none: code page 932, bytes kept
  std::string pending_;
  std::vector<std::optional<std::uint32_t>> colors_;  // at most kRtfMaxColors
  PendingColor color_;
  RtfDocument doc_;
};

}  // namespace

bool LooksLikeRtf(std::string_view bytes) { return bytes.starts_with("{\\rtf"); }

std::optional<RtfDocument> ReadRtf(std::string_view bytes) {
  if (!LooksLikeRtf(bytes)) return std::nullopt;
  Reader reader(bytes);
  if (!reader.Run()) return std::nullopt;
  return reader.Take();
}

}  // namespace pagesentry
