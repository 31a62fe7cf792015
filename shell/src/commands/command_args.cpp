#include "shell/src/commands/command_args.h"

#include <utility>

#include <fmt/format.h>

namespace quillmarch {

namespace {

using nlohmann::json;

// nlohmann's own wording and code for a value of the wrong type, so that
// the messages we write match the ones its get<>() would throw.
std::string type_mismatch(std::string_view expected, std::string_view actual) {
  return fmt::format("[json.exception.type_error.302] type must be {}, but is {}", expected,
                     actual);
}

std::string bytes_payload(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                     command, key);
}

std::string missing_key(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

// Reads an unsigned 64-bit integer; on failure `detail` says why. nlohmann
// itself would wrap a negative number and truncate a fraction, so those are
// refused here.
bool read_u64(const json& v, std::uint64_t& out, std::string& detail) {
  if (v.is_number_unsigned()) {
    out = v.get<std::uint64_t>();
    return true;
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n >= 0) {
      out = static_cast<std::uint64_t>(n);
      return true;
    }
    detail = type_mismatch("unsigned integer", "negative number " + v.dump());
    return false;
  }
  if (v.is_number_float()) {
    detail = type_mismatch("unsigned integer", "floating-point number " + v.dump());
    return false;
  }
  detail = type_mismatch("number", v.type_name());
  return false;
}

bool read_entry(const json& v, PrefetchEntry& entry, std::string& detail) {
  if (!v.is_array()) {
    detail = type_mismatch("array", v.type_name());
    return false;
  }
  if (v.size() != 3) {
    detail =
        type_mismatch("array of 3 elements", "array of " + std::to_string(v.size()) + " elements");
    return false;
  }
  if (!v[0].is_string()) {
    detail = type_mismatch("string", v[0].type_name());
    return false;
  }
  if (!v[1].is_string()) {
    detail = type_mismatch("string", v[1].type_name());
    return false;
  }
  if (!read_u64(v[2], entry.size, detail)) return false;
  entry.path = v[0].get_ref<const std::string&>();
  entry.hash = v[1].get_ref<const std::string&>();
  return true;
}

// The member `key`, or null when the payload has none (a payload that is
// not an object has no members).
const json* member(const json& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

template <class T>
ArgRead<T> refuse(std::string_view key, std::string_view command, std::string_view detail) {
  ArgRead<T> r;
  r.error = invalid_args(key, command, detail);
  return r;
}

// An optional unsigned argument: absent or null is none.
bool read_optional_u64(const json& payload, std::string_view key, std::optional<std::uint64_t>& out,
                       std::string& detail) {
  const json* v = member(payload, key);
  if (!v || v->is_null()) return true;
  std::uint64_t n = 0;
  if (!read_u64(*v, n, detail)) return false;
  out = n;
  return true;
}

}  // namespace

std::string state_not_managed(std::string_view field, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
      "this command",
      field, command);
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

ArgRead<std::vector<std::string>> read_keep(const json* payload) {
  using R = std::vector<std::string>;
  constexpr std::string_view key = "keep";
  if (!payload) return refuse<R>(key, k_asset_gc, bytes_payload(k_asset_gc, key));
  const json* v = member(*payload, key);
  if (!v) return refuse<R>(key, k_asset_gc, missing_key(k_asset_gc, key));
  if (!v->is_array()) return refuse<R>(key, k_asset_gc, type_mismatch("array", v->type_name()));
  R keep;
  keep.reserve(v->size());
  for (const auto& element : *v) {
    if (!element.is_string()) {
      return refuse<R>(key, k_asset_gc, type_mismatch("string", element.type_name()));
    }
    keep.push_back(element.get_ref<const std::string&>());
  }
  ArgRead<R> r;
  r.value = std::move(keep);
  return r;
}

namespace {

// Follows the parse with a depth count: the root object's members are at
// depth 1, the elements of `keep` at depth 2; everything deeper is skipped.
class KeepReader final : public nlohmann::json_sax<json> {
 public:
  KeepReader(const std::function<void(std::string&&)>& add, const std::function<void()>& clear)
      : m_add(add), m_clear(clear) {}

  bool null() override { return scalar("null", nullptr); }
  bool boolean(bool) override { return scalar("boolean", nullptr); }
  bool number_integer(number_integer_t) override { return scalar("number", nullptr); }
  bool number_unsigned(number_unsigned_t) override { return scalar("number", nullptr); }
  bool number_float(number_float_t, const string_t&) override { return scalar("number", nullptr); }
  bool string(string_t& value) override { return scalar("string", &value); }
  bool binary(binary_t&) override { return scalar("binary", nullptr); }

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
  bool start_array(std::size_t) override {
    bool opens_keep = m_at_keep;
    container("array");
    ++m_depth;
    if (opens_keep) m_in_keep = true;
    return true;
  }
  bool end_array() override {
    --m_depth;
    if (m_in_keep && m_depth == 1) m_in_keep = false;
    return true;
  }
  bool key(string_t& name) override {
    if (m_depth == 1 && m_root_object && name == "keep") {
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
    m_parse_error = ex.what();
    return false;
  }

  ArgRead<std::size_t> result() const {
    constexpr std::string_view key = "keep";
    if (!m_parse_error.empty()) return refuse<std::size_t>(key, k_asset_gc, m_parse_error);
    if (!m_found) return refuse<std::size_t>(key, k_asset_gc, missing_key(k_asset_gc, key));
    if (!m_detail.empty()) return refuse<std::size_t>(key, k_asset_gc, m_detail);
    ArgRead<std::size_t> r;
    r.value = m_count;
    return r;
  }

 private:
  // A container opening where keep's value or one of its elements stands.
  void container(std::string_view type) {
    if (m_at_keep) {
      m_at_keep = false;
      if (type != "array") m_detail = type_mismatch("array", type);
    } else if (m_in_keep && m_depth == 2 && m_detail.empty()) {
      m_detail = type_mismatch("string", type);
    }
  }
  bool scalar(std::string_view type, string_t* text) {
    if (m_at_keep) {
      m_at_keep = false;
      m_detail = type_mismatch("array", type);
    } else if (m_in_keep && m_depth == 2 && m_detail.empty()) {
      if (text) {
        m_add(std::move(*text));
        ++m_count;
      } else {
        m_detail = type_mismatch("string", type);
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

}  // namespace

ArgRead<std::size_t> read_keep_text(std::string_view json_text,
                                    const std::function<void(std::string&&)>& add,
                                    const std::function<void()>& clear) {
  KeepReader reader(add, clear);
  json::sax_parse(json_text, &reader);
  return reader.result();
}

ArgRead<PrefetchArgs> read_prefetch_args(const std::string* json_text) {
  constexpr std::string_view command = k_asset_prefetch_start;
  if (!json_text) {
    return refuse<PrefetchArgs>("entries", command, bytes_payload(command, "entries"));
  }
  json tree;
  try {
    tree = json::parse(*json_text);
  } catch (const json::exception& e) {
    return refuse<PrefetchArgs>("entries", command, e.what());
  }
  const json* payload = &tree;
  PrefetchArgs args;
  std::string detail;

  const json* entries = member(*payload, "entries");
  if (!entries) return refuse<PrefetchArgs>("entries", command, missing_key(command, "entries"));
  if (!entries->is_array()) {
    return refuse<PrefetchArgs>("entries", command, type_mismatch("array", entries->type_name()));
  }
  args.entries.reserve(entries->size());
  for (const auto& element : *entries) {
    PrefetchEntry entry;
    if (!read_entry(element, entry, detail))
      return refuse<PrefetchArgs>("entries", command, detail);
    args.entries.push_back(std::move(entry));
  }
  if (!read_optional_u64(*payload, "lanes", args.lanes, detail)) {
    return refuse<PrefetchArgs>("lanes", command, detail);
  }
  if (!read_optional_u64(*payload, "head", args.head, detail)) {
    return refuse<PrefetchArgs>("head", command, detail);
  }
  ArgRead<PrefetchArgs> r;
  r.value = std::move(args);
  return r;
}

}  // namespace quillmarch
