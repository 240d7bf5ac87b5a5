// Reading a typed URL from any bytes. Every text either fails with one of the URL
// failures or gives parts that hold together: no line break anywhere (it would end the
// request line), a target that starts with "/" and holds no fragment, a host without the
// delimiters that end it, a Host value made of the host and the port text, and the same
// parts again when they are written back as a URL and read once more. Delimiters count
// only at character boundaries of code page 932, walked here independently of the reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/failures.h"
#include "base/messages.h"
#include "codec/cp932.h"
#include "fuzz/fuzz_check.h"
#include "retrieval/url.h"

namespace pagesentry {
namespace {

bool IsTrail(unsigned char b) { return b >= 0x40 && b <= 0xFC && b != 0x7F; }

// True when the single-byte character `c` stands at a character boundary of `text`.
bool HoldsDelimiter(std::string_view text, char c) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (cp932::IsLeadByte(b) && i + 1 < text.size() &&
        IsTrail(static_cast<unsigned char>(text[i + 1]))) {
      ++i;  // the pair is one character; its second byte is no delimiter
    } else if (text[i] == c) {
      return true;
    }
  }
  return false;
}

// `text` with every backslash at a character boundary made "/", as a browser reads it.
std::string WithSlashes(std::string_view text) {
  std::string result(text);
  for (std::size_t i = 0; i < result.size(); ++i) {
    const auto b = static_cast<unsigned char>(result[i]);
    if (cp932::IsLeadByte(b) && i + 1 < result.size() &&
        IsTrail(static_cast<unsigned char>(result[i + 1]))) {
      ++i;
    } else if (result[i] == '\\') {
      result[i] = '/';
    }
  }
  return result;
}

// The scheme: the text before the first "://" that starts at a character boundary.
std::string_view SchemeOf(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (cp932::IsLeadByte(b) && i + 1 < text.size() &&
        IsTrail(static_cast<unsigned char>(text[i + 1]))) {
      ++i;
    } else if (text.substr(i).starts_with("://")) {
      return text.substr(0, i);
    }
  }
  return text;
}

bool EqualsFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

bool HasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

bool SameUrl(const Url& a, const Url& b) {
  return a.host == b.host && a.port == b.port && a.host_value == b.host_value &&
         a.target == b.target;
}

void CheckUrl(std::string_view typed, const Url& url) {
  const std::string text = WithSlashes(typed);
  FUZZ_CHECK(text.find("://") != std::string_view::npos);
  FUZZ_CHECK(!EqualsFolded(SchemeOf(text), "https"));
  FUZZ_CHECK(!HasLineBreak(typed));
  FUZZ_CHECK(!HasLineBreak(url.host_value) && !HasLineBreak(url.target));
  FUZZ_CHECK(url.host.size() + url.target.size() <= typed.size() + 1);

  FUZZ_CHECK(url.target.starts_with('/'));
  FUZZ_CHECK(!HoldsDelimiter(url.target, '#'));
  FUZZ_CHECK(!HoldsDelimiter(url.target, '\\'));
  // The authority runs to the first "/": a "#" before it stays in the host.
  for (const char c : {'/', ':', '\\'}) FUZZ_CHECK(!HoldsDelimiter(url.host, c));

  // The Host value is the host alone (port 80 written or none), or host ":" port text.
  FUZZ_CHECK(url.host_value.starts_with(url.host));
  if (url.host_value.size() == url.host.size()) {
    FUZZ_CHECK(url.port == 80);
  } else {
    FUZZ_CHECK(url.host_value[url.host.size()] == ':');
    FUZZ_CHECK(url.host_value.size() > url.host.size() + 1);
  }

  // Written back with empty user information, which protects an "@" in the host, the
  // parts read the same.
  const std::string again = "http://@" + url.host_value + url.target;
  FUZZ_CHECK(SameUrl(ParseUrl(again), url));
}

// With IPv6 literals read (the command line's client), a host holding ":" is an address
// whose Host value keeps its brackets, and the parts written back read the same.
void CheckWithLiterals(std::string_view typed) {
  Url url;
  try {
    url = ParseUrl(typed, true, true);
  } catch (const Exception&) {
    return;
  }
  FUZZ_CHECK(!HasLineBreak(url.host_value) && !HasLineBreak(url.target));
  FUZZ_CHECK(url.target.starts_with('/'));
  if (HoldsDelimiter(url.host, ':')) {
    FUZZ_CHECK(IsIPv6Address(url.host));
    FUZZ_CHECK(url.host_value.starts_with("[" + url.host + "]"));
  }
  const std::string scheme = url.https ? "https" : "http";
  const Url again = ParseUrl(scheme + "://@" + url.host_value + url.target, true, true);
  FUZZ_CHECK(SameUrl(again, url));
}

}  // namespace
}  // namespace pagesentry

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pagesentry;
  const std::string_view typed(reinterpret_cast<const char*>(data), size);
  CheckWithLiterals(typed);
  try {
    CheckUrl(typed, ParseUrl(typed));
  } catch (const EIdIOHandlerPropInvalid&) {
    FUZZ_CHECK(EqualsFolded(SchemeOf(WithSlashes(typed)), "https"));
  } catch (const EIdUnknownProtocol& e) {
    FUZZ_CHECK(e.Message().empty());
  } catch (const EConvertError&) {
  } catch (const EIdException& e) {
    // Only a text that is no absolute URL fails so.
    FUZZ_CHECK(e.Message() == messages::InvalidUrl());
    FUZZ_CHECK(WithSlashes(typed).find("://") == std::string::npos || HasLineBreak(typed));
  }
  return 0;
}
