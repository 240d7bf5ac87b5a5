// Failures of Pagesentry: one exception class per failure kind, each carrying the text
// that the user reads. The class's name is the kind's name (`Kind()`), which the reports
// show; the texts are code page 932 bytes and every fixed one is built by messages.h.
// Nothing in the core catches these: they travel from where they arise to the one place
// that reports them (the window's error report, the CLI's per-target report).
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace pagesentry {

// Base of every failure. Copyable. `Message()` is the user-visible text in code page
// 932, exactly as raised; `what()` gives the same bytes.
class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const std::string& Message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }
  // The failure kind's name, e.g. "EIdSocketError".
  virtual const char* Kind() const noexcept { return "Exception"; }

 private:
  std::string message_;
};

#define PAGESENTRY_FAILURE_KIND(Name, Base)                      \
  class Name : public Base {                                     \
   public:                                                       \
    using Base::Base;                                            \
    const char* Kind() const noexcept override { return #Name; } \
  }

// Run-time library kinds.
PAGESENTRY_FAILURE_KIND(EConvertError, Exception);         // a text that is no number
PAGESENTRY_FAILURE_KIND(EStreamError, Exception);          // a buffer that cannot grow
PAGESENTRY_FAILURE_KIND(EOutOfResources, Exception);       // a view that refuses a load or insert
PAGESENTRY_FAILURE_KIND(EFOpenError, EStreamError);        // a file that cannot be opened or read
PAGESENTRY_FAILURE_KIND(EOutOfMemory, Exception);          // memory ran out elsewhere
PAGESENTRY_FAILURE_KIND(EFCreateError, EStreamError);      // a file that cannot be created
PAGESENTRY_FAILURE_KIND(EZDecompressionError, Exception);  // a payload that cannot be decoded

// Web archive kinds.
PAGESENTRY_FAILURE_KIND(EWarcError, Exception);    // a damaged record of a web archive
PAGESENTRY_FAILURE_KIND(EWarcRevisit, Exception);  // a revisit whose payload the run lacks

// HTTP client kinds.
PAGESENTRY_FAILURE_KIND(EIdException, Exception);
PAGESENTRY_FAILURE_KIND(EIdIOHandlerPropInvalid, EIdException);         // https asked for
PAGESENTRY_FAILURE_KIND(EIdConnClosedGracefully, EIdException);         // peer closed too early
PAGESENTRY_FAILURE_KIND(EIdReadLnMaxLineLengthExceeded, EIdException);  // over-long line
PAGESENTRY_FAILURE_KIND(ETLSError, EIdException);       // a TLS handshake or session failed
PAGESENTRY_FAILURE_KIND(ERedirectError, EIdException);  // a redirect chain that loops or runs long

#undef PAGESENTRY_FAILURE_KIND

// A failure at the socket; `ErrorCode()` is its Windows Sockets error number.
class EIdSocketError : public EIdException {
 public:
  EIdSocketError(int error_code, std::string message)
      : EIdException(std::move(message)), error_code_(error_code) {}
  int ErrorCode() const noexcept { return error_code_; }
  const char* Kind() const noexcept override { return "EIdSocketError"; }

 private:
  int error_code_;
};

// A URL of a scheme other than http and https without a port (the message is empty, as
// the window shows it). `Scheme()` is the scheme as the URL wrote it, lower-cased and cut
// to kMaxQuotedScheme bytes, for a front end that words the failure itself.
class EIdUnknownProtocol : public EIdException {
 public:
  explicit EIdUnknownProtocol(std::string message, std::string scheme = {})
      : EIdException(std::move(message)), scheme_(std::move(scheme)) {}
  const std::string& Scheme() const noexcept { return scheme_; }
  const char* Kind() const noexcept override { return "EIdUnknownProtocol"; }

 private:
  std::string scheme_;
};

// A peer that stalled. `WholeCheck()`: what ran out was the deadline of the whole check,
// not the bound on one wait; the text is the same either way.
class EIdReadTimeout : public EIdException {
 public:
  explicit EIdReadTimeout(std::string message, bool whole_check = false)
      : EIdException(std::move(message)), whole_check_(whole_check) {}
  bool WholeCheck() const noexcept { return whole_check_; }
  const char* Kind() const noexcept override { return "EIdReadTimeout"; }

 private:
  bool whole_check_;
};

// A final response that is no page (a redirect or a status outside 200-299); the message
// is the status line as received. `ErrorCode()` is the status code, -1 when unreadable.
class EIdHTTPProtocolException : public EIdException {
 public:
  EIdHTTPProtocolException(int error_code, std::string status_line)
      : EIdException(std::move(status_line)), error_code_(error_code) {}
  int ErrorCode() const noexcept { return error_code_; }
  const char* Kind() const noexcept override { return "EIdHTTPProtocolException"; }

 private:
  int error_code_;
};

// Each failure that Pagesentry raises, built here once: the kind paired with its text
// (messages.h). A raise site writes `throw failures::StreamGrowFailed();`, so no site
// chooses a kind or a wording of its own. `error` arguments are errno values, `path`
// arguments UTF-8.
namespace failures {

// Buffers and views.
EStreamError StreamGrowFailed();     // a buffer or body past its bound
EOutOfResources ViewLoadFailed();    // a view that refuses a load
EOutOfResources ViewInsertFailed();  // a view that refuses an appended item
EOutOfMemory OutOfMemory();          // memory ran out elsewhere

// Files.
EFOpenError CannotOpenFile(std::string_view path, int error);
// A file target that does not exist and whose name looks like a host (batch/targets.h):
// the text says how to write the URL that was probably meant.
EFOpenError NoSuchFileLikeHost(std::string_view path);
EFOpenError CannotReadFile(std::string_view path, int error);
EFCreateError CannotCreateFile(std::string_view path, int error);
EStreamError CannotWriteFile(std::string_view path, int error);
// Standard output that did not take what was written; `error` 0 when the system gave none.
EStreamError CannotWriteOutput(int error);
EFOpenError FileSystemLoop(std::string_view path, std::string_view ancestor);
// Entries of a list of targets refused unread (messages.h says which).
EFOpenError ListEntryTooLong(std::size_t limit);
EFOpenError ListEntryHoldsNul();
EFOpenError ListEntryIsTheList();

// Bound we chose on the part of an unsupported scheme a failure quotes: enough to tell it,
// not so much that a hostile Location or a list entry of a megabyte fills the line.
inline constexpr std::size_t kMaxQuotedScheme = 32;

// URLs.
EIdException InvalidUrl();                // no absolute URL
EIdIOHandlerPropInvalid HttpsAskedFor();  // https where the client is not to speak it
// Another scheme without a port; `scheme` as written (kept lower-cased and cut).
EIdUnknownProtocol UnknownProtocol(std::string_view scheme);
EConvertError NotAnInteger(std::string_view text);  // a port that is no whole number
EIdException InvalidBracketedHost();                // "[" without an IPv6 address and "]"

// The connection and the response.
EIdSocketError SocketError(int wsa_error);  // with the Windows Sockets text
// A numeric host of the family --ipv4 or --ipv6 leaves out (10047, with its own text).
EIdSocketError AddressFamilyExcluded(std::string_view address, bool ipv6);
EIdReadTimeout ReadTimeout();
EIdReadTimeout CheckDeadlinePassed();            // the deadline of the whole check ran out
EIdConnClosedGracefully ConnClosedGracefully();  // the peer closed before the end
EIdReadLnMaxLineLengthExceeded MaxLineLengthExceeded();
EIdException ResponseHeadTooLarge();
EIdException InvalidChunkSize(std::string_view line);  // `line` as quoted, already cut
EIdException UndefinedSituation();                     // a head cut short by the peer
// A final response that is no page: its status code and status line as received.
EIdHTTPProtocolException NotAPage(int status_code, std::string status_line);
// TLS and redirects (the command line's client only).
ETLSError TlsFailure(std::string_view reason);      // `reason` in plain words
ERedirectError RedirectLoop(std::string_view url);  // the chain came back to `url`
ERedirectError TooManyRedirects(int limit);
ERedirectError UnsupportedRedirectScheme(std::string_view scheme);  // lower-cased
ERedirectError ControlByteInLocation(unsigned char byte);
ETLSError CannotReadCaFile(std::string_view path, std::string_view reason);

// Content codings and web archives.
EZDecompressionError UnknownContentCoding(std::string_view coding);
EZDecompressionError DamagedContent(std::string_view coding);
// A compressed file (-z) that cannot be unpacked: its format and what is wrong.
EZDecompressionError DamagedCompressedFile(std::string_view format, std::string_view what);
// A damaged record at byte `offset` (of the unpacked stream when `unpacked`); `what` is
// one of the messages::kWarc* texts.
EWarcError DamagedRecord(std::uint64_t offset, bool unpacked, std::string_view what);
// A revisit record whose payload no earlier record of the run holds; `reference` is what
// it refers by (its WARC-Refers-To, else its WARC-Payload-Digest), as written.
EWarcRevisit RevisitUnresolved(std::string_view reference);

}  // namespace failures
}  // namespace pagesentry
