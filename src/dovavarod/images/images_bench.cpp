/*
 * Measures the cost of the picture work: the near-white step, painting a badge, building text and
 * JPEG previews, and asking whether a preview exists. Each benchmark sets up the application and
 * prepares its input before the loop, so only the loop body is timed. The preview benchmarks share
 * one folder of fixtures, written on first use and not removed here.
 */
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QFile>
#include <QImage>
#include <QLabel>
#include <filesystem>
#include <string>

#include "dovavarod/images/badges.h"
#include "dovavarod/images/pixmaps.h"
#include "dovavarod/images/previews.h"
#include "dovavarod/theme/offscreen_app_test_util.h"

namespace dovavarod::images {
namespace {

namespace fs = std::filesystem;

// A folder of fixtures made once for the whole run.
const fs::path& fixtures() {
  // A local static is initialised once, on the first call, so later callers reuse the files. The
  // process id in the folder name keeps simultaneous runs apart.
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("images_bench_" + std::to_string(getpid()));
    fs::create_directories(d);
    QImage photo(4000, 3000, QImage::Format_RGB32);
    for (int y = 0; y < photo.height(); ++y) {
      // Format_RGB32 stores each pixel as one QRgb, so twelve million pixels can be written
      // straight into the lines without a call for each.
      auto* line = reinterpret_cast<QRgb*>(photo.scanLine(y));
      for (int x = 0; x < photo.width(); ++x) {
        line[x] = qRgb(x % 256, y % 256, (x + y) % 256);
      }
    }
    photo.save(QString::fromStdString((d / "photo.jpg").string()), "JPEG", 85);
    QFile text(QString::fromStdString((d / "notes.txt").string()));
    if (text.open(QIODevice::WriteOnly)) {
      // 192 lines of 63 letters and a newline make exactly 12288 bytes, with the letter moving
      // from a to z and round again.
      for (int i = 0; i < 12288 / 64; ++i) {
        text.write(QByteArray(63, 'a' + static_cast<char>(i % 26)) + "\n");
      }
    }
    return d;
  }();
  return dir;
}

QString fixture(const char* name) { return QString::fromStdString((fixtures() / name).string()); }

// The transparency step over the logo at its natural size (the conversion to RGBA included).
void BM_NearWhiteStepOnLogo(benchmark::State& state) {
  theme::benchmarkApplication();
  const QImage logo = embeddedNamedPixmap(kLogoName, 0).toImage();
  for (auto _ : state) {
    // The step changes its image in place, so each round starts from the untouched logo; a second
    // pass over the same image would find nothing to change.
    QImage image = logo;
    benchmark::DoNotOptimize(applyNearWhiteTransparency(image));
  }
}
BENCHMARK(BM_NearWhiteStepOnLogo)->Unit(benchmark::kMillisecond);

void BM_MemberBadge(benchmark::State& state) {
  theme::benchmarkApplication();
  for (auto _ : state) {
    // DoNotOptimize keeps the compiler from dropping a result that nobody reads.
    benchmark::DoNotOptimize(memberBadgeIcon("Ada Lovelace", "", "owner", "", false));
  }
}
BENCHMARK(BM_MemberBadge)->Unit(benchmark::kMicrosecond);

void BM_TextPreview12K(benchmark::State& state) {
  theme::benchmarkApplication();
  const QString path = fixture("notes.txt");
  for (auto _ : state) {
    benchmark::DoNotOptimize(previewTextForDesktopPath(path, 0, 0));
  }
}
BENCHMARK(BM_TextPreview12K)->Unit(benchmark::kMicrosecond);

void BM_JpegPreview320(benchmark::State& state) {
  theme::benchmarkApplication();
  const QString path = fixture("photo.jpg");
  for (auto _ : state) {
    benchmark::DoNotOptimize(previewPixmapForDesktopPath(path, 320));
  }
}
BENCHMARK(BM_JpegPreview320)->Unit(benchmark::kMillisecond);

// Whether a 4000x3000 picture has a preview: the header is read, nothing decoded.
void BM_HasPreviewOfImage(benchmark::State& state) {
  theme::benchmarkApplication();
  const QString path = fixture("photo.jpg");
  for (auto _ : state) {
    benchmark::DoNotOptimize(desktopPathHasPreview(path, 320));
  }
}
BENCHMARK(BM_HasPreviewOfImage)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace dovavarod::images
