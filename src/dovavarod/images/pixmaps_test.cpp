/*
 * Checks the picture code by its results: pixel colours, alpha values, sizes, null pixmaps, badge
 * letters and path lists. The near-white tests build tiny images in memory, the carried-image test
 * reads the real icon and logo, and the loading and badge tests write into artifact folders of
 * their own. Several expected values, such as palettes and picture sizes, are repeated here by
 * hand, so a deliberate change to the artwork or the colours has to be made here too.
 */
#include "dovavarod/images/pixmaps.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <string>
#include <vector>

#include "dovavarod/images/assets.h"
#include "dovavarod/images/badges.h"
#include "dovavarod/images/window_icon.h"
#include "dovavarod/kit/kit_test_util.h"

namespace dovavarod::images {
namespace {

// The three pixels stand on both sides of the limit: 248 in all channels is cleared, while a
// single 247 in red or in blue saves the pixel. Green is covered by the isNearWhiteColor check
// further down.
TEST(NearWhiteTest, ThresholdIs248) {
  QImage image(3, 1, QImage::Format_RGB32);
  image.setPixelColor(0, 0, QColor(248, 248, 248));
  image.setPixelColor(1, 0, QColor(247, 255, 255));
  image.setPixelColor(2, 0, QColor(255, 255, 247));
  EXPECT_TRUE(applyNearWhiteTransparency(image));
  // RGB32 cannot hold transparency, so the step must have replaced the format as well as the
  // pixels.
  EXPECT_EQ(image.format(), QImage::Format_RGBA8888);
  EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);
  EXPECT_EQ(image.pixelColor(0, 0).red(), 248);  // the colour stays
  EXPECT_EQ(image.pixelColor(1, 0).alpha(), 255);
  EXPECT_EQ(image.pixelColor(2, 0).alpha(), 255);
  EXPECT_FALSE(applyNearWhiteTransparency(image));  // nothing left to change

  EXPECT_TRUE(isNearWhiteColor(QColor(248, 250, 255)));
  EXPECT_FALSE(isNearWhiteColor(QColor(255, 247, 255)));

  QImage blue(4, 2, QImage::Format_RGB32);
  // This blue is (70, 122, 176), far below the limit, so the original pixmap must come back, still
  // without an alpha channel.
  blue.fill(QColor("#467ab0"));
  const QPixmap unchanged = transparentizedPixmapObject(QPixmap::fromImage(blue), 0);
  EXPECT_EQ(unchanged.size(), QSize(4, 2));
  EXPECT_FALSE(unchanged.hasAlphaChannel());
  EXPECT_TRUE(transparentizedPixmapObject(QPixmap(), 10).isNull());
}

TEST(CarriedImagesTest, IconAndLogo) {
  const QImage icon = embeddedNamedPixmap(QString(kIconName), 0).toImage();
  ASSERT_FALSE(icon.isNull());
  EXPECT_EQ(icon.size(), QSize(512, 512));
  EXPECT_TRUE(icon.hasAlphaChannel());
  // The corner lies outside the emblem's rounded tile, and the centre lies inside it.
  EXPECT_EQ(icon.pixelColor(0, 0).alpha(), 0);
  EXPECT_EQ(icon.pixelColor(256, 256).alpha(), 255);

  const QImage logo = embeddedNamedPixmap("  " + QString(kLogoName) + " ", 0).toImage();
  ASSERT_FALSE(logo.isNull());
  EXPECT_EQ(logo.size(), QSize(1254, 1254));
  // The logo is stored without alpha, so the transparency found further down can come only from
  // the near-white step.
  EXPECT_FALSE(logo.hasAlphaChannel());
  EXPECT_TRUE(embeddedNamedPixmap("icon.icns", 0).isNull());
  EXPECT_TRUE(embeddedNamedPixmap("other.png", 0).isNull());

  const QPixmap stepped = transparentizedNamedPixmap(kLogoName, 0);
  const QImage after = stepped.toImage();
  EXPECT_EQ(after.size(), QSize(1254, 1254));
  // The corners are plain white background, the largest index being 1254 - 1 = 1253.
  for (const QPoint corner : {QPoint(0, 0), QPoint(1253, 0), QPoint(0, 1253), QPoint(1253, 1253)}) {
    EXPECT_EQ(after.pixelColor(corner).alpha(), 0);
  }
  // The emblem is drawn at scale 1.3 from about (294, 150), so this point is about (256, 269) in
  // its 512 box, on the line that joins the two lower peers.
  EXPECT_EQ(after.pixelColor(627, 500).alpha(), 255);
  // Every colour the logo uses survives the step.
  int opaque = 0;
  // Every third pixel each way gives 418 by 418 samples, enough to meet all the logo's shapes
  // without the cost of a full scan.
  for (int y = 0; y < after.height(); y += 3) {
    for (int x = 0; x < after.width(); x += 3) {
      const QColor c = after.pixelColor(x, y);
      if (c.alpha() != 0) {
        ++opaque;
        // The limit here is 240, not 248, because the drawing program turns pixels with all
        // channels at 240 or more into pure white. A colour between the two limits would mean
        // artwork that did not go through that clean-up.
        ASSERT_TRUE(c.red() < 240 || c.green() < 240 || c.blue() < 240) << x << "," << y;
      }
    }
  }
  // Without this count a logo that became wholly transparent would pass, since the loop above
  // asserts nothing about cleared pixels.
  EXPECT_GT(opaque, 10000);

  // The logo is square, so a width of 300 gives a height of 300 as well.
  EXPECT_EQ(transparentizedNamedPixmap(kLogoName, 300).size(), QSize(300, 300));
  EXPECT_EQ(namedPixmap(kLogoName, 300).size(), QSize(300, 300));
  for (const int natural : {0, -5}) {
    EXPECT_EQ(namedPixmap(kLogoName, natural).size(), QSize(1254, 1254));
  }
  const QIcon window = loadWindowIcon();
  ASSERT_FALSE(window.isNull());
  // The full-size picture must be among the icon's sizes, so that the window system can scale down
  // from it.
  EXPECT_TRUE(window.availableSizes().contains(QSize(512, 512)));

  auto label = aboutLogoLabel(kLogoName, 300);
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->pixmap().size(), QSize(300, 300));
  EXPECT_TRUE(label->alignment().testFlag(Qt::AlignHCenter));
  // The name is not a carried one and no asset file answers to it, so there must be no label at
  // all rather than an empty one.
  EXPECT_EQ(aboutLogoLabel("missing_logo.png", 300), nullptr);
}

TEST(PixmapLoadingTest, BadBytesAndFilesGiveNothing) {
  EXPECT_TRUE(pixmapFromData(QByteArray(), 0).isNull());
  EXPECT_TRUE(pixmapFromData("not a png at all", 0).isNull());
  QImage image(40, 20, QImage::Format_RGB32);
  image.fill(Qt::red);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  EXPECT_EQ(pixmapFromData(png, 10).size(), QSize(10, 5));
  // A third of the bytes still holds the eight-byte PNG signature but not the whole picture, so
  // the failure has to come from the decoding itself.
  EXPECT_TRUE(pixmapFromData(png.left(png.size() / 3), 0).isNull());

  const QString dir = kit::artifactDir("images_fixtures");
  const QString good = dir + "/red.png";
  ASSERT_TRUE(image.save(good));
  const QString junk = dir + "/junk.png";
  {
    // The inner block destroys the QFile, which flushes and closes it before the loader reads the
    // junk back.
    QFile f(junk);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("garbage");
  }
  EXPECT_EQ(pathPixmap(good, 0).size(), QSize(40, 20));
  EXPECT_TRUE(pathPixmap("   ", 0).isNull());
  EXPECT_TRUE(pathPixmap(junk, 0).isNull());
  EXPECT_TRUE(pathPixmap(dir, 0).isNull());  // a folder
  EXPECT_TRUE(pathPixmap(dir + "/missing.png", 0).isNull());
  EXPECT_TRUE(transparentizedPixmap(junk, 0).isNull());
  EXPECT_NE(pixmapLabel(good, 20), nullptr);
  // The temporary label lives until the end of the full expression, long enough for its pixmap to
  // be read.
  EXPECT_EQ(pixmapLabel(good, 20)->pixmap().size(), QSize(20, 10));
  EXPECT_EQ(pixmapLabel(junk, 20), nullptr);
  EXPECT_TRUE(scalePixmap(QPixmap(), 10).isNull());
}

TEST(AssetPathsTest, CandidatesInOrder) {
  // A relative base has no parent folder to cancel, so the leading ".." parts must survive the
  // cleaning.
  EXPECT_EQ(possibleAssetPathsFrom(".", "norvex_icon.png"),
            (std::vector<std::string>{"norvex_icon.png", "media/norvex_icon.png",
                                      "../media/norvex_icon.png", "../../media/norvex_icon.png",
                                      "../Resources/media/norvex_icon.png",
                                      "../Resources/norvex_icon.png"}));
  // With an absolute base all eight candidates are distinct. Each ".." is resolved as text, so
  // /opt/app/bin/../../media/x.png becomes /opt/media/x.png, and the slash at the end of the base
  // makes no difference.
  EXPECT_EQ(possibleAssetPathsFrom("/opt/app/bin/", "x.png"),
            (std::vector<std::string>{"x.png", "media/x.png", "/opt/app/bin/x.png",
                                      "/opt/app/bin/media/x.png", "/opt/app/media/x.png",
                                      "/opt/media/x.png", "/opt/app/Resources/media/x.png",
                                      "/opt/app/Resources/x.png"}));
  EXPECT_TRUE(possibleAssetPathsFrom("/opt", "  ").empty());
  // An empty name gives no candidates, so the search loop has nothing to test.
  EXPECT_EQ(firstExistingAssetPath(""), "");
  const std::string base = executableBaseFolder();
  // Two independent routes, /proc/self/exe and Qt's own lookup, must name the same folder.
  EXPECT_EQ(base, QCoreApplication::applicationDirPath().toStdString());
  EXPECT_EQ(possibleAssetPaths("a.png"), possibleAssetPathsFrom(base, "a.png"));
  EXPECT_EQ(firstExistingAssetPath("no_such_asset_anywhere.png"), "");
}

TEST(BadgeTest, LettersAndPalettes) {
  struct Letters {
    const char* name;
    const char* fallback;
    const char* role;
    const char* state;
    bool removed;
    QString expected;
  };
  // The rows walk down the order of choice: two words, one word, then for a blank name the
  // fallback, the role and the state, and last the two fixed texts. The tab and the accented
  // letter check the splitting and the upper-casing.
  const Letters letters[] = {
      {"ada lovelace king", "", "", "", false, "AL"},
      {"  grace\thopper ", "", "", "", false, "GH"},
      {"linus", "", "", "", false, "LI"},
      {"x", "", "", "", false, "X"},
      {"élan", "", "", "", false, "ÉL"},
      {"  ", "a1b2c3d4", "member", "", false, "A1"},
      {"", " ", " owner ", "", false, "OW"},
      {"", "", "", "stale", false, "ST"},
      {"", "", "", "", true, "RM"},
      {"", "  ", "", "", false, "?"},
  };
  for (const Letters& l : letters) {
    // The trace names the row in a failure message, which the shared loop body could not tell by
    // itself.
    SCOPED_TRACE(l.name);
    EXPECT_EQ(memberBadgeLabel(QString::fromUtf8(l.name), l.fallback, l.role, l.state, l.removed),
              l.expected);
  }
  const BadgePalette rose{QColor("#d68a92"), QColor("#b6646f"), QColor("#8a4d56"), Qt::white};
  const BadgePalette blue{QColor("#7aa4eb"), QColor("#4f74b9"), QColor("#37598f"), Qt::white};
  const BadgePalette green{QColor("#79ba98"), QColor("#4f8b6d"), QColor("#38624e"), Qt::white};
  const BadgePalette amber{QColor("#e0b674"), QColor("#c88b3c"), QColor("#946123"), Qt::white};
  struct Palette {
    const char* role;
    const char* state;
    bool removed;
    BadgePalette expected;
  };
  // Rows that fit several palettes fix which condition wins, and the odd spaces and capitals check
  // that role and state are normalised first.
  const Palette palettes[] = {
      {"owner", "", true, rose},           {"member", "stale", true, rose},
      {"owner", "", false, blue},          {"  OWNER ", "stale", false, blue},
      {"member", "", false, green},        {"", "active", false, green},
      {"member", " Stale ", false, amber}, {"", "refresh stale", false, amber},
  };
  for (const Palette& p : palettes) {
    SCOPED_TRACE(std::string(p.role) + "|" + p.state);
    EXPECT_EQ(memberBadgePalette(p.role, p.state, p.removed), p.expected);
  }
}

// The colour lies between the two gradient stops, channel by channel (with a little slack).
bool between(QColor c, QColor a, QColor b) {
  // The stops may come in either order, hence min and max. For the owner badge red runs from 79 to
  // 122, so 71 to 130 is accepted.
  const auto in = [](int v, int x, int y) {
    return v >= std::min(x, y) - 8 && v <= std::max(x, y) + 8;
  };
  return in(c.red(), a.red(), b.red()) && in(c.green(), a.green(), b.green()) &&
         in(c.blue(), a.blue(), b.blue());
}

TEST(BadgeTest, PixelsAndArtifacts) {
  const QString dir = kit::artifactDir("images_badges");
  struct Badge {
    const char* file;
    const char* name;
    const char* role;
    const char* state;
    bool removed;
  };
  // The stale badge has a blank name on purpose, so its letters come from the fallback "ab12"
  // passed below and read "AB".
  const Badge badges[] = {{"owner", "Ada Lovelace", "owner", "", false},
                          {"member", "Grace", "member", "", false},
                          {"stale", "", "member", "stale", false},
                          {"removed", "Linus", "member", "", true}};
  for (const Badge& b : badges) {
    SCOPED_TRACE(b.file);
    const QIcon icon = memberBadgeIcon(b.name, "ab12", b.role, b.state, b.removed);
    const QImage image = icon.pixmap(22, 22).toImage().convertToFormat(QImage::Format_RGBA8888);
    ASSERT_EQ(image.size(), QSize(22, 22));
    // The saved picture is for viewing by eye; the checks use the image in memory.
    image.save(dir + "/" + b.file + ".png");
    const BadgePalette palette = memberBadgePalette(b.role, b.state, b.removed);
    // The circle has radius 10 round the middle, and a corner pixel is almost 15 away, so even the
    // smoothed edge does not reach it.
    for (const QPoint corner : {QPoint(0, 0), QPoint(21, 0), QPoint(0, 21), QPoint(21, 21)}) {
      EXPECT_EQ(image.pixelColor(corner).alpha(), 0);
    }
    // Above and below the letters, inside the circle: the gradient.
    for (const QPoint p : {QPoint(11, 4), QPoint(11, 18)}) {
      const QColor inside = image.pixelColor(p);
      EXPECT_EQ(inside.alpha(), 255);
      EXPECT_TRUE(between(inside, palette.top, palette.bottom)) << inside.name().toStdString();
    }
    // The centre is the gradient or the letters' colour.
    const QColor centre = image.pixelColor(11, 11);
    // Smoothed letter edges mix white with the gradient behind them, so a colour between the text
    // and either stop is accepted too.
    EXPECT_TRUE(between(centre, palette.top, palette.bottom) ||
                between(centre, palette.text, palette.top) ||
                between(centre, palette.text, palette.bottom))
        << centre.name().toStdString();
    // The letters are white and sit in the middle.
    int white = 0;
    // The window covers 10 by 8 pixels round the middle, 80 in all.
    for (int y = 7; y < 15; ++y) {
      for (int x = 6; x < 16; ++x) {
        const QColor c = image.pixelColor(x, y);
        // No gradient colour has all three channels above 230; the bright amber stop is (224, 182,
        // 116). Only pixels that are mostly letter are counted.
        white += c.red() > 230 && c.green() > 230 && c.blue() > 230 ? 1 : 0;
      }
    }
    // The bar is low because the number of nearly white pixels depends on the font and its
    // smoothing.
    EXPECT_GT(white, 3);
  }
}

}  // namespace
}  // namespace dovavarod::images
