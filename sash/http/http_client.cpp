#include "sash/http/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include "sash/base/ascii.h"
#include "sash/base/file.h"

// One thread per client drives its multi handle with curl_multi_poll and is
// woken by curl_multi_wakeup when a transfer is added or cancelled. That keeps
// every curl call on one thread (the multi handle is not thread-safe), needs
// no socket bookkeeping against asio's reactor, and leaves the runtime's
// workers free: a waiting task holds no thread, and completions are posted
// to the task's own executor.

namespace sash::http {

namespace {

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

void global_init_once() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)code;  // a failure shows up as curl_easy_init returning null
}

using Outcome = sash::expected<Response, Failure>;

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A browser's limit; stops redirect loops.
constexpr int k_max_redirects = 20;

// Sets what every GET of this client shares, once per easy handle.
void configure(CURL* e, const Client::Shared& shared);

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};

// A redirect's Location read against the URL that answered with it, in the
// form the client sends; fails with the client's text.
Result<std::string> resolve_location(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return fail("not enough memory for the redirect");
  CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0);
  if (code == CURLUE_OK) {
    code = curl_url_set(url.get(), CURLUPART_URL, location.c_str(),
                        CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE);
  }
  char* text = nullptr;
  if (code == CURLUE_OK) code = curl_url_get(url.get(), CURLUPART_URL, &text, 0);
  if (code != CURLUE_OK) {
    return fail(
        fmt::format("cannot follow the redirect to {}: {}", location, curl_url_strerror(code)));
  }
  std::unique_ptr<char, CurlFree> owned(text);
  return normalize_url(owned.get());
}

}  // namespace

// One GET in flight. Owned by the client thread once submitted.
struct Transfer {
  EasyHandle easy;
  std::string url;
  Response response;
  char error[CURL_ERROR_SIZE] = {};
  // Head tracking, to tell a failure before the final head from one after.
  long head_status = 0;
  bool head_has_location = false;
  std::string location;     // the head's first Location value, trimmed
  bool final_head = false;  // a head that is not informational and not followed
  long informational = 0;   // the last 1xx status seen
  // The head's Content-Length, and what was wrong with it (a static text).
  std::optional<std::uint64_t> content_length;
  const char* length_fault = nullptr;
  // The head was a redirect to follow: the transfer was ended there, its
  // body never read, and the next GET goes to `location`.
  bool follow = false;
  int redirects = 0;  // followed so far
  // The final head's status is not a success: the transfer was ended there
  // and its body never read.
  bool status_only = false;
  // Set by a callback that ended the transfer itself (a static text).
  const char* fault = nullptr;
  bool in_multi = false;  // touched by the client thread only
  bool done = false;      // touched by the client thread only
  // Completed once, by the client thread; the GET's awaiting task may be
  // gone by then (the app ended with downloads in flight).
  Completer<Outcome> completion;

  // Points the handle at `url` with nothing left of an earlier head: for
  // the first request and for each redirect.
  void start_request() {
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    // Over TLS, ALPN tells at the handshake whether a connection multiplexes,
    // so waiting for it costs little and saves connections. Plain http is
    // HTTP/1.1 here, where waiting would serialise transfers on one response.
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, url.starts_with("https:") ? 1L : 0L);
    error[0] = '\0';
    head_status = 0;
    head_has_location = false;
    location.clear();
    final_head = false;
    informational = 0;
    content_length.reset();
    length_fault = nullptr;
    follow = false;
    status_only = false;
    fault = nullptr;
    response.body.clear();
  }
};

struct Client::Shared {
  ClientOptions options;
  std::string ca_blob;  // system bundle plus the extra anchor; empty without one
  MultiHandle multi;

  std::mutex mutex;
  std::vector<std::shared_ptr<Transfer>> submitted;  // guarded by mutex
  std::vector<std::shared_ptr<Transfer>> cancelled;  // guarded by mutex
  bool stopping = false;                             // guarded by mutex

  // Set while the client thread is in (or about to enter) curl_multi_poll:
  // only then does new work need to wake it.
  std::atomic<bool> polling{false};

  // Easy handles of ended transfers, configured and kept for the next GET:
  // they keep their receive buffer, so a GET allocates no handle.
  std::mutex idle_mutex;
  std::vector<EasyHandle> idle;  // guarded by idle_mutex
  static constexpr std::size_t k_max_idle = 64;

  // A kept handle, else a new one configured for this client; null when
  // libcurl cannot make one.
  EasyHandle take_easy() {
    {
      std::lock_guard lock(idle_mutex);
      if (!idle.empty()) {
        EasyHandle e = std::move(idle.back());
        idle.pop_back();
        return e;
      }
    }
    EasyHandle e(curl_easy_init());
    if (e) configure(e.get(), *this);
    return e;
  }

  void give_back(EasyHandle e) {
    // Nothing of the ended transfer stays reachable from the handle.
    curl_easy_setopt(e.get(), CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(e.get(), CURLOPT_PRIVATE, nullptr);
    curl_easy_setopt(e.get(), CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(e.get(), CURLOPT_HEADERDATA, nullptr);
    std::lock_guard lock(idle_mutex);
    if (idle.size() < k_max_idle) idle.push_back(std::move(e));
  }

  // Touched by the client thread only.
  std::vector<std::shared_ptr<Transfer>> active;
  std::thread thread;

  ~Shared() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    if (multi) curl_multi_wakeup(multi.get());
    if (thread.joinable()) thread.join();
  }

  void submit(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(mutex);
      if (!stopping) {
        submitted.push_back(std::move(t));
        t = nullptr;
      }
    }
    if (t) {
      finish_now(*t, sash::unexpected(Failure{FailureStage::request, "client shut down", 0}));
      return;
    }
    wake();
  }

  void cancel(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(mutex);
      cancelled.push_back(std::move(t));
    }
    wake();
  }

  // Called after queueing work. The client thread sets `polling` before it
  // looks at the queues, so either it sees the work or this sees the flag.
  void wake() {
    if (polling.load()) curl_multi_wakeup(multi.get());
  }

  static void finish_now(Transfer& t, Outcome outcome) {
    if (t.done) return;
    t.done = true;
    auto completion = std::move(t.completion);
    completion.complete(std::move(outcome));
  }

  void detach(Transfer& t) {
    if (!t.in_multi) return;
    curl_multi_remove_handle(multi.get(), t.easy.get());
    t.in_multi = false;
    std::erase_if(active, [&](const auto& p) { return p.get() == &t; });
  }

  void start(const std::shared_ptr<Transfer>& t) {
    if (t->done) return;  // cancelled before it started
    CURLMcode code = curl_multi_add_handle(multi.get(), t->easy.get());
    if (code != CURLM_OK) {
      finish_now(*t,
                 sash::unexpected(Failure{FailureStage::request, curl_multi_strerror(code), 0}));
      return;
    }
    t->in_multi = true;
    active.push_back(t);
  }

  void on_done(Transfer& t, CURLcode result) {
    auto keep = [&] {
      for (auto& p : active) {
        if (p.get() == &t) return p;
      }
      return std::shared_ptr<Transfer>();
    }();
    detach(t);
    if (t.follow) {
      follow_redirect(keep);
      return;
    }
    if (t.status_only) {
      Response r;
      r.status = static_cast<std::uint16_t>(t.head_status);
      char* effective = nullptr;
      curl_easy_getinfo(t.easy.get(), CURLINFO_EFFECTIVE_URL, &effective);
      r.effective_url = effective ? effective : t.url;
      give_back(std::move(t.easy));
      finish_now(t, std::move(r));
      return;
    }
    if (result == CURLE_OK && t.content_length && t.head_status != 204 &&
        *t.content_length != t.response.body.size()) {
      // libcurl lets a chunked body pass whatever length the head gave.
      t.fault = "the body's length differs from its Content-Length";
      result = CURLE_WRITE_ERROR;
    }
    if (result == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
      char* effective = nullptr;
      curl_easy_getinfo(t.easy.get(), CURLINFO_EFFECTIVE_URL, &effective);
      t.response.status = static_cast<std::uint16_t>(status);
      if (effective) t.response.effective_url = effective;
      give_back(std::move(t.easy));
      finish_now(t, std::move(t.response));
      return;
    }
    std::string message = t.fault      ? std::string(t.fault)
                          : t.error[0] ? std::string(t.error)
                                       : curl_easy_strerror(result);
    char* effective = nullptr;
    curl_easy_getinfo(t.easy.get(), CURLINFO_EFFECTIVE_URL, &effective);
    std::string effective_url = effective ? effective : t.url;
    give_back(std::move(t.easy));
    // libcurl refuses a Content-Length that does not start with a number
    // itself, before the line reaches on_header; the head was a success's,
    // so it fails as the body it could not delimit.
    const bool refused_success_head =
        result == CURLE_WEIRD_SERVER_REPLY && t.head_status >= 200 && t.head_status <= 299;
    if (t.final_head || refused_success_head) {
      finish_now(t, sash::unexpected(Failure{FailureStage::body, std::move(message),
                                             static_cast<std::uint16_t>(t.head_status)}));
      return;
    }
    if (t.informational != 0) {
      // The server's last word was an informational head and nothing final
      // followed: that head is the response.
      Response r;
      r.status = static_cast<std::uint16_t>(t.informational);
      r.effective_url = std::move(effective_url);
      finish_now(t, std::move(r));
      return;
    }
    finish_now(t, sash::unexpected(Failure{FailureStage::request, std::move(message), 0}));
  }

  // Sends the GET on to the redirect's target with the same handle. libcurl
  // would read the redirect's whole body first to keep its connection;
  // ended at the head, the connection is dropped instead.
  void follow_redirect(const std::shared_ptr<Transfer>& t) {
    auto fail_request = [&](std::string message) {
      give_back(std::move(t->easy));
      finish_now(*t, sash::unexpected(Failure{FailureStage::request, std::move(message), 0}));
    };
    if (t->redirects == k_max_redirects) {
      fail_request(fmt::format("Maximum ({}) redirects followed", k_max_redirects));
      return;
    }
    ++t->redirects;
    auto next = resolve_location(t->url, t->location);
    if (!next) {
      fail_request(next.error().message());
      return;
    }
    // A scheme other than http(s) gets through here and is refused by the
    // handle's protocol list when it starts.
    t->url = std::move(*next);
    t->start_request();
    start(t);
  }

  void run() {
    while (true) {
      std::vector<std::shared_ptr<Transfer>> add, drop;
      bool stop;
      {
        std::lock_guard lock(mutex);
        add.swap(submitted);
        drop.swap(cancelled);
        stop = stopping;
      }
      for (auto& t : add) start(t);
      for (auto& t : drop) {
        detach(*t);
        finish_now(*t, sash::unexpected(Failure{FailureStage::request, "operation cancelled", 0}));
      }
      if (stop) break;
      int running = 0;
      curl_multi_perform(multi.get(), &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* t = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
        on_done(*t, msg->data.result);
      }
      polling.store(true);
      bool pending;
      {
        std::lock_guard lock(mutex);
        pending = stopping || !submitted.empty() || !cancelled.empty();
      }
      if (!pending) curl_multi_poll(multi.get(), nullptr, 0, 60'000, nullptr);
      polling.store(false);
    }
    // Shutting down: every transfer still open fails.
    auto rest = std::move(active);
    for (auto& t : rest) {
      curl_multi_remove_handle(multi.get(), t->easy.get());
      t->in_multi = false;
      finish_now(*t, sash::unexpected(Failure{FailureStage::request, "client shut down", 0}));
    }
    std::vector<std::shared_ptr<Transfer>> late;
    {
      std::lock_guard lock(mutex);
      late.swap(submitted);
    }
    for (auto& t : late) {
      finish_now(*t, sash::unexpected(Failure{FailureStage::request, "client shut down", 0}));
    }
  }
};

namespace {

// The most a body reserves before its bytes arrive: an announced length
// is only a claim, and up to 4 GiB of it would be taken at once.
constexpr std::size_t k_max_reserve = 8u << 20;

// libcurl's callbacks let no exception out: one that cannot store what
// arrived ends its transfer, which then fails at the body.
size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  auto& body = t->response.body;
  try {
    if (body.empty()) {
      curl_off_t length = -1;
      curl_easy_getinfo(t->easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      if (length > 0) {
        body.reserve(std::min(static_cast<std::uint64_t>(length), std::uint64_t{k_max_reserve}));
      }
    }
    body.insert(body.end(), reinterpret_cast<const std::uint8_t*>(data),
                reinterpret_cast<const std::uint8_t*>(data) + n);
  } catch (...) {
    Bytes().swap(body);  // give the memory back now, not when the transfer goes
    t->fault = "not enough memory for the body";
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// One Content-Length field value: a list of decimal numbers that must all
// be the same (a list arises when a proxy joins repeated fields). libcurl
// itself reads a prefix of digits and ignores what follows, so "100,5000"
// would be 100 bytes of a 5000-byte body.
void add_content_length(Transfer& t, std::string_view value) {
  if (t.length_fault) return;
  constexpr std::uint64_t k_most = std::numeric_limits<std::int64_t>::max();
  while (true) {
    auto comma = value.find(',');
    std::string_view item = sash::trim_ascii_space(value.substr(0, comma));
    if (item.empty()) {
      t.length_fault = "the Content-Length header is not a decimal number";
      return;
    }
    std::uint64_t number = 0;
    for (char c : item) {
      if (c < '0' || c > '9') {
        t.length_fault = "the Content-Length header is not a decimal number";
        return;
      }
      const auto digit = static_cast<std::uint64_t>(c - '0');
      if (number > (k_most - digit) / 10) {
        t.length_fault = "the Content-Length header is too large";
        return;
      }
      number = number * 10 + digit;
    }
    if (t.content_length && *t.content_length != number) {
      t.length_fault = "the Content-Length header gives different lengths";
      return;
    }
    t.content_length = number;
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

// Ends the transfer at the head it judged. Allocates only the Location
// copy, and lets nothing be thrown out of it.
size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  // Past the final head only trailers come, and they change nothing.
  if (t->final_head) return n;
  if (line.starts_with("HTTP/")) {
    // A new head begins, after an informational one.
    t->head_has_location = false;
    t->location.clear();
    t->content_length.reset();
    t->length_fault = nullptr;
    t->response.body.clear();
    auto sp = line.find(' ');
    long status = 0;
    if (sp != std::string_view::npos) {
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        status = status * 10 + (line[i] - '0');
      }
    }
    t->head_status = status;
  } else if (sash::starts_with_ignoring_case(line, "location:")) {
    if (!t->head_has_location) {
      t->head_has_location = true;
      try {
        t->location = sash::trim_ascii_space(line.substr(9));
      } catch (...) {
        t->fault = "not enough memory for the head";
        return CURL_WRITEFUNC_ERROR;
      }
    }
  } else if (sash::starts_with_ignoring_case(line, "content-length:")) {
    add_content_length(*t, line.substr(15));
  } else if (line == "\r\n" || line == "\n") {
    if (t->head_status >= 100 && t->head_status < 200) {
      t->informational = t->head_status;
    } else if (is_redirect(t->head_status) && !t->location.empty()) {
      // Nobody reads a redirect's body either: the next request goes out
      // now, whatever the body's size or pace.
      t->follow = true;
      return CURL_WRITEFUNC_ERROR;
    } else {
      t->final_head = true;
      if (t->head_status < 200 || t->head_status > 299) {
        // Nobody reads the body of a failure: the transfer ends here,
        // before its first byte, whatever its size or pace.
        t->status_only = true;
        return CURL_WRITEFUNC_ERROR;
      }
      if (t->length_fault && t->head_status != 204) {
        // The body could not be told complete or cut short.
        t->fault = t->length_fault;
        return CURL_WRITEFUNC_ERROR;
      }
    }
  }
  return n;
}

}  // namespace

Result<Client> Client::build(ClientOptions options) {
  global_init_once();
  auto shared = std::make_shared<Shared>();
  if (!options.extra_ca_file.empty()) {
    auto extra = read_file(options.extra_ca_file);
    if (!extra) return fail(fmt::format("cannot read CA file {}", options.extra_ca_file));
    // The blob replaces the default bundle file, so it carries the system
    // bundle too; the default CA directory stays in use.
    EasyHandle probe(curl_easy_init());
    if (!probe) return fail("cannot initialise libcurl");
    char* system_bundle = nullptr;
    curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &system_bundle);
    if (system_bundle) {
      // An unreadable system bundle leaves only the extra certificates.
      if (auto bundle = read_file(system_bundle))
        shared->ca_blob.assign(bundle->begin(), bundle->end());
      if (!shared->ca_blob.empty() && shared->ca_blob.back() != '\n') shared->ca_blob += '\n';
    }
    shared->ca_blob.append(extra->begin(), extra->end());
  }
  shared->options = std::move(options);
  shared->multi.reset(curl_multi_init());
  if (!shared->multi) return fail("cannot initialise libcurl");
  // Keep idle connections to the asset host between bursts of transfers.
  curl_multi_setopt(shared->multi.get(), CURLMOPT_MAXCONNECTS, 64L);
  curl_multi_setopt(shared->multi.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  Shared* raw = shared.get();
  try {
    shared->thread = std::thread([raw] {
      detail::name_this_thread("sash-http");
      raw->run();
    });
  } catch (const std::system_error& e) {
    return fail(
        Error::from_error_code(e.code()).with_context("cannot start the HTTP client thread"));
  }
  Client c;
  c.m_shared = std::move(shared);
  return c;
}

const ClientOptions& Client::options() const {
  static const ClientOptions k_none;
  return m_shared ? m_shared->options : k_none;
}

namespace {

void configure(CURL* e, const Client::Shared& shared) {
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Larger reads mean fewer receive calls and callbacks per body.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 128L * 1024);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed by the client itself (see follow_redirect), and
  // the protocol list above holds for their targets too.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!shared.options.user_agent.empty()) {
    curl_easy_setopt(e, CURLOPT_USERAGENT, shared.options.user_agent.c_str());
  }
  if (!shared.ca_blob.empty()) {
    curl_blob blob{const_cast<char*>(shared.ca_blob.data()), shared.ca_blob.size(),
                   CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
  }
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
}

// Prepares the easy handle of one GET; fails with the client's text.
sash::expected<std::shared_ptr<Transfer>, Failure> make_transfer(Client::Shared& shared,
                                                                 const std::string& url) {
  auto normalized = normalize_url(url);
  if (!normalized)
    return sash::unexpected(Failure{FailureStage::request, normalized.error().message(), 0});
  auto t = std::make_shared<Transfer>();
  t->url = std::move(*normalized);
  t->easy = shared.take_easy();
  if (!t->easy)
    return sash::unexpected(Failure{FailureStage::request, "cannot initialise libcurl", 0});
  CURL* e = t->easy.get();
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  t->start_request();
  return t;
}

}  // namespace

// What a cancellation needs to find the transfer it ends.
struct CancelTarget {
  std::mutex mutex;
  std::weak_ptr<Client::Shared> shared;  // guarded by mutex
  std::weak_ptr<Transfer> transfer;      // guarded by mutex
};

Task<sash::expected<Response, Failure>> Client::get(std::string url) const {
  auto target = std::make_shared<CancelTarget>();
  auto start = [shared = m_shared, url = std::move(url), target](Completer<Outcome> done) mutable {
    if (!shared) {  // a default-constructed Client
      done.complete(
          Outcome(sash::unexpected(Failure{FailureStage::request, "HTTP client not built", 0})));
      return;
    }
    auto transfer = make_transfer(*shared, url);
    if (!transfer) {
      done.complete(Outcome(sash::unexpected(transfer.error())));
      return;
    }
    auto t = std::move(*transfer);
    t->completion = std::move(done);
    {
      std::lock_guard lock(target->mutex);
      target->shared = shared;
      target->transfer = t;
    }
    shared->submit(std::move(t));
  };
  auto on_cancel = [target](const Completer<Outcome>&) {
    std::shared_ptr<Shared> s;
    std::shared_ptr<Transfer> t;
    {
      std::lock_guard lock(target->mutex);
      s = target->shared.lock();
      t = target->transfer.lock();
    }
    if (s && t) s->cancel(std::move(t));
  };
  return await_completion<Outcome>(
      std::move(start),
      [] {
        return Outcome(sash::unexpected(Failure{FailureStage::request, "client shut down", 0}));
      },
      std::move(on_cancel));
}

}  // namespace sash::http
