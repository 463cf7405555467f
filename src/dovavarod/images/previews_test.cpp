/*
 * Exercises the preview functions on real files written into a temporary directory that is emptied
 * around each test. Pictures are either saved through QImage, when they have to decode, or put
 * together by hand as a bare PNG header, when only the stated size matters. Most tests walk a
 * table of cases and name the case in a trace, so a failure tells which row broke. Two tests also
 * time the calls, to catch a full decode or a blocking open that the results alone would not show.
 */
#include "dovavarod/images/previews.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "dovavarod/kit/kit_test_util.h"

namespace dovavarod::images {
namespace {

namespace fs = std::filesystem;

std::uint32_t crc32(const std::string& bytes) {
  std::uint32_t crc = 0xffffffffu;
  for (const unsigned char b : bytes) {
    crc ^= b;
    // Handles one bit per turn, lowest first. Subtracting the low bit from 0 gives a mask of all
    // ones or all zeros, which applies the constant only when that bit was set.
    for (int k = 0; k < 8; ++k) {
      crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
  }
  return ~crc;
}

// PNG stores its integers with the highest byte first, whatever the machine's own order.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// The length counts the data alone, while the checksum covers the type and the data. A wrong
// checksum could make the reader refuse the file for a reason the test does not mean.
std::string chunk(const std::string& type, const std::string& data) {
  return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc32(type + data));
}

// A PNG that states its size and holds almost no pixel data: the reader learns the size from the
// header, and nothing of that size is ever decoded.
std::string pngHeader(std::uint32_t width, std::uint32_t height) {
  // The explicit lengths here and below are needed because the literals hold zero bytes, at which
  // a plain string constructor would stop.
  const std::string ihdr = be32(width) + be32(height) + std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) +
         chunk("IDAT", std::string("\x78\x9c\x03\x00", 4)) + chunk("IEND", "");
}

class PreviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("previews_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Cleared before and after each test, so neither a value from the caller's environment nor one
    // set by EnvironmentSwitch reaches another test.
    unsetenv("DOVAVAROD_DISABLE_IMAGE_PREVIEWS");
  }
  void TearDown() override {
    fs::remove_all(dir_);
    unsetenv("DOVAVAROD_DISABLE_IMAGE_PREVIEWS");
  }

  // The file is closed, and so flushed, when f goes out of scope, before the caller uses the path.
  // Writing a name again replaces the earlier content, which the loops over cases rely on.
  QString write(const std::string& name, const std::string& bytes) const {
    const QString path = QString::fromStdString((dir_ / name).string());
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes.data(), static_cast<qint64>(bytes.size()));
    return path;
  }
  // With a null format QImage picks the encoder from the name's extension.
  QString image(const std::string& name, QSize size, const char* format = nullptr) const {
    QImage img(size, QImage::Format_RGB32);
    img.fill(QColor("#467ab0"));
    const QString path = QString::fromStdString((dir_ / name).string());
    EXPECT_TRUE(img.save(path, format));
    return path;
  }

  fs::path dir_;
};

TEST_F(PreviewTest, Extensions) {
  struct Case {
    const char* path;
    bool image;
    bool text;
  };
  // Only the last extension of the last element counts: "backup.txt.bak" is judged by ".bak", and
  // the dot in "dir.png/file" belongs to a directory.
  const Case cases[] = {
      {"a.png", true, false},     {"/x/B.JPG", true, false},
      {"c.TIFF", true, false},    {"d.webp", true, false},
      {"notes.txt", false, true}, {"README.markdown", false, true},
      {"x.Proto", false, true},   {"backup.txt.bak", false, false},
      {"Makefile", false, false}, {"dir.png/file", false, false},
      {"", false, false},         {"a.svg", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(isPreviewableImagePath(c.path), c.image);
    EXPECT_EQ(isPreviewableTextPath(c.path), c.text);
  }
}

TEST_F(PreviewTest, ImageLimitsFromTheHeaderAlone) {
  struct Case {
    std::uint32_t width;
    std::uint32_t height;
    bool allowed;
  };
  // 8192x3072 sits exactly on the area limit of 25,165,824. 8193x1 fails by its side alone,
  // 5000x5100 by its area of 25,500,000 alone, and 0x10 by having no width.
  for (const Case& c : {Case{8192, 3072, true}, Case{8193, 1, false}, Case{5000, 5100, false},
                        Case{1, 8192, true}, Case{0, 10, false}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const QString path = write("big.png", pngHeader(c.width, c.height));
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(desktopPathHasPreview(path, 320), c.allowed);
    // Only the header is read: decoding a picture of this size would take far longer. The bound
    // leaves a loaded machine room; it catches a decode, not a slow read.
    EXPECT_LT(clock.elapsed(), 2000);
    EXPECT_EQ(allowImagePreview(path, static_cast<int>(c.width), static_cast<int>(c.height)),
              c.allowed);
    // Decoding is tried only for refused sizes, since an allowed header has no real pixels behind
    // it.
    if (!c.allowed) {
      EXPECT_TRUE(previewPixmapForDesktopPath(path, 320).isNull());
    }
  }
  // 10x10 is within the limits, so these refusals come from the file itself: it has no bytes, or
  // cannot be found.
  const QString empty = write("empty.png", "");
  EXPECT_FALSE(allowImagePreview(empty, 10, 10));
  EXPECT_FALSE(desktopPathHasPreview(empty, 320));
  EXPECT_FALSE(allowImagePreview(QString::fromStdString((dir_ / "gone.png").string()), 10, 10));
}

TEST_F(PreviewTest, ScaledDecoding) {
  struct Case {
    QSize size;
    int side;
    QSize expected;
  };
  // 1000x500 at 228 gives a height of 500 * 228 / 1000 = 114. 100x50 already fits and stays as it
  // is, 5000x1 keeps a height of 1, and a side of 0 or -3 falls back to 320.
  const Case cases[] = {
      {{1000, 500}, 228, {228, 114}}, {{500, 1000}, 228, {114, 228}}, {{100, 50}, 228, {100, 50}},
      {{5000, 1}, 228, {228, 1}},     {{640, 480}, 0, {320, 240}},    {{640, 480}, -3, {320, 240}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size.width()) + "x" + std::to_string(c.size.height()));
    const QString path = image("scaled.png", c.size);
    // The added blanks check that the path is trimmed before it is looked up.
    EXPECT_EQ(previewPixmapForDesktopPath(" " + path + " ", c.side).size(), c.expected);
  }
  // The upper-case extension passes the filter, so it is the content that gets this file refused.
  const QString junk = write("junk.PNG", "not an image");
  EXPECT_TRUE(previewPixmapForDesktopPath(junk, 320).isNull());
  EXPECT_FALSE(desktopPathHasPreview(junk, 320));

  QLabel pictureLabel, textLabel;
  renderImagePreview(&pictureLabel, &textLabel, junk, 320, "  No preview  ");
  EXPECT_TRUE(pictureLabel.isHidden());
  EXPECT_FALSE(textLabel.isHidden());
  EXPECT_EQ(textLabel.text(), "No preview");
  renderImagePreview(&pictureLabel, &textLabel, image("ok.png", {640, 320}), 160, "No preview");
  EXPECT_FALSE(pictureLabel.isHidden());
  EXPECT_TRUE(textLabel.isHidden());
  EXPECT_EQ(pictureLabel.pixmap().size(), QSize(160, 80));
  // Follows a shown picture on the same labels, so the checks below prove that the old pixmap is
  // dropped and not just hidden.
  const QString text = write("note.txt", "hello <b>world</b>");
  renderImagePreview(&pictureLabel, &textLabel, text, 160, "No preview");
  EXPECT_TRUE(pictureLabel.isHidden());
  EXPECT_TRUE(pictureLabel.pixmap().isNull());
  EXPECT_EQ(textLabel.text(), "hello <b>world</b>");
  EXPECT_EQ(textLabel.textFormat(), Qt::PlainText);
  renderImagePreview(nullptr, &textLabel, text, 160, "x");  // nothing without both
}

TEST_F(PreviewTest, EnvironmentSwitch) {
  const QString path = image("switch.png", {20, 10});
  struct Case {
    // An unset variable and an empty one are separate cases, which a plain string could not tell
    // apart.
    std::optional<const char*> value;
    bool disabled;
  };
  const Case cases[] = {{std::nullopt, false}, {" YeS ", true},    {"1", true},
                        {"TRUE", true},        {"on", true},       {"0", false},
                        {"no", false},         {"enabled", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    if (c.value) {
      setenv("DOVAVAROD_DISABLE_IMAGE_PREVIEWS", *c.value, 1);
    } else {
      unsetenv("DOVAVAROD_DISABLE_IMAGE_PREVIEWS");
    }
    EXPECT_EQ(imagePreviewsDisabled(), c.disabled);
    EXPECT_EQ(previewPixmapForDesktopPath(path, 0).isNull(), c.disabled);
    EXPECT_EQ(desktopPathHasPreview(path, 320), !c.disabled);
  }
}

TEST_F(PreviewTest, TextLimits) {
  // Ten lines of exactly 12,288 bytes in all.
  std::string ten;
  // Nine lines of 1228 letters with their line ends and one of 1227 make 9 * 1229 + 1227 = 12,288,
  // the default limit to the byte.
  for (int i = 0; i < 10; ++i) {
    ten += std::string(i == 9 ? 1227 : 1228, 'a' + static_cast<char>(i));
    if (i < 9) {
      ten += '\n';
    }
  }
  ASSERT_EQ(ten.size(), 12288u);
  const auto lines = [](const QString& s) { return s.split('\n'); };
  const QString whole = previewTextForDesktopPath(write("ten.txt", ten), 0, 0);
  ASSERT_EQ(lines(whole).size(), 10);
  EXPECT_EQ(lines(whole)[0], QString(137, 'a') + "...");
  // The tenth line is clamped and ends in dots itself, but a line of dots alone would mean that
  // something was left out.
  EXPECT_NE(lines(whole).last(), "...");
  // The one extra byte is not shown, yet it is enough to add the closing mark.
  EXPECT_EQ(lines(previewTextForDesktopPath(write("more.txt", ten + "x"), 0, 0)).last(), "...");
  EXPECT_EQ(lines(previewTextForDesktopPath(
                write("eleven.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11"), 0, 0)),
            (QStringList{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "..."}));

  struct Case {
    const char* what;
    std::string bytes;
    QString expected;
  };
  const std::string euro = "\xe2\x82\xac";  // three bytes
  const Case cases[] = {
      {"CRLF and CR", "one\r\ntwo\rthree\n", "one\ntwo\nthree"},
      {"trailing blanks go, leading stay", "  \n  indented  \t\nnext", "indented\nnext"},
      {"tabs", "a\tb", "a    b"},
      {"empty", "", ""},
      {"blank", " \n\t \r\n", ""},
      {"zero byte", std::string("abc\0def", 7), ""},
      {"invalid UTF-8", "abc\xff", ""},
      {"markup stays text", "<img src=x>", "<img src=x>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(previewTextForDesktopPath(write("case.txt", c.bytes), 0, 0), c.expected);
  }
  // A cut inside a character counts as binary; a cut on its boundary does not.
  EXPECT_EQ(previewTextForDesktopPath(write("cut.txt", "ab" + euro), 3, 0), "");
  // Four bytes take in the "a" and the whole 3-byte character; the "b" left over brings the mark.
  // In the case above, three bytes end after the first byte of that character.
  EXPECT_EQ(previewTextForDesktopPath(write("cut.txt", "a" + euro + "b"), 4, 0),
            QString::fromUtf8("a" + euro) + "\n...");
  EXPECT_EQ(previewTextForDesktopPath(write("no_ext", "text"), 0, 0), "");
  // The directory's name has no listed extension, so it is turned away before openRegularFile is
  // reached.
  EXPECT_EQ(previewTextForDesktopPath(QString::fromStdString(dir_.string()), 0, 0), "");
}

TEST_F(PreviewTest, ClampLine) {
  struct Case {
    std::string line;
    int max;
    std::string expected;
  };
  const std::string euro = "\xe2\x82\xac";
  // A line of exactly 140 is left whole, while 200 becomes 137 and three dots. A maximum of 0 or
  // less turns off cutting but not the removal of trailing blanks. The 3-byte characters show that
  // characters are counted, not bytes.
  const Case cases[] = {
      {std::string(200, 'x'), 140, std::string(137, 'x') + "..."},
      {std::string(140, 'x'), 140, std::string(140, 'x')},
      {"  keep lead \t ", 140, "  keep lead"},
      {"abcdef", 3, "abc"},
      {"abcdef", 1, "a"},
      {"abcdef  ", 0, "abcdef"},
      {"abcdef", -1, "abcdef"},
      {euro + euro + euro + euro + euro, 4, euro + "..."},
      {euro + euro, 1, euro},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line + " " + std::to_string(c.max));
    EXPECT_EQ(clampPreviewLine(c.line, c.max), c.expected);
  }
}

TEST_F(PreviewTest, FifosNeverBlock) {
  // The labels exist before the clock runs: only the previews are timed.
  QLabel a, b;
  // Takes any first-use cost before the clock starts, and leaves "warm" in the text label, so
  // finding "fallback" there later shows that the text was replaced.
  renderImagePreview(&a, &b, write("warm.txt", "warm"), 320, "fallback");
  // Both names pass an extension filter, so each route gets as far as openRegularFile. With no
  // writer on the FIFO, a plain read-only open would wait without end.
  for (const char* name : {"stuck.txt", "stuck.png"}) {
    SCOPED_TRACE(name);
    const std::string path = (dir_ / name).string();
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    const QString q = QString::fromStdString(path);
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(previewTextForDesktopPath(q, 0, 0), "");
    EXPECT_TRUE(previewPixmapForDesktopPath(q, 0).isNull());
    EXPECT_FALSE(desktopPathHasPreview(q, 320));
    renderImagePreview(&a, &b, q, 320, "fallback");
    EXPECT_LT(clock.elapsed(), 100);
    EXPECT_EQ(b.text(), "fallback");
  }
  EXPECT_FALSE(desktopPathHasPreview("   ", 320));
}

}  // namespace
}  // namespace dovavarod::images
