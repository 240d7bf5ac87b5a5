// What the window tests put in place of message boxes: a recorder of every box the
// application would have shown, and a main() that gives the QtTest class a TApplication
// with that recorder.
#pragma once

#include <QString>
#include <QTest>
#include <utility>
#include <vector>

#include "app/application.h"

namespace pagesentry::tests {

struct ShownBox {
  enum Kind { kError, kAbout, kLastResort } kind;
  QString caption;
  QString text;
  bool operator==(const ShownBox&) const = default;
};

class RecordingBoxes final : public MessageBoxes {
 public:
  void ShowError(const QString& caption, const QString& text) override {
    shown_.push_back({ShownBox::kError, caption, text});
  }
  void ShowAbout(const QString& caption, const QString& text) override {
    shown_.push_back({ShownBox::kAbout, caption, text});
  }
  void ShowLastResort(const QString& caption, const QString& text) override {
    shown_.push_back({ShownBox::kLastResort, caption, text});
  }
  // The boxes shown since the last call.
  std::vector<ShownBox> Take() { return std::exchange(shown_, {}); }

 private:
  std::vector<ShownBox> shown_;
};

// Runs the QtTest class `Test`, constructed from the application and the recorder.
template <typename Test>
int RunWithApplication(int argc, char** argv) {
  RecordingBoxes boxes;
  TApplication application(argc, argv, boxes);
  Test test(application, boxes);
  return QTest::qExec(&test, argc, argv);
}

}  // namespace pagesentry::tests

// QtTest prints a failing QCOMPARE's values through these.
namespace QTest {
inline char* toString(const pagesentry::tests::ShownBox& box) {
  static const char* const kinds[] = {"error", "about", "last resort"};
  return QTest::toString(QStringLiteral("%1 box \"%2\": \"%3\"")
                             .arg(QLatin1String(kinds[box.kind]), box.caption, box.text));
}
}  // namespace QTest
