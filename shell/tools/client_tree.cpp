#include "shell/tools/client_tree.h"

#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "sash/base/ascii.h"

namespace quillmarch::embed {

namespace {

// Scrambles a 64-bit value with an add followed by xor-shift and multiply rounds. Unsigned
// overflow wraps, so equal inputs always give equal outputs.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Hashes the bytes one at a time, xor then multiply. The result depends only on the text, so names
// and contents stay the same between runs.
std::uint64_t text_seed(std::string_view text) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ULL;
  return h;
}

// One mixed value gives 16 nibbles. Digit i comes from the value shifted right by 4 × (i % 16), so
// more than 16 digits repeat the same sequence.
std::string hex_name(std::uint64_t seed, int digits) {
  std::string s;
  std::uint64_t v = mix(seed);
  for (int i = 0; i < digits; ++i)
    s.push_back(sash::lower_hex_digit(static_cast<unsigned>(v >> (4 * (i % 16)))));
  return s;
}

// Built once on first use; this order fixes the order of route paths in client_layout.
const std::vector<std::string>& routes() {
  static const std::vector<std::string> k_routes{
      "login",           "register",       "play",         "map-editor",
      "forgot-password", "reset-password", "verify-email", "_not-found"};
  return k_routes;
}

// Text that compresses like source code or JSON: words from a small vocabulary.
void append_text(sash::Bytes& out, std::uint64_t seed, std::size_t size, bool json) {
  static constexpr std::string_view k_words[] = {
      "function", "return", "const", "let", "this", "value",  "index",   "length", "push", "map",
      "tile",     "unit",   "x",     "y",   "z",    "height", "terrain", "owner",  "true", "false",
      "null",     "0",      "1",     "2",   "16",   "32",     "64",      "128",    "=>",   "{",
      "}",        "(",      ")",     "[",   "]",    ";",      ",",       ":",      "\n"};
  // 39 words; each one drawn is followed by a space, the newline word included.
  constexpr std::size_t k_count = sizeof k_words / sizeof k_words[0];
  std::uint64_t state = seed;
  while (out.size() < size) {
    state = mix(state);
    auto word = k_words[state % k_count];
    // The high half of the state picks quoting, roughly one word in three, apart from the low bits
    // that picked the word.
    if (json && (state >> 32) % 3 == 0) {
      out.push_back('"');
      out.insert(out.end(), word.begin(), word.end());
      out.push_back('"');
    } else {
      out.insert(out.end(), word.begin(), word.end());
    }
    out.push_back(' ');
  }
  // size is the total length of out, not the amount appended; resize cuts the last word's
  // overshoot so the length is exact.
  out.resize(size);
}

// Bytes that do not compress (pictures, fonts, wasm).
void append_noise(sash::Bytes& out, std::uint64_t seed, std::size_t size) {
  std::uint64_t state = seed;
  while (out.size() < size) {
    state = mix(state);
    // Eight bytes per mixed value, lowest byte first; the last value may be cut short at size.
    for (int i = 0; i < 8 && out.size() < size; ++i)
      out.push_back(static_cast<std::uint8_t>(state >> (8 * i)));
  }
}

// Float tables: smooth values, compressible to about a half.
void append_floats(sash::Bytes& out, std::uint64_t seed, std::size_t size) {
  std::uint64_t state = seed;
  float v = 0.5f;
  while (out.size() < size) {
    state = mix(state);
    // The step is (state % 64 − 32) / 4096, between −32/4096 and 31/4096. For example, 40 gives
    // +8/4096, about 0.002, so neighbouring values stay close.
    v += static_cast<float>(static_cast<int>(state % 64) - 32) / 4096.0f;
    unsigned char bytes[sizeof v];
    // Native byte order; the final float may be cut off at size.
    std::memcpy(bytes, &v, sizeof v);
    for (unsigned char b : bytes) {
      if (out.size() < size) out.push_back(b);
    }
  }
}

}  // namespace

// Returns 894 paths in a fixed order, 690 of them classic maps.
std::vector<std::string> client_layout() {
  std::vector<std::string> paths;
  auto add = [&](std::string p) { paths.push_back(std::move(p)); };
  for (const char* page :
       {"index", "play", "map-editor", "login", "register", "forgot-password", "reset-password",
        "verify-email", "_not-found", "404", "tools", "units-preview", "buildings-preview",
        "glb-pipeline-preview", "glb-tier-comparison", "lod_preview", "load-analytics"}) {
    add(fmt::format("{}.html", page));
  }
  add("index.txt");
  for (const char* part : {"__next._full.txt", "__next._head.txt", "__next._index.txt",
                           "__next._tree.txt", "__next.__PAGE__.txt"}) {
    add(part);
  }
  for (const auto& route : routes()) {
    add(route + ".txt");
    for (const char* part :
         {"__next._full.txt", "__next._head.txt", "__next._index.txt", "__next._tree.txt"}) {
      add(fmt::format("{}/{}", route, part));
    }
    add(fmt::format("{}/__next.{}.txt", route, route));
    add(fmt::format("{}/__next.{}/__PAGE__.txt", route, route));
  }
  for (const char* file :
       {"apple-touch-icon.png", "asset-epoch.json", "asset-manifest.json", "asset-sizes.json",
        "buildings-meta.json", "favicon.ico", "file.svg", "format-manifest.json", "globe.svg",
        "icon-192.png", "icon-512.png", "manifest.json", "next.svg", "og-image.jpg",
        "units-meta.json", "vercel.svg", "window.svg"}) {
    add(file);
  }
  // Each group seeds hex_name from its own range (1000, 2000, 3000, 4000, 5000), and a given seed
  // always gives the same name.
  for (int i = 0; i < 6; ++i)
    add(fmt::format("_next/static/chunks/turbopack-{}.js", hex_name(1000 + i, 16)));
  for (int i = 0; i < 48; ++i)
    add(fmt::format("_next/static/chunks/{}.js", hex_name(2000 + i, 16)));
  add(fmt::format("_next/static/chunks/{}.css", hex_name(3000, 16)));
  add(fmt::format("_next/static/chunks/{}.css", hex_name(3001, 16)));
  add(fmt::format("_next/static/chunks/{}.js.map", hex_name(3002, 16)));
  for (const char* file :
       {"_buildManifest.js", "_clientMiddlewareManifest.json", "_ssgManifest.js"}) {
    add(fmt::format("_next/static/U2h7Rl1eK6fY--brmIvsx/{}", file));
  }
  for (int i = 0; i < 10; ++i)
    add(fmt::format("_next/static/media/{}-s.p.woff2", hex_name(4000 + i, 8)));
  add("_next/static/media/SimWorker.6f1ef479.ts");
  for (const char* worker : {"mapPreview.worker", "atlasDecoder.worker", "audioDecoder.worker",
                             "chunkGeometry.worker"}) {
    // Here the seed is the worker's name hash, not a counter.
    add(fmt::format("_next/static/media/{}.{}.ts", worker, hex_name(text_seed(worker), 8)));
  }
  for (const char* file :
       {"creep-arena.json", "creep-arena.play.json", "featured.json", "stress-ffa-2p.play.json",
        "stress-ffa-4p.play.json", "stress-ffa-8p.play.json", "stress-ffa-8p-400.play.json",
        "stress-ffa-8p-800.play.json", "stress-ffa-8p-1600.play.json", "stress-test-battle.json",
        "stress-test-late-game.json"}) {
    add(fmt::format("maps/{}", file));
  }
  add("maps/classic/index.json");
  for (int i = 0; i < 230; ++i) {
    // The play file and both pictures share one stem: the index plus four hex digits.
    auto name = fmt::format("maps/classic/classic-{}-{}", i, hex_name(5000 + i, 4));
    add(name + ".play.json");
    add(name + ".webp");
    add(name + "@2x.webp");
  }
  for (const char* file : {"previews/manifest.json", "sprites/effects/waygate_portals.json",
                           "sprites/ui/hud/dwarf/bar/generated/preview-frames.json",
                           "sprites/units/baked/manifest.json"}) {
    add(fmt::format("assets/{}", file));
  }
  for (const char* file : {"basis_transcoder.js", "basis_transcoder.wasm", "README.md"}) {
    add(fmt::format("basis/{}", file));
  }
  for (const char* file :
       {"atmosphere/irradiance.bin", "atmosphere/scattering.bin", "atmosphere/transmittance.bin",
        "clouds/shape.bin", "clouds/shape_detail.bin", "clouds/turbulence.png", "core/stbn.bin"}) {
    add(fmt::format("vendor/takram/{}", file));
  }
  add("launcher/logo.png");
  add("launcher/splash.jpg");
  for (const char* file :
       {"darwin-aarch64.json", "darwin-x86_64.json", "linux-x86_64.json", "windows-x86_64.json"}) {
    add(fmt::format("updates/{}", file));
  }
  add("glb-tier-comparison/manifest.json");
  return paths;
}

sash::Bytes synthetic_content(std::string_view path, ContentProfile profile) {
  const std::uint64_t seed = text_seed(path);
  sash::Bytes out;
  // The small profile is one comment line naming the path and 16 hex digits, so it is tiny but
  // still distinct per path.
  if (profile == ContentProfile::small) {
    auto text = fmt::format("/* {} {} */\n", path, hex_name(seed, 16));
    out.assign(text.begin(), text.end());
    return out;
  }
  auto ends = [&](std::string_view suffix) { return path.ends_with(suffix); };
  // Adds 0 to 1023 bytes per file, fixed by the path, so files of one kind differ in size.
  std::size_t jitter = mix(seed) % 1024;
  // Pictures, fonts and wasm get noise. Order matters: "@2x.webp" is tested before ".webp", so
  // "classic-0-…@2x.webp" gets 24 KiB plus jitter rather than 8 KiB.
  if (ends(".webp") || ends(".png") || ends(".jpg") || ends(".ico") || ends(".woff2") ||
      ends(".wasm")) {
    std::size_t size = ends("@2x.webp") ? 24 * 1024
                       : ends(".webp")  ? 8 * 1024
                       : ends(".wasm")  ? 512 * 1024
                                        : 40 * 1024;
    append_noise(out, seed, size + jitter);
  } else if (ends(".bin")) {
    // scattering.bin gets 1024 KiB, every other .bin 128 KiB, plus jitter.
    append_floats(
        out, seed,
        (path.find("scattering") != std::string_view::npos ? std::size_t{1024} : 128) * 1024 +
            jitter);
  } else if (ends(".js") || ends(".ts") || ends(".css") || ends(".map")) {
    const std::size_t kib = 1024;
    // ".js.map" files reach this line through ".map" and get 512 KiB; .ts and .css files get 24
    // KiB.
    std::size_t size = ends(".map") ? 512 * kib : ends(".js") ? 96 * kib : 24 * kib;
    append_text(out, seed, size + jitter, false);
  } else if (ends(".json")) {
    // ".play.json" is tested first, giving 12 KiB; other JSON files get 32 KiB.
    std::size_t size = ends(".play.json") ? 12 * 1024 : 32 * 1024;
    append_text(out, seed, size + jitter, true);
  } else {  // pages, route payloads, text
    // .html, .txt, .svg, .md and any other ending get 4 KiB.
    append_text(out, seed, std::size_t{4} * 1024 + jitter, false);
  }
  return out;
}

// Stops at the first failure and leaves files already written in place; existing files are
// truncated and rewritten.
sash::Status write_client_tree(const std::filesystem::path& dir, ContentProfile profile) {
  for (const auto& path : client_layout()) {
    auto target = dir / path;
    std::error_code ec;
    // A directory that already exists is not an error here.
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) {
      return sash::fail(sash::Error::from_error_code(ec).with_context(
          fmt::format("cannot create {}", target.parent_path().string())));
    }
    auto bytes = synthetic_content(path, profile);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Closing first makes a failed flush show up in the stream state checked next.
    out.close();
    if (!out) return sash::fail(fmt::format("cannot write {}", target.string()));
  }
  return {};
}

}  // namespace quillmarch::embed
