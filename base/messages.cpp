// Map: the UTF-8-to-code-page-932 cache for fixed texts (CP932_TEXT), the Windows Sockets
// error texts by number, then the texts in the order of messages.h's table: buffers and
// views, the start-up report, files, URLs, responses, content codings, web archives and
// socket errors. Fixed Japanese texts are converted once, on first use.
#include "base/messages.h"

#include <array>
#include <utility>

#include "codec/cp932.h"

namespace pagesentry::messages {
namespace {

// Converts a UTF-8 table entry once, on first use.
#define CP932_TEXT(utf8)                                        \
  static const std::string text = cp932::FromUtf8Literal(utf8); \
  return text

// The Windows Sockets error texts, as the platform's socket layer words them.
constexpr std::array<std::pair<int, std::string_view>, 39> kSocketErrorTexts{{
    {10004, "Interrupted system call."},
    {10009, "Bad file number."},
    {10013, "Access denied."},
    {10014, "Bad address."},
    {10022, "Invalid argument."},
    {10024, "Too many open files."},
    {10035, "Operation would block. "},
    {10036, "Operation now in progress."},
    {10037, "Operation already in progress."},
    {10038, "Socket operation on non-socket."},
    {10039, "Destination address required."},
    {10040, "Message too long."},
    {10041, "Protocol wrong type for socket."},
    {10042, "Bad protocol option."},
    {10043, "Protocol not supported."},
    {10044, "Socket type not supported."},
    {10045, "Operation not supported on socket."},
    {10046, "Protocol family not supported."},
    {10047, "Address family not supported by protocol family."},
    {10048, "Address already in use."},
    {10049, "Cannot assign requested address."},
    {10050, "Network is down."},
    {10051, "Network is unreachable."},
    {10052, "Net dropped connection or reset."},
    {10053, "Software caused connection abort."},
    {10054, "Connection reset by peer."},
    {10055, "No buffer space available."},
    {10056, "Socket is already connected."},
    {10057, "Socket is not connected."},
    {10058, "Cannot send or receive after socket is closed."},
    {10059, "Too many references, cannot splice."},
    {10060, "Connection timed out."},
    {10061, "Connection refused."},
    {10062, "Too many levels of symbolic links."},
    {10063, "File name too long."},
    {10064, "Host is down."},
    {10065, "No route to host."},
    {10066, "Directory not empty"},
    {11001, "Host not found."},
}};

// "<what><path>". <reason>" for the failures of file targets and report files.
std::string FileFailure(std::string_view what, std::string_view path, std::string_view reason) {
  // The caller's `what` ends with the opening quote of the path and this adds the closing one:
  // "Cannot read file \"" with path a.txt gives Cannot read file "a.txt". and then the reason. The
  // pieces are joined while all are UTF-8 and converted once at the end, so a path already in code
  // page 932 must not be passed in.
  std::string text(what);
  text.append(path).append("\". ").append(reason);
  return cp932::EncodeFromUtf8(text);
}

}  // namespace

const std::string& StreamGrowFailed() {
  // The macro expands to a function-local static and the return itself, so it has to be the whole
  // body of its function. The static lives until the program ends, which keeps the returned
  // reference valid for callers that hold on to it.
  CP932_TEXT("メモリストリームの拡大中にメモリが足りなくなりました");
}
const std::string& StreamReadFailed() { CP932_TEXT("ストリームからの読み込みに失敗しました"); }
const std::string& LineInsertFailed() { CP932_TEXT("RichEdit での行の挿入エラー"); }
const std::string& InvalidUrl() {
  CP932_TEXT("URL が正しくありません。http:// で始まる URL を入力してください");
}

const std::string& StartupFailureCaption() { CP932_TEXT("アプリケーション エラー"); }

std::string StartupFailure(std::string_view kind, std::string_view module, std::string_view place,
                           std::string_view text) {
  // Only the fixed Japanese pieces are converted, once each; the arguments are already code page
  // 932 and are appended byte for byte. Passing the joined text through a UTF-8 conversion would
  // misread them.
  static const std::string in_module = cp932::FromUtf8Literal(" がモジュール ");
  static const std::string at = cp932::FromUtf8Literal(" の ");
  static const std::string arose = cp932::FromUtf8Literal(" で発生しました。\r\n");
  std::string result(kind);
  result.append(in_module).append(module).append(at).append(place).append(arose).append(text);
  // The empty test must come first, since back() on an empty view is undefined. Comparing the last
  // byte is sound in code page 932: the second byte of a double-byte character is 0x40 or higher,
  // so it cannot be mistaken for "." (0x2E).
  if (!text.empty() && text.back() != '.') result += '.';
  return result.append("\r\n");
}

std::string CannotOpenFile(std::string_view path, std::string_view reason) {
  return FileFailure("Cannot open file \"", path, reason);
}
std::string NoSuchFileLikeHost(std::string_view path) {
  // The path goes in twice, once quoted and once as the suggested URL. The joined reason is a
  // temporary that lives until the call returns, long enough for the view FileFailure takes of it.
  return FileFailure("Cannot open file \"", path,
                     "No such file; for a URL write http://" + std::string(path));
}
std::string CannotReadFile(std::string_view path, std::string_view reason) {
  return FileFailure("Cannot read file \"", path, reason);
}
std::string CannotWriteFile(std::string_view path, std::string_view reason) {
  return FileFailure("Cannot write file \"", path, reason);
}
std::string CannotWriteOutput(std::string_view reason) {
  return cp932::EncodeFromUtf8("cannot write the output: " + std::string(reason));
}
std::string CannotCreateFile(std::string_view path, std::string_view reason) {
  return FileFailure("Cannot create file \"", path, reason);
}

std::string ListEntryTooLong(std::size_t limit) {
  // Plain ASCII has the same bytes in UTF-8 and code page 932, so this text needs no conversion;
  // the same holds for the fixed words of the other texts here that are returned unconverted.
  return "List entry longer than " + std::to_string(limit) + " bytes";
}

std::string FileSystemLoop(std::string_view path, std::string_view ancestor) {
  std::string text = "File system loop found: \"";
  text.append(path).append("\" points to its ancestor \"").append(ancestor).append("\".");
  return cp932::EncodeFromUtf8(text);
}

std::string NotAnInteger(std::string_view text) {
  // `text` is inserted between the converted pieces unchanged, so it must already be in the bytes
  // the message should show. For "80a" the result is '80a' は整数ではありません.
  static const std::string before = cp932::FromUtf8Literal("'");
  static const std::string after = cp932::FromUtf8Literal("' は整数ではありません");
  std::string result = before;
  result.append(text).append(after);
  return result;
}

std::string AddressFamilyExcluded(std::string_view address, bool ipv6) {
  // `ipv6` tells the family of the address, not the option that was given: true names --ipv4 as
  // the option that excludes it, false names --ipv6.
  std::string text(address);
  text.append(ipv6 ? " is an IPv6 address, and --ipv4 allows IPv4 only"
                   : " is an IPv4 address, and --ipv6 allows IPv6 only");
  return text;
}

std::string InvalidChunkSize(std::string_view line) {
  // The line is quoted whole, with no bound applied here; the caller hands it over already cut.
  std::string text = "Invalid chunk size: \"";
  text.append(line).append("\"");
  return text;
}

std::string UnknownContentCoding(std::string_view coding) {
  std::string text = "Unknown content coding \"";
  text.append(coding).append("\": the payload cannot be decoded");
  return text;
}

std::string DamagedContent(std::string_view coding) {
  std::string text = "Damaged ";
  text.append(coding).append(" content: the payload cannot be decoded");
  return text;
}

std::string DamagedCompressedFile(std::string_view format, std::string_view what) {
  std::string text = "Damaged ";
  // Converted as a whole because `what` may be a decoder's own wording and not just one of the
  // fixed ASCII texts.
  text.append(format).append(" file: ").append(what);
  return cp932::EncodeFromUtf8(text);
}

std::string TlsFailure(std::string_view reason) {
  std::string text = "TLS error: ";
  text.append(reason);
  return text;
}

std::string RedirectLoop(std::string_view url) {
  std::string text = "Redirect loop: the chain leads back to ";
  text.append(url);
  return text;
}

std::string TooManyRedirects(int limit) {
  return "Too many redirects: more than " + std::to_string(limit) + " followed";
}

std::string UnsupportedScheme(std::string_view scheme) {
  return "unsupported scheme: " + std::string(scheme);
}
std::string WholeCheckTookLonger(std::string_view seconds) {
  // The seconds arrive as text and are not reformatted, so a limit given as 1.5 reads "longer than
  // 1.5 s".
  return "the whole check took longer than " + std::string(seconds) + " s";
}

std::string UnsupportedRedirectScheme(std::string_view scheme) {
  // The scheme is appended as it comes; lower-casing it is left to the caller.
  std::string text = "redirect to an unsupported scheme: ";
  text.append(scheme);
  return text;
}

std::string ControlByteInLocation(unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text = "redirect to a Location holding the control byte 0x";
  // High half first, then low half, so there are always two digits: byte 0x0D gives index 0 and
  // index 13, hence "0D". As the byte is unsigned, both indexes stay within 0 to 15 and inside the
  // table.
  text.push_back(kHex[byte >> 4]);
  text.push_back(kHex[byte & 0xF]);
  return text;
}

std::string CannotReadCaFile(std::string_view path, std::string_view reason) {
  std::string text = "cannot read CA file ";
  text.append(path).append(": ").append(reason);
  return cp932::EncodeFromUtf8(text);
}

std::string DamagedRecord(std::uint64_t offset, bool unpacked, std::string_view what) {
  // The offset is written in decimal. An offset of 512 with `unpacked` set begins "Damaged WARC
  // record at offset 512 of the unpacked stream: ", while without it the number counts bytes of
  // the file itself.
  std::string text = "Damaged WARC record at offset " + std::to_string(offset);
  if (unpacked) text += " of the unpacked stream";
  text.append(": ").append(what);
  return text;
}

std::string RevisitUnresolved(std::string_view reference) {
  std::string text = "payload not in this run: ";
  // An empty reference is replaced by a note, so the message does not break off after its colon.
  text.append(reference.empty() ? std::string_view("(the revisit names none)") : reference);
  return cp932::EncodeFromUtf8(text);
}

std::string_view SocketErrorText(int error_code) {
  for (const auto& [code, text] : kSocketErrorTexts) {
    // The view refers to a string literal in the constant table, so it stays valid for the whole
    // run.
    if (code == error_code) return text;
  }
  // An unlisted number is no error here: the empty view lets SocketError still report the number.
  return {};
}

std::string SocketError(int error_code) {
  // The number and line break are written even when the table has no text: 10061 gives "Socket
  // Error # 10061", a line break and "Connection refused.", while an unlisted number ends right
  // after the break.
  std::string text = "Socket Error # " + std::to_string(error_code) + "\r\n";
  text.append(SocketErrorText(error_code));
  return text;
}

}  // namespace pagesentry::messages
