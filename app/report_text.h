// The texts of the application's two failure reports, worked out on code page 932 bytes
// before anything is decoded for the screen. The error report's full stop is decided per
// character, a double-byte character counting as one, as the platform's text functions do.
#pragma once

#include <string>
#include <string_view>

namespace pagesentry {

// `text` with "." appended when it is not empty and the first byte of its last character
// is above "." (0x2E); otherwise `text` unchanged. So a text ending in a letter, a digit,
// ":" or any double-byte character gains a full stop; one ending in ".", ")", "!", ",",
// a quote, a space, CR or LF does not.
std::string WithFullStop(std::string_view text);

// Where in the program a failure arose, for the last-resort report: the code address
// `address` as an offset from the load address of the file that holds it, 16 hexadecimal
// digits (so `addr2line -e FILE 0xOFFSET` finds the line); the absolute address when no
// file holds it.
std::string FormatPlace(const void* address);

}  // namespace pagesentry
