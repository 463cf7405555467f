#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTabBar>
#include <QVBoxLayout>
#include <QWidget>
#include <string>
#include <vector>

#include "dovavarod/theme/qt_environment_test_util.h"
#include "dovavarod/theme/theme.h"
#include "dovavarod/theme/theme_gallery_test_util.h"
#include "dovavarod/theme/theme_xvfb_test_util.h"

namespace dovavarod::theme {
namespace {

using xvfb::near;

std::vector<std::string>* gWarnings = nullptr;

void collectWarnings(QtMsgType type, const QMessageLogContext&, const QString& message) {
  // The offscreen platform says once per window that it cannot pass size hints on; that is about
  // the platform, not the sheet.
  if (type != QtDebugMsg && type != QtInfoMsg && gWarnings != nullptr &&
      !message.contains(QStringLiteral("propagateSizeHints"))) {
    gWarnings->push_back(message.toStdString());
  }
}

// One QApplication for the whole binary, on Qt's offscreen platform at device pixel ratio 1; each
// test installs what it checks.
[[maybe_unused]] const auto* const kQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment(false));

QColor pixelAt(QWidget* w, QPoint p) {
  const QImage image = w->grab().toImage();
  return image.pixelColor(p);
}

std::string name(QColor c) { return c.name().toStdString(); }

// The middle of the selected row's background, left of its text.
QColor selectedRowPixel(Gallery& g) {
  const QRect row = g.list->visualItemRect(g.list->currentItem());
  return pixelAt(g.list->viewport(), {row.left() + 3, row.center().y()});
}

class ThemeWidgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gWarnings = &warnings_;
    previous_ = qInstallMessageHandler(collectWarnings);
  }
  void TearDown() override {
    qInstallMessageHandler(previous_);
    gWarnings = nullptr;
    qApp->setStyleSheet(QString());
  }

  void apply(const char* key) { qApp->setStyleSheet(QString::fromStdString(themeStyleSheet(key))); }

  std::vector<std::string> warnings_;
  QtMessageHandler previous_ = nullptr;
};

TEST_F(ThemeWidgetTest, FusionStyle) {
  applyGlobalQtStyle();
  EXPECT_EQ(QApplication::style()->name().toStdString(), "fusion");
}

TEST_F(ThemeWidgetTest, EverySheetParsesWithoutWarning) {
  applyGlobalQtStyle();
  for (const Theme& t : kThemes) {
    SCOPED_TRACE(std::string(t.key));
    apply(std::string(t.key).c_str());
    Gallery g;
    g.dialog.show();
    QApplication::processEvents();
    (void)g.dialog.grab();
    EXPECT_TRUE(warnings_.empty()) << warnings_.front();
    warnings_.clear();
  }
  // The handler does see what Qt says about a sheet it cannot parse.
  qApp->setStyleSheet(QStringLiteral("QWidget { color: "));
  QWidget probe;
  probe.show();
  QApplication::processEvents();
  EXPECT_FALSE(warnings_.empty());
}

TEST_F(ThemeWidgetTest, GalleryPixels) {
  applyGlobalQtStyle();
  // Kept beside the test binary, for looking at after a run.
  const QString artifacts = QCoreApplication::applicationDirPath() + "/theme_gallery";
  QDir().mkpath(artifacts);
  for (const Theme& t : kThemes) {
    const std::string key(t.key);
    SCOPED_TRACE(key);
    QColor selection("#7fb4f0");
    for (const PalettePair& p : themePalette(key)) {
      if (p.token == "#7fb4f0") {
        selection =
            QColor(QString::fromUtf8(p.value.data(), static_cast<qsizetype>(p.value.size())));
      }
    }
    apply(key.c_str());
    Gallery active;
    active.dialog.show();
    active.dialog.activateWindow();
    active.edit->setFocus();
    QApplication::processEvents();
    const QImage shot = active.dialog.grab().toImage();
    shot.save(artifacts + "/" + QString::fromStdString(key) + "_active.png");

    // The selected text of the line edit has the theme's selection colour.
    const QImage edit = active.edit->grab().toImage();
    QColor selected;
    for (int x = 4; x < edit.width() / 2 && !selected.isValid(); ++x) {
      const QColor p = edit.pixelColor(x, edit.height() / 2);
      if (near(p, selection, 6)) {
        selected = p;
      }
    }
    EXPECT_TRUE(selected.isValid()) << "no pixel of " << name(selection) << " in the line edit";

    // The primary button is blue.
    const QColor button = pixelAt(active.primary, {active.primary->width() / 2, 3});
    EXPECT_GT(button.blue(), button.red() + 30) << name(button);

    // The dialog's gradient starts at #edf4fb under its top edge.
    EXPECT_TRUE(near(shot.pixelColor(shot.width() / 2, 2), QColor("#edf4fb"), 3))
        << name(shot.pixelColor(shot.width() / 2, 2));

    // The selected row of the focused list is blue in the active window.
    ASSERT_TRUE(active.dialog.isActiveWindow());
    active.list->setFocus();
    QApplication::processEvents();
    const QColor activeRow = selectedRowPixel(active);
    EXPECT_GT(activeRow.blue(), activeRow.red() + 30) << name(activeRow);

    // The same gallery behind another window: its selected row turns grey.
    Gallery inactive;
    inactive.dialog.show();
    active.dialog.activateWindow();
    QApplication::processEvents();
    ASSERT_FALSE(inactive.dialog.isActiveWindow());
    inactive.dialog.grab().save(artifacts + "/" + QString::fromStdString(key) + "_inactive.png");
    const QColor inactiveRow = selectedRowPixel(inactive);
    EXPECT_LT(std::abs(inactiveRow.blue() - inactiveRow.red()), 30) << name(inactiveRow);
  }
}

}  // namespace
}  // namespace dovavarod::theme
