// A window that waits for work running off the interface thread: it keeps repainting, but
// takes no input meanwhile. Input given while it waits is dropped, not queued: a click on
// a command's button or a key typed into a view during a fetch would otherwise run again,
// or land in the text, once the fetch is over. Not copyable.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <initializer_list>
#include <vector>

namespace pagesentry {

class BusyWindow final : public QObject {
 public:
  // Makes `window` busy: `controls` are disabled, the busy cursor shows over the program,
  // and every input event for `window` or a widget in it (keys, mouse, wheel, input
  // method, touch, closing it) is dropped. The focus leaves the window's controls for the
  // window itself, selections kept. Never throws.
  BusyWindow(QWidget& window, std::initializer_list<QWidget*> controls);
  // Drops the input that is still on its way, then undoes all of the above: the controls
  // are enabled again and the focus goes back where it was.
  ~BusyWindow() override;
  BusyWindow(const BusyWindow&) = delete;
  BusyWindow& operator=(const BusyWindow&) = delete;

  // Runs `work` on a thread of its own and returns once it has ended, repainting
  // meanwhile; throws what `work` threw. `work` must not touch widgets.
  void Wait(const std::function<void()>& work);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget& window_;
  std::vector<QPointer<QWidget>> controls_;
  QPointer<QWidget> focus_;
};

}  // namespace pagesentry
