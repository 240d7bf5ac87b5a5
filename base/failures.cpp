/*
 * Builds the exceptions for failures of files, connections, redirects, decompression and archive
 * records, pairing a type with its text. The wording comes mostly from messages, so a text is
 * changed there and a type here. The functions return the exception by value and leave the
 * throwing to the caller. Several failures share a type, and then the text or an extra value is
 * what tells them apart.
 */
#include "base/failures.h"

#include <cstring>

#include "base/ascii.h"
#include "base/messages.h"

namespace pagesentry::failures {

EStreamError StreamGrowFailed() { return EStreamError(messages::StreamGrowFailed()); }
// Loading and inserting fail with the same type, so a handler of EOutOfResources gets both and
// only the text differs.
EOutOfResources ViewLoadFailed() { return EOutOfResources(messages::StreamReadFailed()); }
EOutOfResources ViewInsertFailed() { return EOutOfResources(messages::LineInsertFailed()); }
EOutOfMemory OutOfMemory() { return EOutOfMemory(std::string(messages::kOutOfMemory)); }

// `error` is an errno value, passed in so that calls made after the failure cannot change it; on
// Linux, 2 reads "No such file or directory".
EFOpenError CannotOpenFile(std::string_view path, int error) {
  return EFOpenError(messages::CannotOpenFile(path, std::strerror(error)));
}
// A failed read has the type of a failed open, so one handler takes both; creating and writing
// fail with other types.
EFOpenError CannotReadFile(std::string_view path, int error) {
  return EFOpenError(messages::CannotReadFile(path, std::strerror(error)));
}
EFCreateError CannotCreateFile(std::string_view path, int error) {
  return EFCreateError(messages::CannotCreateFile(path, std::strerror(error)));
}
EStreamError CannotWriteFile(std::string_view path, int error) {
  return EStreamError(messages::CannotWriteFile(path, std::strerror(error)));
}
EStreamError CannotWriteOutput(int error) {
  // With errno 0 strerror would report success, so a plain "write error" is the reason instead.
  return EStreamError(
      messages::CannotWriteOutput(error != 0 ? std::strerror(error) : "write error"));
}
EFOpenError NoSuchFileLikeHost(std::string_view path) {
  return EFOpenError(messages::NoSuchFileLikeHost(path));
}
EFOpenError FileSystemLoop(std::string_view path, std::string_view ancestor) {
  return EFOpenError(messages::FileSystemLoop(path, ancestor));
}
EFOpenError ListEntryTooLong(std::size_t limit) {
  return EFOpenError(messages::ListEntryTooLong(limit));
}
EFOpenError ListEntryHoldsNul() { return EFOpenError(std::string(messages::kListEntryHoldsNul)); }
EFOpenError ListEntryIsTheList() { return EFOpenError(std::string(messages::kListEntryIsTheList)); }

// Shares plain EIdException with the bracketed host, response head, chunk size and undefined
// situation failures below: their type alone cannot tell them apart.
EIdException InvalidUrl() { return EIdException(messages::InvalidUrl()); }
EIdIOHandlerPropInvalid HttpsAskedFor() {
  return EIdIOHandlerPropInvalid(std::string(messages::kIOHandlerPropInvalid));
}
// This kind carries no text: the window's report of it shows the kind alone.
EIdUnknownProtocol UnknownProtocol(std::string_view scheme) {
  // Cutting before folding means that a very long scheme is never copied whole; substr accepts one
  // shorter than the limit.
  return EIdUnknownProtocol("", ascii::Lowered(scheme.substr(0, kMaxQuotedScheme)));
}
EConvertError NotAnInteger(std::string_view text) {
  return EConvertError(messages::NotAnInteger(text));
}
EIdException InvalidBracketedHost() {
  return EIdException(std::string(messages::kInvalidBracketedHost));
}

// The number goes into the exception as well as the text, so a handler need not parse the message.
EIdSocketError SocketError(int wsa_error) {
  return EIdSocketError(wsa_error, messages::SocketError(wsa_error));
}
EIdSocketError AddressFamilyExcluded(std::string_view address, bool ipv6) {
  // No error number comes in here: the exception carries the fixed kWsaAddressFamily, with a text
  // built from the address.
  return EIdSocketError(messages::kWsaAddressFamily,
                        messages::AddressFamilyExcluded(address, ipv6));
}
EIdReadTimeout ReadTimeout() { return EIdReadTimeout(std::string(messages::kReadTimeout)); }
// Type and text equal those of ReadTimeout; the `true` is the only difference, so code that treats
// the deadline differently has to test that flag.
EIdReadTimeout CheckDeadlinePassed() {
  return EIdReadTimeout(std::string(messages::kReadTimeout), true);
}
EIdConnClosedGracefully ConnClosedGracefully() {
  return EIdConnClosedGracefully(std::string(messages::kConnClosedGracefully));
}
EIdReadLnMaxLineLengthExceeded MaxLineLengthExceeded() {
  return EIdReadLnMaxLineLengthExceeded(std::string(messages::kMaxLineLengthExceeded));
}
EIdException ResponseHeadTooLarge() {
  return EIdException(std::string(messages::kResponseHeadTooLarge));
}
EIdException InvalidChunkSize(std::string_view line) {
  return EIdException(messages::InvalidChunkSize(line));
}
EIdException UndefinedSituation() {
  return EIdException(std::string(messages::kUndefinedSituation));
}
// The status line itself is handed over, not a text from messages; taking it by value lets a
// caller move it in.
EIdHTTPProtocolException NotAPage(int status_code, std::string status_line) {
  return EIdHTTPProtocolException(status_code, std::move(status_line));
}
ETLSError TlsFailure(std::string_view reason) { return ETLSError(messages::TlsFailure(reason)); }
// The loop, the limit, the scheme and the control byte all give ERedirectError, so one handler
// covers every redirect refused here.
ERedirectError RedirectLoop(std::string_view url) {
  return ERedirectError(messages::RedirectLoop(url));
}
ERedirectError TooManyRedirects(int limit) {
  return ERedirectError(messages::TooManyRedirects(limit));
}
ERedirectError UnsupportedRedirectScheme(std::string_view scheme) {
  return ERedirectError(messages::UnsupportedRedirectScheme(scheme));
}
ERedirectError ControlByteInLocation(unsigned char byte) {
  return ERedirectError(messages::ControlByteInLocation(byte));
}
ETLSError CannotReadCaFile(std::string_view path, std::string_view reason) {
  // The file's message becomes the reason inside the TLS message, so this failure reads and is
  // caught like TlsFailure.
  return ETLSError(messages::TlsFailure(messages::CannotReadCaFile(path, reason)));
}

EZDecompressionError UnknownContentCoding(std::string_view coding) {
  return EZDecompressionError(messages::UnknownContentCoding(coding));
}
EZDecompressionError DamagedContent(std::string_view coding) {
  return EZDecompressionError(messages::DamagedContent(coding));
}
EZDecompressionError DamagedCompressedFile(std::string_view format, std::string_view what) {
  return EZDecompressionError(messages::DamagedCompressedFile(format, what));
}
EWarcError DamagedRecord(std::uint64_t offset, bool unpacked, std::string_view what) {
  return EWarcError(messages::DamagedRecord(offset, unpacked, what));
}
// Its type differs from DamagedRecord's, so a handler can tell an unresolved reference from a
// damaged record without reading the text.
EWarcRevisit RevisitUnresolved(std::string_view reference) {
  return EWarcRevisit(messages::RevisitUnresolved(reference));
}

}  // namespace pagesentry::failures
