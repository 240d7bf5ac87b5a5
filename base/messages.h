// The fixed user-visible texts of Pagesentry's failures, in one table: every failure is
// raised with one of these, so that the window and the CLI only ever show them, never
// word their own. All results are code page 932 bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/limits.h"
#include "base/version.h"

namespace pagesentry::messages {

// Buffers and views.
const std::string& StreamGrowFailed();  // the response buffer cannot grow
const std::string& StreamReadFailed();  // a view cannot be loaded from a buffer
const std::string& LineInsertFailed();  // a view did not take an appended item
// A file target of the CLI that cannot be opened or read; `path` and `reason` (the
// system's text) are UTF-8.
std::string CannotOpenFile(std::string_view path, std::string_view reason);
// A file target that does not exist and whose name looks like a host: "Cannot open file
// "example.com". No such file; for a URL write http://example.com" (`path` in UTF-8).
std::string NoSuchFileLikeHost(std::string_view path);
// A file that was opened but could not be read to its end, or written (UTF-8 arguments).
std::string CannotReadFile(std::string_view path, std::string_view reason);
std::string CannotWriteFile(std::string_view path, std::string_view reason);
// A front end's standard output that did not take what was written (a full disk, a
// closed pipe); `reason` is the system's text.
std::string CannotWriteOutput(std::string_view reason);
// A file that cannot be created for writing (UTF-8 arguments).
std::string CannotCreateFile(std::string_view path, std::string_view reason);
// A folder walk that followed a symbolic link back into a folder it is already inside.
std::string FileSystemLoop(std::string_view path, std::string_view ancestor);
// Entries of a list of targets that are refused unread: one longer than `limit` bytes
// (the longest path or URL the tool would use), one holding a NUL byte, and "-" in a list
// that is itself read from standard input.
std::string ListEntryTooLong(std::size_t limit);
inline constexpr std::string_view kListEntryHoldsNul = "List entry holds a NUL byte";
inline constexpr std::string_view kListEntryIsTheList =
    "Standard input is read as the list; it cannot also be a page";
// Memory ran out outside any buffer or view that reports it in its own words.
inline constexpr std::string_view kOutOfMemory = "Out of memory";

// URL reading.
std::string NotAnInteger(std::string_view text);  // "'%s' は整数ではありません"
const std::string& InvalidUrl();                  // a text that is no absolute URL
// A host in brackets (read only by the command line's client) that is no IPv6 address,
// lacks its "]", or is followed by anything but ":PORT".
inline constexpr std::string_view kInvalidBracketedHost =
    "Invalid host: brackets must hold an IPv6 address, followed by nothing or :PORT";
inline constexpr std::string_view kIOHandlerPropInvalid = "IOHandler value is not valid";

// TLS (the command line's https). `reason` is the plain-words cause, e.g. "host name
// mismatch"; the text reads "TLS error: <reason>".
std::string TlsFailure(std::string_view reason);
// Following redirects: a Location that leads back to a URL of the chain, a chain longer
// than the limit (the URL as resolved from what servers sent).
std::string RedirectLoop(std::string_view url);
std::string TooManyRedirects(int limit);
// A Location that leads to a scheme other than http and https (`scheme` lower-cased), and
// one that holds a control byte (`byte`, a C0 control or DEL), which no request line may.
std::string UnsupportedRedirectScheme(std::string_view scheme);
std::string ControlByteInLocation(unsigned char byte);
// A --cacert file that cannot be read (UTF-8 arguments; `reason` is the system's text).
std::string CannotReadCaFile(std::string_view path, std::string_view reason);

// The command line's words for failures whose own text says too little there (the
// window shows the text as raised; JSON lines keep it too): a URL of another scheme than
// http and https ("unsupported scheme: ftp", `scheme` lower-cased), a redirect not
// followed for want of -L (added to the status line), and a check that outlasted its
// --max-time (`seconds` as the option wrote it, in plain decimal).
std::string UnsupportedScheme(std::string_view scheme);
inline constexpr std::string_view kRedirectNotFollowed = " (use -L to follow)";
std::string WholeCheckTookLonger(std::string_view seconds);

// Reading a response.
inline constexpr std::string_view kConnClosedGracefully = "Connection Closed Gracefully.";
inline constexpr std::string_view kMaxLineLengthExceeded = "Max line length exceeded.";
inline constexpr std::string_view kUndefinedSituation = "Undefined situation";
inline constexpr std::string_view kReadTimeout = "Read Timeout";
inline constexpr std::string_view kResponseHeadTooLarge = "Response head too large.";
// A chunk-size line that is not a hexadecimal number of at most 63 bits.
std::string InvalidChunkSize(std::string_view line);

// Decoding a payload's content coding (Content-Encoding). `coding` is as the header gave it.
std::string UnknownContentCoding(std::string_view coding);
std::string DamagedContent(std::string_view coding);
// A compressed file unpacked for the check (-z) whose data is broken: `format` ("gzip",
// "bzip2", "xz", "zstd") and what is wrong, in the decoder's words or one of the texts
// below. The text reads "Damaged <format> file: <what>".
std::string DamagedCompressedFile(std::string_view format, std::string_view what);
inline constexpr std::string_view kCompressedFileCut = "the file ends inside its compressed data";
inline constexpr std::string_view kCompressedDataBroken = "invalid compressed data";

// Reading a web archive: a damaged record at byte `offset` of the file (of the unpacked
// stream when `unpacked`), and what is wrong with it (one of the kWarc* texts).
std::string DamagedRecord(std::uint64_t offset, bool unpacked, std::string_view what);
inline constexpr std::string_view kWarcNotARecord = "no WARC record starts here";
inline constexpr std::string_view kWarcBadHead = "the header block is malformed";
inline constexpr std::string_view kWarcHeadTooLarge = "the header block exceeds 1 MiB";
inline constexpr std::string_view kWarcNoLength = "no valid Content-Length";
inline constexpr std::string_view kWarcPastEnd = "its length runs past the end of the file";
inline constexpr std::string_view kWarcBrokenMember = "its gzip member is broken";
inline constexpr std::string_view kWarcBrokenStream = "the gzip stream is broken";
inline constexpr std::string_view kWarcRunaway =
    "no record boundary within 1 GiB of unpacked data; skipped to the next gzip member";
inline constexpr std::string_view kWarcPastMember =
    "its length runs past the end of its gzip member";
inline constexpr std::string_view kWarcHttpHeadCut =
    "its HTTP head is cut short: the record holds no page";
inline constexpr std::string_view kWarcShortOfMember = "its gzip member holds more than its length";
inline constexpr std::string_view kWarcNoRecordAfter =
    "no record starts within the 1 GiB before this offset; the rest of the file is not read";
// A revisit record whose payload the run did not read before it: "payload not in this
// run: <reference>" (the record ID or digest it refers by, as written).
std::string RevisitUnresolved(std::string_view reference);
// The texts above name an archive's bounds, which are the head and body bounds of every
// check: a change to either must change the text.
static_assert(kMaxHeadBytes == std::size_t{1} << 20, "kWarcHeadTooLarge says 1 MiB");
static_assert(kMaxBodyBytes == std::uint64_t{1} << 30, "kWarcRunaway, kWarcNoRecordAfter: 1 GiB");

// Socket failures: "Socket Error # %d\r\n%s" with the Windows Sockets text of the number
// (empty for a number without one).
std::string SocketError(int error_code);
std::string_view SocketErrorText(int error_code);
// A numeric host (`address` as the system writes it, IPv6 when `ipv6`) of the family that
// --ipv4 or --ipv6 leaves out: "::1 is an IPv6 address, and --ipv4 allows IPv4 only".
std::string AddressFamilyExcluded(std::string_view address, bool ipv6);
// The Windows Sockets numbers used by the client.
inline constexpr int kWsaAddressFamily = 10047;
inline constexpr int kWsaConnAborted = 10053;
inline constexpr int kWsaConnReset = 10054;
inline constexpr int kWsaTimedOut = 10060;
inline constexpr int kWsaConnRefused = 10061;
inline constexpr int kWsaHostNotFound = 11001;

// The application: its title (the caption of every box it shows), the about text, and the
// last-resort report of a start-up that failed before the message loop ran.
inline constexpr std::string_view kApplicationTitle = "Pagesentry";
inline constexpr std::string_view kAboutText =
    "Pagesentry Version " PAGESENTRY_VERSION "   by the Pagesentry project";
const std::string& StartupFailureCaption();  // "アプリケーション エラー"
// "%s がモジュール %s の %p で発生しました。\r\n%s%s\r\n" with the failure's kind, the
// program file's base name, the place (already formatted), the failure's text and "."
// when that text is not empty and does not end in ".". All arguments are code page 932.
std::string StartupFailure(std::string_view kind, std::string_view module, std::string_view place,
                           std::string_view text);

}  // namespace pagesentry::messages
