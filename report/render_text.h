// Text helpers the report shares: figures as people read them, and the escaping
// that keeps a target's bytes from becoming markup. Inputs are the scan's strings, which
// need not be valid UTF-8 (a record handed over by a caller rather than parsed), so every
// escaper first makes its input valid. Internal to report/.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "report/report.h"

namespace pagesentry::report {

// "host", "folder", "archive", "others".
std::string_view GroupTypeName(GroupType type);

// 1234567 -> "1,234,567".
std::string Grouped(std::uint64_t number);
// A prefix of `text` of at most `max` bytes that does not end inside a UTF-8 sequence.
std::string_view CutAtCharacter(std::string_view text, std::size_t max);

// "1 line", "2 lines": the number grouped, then the noun that fits it.
std::string Counted(std::uint64_t number, std::string_view one, std::string_view more);
// A size in bytes with a binary unit: "812 B", "1.5 KiB", "2.0 GiB".
std::string ByteSize(std::uint64_t bytes);

// What the list of pages with the most warnings says when it lists none: that no page has
// any, or, with --top 0, how many have some.
std::string NoTopPagesNote(const Totals& totals);

// `text` with every invalid UTF-8 sequence and every control character (C0, DEL, C1)
// replaced by U+FFFD, so that it is safe to show as one line.
std::string ShownText(std::string_view text);
// ShownText, then & < > " ' as character references: safe in element text and in
// attribute values.
std::string HtmlEscaped(std::string_view text);
// ShownText, then every ASCII punctuation character that Markdown, GitHub's extensions
// included, gives an inline meaning backslash-escaped: plain text in a table cell or
// inside a line (not at its start), which no renderer makes a link, an image, markup, a
// cell border or a line break.
std::string MarkdownEscaped(std::string_view text);
// A table cell naming `target`: MarkdownEscaped(target) (with `suffix`, already Markdown,
// after it), as a link to TargetLink(target) when there is one. Only http(s) URLs and
// paths are ever linked, and the destination cannot leave its <...> or its cell.
std::string MarkdownTarget(std::string_view target, bool link, std::string_view suffix = {});

// Where a link to a target goes: the URL itself for an http or https URL, a file: URL
// for an absolute path, a relative reference for a relative path (relative to where the
// report is read); nothing for other schemes or for standard input.
// The result is percent-encoded where it has to be and still needs HTML escaping.
std::optional<std::string> TargetLink(std::string_view target);

// A kind's heading split into its tag and its text: "[警告]xyz" -> {"警告", "xyz"}; a
// heading without a leading [..] gives an empty tag.
struct HeadingParts {
  std::string_view tag;
  std::string_view text;
};
HeadingParts SplitHeading(std::string_view heading);

}  // namespace pagesentry::report
