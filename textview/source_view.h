// What a check needs of the view that holds a page's source: load a body into it, and
// read the whole text back. The window's source view and the command line's model view
// both are one, so that a check runs the same steps in either front end.
#pragma once

#include <string_view>

#include "base/memory_stream.h"

namespace pagesentry {

class SourceView {
 public:
  virtual ~SourceView() = default;
  // Replaces the content with the bytes from the stream's position to its end (rich text
  // when the view takes the body as such, otherwise plain with every line break CR LF).
  // Throws EOutOfResources when no load is possible.
  virtual void LoadFromStream(MemoryStream& stream) = 0;
  // The whole text, code page 932 with CR LF between lines; valid until the view changes.
  virtual std::string_view Text() const noexcept = 0;
};

}  // namespace pagesentry
