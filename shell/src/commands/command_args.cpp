/*
 * Reads the arguments of two commands from a call's payload and builds one fixed error text. For
 * asset_gc, `keep` is read by streaming the JSON text through KeepReader's SAX callbacks. Each
 * string key goes to the caller as soon as it is parsed, and error details are worded as sash's
 * argument reader words them. For asset_prefetch_start, the arguments go through sash::Args, with
 * read_entry checking each [path, hash, size] triple.
 */
#include "shell/src/commands/command_args.h"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sash/core/args.h"

namespace quillmarch {

namespace {

using nlohmann::json;

constexpr std::string_view k_keep = "keep";

// Every keep failure carries the same `keep`/asset_gc prefix, so a bare detail such as "invalid
// type: null, expected a sequence" becomes the full argument error.
sash::Result<std::size_t> refuse(std::string_view detail) {
  return sash::fail(sash::invalid_args_text(k_keep, k_asset_gc, detail));
}

// Follows the parse with a depth count: the root object's members are at
// depth 1, the elements of `keep` at depth 2; everything deeper is skipped.
// The types are named as json::type_name names them, as Args's texts do.
class KeepReader final : public nlohmann::json_sax<json> {
 public:
  // Holds both callbacks by reference, so the reader must not outlive the functions read_keep was
  // given.
  KeepReader(const std::function<void(std::string&&)>& add, const std::function<void()>& clear)
      : m_add(add), m_clear(clear) {}

  bool null() override { return scalar("null", nullptr); }
  bool boolean(bool) override { return scalar("boolean", nullptr); }
  bool number_integer(number_integer_t) override { return scalar("number", nullptr); }
  bool number_unsigned(number_unsigned_t) override { return scalar("number", nullptr); }
  bool number_float(number_float_t, const string_t&) override { return scalar("number", nullptr); }
  // Only a string element is added, and its text is moved out to the caller rather than copied.
  bool string(string_t& value) override { return scalar("string", &value); }
  bool binary(binary_t&) override { return scalar("binary", nullptr); }

  // The type check runs before the depth rises, so container() sees the depth at which this object
  // itself stands.
  bool start_object(std::size_t) override {
    if (m_depth == 0) m_root_object = true;
    container("object");
    ++m_depth;
    return true;
  }
  bool end_object() override {
    --m_depth;
    return true;
  }
  // opens_keep is taken before container() clears m_at_keep. It marks this array as keep's own,
  // whose elements then sit at depth 2.
  bool start_array(std::size_t) override {
    bool opens_keep = m_at_keep;
    container("array");
    ++m_depth;
    if (opens_keep) m_in_keep = true;
    return true;
  }
  bool end_array() override {
    --m_depth;
    // A depth of 1 after the decrement means keep's own array closed, not an array nested inside
    // it.
    if (m_in_keep && m_depth == 1) m_in_keep = false;
    return true;
  }
  // Only a root-object member named exactly keep counts. A second one wipes the keys, count and
  // detail of the first, so the last wins: {"keep":[1],"keep":["last"]} reads one key.
  bool key(string_t& name) override {
    if (m_depth == 1 && m_root_object && name == k_keep) {
      m_clear();
      m_at_keep = true;
      m_found = true;
      m_detail.clear();
      m_count = 0;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // Returning false stops the parse. The reader's text becomes the detail, and a number overflow
    // such as 1e999 arrives here too.
    m_parse_error = ex.what();
    return false;
  }

  sash::Result<std::size_t> result() const {
    // A broken text outranks everything else, so a text cut off after a valid keep still fails. A
    // missing keep comes next, then the first wrong type.
    if (!m_parse_error.empty()) return refuse(m_parse_error);
    if (!m_found) return refuse(sash::missing_key_detail(k_asset_gc, k_keep));
    if (!m_detail.empty()) return refuse(m_detail);
    return m_count;
  }

 private:
  // A container opening where keep's value or one of its elements stands.
  void container(std::string_view type) {
    if (m_at_keep) {
      m_at_keep = false;
      if (type != "array") m_detail = sash::wrong_type_detail(type, "a sequence");
    } else if (m_in_keep && m_depth == 2 && m_detail.empty()) {
      m_detail = sash::wrong_type_detail(type, "a string");
    }
  }
  bool scalar(std::string_view type, string_t* text) {
    if (m_at_keep) {
      m_at_keep = false;
      m_detail = sash::wrong_type_detail(type, "a sequence");
    } else if (m_in_keep && m_depth == 2 && m_detail.empty()) {
      if (text) {
        m_add(std::move(*text));
        ++m_count;
      } else {
        m_detail = sash::wrong_type_detail(type, "a string");
      }
    }
    return true;
  }

  const std::function<void(std::string&&)>& m_add;
  const std::function<void()>& m_clear;
  int m_depth = 0;
  bool m_root_object = false;
  bool m_at_keep = false;  // the next value is keep's
  bool m_in_keep = false;  // inside keep's array
  bool m_found = false;
  std::size_t m_count = 0;
  std::string m_detail;  // the first wrong type in the last keep
  std::string m_parse_error;
};

// Each check passes the sash error on unchanged, so the first failing field of the triple is the
// answer.
sash::Result<PrefetchEntry> read_entry(const json& value) {
  auto fields = sash::tuple_value(value, 3);
  if (!fields) return sash::fail(fields.error());
  const auto& f = **fields;
  auto path = sash::string_value(f[0]);
  if (!path) return sash::fail(path.error());
  auto hash = sash::string_value(f[1]);
  if (!hash) return sash::fail(hash.error());
  auto size = sash::unsigned_value(f[2]);
  if (!size) return sash::fail(size.error());
  return PrefetchEntry{std::move(*path), std::move(*hash), *size};
}

}  // namespace

std::string state_not_managed(std::string_view field, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
      "this command",
      field, command);
}

sash::Result<std::size_t> read_keep(const sash::Payload& payload,
                                    const std::function<void(std::string&&)>& add,
                                    const std::function<void()>& clear) {
  const auto* text = payload.json_text();
  // A raw-bytes payload has no text to stream, so it fails before any callback runs.
  if (!text) return refuse(sash::bytes_payload_detail(k_asset_gc, k_keep));
  KeepReader reader(add, clear);
  // sax_parse's own return value is not needed, because the reader records any failure and
  // result() reports it.
  json::sax_parse(*text, &reader);
  return reader.result();
}

sash::Result<PrefetchArgs> read_prefetch_args(const sash::Payload& payload) {
  const sash::Args args(payload, k_asset_prefetch_start);
  // A text that does not parse fails at this first read, so the error names entries whatever part
  // is broken, as the tests expect.
  auto entries = args.array<PrefetchEntry>("entries", read_entry);
  if (!entries) return sash::fail(entries.error());
  auto lanes = args.optional_unsigned_integer("lanes");
  if (!lanes) return sash::fail(lanes.error());
  auto head = args.optional_unsigned_integer("head");
  if (!head) return sash::fail(head.error());
  return PrefetchArgs{std::move(*entries), *lanes, *head};
}

}  // namespace quillmarch
