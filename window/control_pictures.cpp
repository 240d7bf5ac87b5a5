#include "window/control_pictures.h"

#include <QFontMetricsF>
#include <QPainter>
#include <algorithm>
#include <array>
#include <cmath>

namespace pagesentry {
namespace {

constexpr std::array<const char*, 32> kNames = {
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT",  "LF",
    "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
    "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};

// The room around the name inside the box, and between the box and the cell's edges.
constexpr qreal kPadding = 2;
constexpr qreal kMargin = 1;

// The names' font: the text's face at 0.7 of its height, so that a box fits
// in a row; never below 6 pixels, where letters stop being letters.
QFont NameFont(const QFont& font) {
  QFont small = font;
  small.setBold(false);
  small.setItalic(false);
  small.setUnderline(false);
  const qreal height = QFontMetricsF(font).height();
  small.setPixelSize(std::max(6, static_cast<int>(std::lround(height * 0.7))));
  return small;
}

}  // namespace

QString ControlName(char32_t c) {
  return c < kNames.size() ? QString::fromLatin1(kNames[c]) : QStringLiteral("DEL");
}

QTextCharFormat ControlCellFormat(const QFont& font, char32_t c) {
  const qreal name = QFontMetricsF(NameFont(font)).horizontalAdvance(ControlName(c));
  const qreal cell = std::ceil(name + 2 * (kPadding + kMargin));
  QTextCharFormat format;
  format.setFontLetterSpacingType(QFont::AbsoluteSpacing);
  format.setFontLetterSpacing(cell - QFontMetricsF(font).horizontalAdvance(QChar(kControlCell)));
  return format;
}

void DrawControlPicture(QPainter& painter, const QRectF& cell, char32_t c, const QColor& color,
                        const QFont& font) {
  const QFont small = NameFont(font);
  const QFontMetricsF metrics(small);
  const QRectF box = cell.adjusted(kMargin, 0, -kMargin, 0);
  const qreal height = std::min(box.height(), metrics.height() + kPadding);
  const QRectF frame(box.left(), box.center().y() - height / 2, box.width(), height);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, false);
  painter.setPen(color);
  painter.setBrush(Qt::NoBrush);
  painter.drawRect(frame.adjusted(0.5, 0.5, -0.5, -0.5));
  painter.setFont(small);
  painter.drawText(frame, Qt::AlignCenter, ControlName(c));
  painter.restore();
}

}  // namespace pagesentry
