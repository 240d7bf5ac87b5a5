#include "window/busy.h"

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QWindow>
#include <exception>
#include <thread>

namespace pagesentry {
namespace {

// The events a user gives; everything else (painting, timers, resizing) goes on.
bool IsInput(QEvent::Type type) {
  switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::InputMethod:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::Close:
      return true;
    default:
      return false;
  }
}

}  // namespace

BusyWindow::BusyWindow(QWidget& window, std::initializer_list<QWidget*> controls)
    : window_(window) {
  // A disabled control that holds the focus would pass it on along the tab order, and a
  // URL box reached by Tab selects all of its text; the window takes it instead, as a
  // popup would, which leaves every selection as it is.
  QWidget* focus = QApplication::focusWidget();
  if (focus != nullptr && focus->window() == &window) {
    focus_ = focus;
    window.setFocus(Qt::PopupFocusReason);
  }
  for (QWidget* control : controls) {
    if (!control->isEnabled()) continue;
    controls_.emplace_back(control);
    control->setEnabled(false);
  }
  QApplication::setOverrideCursor(Qt::WaitCursor);
  QCoreApplication::instance()->installEventFilter(this);
}

BusyWindow::~BusyWindow() {
  QCoreApplication::instance()->removeEventFilter(this);
  QApplication::restoreOverrideCursor();
  for (const QPointer<QWidget>& control : controls_) {
    if (control) control->setEnabled(true);
  }
  // A press that was dropped may still have moved the focus (Qt gives it before any
  // filter sees the press): it goes back regardless.
  if (focus_) focus_->setFocus(Qt::PopupFocusReason);
}

void BusyWindow::Wait(const std::function<void()>& work) {
  QEventLoop loop;
  std::exception_ptr failure;
  std::thread worker([&] {
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
  });
  // The loop ends when the work has; should the application quit meanwhile and end it
  // early, the join waits for the work.
  loop.exec();
  worker.join();
  // Input the window system handed over while the work was ending is queued still; it is
  // delivered now, and dropped, rather than after the window takes input again.
  QCoreApplication::processEvents();
  if (failure) std::rethrow_exception(failure);
}

bool BusyWindow::eventFilter(QObject* watched, QEvent* event) {
  if (!IsInput(event->type())) return false;
  // The window system's events reach the window's QWindow before its widgets.
  const auto* widget = qobject_cast<const QWidget*>(watched);
  const bool ours =
      widget != nullptr ? widget->window() == &window_ : watched == window_.windowHandle();
  if (!ours) return false;
  event->ignore();  // a close the filter drops is refused, not taken as done
  return true;
}

}  // namespace pagesentry
