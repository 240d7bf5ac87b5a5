// The `pagesentry` program run as a user runs it: its own options, arguments it refuses
// (Qt's options among them), and a display that is missing or cannot be opened, each
// ending with a line and an exit status instead of an abort.
#include <QProcess>
#include <QTest>

#include "base/version.h"

namespace pagesentry::tests {

// Starts the built program in a child process once per table row and holds its exit status,
// standard output and standard error against that row. QtTest calls run_data() first and then
// run() for each row, and run() fetches the columns by name, so names and types must agree in
// both. The rows expect status 0 for help and version, 2 for refused arguments and 1 for a display
// that is missing or cannot be opened. A crash of the program fails its row and leaves the test
// running.
class ProgramTest : public QObject {
  Q_OBJECT

 private slots:
  void run_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("env");  // NAME=VALUE set, NAME alone removed
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("out");  // a prefix of standard output
    QTest::addColumn<QString>("err");
    const QStringList offscreen{"QT_QPA_PLATFORM=offscreen"};
    const QString try_help = "Try 'pagesentry --help'.\n";
    QTest::newRow("--help") << QStringList{"--help"} << offscreen << 0
                            << "Usage: pagesentry [OPTIONS]\n"
                            << "";
    QTest::newRow("-h") << QStringList{"-h"} << offscreen << 0 << "Usage: pagesentry"
                        << "";
    QTest::newRow("--version") << QStringList{"--version"} << offscreen << 0
                               << QStringLiteral("pagesentry %1\n").arg(kVersion) << "";
    // With every display variable removed, this row passes only if the version is printed before a
    // display is needed.
    QTest::newRow("-V, even without a display")
        << QStringList{"-V"} << QStringList{"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"} << 0
        << QStringLiteral("pagesentry %1\n").arg(kVersion) << "";
    QTest::newRow("unknown option") << QStringList{"--verbose"} << offscreen << 2 << ""
                                    << "pagesentry: unknown option --verbose\n" + try_help;
    QTest::newRow("Qt's -style") << QStringList{"-style", "fusion"} << offscreen << 2 << ""
                                 << "pagesentry: unknown option -style\n" + try_help;
    QTest::newRow("Qt's -qwindowgeometry")
        << QStringList{"-qwindowgeometry", "100x100+0+0"} << offscreen << 2 << ""
        << "pagesentry: unknown option -qwindowgeometry\n" + try_help;
    // The display named here cannot be opened either, so status 2 with the option message, not
    // status 1, shows that arguments are refused before the display is tried.
    QTest::newRow("Qt's -platform")
        << QStringList{"-platform", "offscreen"}
        << QStringList{"DISPLAY=:70000", "QT_QPA_PLATFORM=xcb"} << 2 << ""
        << "pagesentry: unknown option -platform\n" + try_help;
    QTest::newRow("an argument") << QStringList{"page.html"} << offscreen << 2 << ""
                                 << "pagesentry: takes no arguments, not 'page.html'\n" + try_help;

    // No X server listens there: no socket by that number, and 6000 + 70000 is no port.
    QTest::newRow("display that cannot be opened")
        << QStringList() << QStringList{"DISPLAY=:70000", "QT_QPA_PLATFORM", "WAYLAND_DISPLAY"} << 1
        << ""
        << "pagesentry: cannot open display :70000\n";
    QTest::newRow("display that cannot be opened, X11 asked for")
        << QStringList() << QStringList{"DISPLAY=:70000", "QT_QPA_PLATFORM=xcb"} << 1 << ""
        << "pagesentry: cannot open display :70000\n";
    // "DISPLAY=" sets an empty value while a bare "DISPLAY" removes the variable; the program has
    // a different message for each.
    QTest::newRow("empty DISPLAY")
        << QStringList() << QStringList{"DISPLAY=", "QT_QPA_PLATFORM", "WAYLAND_DISPLAY"} << 1 << ""
        << "pagesentry: cannot open display: DISPLAY is empty\n";
    QTest::newRow("empty DISPLAY, X11 asked for")
        << QStringList() << QStringList{"DISPLAY=", "QT_QPA_PLATFORM=xcb", "WAYLAND_DISPLAY"} << 1
        << ""
        << "pagesentry: cannot open display: DISPLAY is empty\n";
    QTest::newRow("no display at all")
        << QStringList() << QStringList{"DISPLAY", "QT_QPA_PLATFORM", "WAYLAND_DISPLAY"} << 1 << ""
        << "pagesentry: no display: neither DISPLAY nor WAYLAND_DISPLAY is set\n";
  }
  void run() {
    QFETCH(QStringList, args);
    QFETCH(QStringList, env);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString& change : env) {
      // Splits at the first '=': in "DISPLAY=:70000" it is at 7, giving the name "DISPLAY" and the
      // value ":70000". For "DISPLAY=" the value is empty but still set.
      const qsizetype equals = change.indexOf(u'=');
      if (equals < 0) {
        environment.remove(change);
      } else {
        environment.insert(change.left(equals), change.mid(equals + 1));
      }
    }
    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(PAGESENTRY_PROGRAM), args);
    // False after 20 seconds and also when the program could not be started, so a wrong path fails
    // here.
    QVERIFY(program.waitForFinished(20000));
    const QString printed = QString::fromUtf8(program.readAllStandardOutput());
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);  // no abort, no core
    QTEST(program.exitCode(), "status");
    // Standard error is compared whole, unlike standard output, so one extra warning line fails
    // the row.
    QTEST(QString::fromUtf8(program.readAllStandardError()), "err");
    QFETCH(QString, out);
    // Every string starts with the empty string, so an empty prefix would accept any output; such
    // rows must print nothing.
    if (out.isEmpty()) {
      QVERIFY2(printed.isEmpty(), qPrintable(printed));
    } else {
      QVERIFY2(printed.startsWith(out), qPrintable(printed));
    }
  }
};

}  // namespace pagesentry::tests

// No GUI application is created in the test process, so the test itself needs no display.
QTEST_GUILESS_MAIN(pagesentry::tests::ProgramTest)

#include "program_test.moc"
