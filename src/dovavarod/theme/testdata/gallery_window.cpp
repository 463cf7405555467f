// Shows the theme gallery as a real window, for the smoke test on a virtual X server. For each
// theme key given it applies the theme, waits until the window is drawn, prints one line
//   shown <key> <top x> <top y> <button x> <button y> <edit x> <edit y> <edit width>
// (screen coordinates of the points the test samples) and waits for a line on standard input.
#include <QApplication>
#include <QThread>
#include <cstdio>

#include "dovavarod/theme/theme.h"
#include "dovavarod/theme/theme_gallery_test_util.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  dovavarod::theme::applyGlobalQtStyle();
  dovavarod::theme::Gallery gallery;
  gallery.dialog.setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
  gallery.dialog.move(0, 0);
  for (int i = 1; i < argc; ++i) {
    app.setStyleSheet(QString::fromStdString(dovavarod::theme::themeStyleSheet(argv[i])));
    gallery.dialog.show();
    gallery.dialog.activateWindow();
    gallery.edit->setFocus();
    gallery.edit->selectAll();
    for (int k = 0; k < 40; ++k) {
      QApplication::processEvents();
      QThread::msleep(10);
    }
    const QPoint top = gallery.dialog.mapToGlobal(QPoint(gallery.dialog.width() / 2, 2));
    const QPoint button = gallery.primary->mapToGlobal(QPoint(gallery.primary->width() / 2, 3));
    const QPoint edit = gallery.edit->mapToGlobal(QPoint(0, gallery.edit->height() / 2));
    std::printf("shown %s %d %d %d %d %d %d %d\n", argv[i], top.x(), top.y(), button.x(),
                button.y(), edit.x(), edit.y(), gallery.edit->width());
    std::fflush(stdout);
    char line[16];
    if (std::fgets(line, sizeof line, stdin) == nullptr) {
      break;
    }
  }
  return 0;
}
