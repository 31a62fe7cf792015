#include "shell/tools/embed_gen.h"

#include <brotli/encode.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include "sash/base/ascii.h"
#include "sash/base/base64.h"
#include "sash/base/file.h"
#include "sash/phf/phf_builder.h"

namespace quillmarch::embed {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_setting_hint = "set QUILLMARCH_CLIENT_DIR to the client build output";

// ASCII letters compared case-insensitively, ties bytewise: one fixed order,
// whatever order the file system lists the entries in.
bool key_before(std::string_view a, std::string_view b) {
  auto folded_less = [](char x, char y) {
    return sash::to_upper_ascii(x) < sash::to_upper_ascii(y);
  };
  if (std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), folded_less))
    return true;
  if (std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end(), folded_less))
    return false;
  return a < b;
}

sash::Result<sash::Bytes> read_client_file(const fs::path& path) {
  auto data = sash::read_file(path);
  if (!data)
    return sash::fail(
        data.error().with_context(fmt::format("cannot read client file {}", path.string())));
  return data;
}

// Written whole or not at all, so an interrupted build leaves no half file
// that a later build would take as current.
sash::Status write_generated(const fs::path& path, std::span<const std::uint8_t> data) {
  auto temp = path;
  temp += ".part";
  if (auto s = sash::write_file(path, data, temp); !s)
    return sash::fail(
        s.error().with_context(fmt::format("cannot write generated file {}", path.string())));
  return {};
}

sash::Status write_generated(const fs::path& path, std::string_view text) {
  return write_generated(
      path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string hex64(std::uint64_t v) {
  std::string s = "0x";
  for (int shift = 60; shift >= 0; shift -= 4)
    s.push_back(sash::lower_hex_digit(static_cast<unsigned>(v >> shift)));
  return s;
}

// The text of a path inside an assembler string.
std::string asm_quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

sash::Error listing_failure(const fs::path& dir, const std::error_code& ec) {
  return sash::Error::from_error_code(ec).with_context(
      fmt::format("cannot list client directory {}", dir.string()));
}

}  // namespace

bool is_key_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '/' || c == '@' || c == '_';
  });
}

sash::Result<std::vector<ClientFile>> list_client_files(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    return sash::fail(fmt::format("client directory {} does not exist or is not a directory; {}",
                                  dir.string(), k_setting_hint));
  }
  std::vector<ClientFile> files;
  fs::recursive_directory_iterator it(dir, ec);
  if (ec) return sash::fail(listing_failure(dir, ec));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    auto relative = entry.path().lexically_relative(dir).generic_string();
    if (entry.is_directory(ec)) continue;
    if (!entry.is_regular_file(ec)) {
      return sash::fail(fmt::format("client entry {} is neither a file nor a directory", relative));
    }
    if (!is_key_text(relative)) {
      return sash::fail(fmt::format(
          "client file {} has a name outside the key alphabet (ASCII letters, digits, '-', '.', "
          "'/', '@', '_'); rename it in the client build output",
          relative));
    }
    files.push_back(ClientFile{"/" + relative, entry.path()});
  }
  if (ec) return sash::fail(listing_failure(dir, ec));
  if (files.empty()) {
    return sash::fail(
        fmt::format("client directory {} holds no files; {}", dir.string(), k_setting_hint));
  }
  std::sort(files.begin(), files.end(),
            [](const ClientFile& a, const ClientFile& b) { return key_before(a.key, b.key); });
  return files;
}

sash::Result<sash::Bytes> compress_whole(std::span<const std::uint8_t> data) {
  sash::Bytes out(BrotliEncoderMaxCompressedSize(data.size()));
  if (out.empty())
    out.resize(data.size() + 1024);  // the bound overflowed: cannot happen for files here
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, k_brotli_window_bits, BROTLI_MODE_GENERIC,
                             data.size(), data.data(), &size, out.data())) {
    return sash::fail("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string csp_sha256(std::span<const std::uint8_t> data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), digest);
  return "'sha256-" + sash::encode_base64(std::span<const std::uint8_t>(digest)) + "'";
}

sash::Result<EmbeddedTable> build_embedded_table(const fs::path& dir, unsigned threads) {
  auto files = list_client_files(dir);
  if (!files) return sash::fail(files.error());
  const std::size_t n = files->size();

  struct Prepared {
    sash::Bytes stream;
    std::size_t size = 0;
    std::optional<std::string> script_hash;
  };
  std::vector<Prepared> prepared(n);
  // Largest files first, so no big file starts last and runs alone.
  std::vector<std::size_t> work_order(n);
  std::vector<std::uintmax_t> sizes(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::error_code ec;
    auto size = fs::file_size((*files)[i].path, ec);
    sizes[i] = ec ? 0 : size;  // unreadable files fail below, when they are read
    work_order[i] = i;
  }
  std::stable_sort(work_order.begin(), work_order.end(),
                   [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
  std::atomic<std::size_t> next{0};
  std::mutex error_mutex;
  std::optional<sash::Error> first_error;  // guarded by error_mutex
  auto work = [&] {
    for (std::size_t w = next++; w < n; w = next++) {
      const std::size_t i = work_order[w];
      auto data = read_client_file((*files)[i].path);
      sash::Result<sash::Bytes> stream = data ? compress_whole(*data) : sash::fail(data.error());
      if (!stream) {
        std::lock_guard lock(error_mutex);
        if (!first_error) first_error = stream.error().with_context((*files)[i].key);
        return;
      }
      prepared[i].stream = std::move(*stream);
      prepared[i].size = data->size();
      if ((*files)[i].key.ends_with(".js")) prepared[i].script_hash = csp_sha256(*data);
    }
  };
  threads = std::clamp(threads, 1u, 64u);
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  if (first_error) return sash::fail(*first_error);

  std::vector<std::string_view> keys;
  keys.reserve(n);
  for (const auto& f : *files) keys.push_back(f.key);
  auto layout = sash::phf::build_perfect_hash(keys, k_search_seed);
  if (!layout) return sash::fail(layout.error());

  EmbeddedTable table;
  table.hash_key = layout->hash_key;
  table.displacements = std::move(layout->displacements);
  std::size_t total = 0;
  for (const auto& p : prepared) total += p.stream.size();
  table.blob.reserve(total);
  for (std::uint32_t index : layout->key_at_slot) {
    auto& p = prepared[index];
    table.slots.push_back(
        EmbeddedTable::Slot{(*files)[index].key, table.blob.size(), p.stream.size(), p.size});
    table.blob.insert(table.blob.end(), p.stream.begin(), p.stream.end());
  }
  for (auto& p : prepared) {
    if (p.script_hash) table.script_hashes.push_back(std::move(*p.script_hash));
  }
  return table;
}

sash::Status write_generated_sources(const EmbeddedTable& table, const fs::path& out_dir) {
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) {
    return sash::fail(sash::Error::from_error_code(ec).with_context(
        fmt::format("cannot create {}", out_dir.string())));
  }
  const fs::path blob_path = fs::absolute(out_dir / "embedded_client_streams.bin");

  if (auto s = write_generated(blob_path, std::span<const std::uint8_t>(table.blob)); !s) return s;

  std::string as;
  as += "/* Generated by shell_embed_tool from the client build output; do not edit. */\n";
  as += "\t.section .rodata.quillmarch_client_streams,\"a\",@progbits\n";
  as += "\t.globl quillmarch_client_streams\n";
  as += "\t.hidden quillmarch_client_streams\n";
  as += "\t.type quillmarch_client_streams, @object\n";
  as += "\t.balign 16\n";
  as += "quillmarch_client_streams:\n";
  as += "\t.incbin " + asm_quoted(blob_path.string()) + "\n";
  as += "\t.size quillmarch_client_streams, . - quillmarch_client_streams\n";
  as += fmt::format("/* {} bytes of streams */\n", table.blob.size());
  as += "\t.section .note.GNU-stack,\"\",@progbits\n";
  if (auto s = write_generated(out_dir / "embedded_client_streams.S", as); !s) return s;

  std::string cpp;
  cpp += "// Generated by shell_embed_tool from the client build output; do not edit.\n";
  cpp += "#include <cstdint>\n#include <span>\n#include <string_view>\n\n";
  cpp += "#include \"shell/config/embedded_client_files.h\"\n\n";
  // The blob's bound is known, so the views into it are constant expressions.
  cpp += fmt::format("extern \"C\" const unsigned char quillmarch_client_streams[{}];\n\n",
                     std::max<std::size_t>(table.blob.size(), 1));
  cpp += "namespace quillmarch {\n\nnamespace {\n\nusing namespace std::string_view_literals;\n\n";
  cpp += fmt::format("constexpr std::uint64_t k_hash_key = {}ULL;\n\n", hex64(table.hash_key));
  cpp += fmt::format("constexpr sash::phf::Displacement k_displacements[{}] = {{\n",
                     table.displacements.size());
  for (const auto& d : table.displacements) cpp += fmt::format("    {{{}u, {}u}},\n", d.d1, d.d2);
  cpp += "};\n\n";
  cpp += fmt::format("constexpr EmbeddedClientFiles::FileMap::Slot k_file_slots[{}] = {{\n",
                     table.slots.size());
  for (const auto& s : table.slots) {
    cpp += fmt::format("    {{\"{}\"sv, {{{{quillmarch_client_streams + {}, {}u}}, {}u}}}},\n",
                       s.key, s.offset, s.stream_size, s.size);
  }
  cpp += "};\n\n";
  if (table.script_hashes.empty()) {
    cpp += "constexpr std::span<const sash::CspHash> k_script_hashes{};\n\n";
  } else {
    cpp += fmt::format("constexpr sash::CspHash k_script_hashes[{}] = {{\n",
                       table.script_hashes.size());
    for (const auto& h : table.script_hashes) {
      cpp += fmt::format("    {{sash::CspHashKind::script, \"{}\"sv}},\n", h);
    }
    cpp += "};\n\n";
  }
  cpp += "}  // namespace\n\n";
  cpp += "EmbeddedClientFiles embedded_client_files() {\n";
  cpp +=
      "  return EmbeddedClientFiles(EmbeddedClientFiles::FileMap(k_hash_key, k_displacements, "
      "k_file_slots),\n";
  cpp +=
      "                             k_script_hashes, EmbeddedClientFiles::PageHashMap(k_hash_key, "
      "{}, {}));\n";
  cpp += "}\n\n}  // namespace quillmarch\n";
  return write_generated(out_dir / "embedded_client_table.cpp", cpp);
}

}  // namespace quillmarch::embed
