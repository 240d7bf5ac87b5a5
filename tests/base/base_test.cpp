/*
 * Checks the base layer from the bottom up: a growable byte buffer, a stream with a read and write
 * position, the message texts, and the exception types that carry them. Message texts are held as
 * CP932 bytes, so the tests decode them to UTF-8 before comparing them with literals here. The
 * tests share no state.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/byte_buffer.h"
#include "base/failures.h"
#include "base/memory_stream.h"
#include "base/messages.h"
#include "codec/cp932.h"

namespace pagesentry {
namespace {

TEST(ByteBuffer, KeepsItsBytesWhileGrowingIntoAMappingOfItsOwn) {
  ByteBuffer buffer;
  std::string expected;
  // Grow past the size at which the buffer moves from the heap to a mapping.
  for (int i = 0; expected.size() < (std::size_t{5} << 20); ++i) {
    // Numbered pieces differ from one another, so a block lost, repeated or misplaced during
    // growth shows up in the comparison.
    const std::string piece = std::to_string(i) + ",";
    buffer.Append(piece);
    expected += piece;
  }
  ASSERT_EQ(buffer.view(), expected);
  ByteBuffer moved = std::move(buffer);
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(moved.view(), expected);
}

TEST(ByteBuffer, AppendsBytesOfItsOwn) {
  ByteBuffer buffer("abc");
  // The source view points into the buffer being grown, so Append must still copy the right bytes
  // when growth moves the storage.
  for (int i = 0; i < 22; ++i) buffer.Append(buffer.view());  // 3 * 2^22 bytes: mapped
  EXPECT_EQ(buffer.size(), std::size_t{3} << 22);
  EXPECT_EQ(buffer.view().substr(buffer.size() - 6), "abcabc");
}

TEST(ByteBuffer, RefusesWhatCannotBeHadWithoutChange) {
  ByteBuffer buffer("abc");
  // 2^62 bytes cannot be allocated; TryReserve reports this by returning false, and the old
  // contents must survive.
  EXPECT_FALSE(buffer.TryReserve(std::size_t{1} << 62));
  EXPECT_EQ(buffer.view(), "abc");
}

TEST(MemoryStream, WritesAtThePositionAndReadsTheRemainder) {
  MemoryStream stream;
  stream.Write("hello world");
  EXPECT_EQ(stream.Position(), 11u);
  stream.Seek(6);
  // Six bytes written at 6 overwrite the five of "world" and add one, taking the size from 11 to
  // 12.
  stream.Write("there!");
  EXPECT_EQ(stream.View(), "hello there!");
  stream.Rewind();
  EXPECT_EQ(stream.Remaining(), "hello there!");
  // A seek past the end stops at the end: 100 becomes 12.
  stream.Seek(100);
  EXPECT_EQ(stream.Position(), stream.Size());
}

TEST(MemoryStream, ZeroCopyWritesCommitOnlyWhatWasFilled) {
  MemoryStream stream;
  auto room = stream.PrepareWrite(32768);
  ASSERT_EQ(room.size(), 32768u);
  room[0] = 'x';
  room[1] = 'y';
  stream.CommitWrite(2);
  EXPECT_EQ(stream.View(), "xy");
}

TEST(MemoryStream, GrowthBeyondMemoryIsAStreamError) {
  MemoryStream stream;
  try {
    stream.Reserve(std::size_t{1} << 62);
    // Reached only if Reserve returns without throwing.
    FAIL() << "no failure";
  } catch (const EStreamError& e) {
    EXPECT_STREQ(e.Kind(), "EStreamError");
    EXPECT_EQ(cp932::DecodeToUtf8(e.Message()),
              "メモリストリームの拡大中にメモリが足りなくなりました");
  }
}

TEST(Messages, FormatTheirPlaceholders) {
  // An unlisted code such as 12345 still gets its heading line, with nothing after the line break.
  struct Case {
    std::string got;
    std::string want_utf8;
  } cases[] = {
      {messages::SocketError(10061), "Socket Error # 10061\r\nConnection refused."},
      {messages::SocketError(10035), "Socket Error # 10035\r\nOperation would block. "},
      {messages::SocketError(10066), "Socket Error # 10066\r\nDirectory not empty"},
      {messages::SocketError(11001), "Socket Error # 11001\r\nHost not found."},
      {messages::SocketError(12345), "Socket Error # 12345\r\n"},
      {messages::NotAnInteger("8o"), "'8o' は整数ではありません"},
      {messages::InvalidUrl(), "URL が正しくありません。http:// で始まる URL を入力してください"},
      {messages::CannotOpenFile("ページ.html", "No such file or directory"),
       "Cannot open file \"ページ.html\". No such file or directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(cp932::DecodeToUtf8(c.got), c.want_utf8);
}

TEST(Failures, CarryTheirKindAndText) {
  const EIdSocketError socket_error(10061, messages::SocketError(10061));
  // Reading through the base reference shows that Kind follows the object's real type.
  const EIdException& as_base = socket_error;
  EXPECT_STREQ(as_base.Kind(), "EIdSocketError");
  EXPECT_EQ(socket_error.ErrorCode(), 10061);
  EXPECT_STREQ(EIdConnClosedGracefully("x").Kind(), "EIdConnClosedGracefully");
  EXPECT_STREQ(EFOpenError("x").Kind(), "EFOpenError");
  EXPECT_STREQ(EIdHTTPProtocolException(404, "HTTP/1.1 404 Not Found").what(),
               "HTTP/1.1 404 Not Found");
}

}  // namespace
}  // namespace pagesentry
