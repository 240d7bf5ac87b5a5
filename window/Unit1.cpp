// Map: the window font and the designed layout (pixel positions scaled to the font), the
// small widgets (TEdit, TButton, TImage) with the key and mouse handling they add, then
// TForm1: building the window, Invoke (the one catch of the window's commands, which hands
// a failure to the error report) and the commands of the two buttons and the picture.
#include "window/Unit1.h"

#include <QFocusEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QIcon>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPalette>
#include <QPixmap>
#include <limits>
#include <string>
#include <utility>

#include "base/memory_stream.h"
#include "base/messages.h"
#include "check/check_page.h"
#include "codec/cp932.h"
#include "inspection/inspection.h"
#include "window/busy.h"

namespace pagesentry {
namespace {

// The window font: the designed face first, then IPAPGothic, which has the same metrics
// (Debian's fonts-ipafont-gothic), then whatever sans face fontconfig picks, which falls
// back per glyph to one that holds the Japanese captions. Behind a Japanese face that is
// there comes Noto Color Emoji (Debian's fonts-noto-color-emoji), so that an emoji in a
// page shows in colour rather than in a sans face's outline; never first, where it would
// draw the text itself.
constexpr int kFontPixelSize = 12;  // 9 point at 96 pixels per inch
QFont WindowFont() {
  QStringList families{QString::fromUtf8("ＭＳ Ｐゴシック"), QStringLiteral("IPAPGothic")};
  if (QFontDatabase::hasFamily(families[0]) || QFontDatabase::hasFamily(families[1])) {
    families << QStringLiteral("Noto Color Emoji");
  }
  families << QStringLiteral("sans-serif");
  QFont font;
  font.setFamilies(families);
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(kFontPixelSize);
  return font;
}

// The layout below is designed for the window font's 12-pixel character height. Qt
// measures a text line of that font (and of IPAPGothic, whose metrics are the same) as 13
// pixels, the internal leading included, as the labels' cell height shows; a face that
// measures otherwise scales every position and size by the ratio.
constexpr int kDesignedLineHeight = 13;

// The window's client area and where its frame's top-left corner goes on the screen.
constexpr int kClientWidth = 560;
constexpr int kClientHeight = 350;
constexpr int kDesignedLeft = 113;
constexpr int kDesignedTop = 107;

struct Placement {
  int left, top, width, height;
};
constexpr Placement kLabel3{8, 14, 30, 13};
constexpr Placement kEdit1{40, 8, 377, 20};
constexpr Placement kButton1{424, 8, 43, 33};
constexpr Placement kButton2{472, 8, 41, 33};
constexpr Placement kImage1{520, 8, 32, 32};
constexpr Placement kLabel2{8, 48, 70, 13};
constexpr Placement kRichEdit1{8, 64, 545, 97};
constexpr Placement kLabel1{8, 168, 163, 13};
constexpr Placement kRichEdit2{8, 184, 545, 137};

const char* const kIconResource = ":/icons/pagesentry.xpm";

std::string TextOf(const QLineEdit& edit) {
  const QString text = edit.text();
  return cp932::EncodeFromUtf16(
      std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()), text.size()));
}

}  // namespace

void TEdit::focusInEvent(QFocusEvent* event) {
  QLineEdit::focusInEvent(event);
  // QLineEdit keeps a partial selection on Tab; dialog navigation selects everything.
  if (event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason) {
    selectAll();
  }
}

TButton::TButton(const QString& caption, QWidget* parent) : QPushButton(caption, parent) {
  setAutoDefault(false);
  setDefault(false);
}

void TButton::keyPressEvent(QKeyEvent* event) {
  // A push button that is not (auto-)default ignores Enter; a focused dialog button runs.
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  if (enter && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
    event->accept();
    click();
    return;
  }
  QPushButton::keyPressEvent(event);
}

TImage::TImage(QWidget* parent) : QLabel(parent) {
  setAlignment(Qt::AlignLeft | Qt::AlignTop);
  setFocusPolicy(Qt::NoFocus);
}

void TImage::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) pressed_ = true;
  event->accept();
}

void TImage::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  if (event->button() != Qt::LeftButton || !std::exchange(pressed_, false)) return;
  if (rect().contains(event->position().toPoint()) && OnClick) OnClick();
}

TForm1::TForm1(ShowMessageProc show_message, ReportFailureProc report_failure, QWidget* parent)
    // A dialog frame: title bar with the window menu and the close box, nothing else.
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      show_message_(std::move(show_message)),
      report_failure_(std::move(report_failure)) {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QStringLiteral("Pagesentry"));
  const QFont font = WindowFont();
  setFont(font);
  text_height_ = QFontMetrics(font).height();
  layout_scale_ = static_cast<double>(text_height_) / kDesignedLineHeight;

  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, palette.color(QPalette::Button));
  setPalette(palette);
  setAutoFillBackground(true);

  const auto place = [this](QWidget* control, const char* name, const Placement& at) {
    control->setObjectName(QLatin1String(name));
    control->setGeometry(Scaled(at.left), Scaled(at.top), Scaled(at.width), Scaled(at.height));
  };
  QFont bold = font;
  bold.setBold(true);
  const auto label = [&](const char* name, const char* caption, const Placement& at) {
    auto* result = new QLabel(QString::fromUtf8(caption), this);
    place(result, name, at);
    result->setTextFormat(Qt::PlainText);
    result->setFont(bold);
    result->adjustSize();  // a label's size follows its caption
    return result;
  };

  Label3 = label("Label3", "URL:", kLabel3);
  Edit1 = new TEdit(this);
  place(Edit1, "Edit1", kEdit1);
  Edit1->setMaxLength(std::numeric_limits<int>::max());  // no limit of its own
  Button1 = new TButton(QString::fromUtf8("検査"), this);
  place(Button1, "Button1", kButton1);
  Button2 = new TButton(QString::fromUtf8("クリア"), this);
  place(Button2, "Button2", kButton2);
  Image1 = new TImage(this);
  place(Image1, "Image1", kImage1);
  Label2 = label("Label2", "■検査結果", kLabel2);
  RichEdit1 = new TRichEdit(this);
  place(RichEdit1, "RichEdit1", kRichEdit1);
  Label1 = label("Label1", "■検査したファイルのソース", kLabel1);
  RichEdit2 = new TRichEdit(this);
  place(RichEdit2, "RichEdit2", kRichEdit2);

  const QPixmap icon(QString::fromLatin1(kIconResource));
  Image1->setPixmap(icon);
  setWindowIcon(QIcon(icon));

  setTabOrder(Edit1, Button1);
  setTabOrder(Button1, RichEdit2);
  setTabOrder(RichEdit2, RichEdit1);
  setTabOrder(RichEdit1, Button2);
  Edit1->setFocus(Qt::OtherFocusReason);  // the URL box takes the focus on activation

  connect(Button1, &QPushButton::clicked, this, [this] { Invoke(&TForm1::Button1Click, Button1); });
  connect(Button2, &QPushButton::clicked, this, [this] { Invoke(&TForm1::Button2Click, Button2); });
  Image1->OnClick = [this] { Invoke(&TForm1::Image1Click, Image1); };

  setFixedSize(Scaled(kClientWidth), Scaled(kClientHeight));
  // Where the frame's top-left corner goes; X11 window managers may place it elsewhere,
  // Wayland compositors always do.
  move(kDesignedLeft, kDesignedTop);
}

TForm1::~TForm1() = default;

int TForm1::Scaled(int designed) const noexcept {
  // Rounded to the nearest pixel, halves away from zero.
  return (designed * text_height_ + kDesignedLineHeight / 2) / kDesignedLineHeight;
}

void TForm1::Invoke(void (TForm1::*command)(QObject*), QObject* sender) {
  // The failure has left the command, and everything it created is released; the report
  // is the same one the application's event delivery would have reached, and the command
  // is over once it returns.
  try {
    (this->*command)(sender);
  } catch (const std::exception& failure) {
    report_failure_(failure);
  }
}

void TForm1::Button1Click(QObject* /*sender*/) {
  // The window stays busy until the check is over, a failure included: the error report
  // comes after, and takes input.
  BusyWindow busy(*this, {Edit1, Button1, Button2});
  CheckPage(
      [this, &busy](MemoryStream& buffer) {
        // The URL box is read when the fetch starts, after the buffer exists, as typed.
        const std::string url = TextOf(*Edit1);
        busy.Wait([this, &url, &buffer] { IdHTTP1.FetchPage(url, buffer); });
      },
      *RichEdit2, *RichEdit1);
}

void TForm1::Button2Click(QObject* /*sender*/) {
  Edit1->setText(QString());
  RichEdit1->Clear();
  RichEdit2->Clear();
}

void TForm1::Image1Click(QObject* /*sender*/) { show_message_(messages::kAboutText); }

}  // namespace pagesentry
