// Map: percent-encoding, then the public helpers in the order of the header: figures,
// escaping, links, headings.
#include "report/render_text.h"

#include <array>
#include <cstdio>

#include "base/ascii.h"
#include "codec/utf8.h"

namespace pagesentry::report {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool Continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void AppendPercent(std::string& out, unsigned char c) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

}  // namespace

std::string_view GroupTypeName(GroupType type) {
  switch (type) {
    case GroupType::kHost:
      return "host";
    case GroupType::kFolder:
      return "folder";
    case GroupType::kArchive:
      return "archive";
    case GroupType::kOther:
      return "others";
  }
  return "";
}

std::string Grouped(std::uint64_t number) {
  const std::string digits = std::to_string(number);
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return grouped;
}

std::string_view CutAtCharacter(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t end = max;
  while (end > 0 && Continuation(static_cast<unsigned char>(text[end]))) --end;
  return text.substr(0, end);
}

std::string Counted(std::uint64_t number, std::string_view one, std::string_view more) {
  return Grouped(number) + " " + std::string(number == 1 ? one : more);
}

std::string NoTopPagesNote(const Totals& totals) {
  if (totals.with_findings == 0) return "No page has warnings.";
  return Counted(totals.with_findings, "page has", "pages have") + " warnings; --top 0 lists none.";
}

std::string ByteSize(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  constexpr std::array<const char*, 6> kUnits = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  auto value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < kUnits.size()) {
    value /= 1024;
    ++unit;
  }
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.1f %s", value, kUnits[unit]);
  return text.data();
}

std::string ShownText(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  while (!text.empty()) {
    const utf8::Char c = utf8::DecodeAt(text);
    const std::size_t length = c.length;
    // C0 controls, DEL and the C1 controls (U+0080-U+009F).
    const bool control = c.code_point < 0x20 || (c.code_point >= 0x7F && c.code_point < 0xA0);
    if (length == 0 || control) {
      shown += kReplacement;
      text.remove_prefix(length == 0 ? 1 : length);
    } else {
      shown.append(text.substr(0, length));
      text.remove_prefix(length);
    }
  }
  return shown;
}

std::string HtmlEscaped(std::string_view text) {
  std::string escaped;
  for (const char c : ShownText(text)) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

std::string MarkdownEscaped(std::string_view text) {
  // Inline syntax only: the writers never start a line with scan text, so the characters
  // that open blocks (# - + = digits) need nothing there. Escaped: code spans, emphasis,
  // links and images ([ ] ( ) !), autolinks and raw HTML (< >), entity references (&),
  // strikethrough (~), table cells (|), math ($), the schemes, addresses and issue
  // numbers that GitHub links by itself (: @ #), and the backslash. CommonMark takes any ASCII
  // punctuation after a backslash as that character, so the text reads as it came.
  constexpr std::string_view kSpecial = "\\`*_[]()!<>|~&$:@#";
  std::string escaped;
  for (const char c : ShownText(text)) {
    if (kSpecial.find(c) != std::string_view::npos) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::string MarkdownTarget(std::string_view target, bool link, std::string_view suffix) {
  std::string cell = MarkdownEscaped(target);
  cell.append(suffix);
  const std::optional<std::string> destination = link ? TargetLink(target) : std::nullopt;
  if (!destination.has_value()) return cell;
  // Inside <...> a destination ends at > or a line break; a table splits its cells at
  // every | before links are read; backslashes and & are read as escapes and entity
  // references there. TargetLink has encoded all but | and &; the first is no URL byte
  // (RFC 3986) and is encoded, the second is a query's separator and is escaped.
  std::string encoded;
  for (const char ch : *destination) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || c == '<' || c == '>' || c == '|' || c == '\\') {
      AppendPercent(encoded, c);
    } else if (c == '&') {
      encoded += "\\&";
    } else {
      encoded += ch;
    }
  }
  return "[" + cell + "](<" + encoded + ">)";
}

std::optional<std::string> TargetLink(std::string_view target) {
  std::string link;
  if (target.find("://") != std::string_view::npos) {
    if (!ascii::StartsWithIgnoreCase(target, "http://") &&
        !ascii::StartsWithIgnoreCase(target, "https://")) {
      return std::nullopt;
    }
    // Bytes a URL cannot hold as they are, encoded as a browser would encode them.
    for (const char ch : target) {
      const auto c = static_cast<unsigned char>(ch);
      if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '`') {
        AppendPercent(link, c);
      } else {
        link += ch;
      }
    }
    return link;
  }
  if (target.empty() || target == "-") return std::nullopt;
  // Everything but unreserved characters and slashes is encoded, so that no part of a
  // path (a first segment holding ':', a '?' or '#') can read as a scheme, query or
  // fragment.
  if (target[0] == '/') link = "file://";
  for (const char ch : target) {
    const auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c) || c == '/') {
      link += ch;
    } else {
      AppendPercent(link, c);
    }
  }
  return link;
}

HeadingParts SplitHeading(std::string_view heading) {
  if (heading.starts_with('[')) {
    if (const std::size_t close = heading.find(']'); close != std::string_view::npos) {
      return {heading.substr(1, close - 1), heading.substr(close + 1)};
    }
  }
  return {{}, heading};
}

}  // namespace pagesentry::report
