/*
 * Resolves a URI reference against a base and prepares a received Location for that step. Both
 * texts are split into components, the target's parts are picked from one or the other, a relative
 * path is merged with the base's directory and stripped of dot segments, and the parts are joined
 * again. Splitting copies nothing: components are views into the caller's text, which must outlive
 * them. Encoding is a separate pass over raw bytes that resolution does not call, so a caller who
 * needs it runs it first.
 */
#include "retrieval/url_resolve.h"

#include <optional>

#include "base/failures.h"
#include "codec/cp932.h"

namespace pagesentry {
namespace {

// The five components of a URI reference (RFC 3986 appendix B); a component that is
// absent differs from one that is empty.
struct Components {
  // Presence is what recomposition tests: the reference "?" has a present but empty query, which
  // replaces the base's query and still writes its "?".
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

// RFC 3986 section 3.1: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ).
bool IsScheme(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // Digits, "+", "-" and "." count only after the first character, so "1a:b" has no scheme and
    // stays a path.
    if (!alpha && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) {
      return false;
    }
  }
  return true;
}

Components Split(std::string_view s) {
  Components parts;
  // The fragment is cut first, because a "?" after "#" belongs to it; with the query cut next, no
  // ":" or "/" from either can be taken for a scheme's or an authority's.
  if (const std::size_t hash = s.find('#'); hash != std::string_view::npos) {
    parts.fragment = s.substr(hash + 1);
    s = s.substr(0, hash);
  }
  if (const std::size_t question = s.find('?'); question != std::string_view::npos) {
    parts.query = s.substr(question + 1);
    s = s.substr(0, question);
  }
  // A colon before any "/" ends a scheme; "a/b:c" is a relative path.
  if (const std::size_t colon = s.find(':');
      colon != std::string_view::npos && colon < s.find('/') && IsScheme(s.substr(0, colon))) {
    parts.scheme = s.substr(0, colon);
    s.remove_prefix(colon + 1);
  }
  if (s.starts_with("//")) {
    const std::size_t end = s.find('/', 2);
    // With no further "/", the npos count takes the whole rest as authority and the path is left
    // empty.
    parts.authority = s.substr(2, end == std::string_view::npos ? end : end - 2);
    s = end == std::string_view::npos ? std::string_view{} : s.substr(end);
  }
  parts.path = s;
  return parts;
}

// RFC 3986 section 5.2.3.
std::string Merge(const Components& base, std::string_view reference_path) {
  if (base.authority && base.path.empty()) {
    // Built by appending: GCC 12 warns of a false overlap in "/" + std::string.
    std::string merged = "/";
    return merged.append(reference_path);
  }
  // Keeps the base path through its last "/": "/a/b" and "../c" merge to "/a/../c", which dot
  // removal turns into "/c". A base path without a slash contributes nothing.
  const std::size_t slash = base.path.rfind('/');
  std::string merged(slash == std::string_view::npos ? std::string_view{}
                                                     : base.path.substr(0, slash + 1));
  return merged.append(reference_path);
}

}  // namespace

std::string RemoveDotSegments(std::string_view input) {
  std::string output;
  // Each pass shortens the input or, for "/." and "/..", turns it into "/", which the last branch
  // then consumes, so the loop ends.
  while (!input.empty()) {
    if (input.starts_with("../")) {  // A
      input.remove_prefix(3);
    } else if (input.starts_with("./")) {
      input.remove_prefix(2);
    } else if (input.starts_with("/./")) {  // B
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../") || input == "/..") {  // C
      // The "/" after the dots stays to begin the next segment: "/../c" becomes "/c", and a bare
      // "/.." becomes "/", so the result still ends in a slash.
      input = input.size() == 3 ? std::string_view("/") : input.substr(3);
      const std::size_t slash = output.rfind('/');
      // Drops the last output segment with its "/"; on an empty output this does nothing, so
      // surplus ".." cannot climb above the root.
      output.resize(slash == std::string::npos ? 0 : slash);
    } else if (input == "." || input == "..") {  // D
      input = {};
    } else {  // E: the first segment, its leading "/" included, moves to the output
      // The search starts at 1 to pass over the segment's own leading "/", so at least one byte
      // moves even for "//".
      const std::size_t end = input.find('/', 1);
      const std::size_t n = end == std::string_view::npos ? input.size() : end;
      output.append(input.substr(0, n));
      input.remove_prefix(n);
    }
  }
  return output;
}

std::string ResolveReference(std::string_view base_text, std::string_view reference) {
  const Components ref = Split(reference);
  const Components base = Split(base_text);
  std::string_view scheme;
  std::optional<std::string_view> authority;
  std::string path;
  std::optional<std::string_view> query;
  if (ref.scheme) {
    scheme = *ref.scheme;
    authority = ref.authority;
    path = RemoveDotSegments(ref.path);
    query = ref.query;
  } else {
    scheme = base.scheme.value_or(std::string_view{});
    if (ref.authority) {
      authority = ref.authority;
      path = RemoveDotSegments(ref.path);
      query = ref.query;
    } else {
      authority = base.authority;
      if (ref.path.empty()) {
        path = base.path;
        query = ref.query ? ref.query : base.query;
      } else {
        path = RemoveDotSegments(ref.path.starts_with('/') ? std::string(ref.path)
                                                           : Merge(base, ref.path));
        query = ref.query;
      }
    }
  }
  // Section 5.3.
  std::string result(scheme);
  result += ':';
  if (authority) result.append("//").append(*authority);
  result += path;
  if (query) result.append("?").append(*query);
  // Only the reference's fragment is written; the base's is dropped even when the reference is
  // empty.
  if (ref.fragment) result.append("#").append(*ref.fragment);
  return result;
}

std::string_view SchemeOf(std::string_view url) {
  return Split(url).scheme.value_or(std::string_view{});
}

namespace {

// Whether a URI may hold byte `b` as it is (RFC 3986 section 2): unreserved, reserved,
// "%" of an encoding, and the backslash, which the URL reader takes for "/".
bool KeptInLocation(unsigned char b) {
  if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) return true;
  static constexpr std::string_view kKept = "-._~:/?#[]@!$&'()*+,;=%\\";
  return b < 0x80 && kKept.find(static_cast<char>(b)) != std::string_view::npos;
}

}  // namespace

std::string EncodeLocation(std::string_view location) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(location.size());
  for (std::size_t i = 0; i < location.size(); ++i) {
    const auto b = static_cast<unsigned char>(location[i]);
    if (b < 0x20 || b == 0x7F) throw failures::ControlByteInLocation(b);
    if (KeptInLocation(b)) {
      encoded.push_back(location[i]);
      continue;
    }
    // A lead byte takes its trail byte along, whatever that byte is on its own.
    const std::size_t n = cp932::IsLeadByte(b) && i + 1 < location.size() &&
                                  cp932::IsTrailByte(static_cast<unsigned char>(location[i + 1]))
                              ? 2
                              : 1;
    // The pair 0x83 0x5C comes out as "%83%5C"; testing the second byte alone would have kept it
    // as a backslash.
    for (std::size_t k = 0; k < n; ++k) {
      const auto c = static_cast<unsigned char>(location[i + k]);
      encoded.push_back('%');
      encoded.push_back(kHex[c >> 4]);
      encoded.push_back(kHex[c & 0xF]);
    }
    // The loop's own increment steps over one byte, so only a trail byte needs adding here.
    i += n - 1;
  }
  return encoded;
}

}  // namespace pagesentry
