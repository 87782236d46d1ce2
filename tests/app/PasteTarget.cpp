// A small window of the end-to-end test's own that takes pastes: a text field whose content is
// written to a file (given as the first argument) after every change, so the test can read what
// arrived without asking the window.
#include <QApplication>
#include <QFile>
#include <QPlainTextEdit>
#include <QSaveFile>
#include <cstdio>

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: quorvel_paste_target <output file>\n");
    return 2;
  }
  const QString output = QString::fromLocal8Bit(argv[1]);
  QPlainTextEdit editor;
  editor.setWindowTitle(QStringLiteral("Paste target"));
  editor.resize(420, 160);
  editor.move(60, 420);
  QObject::connect(&editor, &QPlainTextEdit::textChanged, [&] {
    QSaveFile file(output);
    if (!file.open(QIODevice::WriteOnly)) return;
    file.write(editor.toPlainText().toUtf8());
    file.commit();
  });
  editor.show();
  std::printf("ready\n");
  std::fflush(stdout);
  return QApplication::exec();
}
