// The text view's cursor and edits. Moving comes first, then the edits and undo, each of
// which changes the model, records the undo step and only then tells the listener, so
// that the undo step matches the text even when the display could not follow; then the
// clipboard. The one catch for running out of memory in a user's step is Attempt.
#include "window/text_cursor.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <algorithm>
#include <memory>
#include <new>
#include <utility>

namespace pagesentry {
namespace {

std::u16string_view ToU16(const QString& text) {
  return {reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size())};
}

bool IsLineBreak(QChar c) {
  return c == u'\r' || c == u'\n' || c == QChar::LineSeparator || c == QChar::ParagraphSeparator;
}

// Text from the clipboard or an input method as the view stores it: encoded as the view
// shows text, every line break (CR LF, CR, LF, U+2028, U+2029) made CR LF.
std::string EncodeTyped(const QString& text, DisplayEncoding encoding) {
  QString normal;
  normal.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    if (IsLineBreak(c)) {
      if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
      normal += u"\r\n";
    } else {
      normal += c;
    }
  }
  return EncodeFromUtf16(ToU16(normal), encoding);
}

// Text for the desktop's clipboard: every line break (CR LF, a lone CR, a lone LF) as LF.
QString WithLfLineEnds(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] == u'\r') {
      if (i + 1 < text.size() && text[i + 1] == u'\n') ++i;
      out += u'\n';
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

TextCursor::TextCursor(TextViewModel& model, BlockLayouts& layouts, CursorListener& listener)
    : model_(model), layouts_(layouts), listener_(listener) {}

template <typename Step>
bool TextCursor::Attempt(Step&& step) noexcept {
  try {
    step();
    return true;
  } catch (const std::bad_alloc&) {
    listener_.Refused();
    return false;
  }
}

void TextCursor::MoveTo(std::size_t offset, bool extend, bool keep_x) {
  caret_ = offset;
  if (!extend) anchor_ = offset;
  if (!keep_x) wanted_x_ = -1;
  listener_.CursorMoved();
}

void TextCursor::Select(std::size_t anchor, std::size_t position) {
  anchor_ = anchor;
  MoveTo(position, true);
}

void TextCursor::SelectAll() { Select(0, model_.Text().size()); }

void TextCursor::Reset() noexcept {
  caret_ = anchor_ = 0;
  wanted_x_ = -1;
  undo_ = {};
}

void TextCursor::Clamp() noexcept {
  caret_ = std::min(caret_, model_.Text().size());
  anchor_ = std::min(anchor_, model_.Text().size());
}

bool TextCursor::Edit(std::size_t offset, std::size_t length, std::string_view bytes, bool typing) {
  if (length == 0 && bytes.empty()) return false;
  const bool made = Attempt([&] {
    std::string removed(model_.Text().substr(offset, length));
    model_.Replace(offset, length, bytes);
    if (typing && undo_.valid && undo_.typing && length == 0 &&
        offset == undo_.offset + undo_.inserted) {
      undo_.inserted += bytes.size();
    } else {
      undo_ = {.valid = true,
               .typing = typing,
               .offset = offset,
               .inserted = bytes.size(),
               .removed = std::move(removed)};
    }
    listener_.TextChanged(offset, length, bytes.size());
  });
  if (made) MoveTo(offset + bytes.size(), false);
  return made;
}

void TextCursor::ReplaceSelection(std::string_view bytes, bool typing) {
  Edit(SelStart(), SelEnd() - SelStart(), bytes, typing);
}

void TextCursor::Type(const QString& text) {
  std::string bytes;
  if (Attempt([&] { bytes = EncodeTyped(text, layouts_.Encoding()); })) {
    ReplaceSelection(bytes, true);
  }
}

void TextCursor::DeleteSelection() { ReplaceSelection({}, false); }

void TextCursor::Undo() {
  if (!undo_.valid) return;
  const bool made = Attempt([&] {
    std::string removed(model_.Text().substr(undo_.offset, undo_.inserted));
    model_.Replace(undo_.offset, undo_.inserted, undo_.removed);
    const std::size_t taken_out = undo_.inserted;
    undo_.inserted = undo_.removed.size();
    undo_.removed = std::move(removed);
    undo_.typing = false;
    listener_.TextChanged(undo_.offset, taken_out, undo_.inserted);
  });
  if (made) MoveTo(undo_.offset + undo_.inserted, false);
}

QString TextCursor::Decoded(std::size_t offset, std::size_t length) const {
  const std::u16string text =
      DecodeToUtf16(model_.Text().substr(offset, length), layouts_.Encoding());
  return QString(reinterpret_cast<const QChar*>(text.data()), static_cast<qsizetype>(text.size()));
}

void TextCursor::Copy() {
  if (!HasSelection()) return;
  Attempt([&] {
    const std::string_view bytes = model_.Text().substr(SelStart(), SelEnd() - SelStart());
    auto data = std::make_unique<QMimeData>();
    data->setText(WithLfLineEnds(Decoded(SelStart(), SelEnd() - SelStart())));
    data->setData(QString::fromLatin1(kViewBytesMimeType),
                  QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
    QGuiApplication::clipboard()->setMimeData(data.release());
  });
}

void TextCursor::Cut() {
  if (!HasSelection()) return;
  Copy();
  ReplaceSelection({}, false);
}

void TextCursor::Paste() {
  std::string bytes;
  const bool read = Attempt([&] {
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    const QString format = QString::fromLatin1(kViewBytesMimeType);
    if (data && data->hasFormat(format)) {
      const QByteArray exact = data->data(format);
      bytes.assign(exact.constData(), static_cast<std::size_t>(exact.size()));
    } else {
      bytes = EncodeTyped(QGuiApplication::clipboard()->text(), layouts_.Encoding());
    }
  });
  if (read && !bytes.empty()) ReplaceSelection(bytes, false);
}

bool TextCursor::CanPaste() {
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  return data && (!data->data(QString::fromLatin1(kViewBytesMimeType)).isEmpty() ||
                  !data->text().isEmpty());
}

}  // namespace pagesentry
