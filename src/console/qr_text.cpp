/*
 * Encodes text as a QR code and draws it with half-block characters. Data goes one way: EncodeQr
 * copies libqrencode's result into a QrMatrix, RenderHalfBlocks adds the quiet zone and packs two
 * module rows into one text row, and TerminalQr wraps those rows in colours. An encoding failure
 * travels up as an empty result.
 */
#include "console/qr_text.h"

#include <qrencode.h>

#include <memory>

namespace vantri::console {

namespace {

constexpr std::string_view kUpperHalf = "\u2580";  // ▀
constexpr std::string_view kLowerHalf = "\u2584";  // ▄
constexpr std::string_view kFullBlock = "\u2588";  // █
// White ink on a black ground: the code is dark-on-light for the camera
// on light and dark terminals alike.
constexpr std::string_view kColours = "\x1b[37;40m";
constexpr std::string_view kReset = "\x1b[0m";

struct QrCodeDeleter {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

std::optional<QrMatrix> EncodeQr(std::string_view text) {
  // libqrencode reads a C string, and a string_view need not end in a null byte.
  const std::string data(text);
  std::unique_ptr<QRcode, QrCodeDeleter> code(
      QRcode_encodeString8bit(data.c_str(), 0, QR_ECLEVEL_M));
  if (!code || code->width <= 0) return std::nullopt;
  QrMatrix matrix;
  matrix.size = code->width;
  const std::size_t cells = static_cast<std::size_t>(code->width) * code->width;
  matrix.dark.resize(cells);
  // libqrencode marks a dark module with the lowest bit of each byte.
  for (std::size_t i = 0; i < cells; ++i) matrix.dark[i] = (code->data[i] & 1) != 0;
  return matrix;
}

std::vector<std::string> RenderHalfBlocks(const QrMatrix& matrix, int quietZone) {
  const int side = matrix.size + 2 * quietZone;
  // Anything outside the matrix is light: this draws the quiet zone and keeps Dark from being
  // asked for an index out of range.
  const auto light = [&](int x, int y) {
    const int mx = x - quietZone;
    const int my = y - quietZone;
    if (mx < 0 || my < 0 || mx >= matrix.size || my >= matrix.size) return true;
    return !matrix.Dark(mx, my);
  };
  std::vector<std::string> rows;
  // Rounded up for an odd side: size 21 with a quiet zone of 2 gives side 25, so 13 rows, the last
  // with one module row.
  rows.reserve(static_cast<std::size_t>((side + 1) / 2));
  for (int y = 0; y < side; y += 2) {
    std::string row;
    // Counted in bytes: a block character takes three in UTF-8, so 25 cells need up to 75.
    row.reserve(static_cast<std::size_t>(side) * kFullBlock.size());
    for (int x = 0; x < side; ++x) {
      const bool top = light(x, y);
      const bool bottom = y + 1 >= side || light(x, y + 1);
      // Ink stands for light, so a light module above a dark one is the upper half block.
      if (top && bottom) {
        row += kFullBlock;
      } else if (top) {
        row += kUpperHalf;
      } else if (bottom) {
        row += kLowerHalf;
      } else {
        row += ' ';
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string TerminalQr(std::string_view text) {
  const std::optional<QrMatrix> matrix = EncodeQr(text);
  if (!matrix) return {};
  std::string out;
  for (const std::string& row : RenderHalfBlocks(*matrix, kQuietZoneModules)) {
    out += kColours;
    out += row;
    // Reset before the line feed, so the black ground does not run on past the row.
    out += kReset;
    out += '\n';
  }
  return out;
}

}  // namespace vantri::console
