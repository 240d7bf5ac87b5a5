// Control characters in a text view, drawn as small boxes holding their names (NUL, ESC,
// DEL, ...), as editors show them. No font at hand has glyphs for the control pictures
// (U+2400 ...), and their missing-glyph boxes would all look the same. The layout holds a
// no-break space in the character's place, widened by letter spacing to the box's width,
// and the box is painted over that cell after the text.
#pragma once

#include <QColor>
#include <QFont>
#include <QRectF>
#include <QString>
#include <QTextCharFormat>

class QPainter;

namespace pagesentry {

// Whether `c` shows as a box: a C0 control character other than the tab, or DEL.
constexpr bool IsControlPicture(char32_t c) { return (c < 0x20 && c != u'\t') || c == 0x7F; }

// What the layout holds in a control character's place.
inline constexpr char16_t kControlCell = u'\u00A0';

// The name of control character `c` (IsControlPicture(c)), as ASCII abbreviates it.
QString ControlName(char32_t c);

// The format that widens kControlCell, laid out in `font`, to the width of `c`'s box.
QTextCharFormat ControlCellFormat(const QFont& font, char32_t c);

// Paints `c`'s box centred in `cell` in `color`, its name in a smaller `font`.
void DrawControlPicture(QPainter& painter, const QRectF& cell, char32_t c, const QColor& color,
                        const QFont& font);

}  // namespace pagesentry
