#pragma once

// The build-time generator of the embedded client table: walks the client
// build output, compresses every file into one brotli stream, hashes the
// scripts, lays the keys out in a perfect-hash table and writes the sources
// the shell links. Runs in the build (shell_embed_tool) and in tests.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sash/base/bytes.h"
#include "sash/base/result.h"
#include "sash/phf/perfect_hash_map.h"

namespace quillmarch::embed {

// The fixed seed of the hash-key search, so the same input gives the same output.
inline constexpr std::uint64_t k_search_seed = 0x5175696c6c6d6172ULL;  // "Quillmar"
inline constexpr int k_brotli_window_bits = 22;

// One file of the client build output.
struct ClientFile {
  std::string key;             // '/' + relative path with '/' separators
  std::filesystem::path path;  // where it is read from
};

// True when every character is an ASCII letter, digit, '-', '.', '/', '@' or '_'.
bool is_key_text(std::string_view text);

// Every regular file under `dir` (recursively, not following links to
// directories) with its key, ordered by key with ASCII letters compared
// case-insensitively and ties broken bytewise. Fails when `dir` is missing,
// not a directory or holds no file, when a file's relative path has a
// character outside the key alphabet (naming the file), and on entries that
// are neither files nor directories.
sash::Result<std::vector<ClientFile>> list_client_files(const std::filesystem::path& dir);

// One brotli stream of the whole input: highest quality, 22-bit window.
sash::Result<sash::Bytes> compress_whole(std::span<const std::uint8_t> data);

// The content-security-policy source of a script: "'sha256-" + Base64
// (standard alphabet, padded) of SHA-256(data) + "'" (53 characters).
std::string csp_sha256(std::span<const std::uint8_t> data);

// The finished table: streams in slot order in one blob.
struct EmbeddedTable {
  struct Slot {
    std::string key;
    std::size_t offset = 0;  // of the stream in `blob`
    std::size_t stream_size = 0;
    std::size_t size = 0;  // decoded length
  };
  std::uint64_t hash_key = 0;
  std::vector<sash::phf::Displacement> displacements;
  std::vector<Slot> slots;
  sash::Bytes blob;
  std::vector<std::string> script_hashes;  // in walk order
};

// Builds the table of everything under `dir`, compressing on up to `threads`
// threads (at least one). Same input, same table. Fails as list_client_files
// does, when a file cannot be read, or when compression fails.
sash::Result<EmbeddedTable> build_embedded_table(const std::filesystem::path& dir,
                                                 unsigned threads);

// Writes into `out_dir` (created if missing): embedded_client_streams.bin (the
// blob), embedded_client_streams.S (brings the blob in with .incbin as a
// read-only symbol) and embedded_client_table.cpp (the tables and
// embedded_client_files()). Fails naming the file that could not be written.
sash::Status write_generated_sources(const EmbeddedTable& table,
                                     const std::filesystem::path& out_dir);

}  // namespace quillmarch::embed
