/*
 * Turns invite text into a QR code and draws it as terminal text or as a PNG file. newInviteQRCode
 * produces a square grid of dark and light modules with the quiet border already in it, and
 * renderASCII and writePNG only read that grid. A text too long for a QR code is an empty optional
 * and not an error, so callers must test for both. The PNG is encoded fully in memory before the
 * file at the path is replaced.
 */
#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "norvex/base/format.h"
#include "norvex/base/fs.h"
#include "norvex/invites/invites_internal.h"

namespace norvex::invites {

namespace {

constexpr int kQuietZone = 4;
// Must stay a multiple of 8, as writePNG packs a row into kImageSize / 8 bytes.
constexpr int kImageSize = 256;

struct QRcodeFree {
  void operator()(QRcode* qr) const { QRcode_free(qr); }
};
using QRcodePtr = std::unique_ptr<QRcode, QRcodeFree>;

// libpng hands over the image in pieces, so each call appends.
void appendToString(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

// A null flush function would make libpng fall back to its own, which takes the io pointer for a
// FILE.
void flushNothing(png_structp) {}

// libpng reports failures by longjmp, so everything it touches here is plain data that needs no
// destructor; the rows are prepared by the caller.
bool encodePNG(std::string* out, png_bytep* rows, const char** failure) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) {
    *failure = "png: cannot create writer";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    *failure = "png: cannot create writer";
    return false;
  }
  // A libpng failure in any call below comes back here with a nonzero value, so this must stand
  // before them and after both structs exist.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    *failure = "png: encoding failed";
    return false;
  }
  png_set_write_fn(png, out, appendToString, flushNothing);
  png_set_IHDR(png, info, kImageSize, kImageSize, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

Result<std::optional<QRModules>> newInviteQRCode(std::string_view text) {
  const std::string data(text);
  errno = 0;
  QRcodePtr qr(QRcode_encodeString8bit(data.c_str(), 0, QR_ECLEVEL_M));
  if (!qr) {
    // ERANGE means the text does not fit at level M. Only then is level L tried, which corrects
    // fewer errors but holds more.
    const int levelM = errno;
    if (levelM != ERANGE) {
      return Fail(Errorf("create qr code: %w", NewError(std::strerror(levelM))));
    }
    errno = 0;
    qr.reset(QRcode_encodeString8bit(data.c_str(), 0, QR_ECLEVEL_L));
    if (!qr) {
      if (errno == ERANGE) return std::optional<QRModules>();
      return Fail(Errorf("create qr code: %w", NewError(std::strerror(levelM))));
    }
  }
  QRModules out;
  const int width = qr->width;
  out.size = width + 2 * kQuietZone;
  out.dark.assign(static_cast<size_t>(out.size) * out.size, false);
  for (int y = 0; y < width; ++y) {
    for (int x = 0; x < width; ++x) {
      // Only the lowest bit of a module byte tells dark from light; the others carry the encoder's
      // own marks.
      if (qr->data[y * width + x] & 1) {
        out.dark[static_cast<size_t>(y + kQuietZone) * out.size + (x + kQuietZone)] = true;
      }
    }
  }
  return std::optional<QRModules>(std::move(out));
}

std::string renderASCII(const QRModules& qr) {
  std::string out;
  out.reserve(static_cast<size_t>(qr.size) * (2 * qr.size + 1));
  for (int y = 0; y < qr.size; ++y) {
    for (int x = 0; x < qr.size; ++x) {
      out += qr.dark[static_cast<size_t>(y) * qr.size + x] ? "##" : "  ";
    }
    out += '\n';
  }
  return out;
}

Result<void> writePNG(const std::string& path, const QRModules& qr) {
  if (qr.size <= 0) return Fail(NewError("png: empty qr code"));
  // One bit per pixel, a set bit light: an eighth of the bytes for the compressor to read.
  constexpr size_t kRowBytes = kImageSize / 8;
  std::vector<uint8_t> pixels(kRowBytes * kImageSize, 0);
  std::vector<png_bytep> rows(kImageSize);
  for (int y = 0; y < kImageSize; ++y) {
    // Nearest module by integer division: for size 29, row 255 gives 255 * 29 / 256 = 28, the last
    // one.
    const int my = y * qr.size / kImageSize;
    uint8_t* row = pixels.data() + static_cast<size_t>(y) * kRowBytes;
    for (int x = 0; x < kImageSize; ++x) {
      const int mx = x * qr.size / kImageSize;
      // The leftmost pixel is the highest bit: x = 10 sets 0x20 in byte 1.
      if (!qr.dark[static_cast<size_t>(my) * qr.size + mx]) row[x / 8] |= 0x80 >> (x % 8);
    }
    rows[y] = row;
  }
  std::string encoded;
  const char* failure = nullptr;
  if (!encodePNG(&encoded, rows.data(), &failure)) return Fail(NewError(failure));
  // A channel invite carries the key seed and password, so the image is private to the user.
  return ReplaceFile(path, encoded);
}

}  // namespace norvex::invites
