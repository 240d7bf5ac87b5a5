// The texts the inspection benchmarks search, made once per process and checked with the
// plain reference search before anything is measured:
//  - PatternFree: 100 MB of HTML-like text (tags, attributes, words, digits, code page 932
//    text, CR LF line ends, and many near misses such as window, document, function,
//    news, onload) that holds none of the patterns after folding, so every pattern is
//    sought to the end;
//  - TypicalPage: one ~40 KB web page with script, links and frames, repeated to 100 MB;
//    the page holds 35 of the patterns, the 36th ("/con/con") stands only at the very end;
//  - RealisticPage: as TypicalPage, but the page holds 29 patterns, six are nowhere and
//    one stands only at the end, so seven are sought to the end;
//  - OnePage: that ~40 KB page alone; TenKibPage: its first 10 KiB; OneByte: "x".
#include "bench/inspection/bench_texts.h"

#include <cstdio>
#include <cstdlib>
#include <random>

#include "codec/cp932.h"
#include "inspection/inspection.h"
#include "tests/support/inspection_reference.h"

namespace pagesentry::bench {

namespace {

constexpr std::size_t kTextSize = 100u << 20;
// The page-sized call: a page of 10 KiB, the size of many real pages' HTML.
constexpr std::size_t kTenKib = 10 * 1024;

[[noreturn]] void SetupFailed(const char* what) {
  std::fprintf(stderr, "benchmark setup: %s\n", what);
  std::abort();
}

// Random HTML-like markup and prose without any pattern, `size` bytes.
std::string PatternFreeText(std::size_t size, unsigned rng_init) {
  static const char* const kWords[] = {
      "the",       "and",       "of",        "to",      "in",       "is",       "with",
      "as",        "on",        "by",        "at",      "this",     "be",       "are",
      "which",     "not",       "page",      "site",    "news",     "new",      "window",
      "document",  "functions", "action",    "contact", "language", "metal",    "hotel",
      "telephone", "screen",    "scroll",    "online",  "only",     "once",     "white",
      "winter",    "fun",       "land",      "sale",    "scale",    "images",   "price",
      "day",       "week",      "time",      "year",    "people",   "city",     "station",
      "weather",   "report",    "music",     "video",   "photo",    "shop",     "item",
      "order",     "world",     "market",    "update",  "release",  "version",  "support",
      "home",      "about",     "service",   "company", "product",  "review",   "comment",
      "search",    "login",     "member",    "event",   "travel",   "food",     "health",
      "science",   "business",  "culture",   "local",   "today",    "morning",  "color",
      "light",     "blue",      "green",     "table",   "menu",     "header",   "footer",
      "content",   "section",   "article",   "title",   "text",     "style",    "data",
      "value",     "number",    "total",     "mail",    "address",  "download", "share",
      "next",      "top",       "left",      "right",   "center",   "onload",   "meta",
      "frames",    "C++",       "Java",      "object",  "embed",    "telnet",   "ftp",
      "Windows",   "Document",  "Functions", "News",    "Action",   "Language", "Online",
  };
  static const char* const kTags[] = {"div", "span", "p", "li", "td", "h2", "a", "em", "b"};
  static const char* const kClasses[] = {"content main", "nav-item", "footer-links",
                                         "news-list",    "col-md-6", "title is-4"};
  static const std::string kJapanese[] = {
      cp932::FromUtf8Literal("お知らせ"),   cp932::FromUtf8Literal("アクセス"),
      cp932::FromUtf8Literal("会社概要"),   cp932::FromUtf8Literal("トップページ"),
      cp932::FromUtf8Literal("ウィンドウ"), cp932::FromUtf8Literal("天気予報"),
  };
  std::mt19937 rng(rng_init);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  std::string text;
  text.reserve(size + 256);
  text += "<!DOCTYPE html>\r\n<html lang=\"ja\">\r\n<head><meta charset=\"shift_jis\">\r\n";
  while (text.size() < size) {
    const char* tag = kTags[pick(std::size(kTags))];
    switch (pick(8)) {
      case 0:
        text += "<a href=\"https://www.example.co.jp/news/" + std::to_string(2000 + pick(30)) +
                "/" + std::to_string(pick(100000)) + ".html\">";
        break;
      case 1:
        text += "<img src=\"/images/photo" + std::to_string(pick(1000)) + ".png\" width=\"" +
                std::to_string(pick(800)) + "\" alt=\"\">";
        break;
      case 2:
        text += std::string("<") + tag + " class=\"" + kClasses[pick(std::size(kClasses))] +
                "\" id=\"x" + std::to_string(pick(10000)) + "\">";
        break;
      case 3:
        text += kJapanese[pick(std::size(kJapanese))];
        break;
      default:
        break;
    }
    const std::size_t words = 3 + pick(12);
    for (std::size_t w = 0; w < words; ++w) {
      text += kWords[pick(std::size(kWords))];
      text += pick(6) == 0 ? ", " : " ";
    }
    text += std::to_string(pick(100000));
    text += std::string(". </") + tag + ">\r\n";
  }
  text.resize(size);
  return text;
}

// A web page of ~40 KB: a head with meta refresh and scripts, a body of prose. With
// `all_but_last`, it holds every pattern but "/con/con"; else a realistic 29 of them.
std::string WebPage(bool all_but_last) {
  std::string page =
      "<HTML><HEAD>\r\n"
      "<META HTTP-EQUIV=\"Refresh\" CONTENT=\"30;URL=index.html\">\r\n"
      "<SCRIPT LANGUAGE=\"JavaScript\" SRC=\"common.js\"></SCRIPT>\r\n"
      "<script language=VBScript src=\"old.vbs\"></script>\r\n"
      "<script>\r\n"
      "function circulate() { for (var i = 0; i < 10; i++) window.moveBy(1, 1); }\r\n"
      "function newPos() { var i = 9; while (i > 0) { --i; i--; } }\r\n"
      "function flash() { for (var j = 0; j < 5; ++i) document.bgColor = '#fff'; }\r\n"
      "function popup() { window.open('ad.html'); alert('Welcome!'); }\r\n"
      "document.write('<p>' + new Date() + '</p>');\r\n"
      "var x = new ActiveXObject('Shell.Application');\r\n"
      "</script>\r\n"
      "</HEAD>\r\n<BODY onLoad=\"popup()\">\r\n"
      "<IFRAME SRC=\"side.html\" WIDTH=200></IFRAME>\r\n"
      "<a href=\"ftp://ftp.example.co.jp/pub/\">FTP</a> "
      "<a href=\"telnet://bbs.example.co.jp\">BBS</a> "
      "<a href=\"news://news.example.co.jp/fj.comp\">News</a>\r\n"
      "<img src=\"mailto:someone@example.co.jp\"><img src=\"a:\\x.gif\">\r\n"
      "<img src=\"file://c:/x.gif\">\r\n"
      "<input type=button value=\"x\" "
      "onclick=\"document.body.style.display='none'\">\r\n";
  if (all_but_last) {
    page +=
        "<imgsrc=\"mailto:a\"> <imgsrc=\"file://b\"> <embed src-file://c> "
        "<object classid=#> %%%%% %00%ff%\r\n";
  }
  page += PatternFreeText(40000, 7);
  page += "</BODY></HTML>\r\n";
  return page;
}

std::string RepeatedPage(bool all_but_last) {
  const std::string page = WebPage(all_but_last);
  constexpr std::string_view kTail = "<a href=\"file:///c:/con/con\">x</a>";
  std::string text;
  text.reserve(kTextSize);
  while (text.size() + page.size() + kTail.size() <= kTextSize) text += page;
  text += PatternFreeText(kTextSize - kTail.size() - text.size(), 11);
  text += kTail;
  // The one late pattern, and the early ones within the first page.
  const PatternOccurrences found = reference::Occurrences(text);
  const int kLate = kPatternCount - 1;
  const std::size_t late_at = text.size() - kTail.size() + kTail.find("/con/con");
  if (found.first[kLate] != static_cast<std::int64_t>(late_at)) {
    SetupFailed("the late pattern is not only at the end");
  }
  int early = 0;
  for (int p = 0; p < kLate; ++p) {
    if (found.first[p] >= static_cast<std::int64_t>(page.size())) SetupFailed("late pattern");
    early += found.Present(p) ? 1 : 0;
  }
  if (early != (all_but_last ? 35 : 29)) SetupFailed("unexpected number of early patterns");
  return text;
}

}  // namespace

const std::string& PatternFree() {
  static const std::string text = [] {
    std::string t = PatternFreeText(kTextSize, 1);
    const PatternOccurrences found = reference::Occurrences(t);
    for (int p = 0; p < kPatternCount; ++p) {
      if (found.Present(p)) {
        std::fprintf(stderr, "\"%s\" at %lld\n", Patterns()[p].data(),
                     static_cast<long long>(found.first[p]));
        SetupFailed("the pattern-free text holds a pattern");
      }
    }
    return t;
  }();
  return text;
}

const std::string& TypicalPage() {
  static const std::string text = RepeatedPage(true);
  return text;
}

const std::string& RealisticPage() {
  static const std::string text = RepeatedPage(false);
  return text;
}

const std::string& OnePage() {
  static const std::string text = WebPage(false);
  return text;
}

const std::string& TenKibPage() {
  static const std::string text = WebPage(false).substr(0, kTenKib);
  return text;
}

const std::string& OneByte() {
  static const std::string text = "x";
  return text;
}

}  // namespace pagesentry::bench
