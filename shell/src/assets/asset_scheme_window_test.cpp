// The "gameassets" scheme in the real window (WebKitGTK under an Xvfb of the
// test's own): the page reads the source header of a keyed asset, first
// downloaded and then stored, and draws a stored PNG.

#include "shell/src/assets/testing/asset_scheme_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <string>

#include "sash/http/testing/loopback_server.h"
#include "shell/src/assets/asset_request.h"
#include "shell/src/assets/blob_store.h"
#include "shell/src/assets/testing/scratch_dir.h"

namespace quillmarch {
namespace {

// Appends `v` in big-endian byte order.
void put32(std::string& out, std::uint32_t v) {
  // Walks the shifts 24, 16, 8 and 0, so the most significant byte goes first; 0x01020304 appends
  // the bytes 01 02 03 04.
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// Bitwise CRC-32 as PNG chunks require: reflected, started at all ones and inverted at the end.
std::uint32_t crc32(std::string_view data) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char byte : data) {
    c ^= byte;
    // `0u - (c & 1u)` is all ones when the low bit is set and zero otherwise, so the polynomial is
    // XORed in only for odd `c`, without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// A solid RGB PNG of `w` x `h` pixels (one uncompressed deflate block).
std::string solid_png(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 3> rgb) {
  // Each scanline is a filter byte and then `w` RGB triples: for 6 x 5 that is 5 * (1 + 18) = 95
  // bytes.
  std::string raw;
  for (std::uint32_t y = 0; y < h; ++y) {
    raw.push_back('\0');  // filter: none
    for (std::uint32_t x = 0; x < w; ++x) raw.append(reinterpret_cast<const char*>(rgb.data()), 3);
  }
  std::string z = "\x78\x01";
  z.push_back('\x01');  // final stored block
  // A stored block holds at most 65535 bytes, so this builder only suits small images such as the
  // 95-byte one used here.
  auto len = static_cast<std::uint16_t>(raw.size());
  z.push_back(static_cast<char>(len & 0xFF));
  z.push_back(static_cast<char>(len >> 8));
  z.push_back(static_cast<char>(~len & 0xFF));
  z.push_back(static_cast<char>((~len >> 8) & 0xFF));
  z += raw;
  // Adler-32 of the uncompressed bytes, which ends the zlib stream, written high half `b` first.
  std::uint32_t a = 1, b = 0;
  for (unsigned char byte : raw) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  put32(z, (b << 16) | a);

  auto chunk = [](std::string& out, std::string_view type, std::string_view data) {
    put32(out, static_cast<std::uint32_t>(data.size()));
    // The CRC covers the chunk type and its data but not the length, hence the separate `body`.
    std::string body(type);
    body += data;
    out += body;
    put32(out, crc32(body));
  };
  std::string ihdr;
  put32(ihdr, w);
  put32(ihdr, h);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB
  std::string png = "\x89PNG\r\n\x1a\n";
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", "");
  return png;
}

// The page catches any failure into `error`, so `report` is always invoked and the test sees one
// report whatever happens. `crossOrigin = 'anonymous'` keeps the canvas readable for getImageData.
constexpr std::string_view k_page = R"HTML(<!doctype html><title>assets</title><body><script>
(async () => {
  const I = window.sashBridge;
  const r = {};
  const describe = async (res) => ({
    status: res.status,
    source: res.headers.get('X-Asset-Source'),
    type: res.headers.get('Content-Type'),
    body: await res.text(),
  });
  try {
    const url = '@ORIGIN@/models/ship.json?v=0123456789&e=3';
    r.first = await describe(await fetch(url));
    r.second = await describe(await fetch(url));
    const img = new Image();
    img.crossOrigin = 'anonymous';
    await new Promise((ok, bad) => {
      img.onload = ok;
      img.onerror = () => bad('the image did not load');
      img.src = '@ORIGIN@/ui/dot.png?v=abcdefabcd';
      document.body.appendChild(img);
    });
    const canvas = document.createElement('canvas');
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const g = canvas.getContext('2d');
    g.drawImage(img, 0, 0);
    r.image = { width: img.naturalWidth, height: img.naturalHeight,
                pixel: Array.from(g.getImageData(2, 3, 1, 1).data) };
  } catch (e) {
    r.error = String(e);
  }
  await I.invoke('report', r);
})();
</script></body>)HTML";

TEST(AssetSchemeWindow, PageReadsTheSourceHeaderAndDrawsAStoredPng) {
  testing::ScratchDir dir("asset_scheme_window_test");
  testing::XvfbDisplay display(XVFB_EXE, dir.path() / "home");
  ASSERT_TRUE(display.ready()) << "Xvfb did not start";

  auto server = sash::http::testing::LoopbackServer::start();
  ASSERT_TRUE(server.has_value()) << server.error();
  auto& host = **server;
  host.serve("/models/ship.json", {.body = R"({"hull":7})"});
  auto root = dir.path() / "assetstore";
  auto png = solid_png(6, 5, {200, 30, 90});
  // write_blob returns an empty error_code on success. The key matches the image's `v=`, so the
  // image is answered from the store without a download.
  ASSERT_FALSE(write_blob(root, "abcdefabcd", sash::Bytes(png.begin(), png.end())));

  // The page addresses the scheme as the platform's web view does.
  std::string page(k_page);
  const auto origin = sash::make_default_backend()->scheme_origin("gameassets");
  // Each search starts again from the front; 8 is the length of "@ORIGIN@".
  for (auto at = page.find("@ORIGIN@"); at != std::string::npos; at = page.find("@ORIGIN@")) {
    page.replace(at, 8, origin);
  }
  auto run = testing::run_page(page, root, host.base_url());
  ASSERT_TRUE(run.exit.has_value()) << run.exit.error();
  EXPECT_EQ(*run.exit, 0);
  ASSERT_TRUE(run.report.has_value());
  const auto& r = *run.report;
  ASSERT_FALSE(r.contains("error")) << r.dump();

  auto expected = [](const char* source) {
    return nlohmann::json{{"status", 200},
                          {"source", source},
                          {"type", "application/json"},
                          {"body", R"({"hull":7})"}};
  };
  EXPECT_EQ(r["first"], expected("upstream"));
  // The first fetch stored the body under its first `v=` value, so the identical second fetch is
  // served from the store.
  EXPECT_EQ(r["second"], expected("store"));
  // One request in all: only the first ship.json fetch went upstream.
  EXPECT_EQ(host.requests(), 1u);  // the second fetch and the image never reached the host
  EXPECT_EQ(r["image"]["width"], 6);
  EXPECT_EQ(r["image"]["height"], 5);
  // Pixel (2, 3) lies inside the 6 x 5 image; the trailing 255 is the alpha of an opaque RGB
  // image.
  EXPECT_EQ(r["image"]["pixel"], nlohmann::json({200, 30, 90, 255}));
  // The scratch directory is kept on failure so its store and logs can be inspected.
  if (HasFailure()) dir.keep();
}

}  // namespace
}  // namespace quillmarch
