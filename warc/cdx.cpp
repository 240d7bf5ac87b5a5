// Map: the URL sets and percent-encoding; the host (IPv4 numbers, forbidden bytes), the
// authority and the path as the WHATWG URL parser reads them, for http and https only;
// UrlKey that joins them into the sort key; then the plain fields of a record.
#include "warc/cdx.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/ascii.h"

namespace pagesentry::cdx {
namespace {

// Thrown where a browser would refuse the URL: the URI is then its own key.
struct NotAUrl {};

constexpr char kHex[] = "0123456789ABCDEF";

// The URL standard's percent-encode sets (as far as bytes of http and https URLs meet
// them): controls and every byte above '~'; the path adds blank, quote, '#', '<', '>',
// '?', '`', '{', '}'; the query of a special scheme blank, quote, '#', '<', '>', '\''.
bool InControlSet(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool InPathSet(unsigned char c) {
  return InControlSet(c) ||
         std::string_view(" \"#<>?`{}").find(static_cast<char>(c)) != std::string_view::npos;
}
bool InQuerySet(unsigned char c) {
  return InControlSet(c) ||
         std::string_view(" \"#<>'").find(static_cast<char>(c)) != std::string_view::npos;
}

template <typename InSet>
std::string Encoded(std::string_view part, InSet in_set) {
  std::string out;
  for (const char c : part) {
    const auto b = static_cast<unsigned char>(c);
    if (in_set(b)) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::string_view> Split(std::string_view text, char by) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(by);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// One part of an IPv4 address: decimal, 0x hexadecimal, or octal after a leading 0;
// nothing for other bytes. Saturates far above every bound it is held to.
std::optional<std::uint64_t> Ipv4Number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (const char c : part) {
    const int digit = HexValue(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = std::min<std::uint64_t>(value * static_cast<unsigned>(radix) + digit, 1ULL << 40);
  }
  return value;
}

// Whether a host's last label is a number, making the host an IPv4 address.
bool EndsInNumber(std::string_view host) {
  std::vector<std::string_view> labels = Split(host, '.');
  if (labels.back().empty()) {
    if (labels.size() == 1) return false;
    labels.pop_back();
  }
  const std::string_view last = labels.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return last.size() >= 2 && last[0] == '0' && last[1] == 'x' &&
         last.find_first_not_of("0123456789abcdef", 2) == std::string_view::npos;
}

std::string Ipv4Host(std::string_view host) {
  std::vector<std::string_view> parts = Split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) throw NotAUrl{};
  std::vector<std::uint64_t> numbers;
  for (const std::string_view part : parts) {
    const std::optional<std::uint64_t> number = Ipv4Number(part);
    if (!number) throw NotAUrl{};
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) throw NotAUrl{};
  }
  if (numbers.back() >= (1ULL << (8 * (5 - numbers.size())))) throw NotAUrl{};
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xFF) + '.' +
         std::to_string((address >> 8) & 0xFF) + '.' + std::to_string(address & 0xFF);
}

// The host as a browser writes it: percent-decoded, lower case, an IPv4 address dotted.
// An IPv6 address keeps its text. Throws NotAUrl for an empty host, a byte no host may
// hold, or a non-ASCII name (its international form is not made here).
std::string Host(std::string_view text) {
  if (text.empty()) throw NotAUrl{};
  if (text.front() == '[') return std::string(text);
  std::string host = PercentDecoded(text);
  for (char& c : host) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string::npos) {
      throw NotAUrl{};
    }
    c = ascii::Lower(c);
  }
  return EndsInNumber(host) ? Ipv4Host(host) : host;
}

bool IsSingleDot(std::string_view s) { return s == "." || s == "%2e"; }
bool IsDoubleDot(std::string_view s) {
  return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

// The path, its dot segments resolved and its bytes encoded; "/" when empty. `path`
// starts with its slash (backslashes are slashes by now) or is empty.
std::string Path(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string> segments;
  const std::vector<std::string_view> pieces = Split(path.substr(1), '/');
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const bool last = i + 1 == pieces.size();
    const std::string segment = Encoded(pieces[i], InPathSet);
    if (IsDoubleDot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (IsSingleDot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(segment);
    }
  }
  std::string out;
  for (const std::string& segment : segments) out += '/' + segment;
  return out.empty() ? "/" : out;
}

std::string ParsedKey(std::string url) {
  // Browsers drop tabs and line breaks anywhere, and controls and blanks at either end.
  std::erase_if(url, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.pop_back();
  url = ascii::Lowered(url);
  const bool https = url.starts_with("https:");
  std::string_view rest = std::string_view(url).substr(https ? 6 : 5);
  rest.remove_prefix(std::min(rest.find_first_not_of("/\\"), rest.size()));

  const std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
  rest.remove_prefix(authority.size());
  const std::size_t at = authority.rfind('@');
  const std::string_view host_port =
      at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::size_t colon = host_port.find(':');
  if (!host_port.empty() && host_port.front() == '[') {
    const std::size_t close = host_port.find(']');
    if (close == std::string_view::npos) throw NotAUrl{};
    colon = close + 1 == host_port.size() ? std::string_view::npos : close + 1;
    if (colon != std::string_view::npos && host_port[colon] != ':') throw NotAUrl{};
  }
  // The host's labels, last first: "a.example.com" gives "com,example,a".
  const std::string host = Host(host_port.substr(0, colon));
  std::vector<std::string_view> labels = Split(host, '.');
  std::reverse(labels.begin(), labels.end());
  std::string key;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) key += ',';
    key += labels[i];
  }
  if (colon != std::string_view::npos) {
    const std::string_view port = host_port.substr(colon + 1);
    if (port.find_first_not_of("0123456789") != std::string_view::npos) throw NotAUrl{};
    if (!port.empty()) {
      const std::size_t digits = port.find_first_not_of('0');
      const std::string_view value =
          digits == std::string_view::npos ? std::string_view("0") : port.substr(digits);
      if (value.size() > 5 || std::stoul(std::string(value)) > 65535) throw NotAUrl{};
      if (value != (https ? "443" : "80")) key += ':' + std::string(value);
    }
  }
  key += ')';

  const std::string_view before_fragment = rest.substr(0, rest.find('#'));
  const std::size_t question = before_fragment.find('?');
  std::string path(before_fragment.substr(0, question));
  std::replace(path.begin(), path.end(), '\\', '/');
  key += Path(path);
  if (question != std::string_view::npos && question + 1 < before_fragment.size()) {
    const std::string query = Encoded(before_fragment.substr(question + 1), InQuerySet);
    std::vector<std::string_view> arguments = Split(query, '&');
    std::sort(arguments.begin(), arguments.end());
    key += '?';
    for (std::size_t i = 0; i < arguments.size(); ++i) {
      if (i > 0) key += '&';
      key += arguments[i];
    }
  }
  return key;
}

}  // namespace

std::string UrlKey(std::string_view uri) {
  if (!uri.starts_with("http:") && !uri.starts_with("https:")) return std::string(uri);
  std::string url(uri);
  // "www." and its numbered kin ("www2.") say nothing of the site, as written only.
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (!url.starts_with(scheme) || url.compare(scheme.size(), 3, "www") != 0) continue;
    std::size_t end = scheme.size() + 3;
    while (end < url.size() && url[end] >= '0' && url[end] <= '9') ++end;
    if (end < url.size() && url[end] == '.') url.erase(scheme.size(), end + 1 - scheme.size());
  }
  try {
    return ParsedKey(url);
  } catch (const NotAUrl&) {
    return url;
  }
}

std::string Timestamp(std::string_view warc_date) {
  std::string digits;
  for (const char c : warc_date) {
    if (c != '-' && c != ':' && c != 'T') digits += c;
    if (digits.size() == 14) break;
  }
  return digits;
}

Fields RecordFields(const ArchiveRecord& record) {
  Fields fields;
  fields.urlkey = record.target_uri.empty() ? "undefined" : UrlKey(record.target_uri);
  fields.timestamp = Timestamp(record.date);
  if (!record.target_uri.empty()) fields.url = record.target_uri;
  if (IsRevisitRecordType(record.type)) {
    fields.mime = "warc/revisit";
  } else if (ascii::EqualsIgnoreCase(record.type, "response")) {
    fields.mime = record.http_mime;
  } else if (!record.content_type.empty()) {
    fields.mime = record.content_type;
  }
  fields.status = record.http_status;
  if (const std::size_t colon = record.payload_digest.find(':'); colon != std::string::npos) {
    const std::string_view rest = std::string_view(record.payload_digest).substr(colon + 1);
    fields.digest = std::string(rest.substr(0, rest.find(':')));
  }
  if (!record.offset_unpacked) {
    if (record.length) fields.length = std::to_string(*record.length);
    fields.offset = std::to_string(record.offset);
  }
  fields.filename = record.file.substr(record.file.rfind('/') + 1);
  return fields;
}

}  // namespace pagesentry::cdx
