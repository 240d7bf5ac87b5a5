// The main window `TForm1`: the URL box, the check and clear buttons, the picture that
// opens the about box, the results view and the source view, and the HTTP client. Its
// three commands catch nothing: a failure ends the command where it arose, after RAII has
// released what the command created, and travels on to the application's error report.
// The window hands it over where a click invokes the command: between there and the
// application's event delivery lie Qt's frames, which do not release what they hold when
// an exception passes through them.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>
#include <exception>
#include <functional>
#include <string_view>

#include "retrieval/http_client.h"
#include "window/rich_edit.h"

namespace pagesentry {

// The URL box: one line; the whole text is selected when the focus arrives from the
// keyboard (Tab or Shift+Tab), as dialog navigation does.
class TEdit final : public QLineEdit {
 public:
  using QLineEdit::QLineEdit;

 protected:
  void focusInEvent(QFocusEvent* event) override;
};

// A push button that is never a default button; Enter, Return and Space on it when it has
// the focus run its command, as a mouse click does.
class TButton final : public QPushButton {
 public:
  TButton(const QString& caption, QWidget* parent);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
};

// A picture: shown unscaled at its top-left corner, takes no focus; a click with the left
// button (released over the picture) calls OnClick.
class TImage final : public QLabel {
 public:
  explicit TImage(QWidget* parent);
  std::function<void()> OnClick;

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  bool pressed_ = false;
};

class TForm1 final : public QWidget {
  Q_OBJECT

 public:
  // Shows the about text (code page 932) in a modal box; returns when the box is closed.
  using ShowMessageProc = std::function<void(std::string_view text)>;
  // The error report: shows a failure that ended a command; returns when it is done.
  using ReportFailureProc = std::function<void(const std::exception& failure)>;

  // Builds the window with all its controls, hidden, at its designed place and size, with
  // the focus set to go to the URL box. `show_message` serves the about command;
  // `report_failure` gets every failure that ends a command its controls invoke.
  TForm1(ShowMessageProc show_message, ReportFailureProc report_failure, QWidget* parent = nullptr);
  ~TForm1() override;

  // The check command: fetches the typed URL, loads the body into the source view and
  // appends the warnings its source text earns to the results view. Throws the failures of
  // the fetch, the load and the append; the response buffer is released on every path.
  // The fetch runs off the interface thread; the window meanwhile repaints but is busy
  // (BusyWindow): the URL box and both buttons are disabled and input is dropped.
  void Button1Click(QObject* sender);
  // The clear command: empties the URL box and both views.
  void Button2Click(QObject* sender);
  // The about command: shows the about text.
  void Image1Click(QObject* sender);

  // The factor every designed position and size is multiplied by: the window font's text
  // height over the height the layout was designed for (1 when they agree).
  double LayoutScale() const noexcept { return layout_scale_; }
  // A designed length in pixels, scaled and rounded as the layout is.
  int Scaled(int designed) const noexcept;

  QLabel* Label1;
  QLabel* Label2;
  QLabel* Label3;
  TEdit* Edit1;
  TButton* Button1;
  TButton* Button2;
  TImage* Image1;
  TRichEdit* RichEdit1;  // results view
  TRichEdit* RichEdit2;  // source view
  HttpClient IdHTTP1;

 private:
  // Runs the command a control invoked; a failure that ends it goes to report_failure_.
  void Invoke(void (TForm1::*command)(QObject*), QObject* sender);

  ShowMessageProc show_message_;
  ReportFailureProc report_failure_;
  int text_height_;
  double layout_scale_;
};

}  // namespace pagesentry
