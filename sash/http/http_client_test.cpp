/*
 * Checks the HTTP client end to end against local servers that script each response: status,
 * headers, raw bytes, bodies held back or cut short. Pure functions (reason phrases, URL
 * normalization) are checked against tables of cases. The fixture tests drive each GET on a small
 * runtime and block the test thread on its future. Other tests check memory limits, thread use,
 * cancellation, lifetime when the runtime or the last client copy goes away, and TLS trust and
 * HTTP/2 multiplexing against a real TLS server.
 */
#include "sash/http/http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include "sash/http/testing/loopback_server.h"
#include "sash/http/testing/nginx_server.h"

namespace sash::http {
namespace {

using testing::LoopbackServer;

// Runs the task on the runtime's threads and blocks the calling thread until it ends; with
// asio::use_future an exception thrown by the task is rethrown from get().
template <class T>
T block_on(Runtime& rt, Task<T> task) {
  return asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
}

// Copies the body bytes into a string so EXPECT_EQ can compare it and print it on failure.
std::string text(const Bytes& b) { return {b.begin(), b.end()}; }

// Takes the Client by value, so the coroutine frame holds its own copy of the shared pool for as
// long as the GET is suspended, whatever happens to the caller's copy.
Task<sash::expected<Response, Failure>> get(Client client, std::string url) {
  auto op = client.get(std::move(url));
  auto r = co_await std::move(op);
  co_return r;
}

// 199 and 299 lie inside the informational and success ranges yet have no registered phrase, so
// being in a range is not enough to get one.
TEST(ReasonPhrase, KnownAndUnknown) {
  const std::pair<std::uint16_t, std::string_view> cases[] = {
      {200, "OK"},
      {299, "<unknown status code>"},
      {304, "Not Modified"},
      {404, "Not Found"},
      {199, "<unknown status code>"},
      {0, "<unknown status code>"},
      {300, "Multiple Choices"},
      {503, "Service Unavailable"},
      {999, "<unknown status code>"},
  };
  for (auto [status, phrase] : cases) EXPECT_EQ(reason_phrase(status), phrase) << status;
}

TEST(NormalizeUrl, FollowsTheUrlStandardWhereLibcurlDiffers) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Each input is paired with the exact text libcurl should be given; the trailing comments name
  // the rule each case covers.
  const Case cases[] = {
      {"https://h.example/a.png", "https://h.example/a.png"},
      {"https://h.example", "https://h.example/"},
      {"https://h.example/", "https://h.example/"},
      {"  \x01https://h.example/a \x1f ", "https://h.example/a"},      // outer C0 and blanks go
      {"https://h.example/a b?c d", "https://h.example/a%20b?c%20d"},  // inner blanks encoded
      {"https://h.ex\tample/a\nb\r", "https://h.example/ab"},          // tabs and newlines go
      {"https://h.example/a#frag?x", "https://h.example/a"},           // fragment not sent
      {"https://h.example/a?v=1#f", "https://h.example/a?v=1"},
      {"https://h.example/\xc3\xa9?\xc3\xa9", "https://h.example/%C3%A9?%C3%A9"},
      {"https://h.example/\"<>`{}", "https://h.example/%22%3C%3E%60%7B%7D"},
      {"https://h.example/?\"<>`{}'", "https://h.example/?%22%3C%3E`{}%27"},
      {"https://h.example/a%20b%zz", "https://h.example/a%20b%zz"},  // no double encoding
      {"https:\\\\h.example\\a\\b", "https://h.example/a/b"},        // backslash is '/'
      {"https:h.example/a", "https://h.example/a"},
      {"https:///h.example/a", "https://h.example/a"},
      {"HTTPS://H.Example:443/A", "https://h.example/A"},  // default port dropped
      {"http://h.example:80/", "http://h.example/"},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080/x"},
      {"http://[::1]:8080/x", "http://[::1]:8080/x"},
      {"https://h.example/a/./b/../c", "https://h.example/a/c"},
      {"https://h.example/a/%2e%2E/b/.", "https://h.example/b/"},
      {"https://h.example/../..", "https://h.example/"},
      {"https://h.example//a", "https://h.example//a"},
      {"https://h.example/a?b?c/../d", "https://h.example/a?b?c/../d"},  // the query is kept
      {"https://u ser@h.example/", "https://u%20ser@h.example/"},
  };
  for (const auto& c : cases) {
    auto r = normalize_url(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error();
    EXPECT_EQ(*r, c.out) << c.in;
  }
  // Rejected inputs: empty or blank text, no scheme, no host, a port above 65535 or with a
  // non-digit, a space or non-ASCII bytes in the host, and an unclosed IPv6 bracket.
  for (std::string_view bad :
       {"", "   ", "/relative", "h.example/a", "https://", "https:///", "https://h.example:99999/",
        "https://h.example:8a/", "https://h ost/", "https://h\xc3\xa9.example/", "https://[::1/"}) {
    EXPECT_FALSE(normalize_url(bad)) << bad;
  }
}

// Each test gets a fresh loopback server and a client built with a fixed user agent and no extra
// trust anchor.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = LoopbackServer::start();
    ASSERT_TRUE(s) << s.error();
    m_server = std::move(*s);
    auto c = Client::build({"Quillmarch-test/1", {}});
    ASSERT_TRUE(c) << c.error();
    m_client = std::move(*c);
  }

  // Blocks the test thread until the GET ends, so a fixture test reads like straight-line code.
  sash::expected<Response, Failure> fetch(std::string url) {
    return block_on(m_runtime, get(m_client, std::move(url)));
  }

  // Declared first, so it is destroyed last, after the client and the server.
  Runtime m_runtime{Runtime::Options{2, 2}};
  std::unique_ptr<LoopbackServer> m_server;
  Client m_client;
};

TEST_F(ClientTest, GetReturnsStatusBodyAndSendsUserAgent) {
  // The body holds a zero byte and a 0xff byte, so any handling that stops at a NUL or treats
  // bytes as signed text would change it.
  m_server->serve("/a.bin", {.body = std::string("\0\x01\xff", 3)});
  auto r = fetch(m_server->url("/a.bin?v=1"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(text(r->body), std::string("\0\x01\xff", 3));
  EXPECT_EQ(r->effective_url, m_server->url("/a.bin?v=1"));
  auto seen = m_server->received();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  // The query is part of the request target that reaches the server.
  EXPECT_EQ(seen[0].target, "/a.bin?v=1");
  bool agent = false;
  for (const auto& h : seen[0].headers) {
    if (h.name == "User-Agent") agent = h.value == "Quillmarch-test/1";
  }
  EXPECT_TRUE(agent);
}

TEST_F(ClientTest, NonSuccessStatusesAreResponses) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string expected_body;
  };
  // 299 is still inside 200..299, so its body is read; 300, 304, 404 and 503 complete with an
  // empty body even when the server sent one.
  const Case cases[] = {
      // Outside 200..299 the body is never read.
      {200, "", ""}, {204, "", ""},        {299, "x", "x"},   {300, "choices", ""},
      {304, "", ""}, {404, "missing", ""}, {503, "busy", ""},
  };
  for (const auto& c : cases) {
    auto path = fmt::format("/s{}", c.status);
    m_server->serve(path, {.status = c.status, .body = c.body});
    auto r = fetch(m_server->url(path));
    ASSERT_TRUE(r) << c.status << ": " << r.error().message;
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(text(r->body), c.expected_body) << c.status;
  }
}

// The server sends the head and holds the body back: a failure status
// completes while the body is still held, a success waits for its body.
TEST_F(ClientTest, AFailureStatusCompletesAtItsHeadWithoutTheBody) {
  for (std::uint16_t status : {404, 300, 503}) {
    auto path = fmt::format("/held{}", status);
    // A 1 MiB body held back after the head: the GET can only finish at this point if it never
    // waits for the body.
    m_server->serve(path, {.status = status, .body = std::string(1 << 20, 'x'), .hold_body = true});
    auto r = fetch(m_server->url(path));
    ASSERT_TRUE(r) << status << ": " << r.error().message;
    EXPECT_EQ(r->status, status);
    EXPECT_TRUE(r->body.empty()) << status;
    // Completed with nothing released: the body is still held back.
    EXPECT_TRUE(m_server->wait_for_held(1)) << status;
    m_server->release(1);
  }

  m_server->serve("/ok", {.body = "body", .hold_body = true});
  // Spawned rather than blocked on, so the test thread can look at the future while the body is
  // still held.
  auto pending =
      asio::co_spawn(m_runtime.executor(), get(m_client, m_server->url("/ok")), asio::use_future);
  ASSERT_TRUE(m_server->wait_for_held(1));
  // A zero wait reports timeout only if the success is still waiting for its body.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  m_server->release(1);
  auto ok = pending.get();
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(text(ok->body), "body");
}

TEST_F(ClientTest, InformationalHeadsAreNotTheFinalStatus) {
  // 199 followed by a final head: the final one counts.
  m_server->serve("/then-ok", {.raw = "HTTP/1.1 199 Early\r\n\r\n"
                                      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"});
  auto r = fetch(m_server->url("/then-ok"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(text(r->body), "ok");

  // 199 and then the server hangs up: the 199 was its only answer.
  m_server->serve("/only", {.raw = "HTTP/1.1 199 Early\r\n\r\n"});
  r = fetch(m_server->url("/only"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 199);
  EXPECT_TRUE(r->body.empty());
}

TEST_F(ClientTest, BodyCutShortIsABodyFailure) {
  // 400 of 1000 bytes then the connection closes; the failure still carries the 200 of the head,
  // so a caller can judge the status first.
  m_server->serve("/cut", {.body = std::string(1000, 'x'), .cut_after = 400});
  auto r = fetch(m_server->url("/cut"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, FailureStage::body);
  EXPECT_EQ(r.error().status, 200);
  EXPECT_FALSE(r.error().message.empty());
}

// An announced length is only reserved up to a bound, and a body that
// cannot be stored ends its own transfer as a body failure, never the
// process. In a child process under an address-space limit; the
// sanitizers' shadow memory cannot live under one.
TEST(ClientMemory, AnnouncedLengthsAndFailedAllocationsEndOnlyTheirTransfer) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an address-space limit and the sanitizers do not mix";
#else
  // The threadsafe style starts the death test in a fresh process instead of forking one that
  // already runs threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each early exit code (2 to 5) names the step that failed, and std::_Exit skips destructors and
  // atexit handlers in the child.
  auto child = [] {
    auto server = LoopbackServer::start();
    auto client = Client::build({"Quillmarch-test/1", {}});
    if (!server || !client) std::_Exit(2);
    Runtime rt{Runtime::Options{2, 2}};
    // 512 MiB built before the limit is set, so it is counted in the size the limit is derived
    // from.
    const std::string big(512u << 20, 'x');
    (*server)->serve("/warm", {.body = "warm"});
    (*server)->serve("/liar", {.raw = "HTTP/1.1 200 OK\r\nContent-Length: 4294967295\r\n\r\nabc"});
    (*server)->serve("/big",
                     {.raw = "HTTP/1.1 200 OK\r\nContent-Length: 4294967295\r\n\r\n" + big});
    // Every thread and arena of the test exists before the limit is set.
    if (!block_on(rt, get(*client, (*server)->url("/warm")))) std::_Exit(3);
    // The first field of /proc/self/statm is the total program size in pages; with 100000 pages of
    // 4096 bytes the limit would be about 390 MiB plus 256 MiB.
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t limit =
        static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (256u << 20);
    const rlimit lim{limit, limit};
    // Soft and hard limits are equal, so the child cannot raise them again.
    if (::setrlimit(RLIMIT_AS, &lim) != 0) std::_Exit(4);
    for (const char* path : {"/liar", "/big"}) {
      auto r = block_on(rt, get(*client, (*server)->url(path)));
      // Only a body-stage failure counts; a success or a request-stage failure ends the child with
      // code 5.
      if (r || r.error().stage != FailureStage::body) std::_Exit(5);
      std::fprintf(stderr, "%s: %s\n", path, r.error().message.c_str());
    }
    std::_Exit(0);
  };
  // The expected stderr must contain the message from /big, the transfer that really outgrows the
  // limit.
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "/big: not enough memory for the body");
#endif
}

TEST_F(ClientTest, RequestFailures) {
  // A port nobody listens on: bind one, then close it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // A zeroed address has port 0, so bind picks a free port, which getsockname then reads back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  auto refused = fetch(fmt::format("http://127.0.0.1:{}/x", ntohs(addr.sin_port)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().stage, FailureStage::request);
  EXPECT_FALSE(refused.error().message.empty());

  // The server hangs up in the middle of the status line, so no whole head arrives and the failure
  // is at the request stage.
  m_server->serve("/hangup", {.raw = "HTTP/1.1 20"});  // no whole head
  for (const std::string& url :
       {m_server->url("/hangup"), std::string("not a url"), std::string("ftp://127.0.0.1/x"),
        std::string("file:///etc/passwd")}) {
    auto r = fetch(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().stage, FailureStage::request) << url;
  }

  // A default-constructed Client has no shared state; its get fails instead of touching a pool.
  auto unbuilt = block_on(m_runtime, get(Client(), m_server->url("/")));
  ASSERT_FALSE(unbuilt);
  EXPECT_EQ(unbuilt.error().message, "HTTP client not built");
}

TEST_F(ClientTest, FollowsRedirectsAndReportsTheFinalStatus) {
  m_server->serve("/new", {.body = "moved here"});
  // The chain is /older (307 to an absolute URL) then /old (301) then /new; effective_url reports
  // the last one.
  m_server->redirect("/old", "/new", 301);
  m_server->redirect("/older", m_server->url("/old"), 307);
  m_server->redirect("/gone", "/missing", 302);
  auto r = fetch(m_server->url("/older"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(text(r->body), "moved here");
  EXPECT_EQ(r->effective_url, m_server->url("/new"));

  // /gone redirects to a path the server does not serve, so the followed redirect ends in a 404
  // Response, not a Failure.
  r = fetch(m_server->url("/gone"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);

  // A redirect to itself ends as a failure rather than looping forever.
  m_server->redirect("/loop", "/loop");
  r = fetch(m_server->url("/loop"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, FailureStage::request);

  // A redirect away from http(s) is not followed.
  m_server->redirect("/file", "file:///etc/passwd");
  r = fetch(m_server->url("/file"));
  EXPECT_FALSE(r);
}

// Every 3xx body is held back by the server: a redirect that is followed
// moves on, and one that is not ends at its head, both before the body is
// let go. The wait is bounded only so that a fault fails instead of hanging.
TEST_F(ClientTest, RedirectBodiesAreNeverRead) {
  struct Case {
    std::uint16_t status;
    std::string location;
    std::uint16_t expected_status;
    std::string expected_body;
  };
  // An empty or blank Location and a 300 are not followed and end at their own head; every other
  // case reaches /target with its body.
  const Case cases[] = {
      {302, "", 302, ""},
      {302, "   ", 302, ""},  // blank is empty
      {302, "/target", 200, "here"},
      {301, "target", 200, "here"},  // relative to the redirecting path
      {307, m_server->url("/target?x=1"), 200, "here"},
      {308, "//127.0.0.1:" + std::to_string(m_server->port()) + "/target", 200, "here"},
      {303, "/target", 200, "here"},
      {300, "/target", 300, ""},  // not a redirect that is followed
  };
  m_server->serve("/target", {.body = "here"});
  int n = 0;
  for (const auto& c : cases) {
    auto path = fmt::format("/r{}", n++);
    m_server->serve(path, {.status = c.status,
                           .headers = {{"Location", c.location}},
                           .body = std::string(1000, 'x'),
                           .hold_body = true});
    auto pending =
        asio::co_spawn(m_runtime.executor(), get(m_client, m_server->url(path)), asio::use_future);
    // The ten-second wait happens before anything is released, so a GET that waits for the 3xx
    // body times out here.
    const bool ended = pending.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(ended) << path << " waited for the redirect's body";
    // True here means the redirect's own body was still held when the GET ended.
    EXPECT_TRUE(m_server->wait_for_held(1)) << path;  // nothing was released before
    m_server->release(1);
    auto r = pending.get();
    ASSERT_TRUE(r) << path << ": " << r.error().message;
    EXPECT_EQ(r->status, c.expected_status) << path;
    EXPECT_EQ(text(r->body), c.expected_body) << path;
  }
}

// The limit of followed redirects is twenty, as in a browser.
TEST_F(ClientTest, FollowsTwentyRedirectsAndNoMore) {
  m_server->serve("/end", {.body = "end"});
  for (int i = 0; i < 21; ++i) {
    // /a0 to /a19 redirect 20 times before reaching /end; /b0 to /b20 need 21, one more than
    // allowed. The extra /a20 is never requested.
    m_server->redirect(fmt::format("/a{}", i), i == 19 ? "/end" : fmt::format("/a{}", i + 1));
    m_server->redirect(fmt::format("/b{}", i), i == 20 ? "/end" : fmt::format("/b{}", i + 1));
  }
  auto r = fetch(m_server->url("/a0"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(text(r->body), "end");
  EXPECT_EQ(r->effective_url, m_server->url("/end"));

  r = fetch(m_server->url("/b0"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, FailureStage::request);
  // The message is libcurl's own text for hitting the limit.
  EXPECT_EQ(r.error().message, "Maximum (20) redirects followed");
}

// The body is the asset's bytes exactly: a length that libcurl would read
// loosely (a prefix of digits, a number it cannot hold) or that the body
// does not match ends the GET as a body failure.
TEST_F(ClientTest, ContentLengthMustBeOneNumberTheBodyMatches) {
  struct Case {
    std::string head;  // the length lines
    std::string body;  // sent in full, then the connection closes
    bool ok;
  };
  const std::string five_thousand(5000, 'x');
  // Accepted: surrounding blanks, leading zeros, and the same number repeated in a list or a
  // second header. Rejected: differing numbers, any other notation, an empty value, a value above
  // the signed 64-bit range, a body shorter than announced, and a length sent together with
  // chunked encoding.
  const Case cases[] = {
      {"Content-Length: 3\r\n", "abc", true},
      {"Content-Length:  3 \r\n", "abc", true},  // blanks around it
      {"Content-Length: 003\r\n", "abc", true},
      {"Content-Length: 3, 3\r\n", "abc", true},  // the same number twice
      {"Content-Length: 3\r\ncontent-length: 3\r\n", "abc", true},
      {"Content-Length: 100,5000\r\n", five_thousand, false},
      {"Content-Length: 100\r\nContent-Length: 5000\r\n", five_thousand, false},
      {"Content-Length: 1e3\r\n", std::string(1000, 'x'), false},
      {"Content-Length: 0x3\r\n", "abc", false},
      {"Content-Length: +3\r\n", "abc", false},
      {"Content-Length: 3 3\r\n", "abc", false},
      {"Content-Length: 3,\r\n", "abc", false},
      {"Content-Length: -1\r\n", "abc", false},
      {"Content-Length: abc\r\n", "abc", false},
      {"Content-Length:\r\n", "abc", false},
      {"Content-Length: 9223372036854775808\r\n", "abc", false},  // 2^63
      {"Content-Length: 99999999999999999999999\r\n", "abc", false},
      {"Content-Length: 10\r\n", "abc", false},  // cut short
      {"Transfer-Encoding: chunked\r\nContent-Length: 2\r\n", "3\r\nabc\r\n0\r\n\r\n", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto path = fmt::format("/len{}", n++);
    // A raw response: the head lines, the blank line, then the body, after which the server closes
    // the connection.
    m_server->serve(path, {.raw = "HTTP/1.1 200 OK\r\n" + c.head + "\r\n" + c.body});
    auto r = fetch(m_server->url(path));
    if (c.ok) {
      ASSERT_TRUE(r) << c.head << r.error().message;
      EXPECT_EQ(text(r->body), c.body) << c.head;
      continue;
    }
    // A wrong success is reported with its size rather than with ASSERT, so the remaining cases
    // still run.
    if (r) {
      ADD_FAILURE() << c.head << "gave " << r->body.size() << " bytes";
      continue;
    }
    EXPECT_EQ(r.error().stage, FailureStage::body) << c.head << r.error().message;
    EXPECT_EQ(r.error().status, 200) << c.head;
    EXPECT_FALSE(r.error().message.empty()) << c.head;
  }
}

TEST_F(ClientTest, SendsTheNormalizedUrl) {
  // The served path is raw text; since the client sends it percent-encoded, this route is never
  // matched and the request gets a 404, which is still a Response.
  m_server->serve("/a b/\xc3\xa9", {.body = "never matched: the target is encoded"});
  // Each case pairs a URL as given with the request target the server must see after
  // normalization.
  const std::pair<std::string, std::string> cases[] = {
      // (append, not '+': g++ 12 warns falsely on " " + string)
      {std::string(" ").append(m_server->url("/a b/\xc3\xa9?q r=\xc3\xa9#frag")).append("\n"),
       "/a%20b/%C3%A9?q%20r=%C3%A9"},
      {"http:\\\\127.0.0.1:" + std::to_string(m_server->port()) + "\\x\\y", "/x/y"},
      {m_server->url("/a\tb/./c/../d"), "/ab/d"},
  };
  for (const auto& [url, target] : cases) {
    // Counting requests first lets the last received request be tied to this fetch.
    auto before = m_server->requests();
    auto r = fetch(url);
    ASSERT_TRUE(r) << url << ": " << r.error().message;
    auto seen = m_server->received();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().target, target) << url;
  }
}

TEST_F(ClientTest, ConcurrentGetsReuseConnections) {
  m_server->serve("/asset", {.body = std::string(10000, 'a')});
  // 24 lanes each run 10 GETs one after another, 240 in all.
  constexpr int k_calls = 240;
  constexpr int k_lanes = 24;
  auto lane = [](Client client, std::string url, int count) -> Task<int> {
    int ok = 0;
    for (int i = 0; i < count; ++i) {
      auto op = client.get(url);
      auto r = co_await std::move(op);
      if (r && r->status == 200 && r->body.size() == 10000) ++ok;
    }
    co_return ok;
  };
  std::vector<std::future<int>> lanes;
  lanes.reserve(k_lanes);
  for (int i = 0; i < k_lanes; ++i) {
    lanes.push_back(asio::co_spawn(m_runtime.executor(),
                                   lane(m_client, m_server->url("/asset"), k_calls / k_lanes),
                                   asio::use_future));
  }
  int ok = 0;
  for (auto& f : lanes) ok += f.get();
  EXPECT_EQ(ok, k_calls);
  // Exactly 240 requests means no GET was sent twice or silently retried.
  EXPECT_EQ(m_server->requests(), static_cast<std::size_t>(k_calls));
  // At most one GET per lane is in flight at a time, so more than 24 connections would mean
  // finished connections were not reused.
  EXPECT_LE(m_server->connections(), static_cast<std::size_t>(k_lanes));
}

TEST(ClientThreads, HeldTransfersLeaveTheOnlyWorkerFree) {
  Runtime rt(Runtime::Options{1, 1});
  auto server = std::move(*LoopbackServer::start());
  // The server holds this whole response back, not only its body, until released.
  server->serve("/held", {.body = "late", .hold = true});
  auto client = *Client::build({});
  std::vector<std::future<sash::expected<Response, Failure>>> held;
  held.reserve(24);
  for (int i = 0; i < 24; ++i) {
    held.push_back(
        asio::co_spawn(rt.executor(), get(client, server->url("/held")), asio::use_future));
  }
  // All 24 transfers have reached the server and are waiting before the extra GET is made.
  ASSERT_TRUE(server->wait_for_held(24));
  // The one worker thread still runs other tasks while 24 transfers wait.
  auto other = [](Client c, std::string url) -> Task<std::uint16_t> {
    auto op = c.get(std::move(url));
    auto r = co_await std::move(op);
    co_return r ? r->status : std::uint16_t{0};
  };
  // If the held transfers occupied the single worker, this GET could not run and the test would
  // hang here.
  EXPECT_EQ(block_on(rt, other(client, server->url("/missing"))), 404);
  // With no count, every held response is let go.
  server->release();
  for (auto& f : held) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(text(r->body), "late");
  }
}

// A task waiting on a GET, holding `keep` and its own copy of the client.
Task<void> wait_holding(Client client, std::string url, std::shared_ptr<int> keep) {
  auto op = client.get(std::move(url));
  auto r = co_await std::move(op);
  (void)r;
  (void)keep;
}

// The app ends with downloads in flight: the runtime goes first. Its waiting
// tasks are destroyed with it, and transfers that end later touch nothing of it.
TEST(ClientThreads, ARuntimeEndingWithGetsInFlightDropsItsTasks) {
  auto server = std::move(*LoopbackServer::start());
  server->serve("/held", {.body = "late", .hold = true});
  auto client = *Client::build({});
  std::weak_ptr<int> witness;
  {
    Runtime rt(Runtime::Options{1, 1});
    auto keep = std::make_shared<int>(0);
    // The weak pointer is how the test sees, from outside, that every task that held `keep` is
    // gone.
    witness = keep;
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(rt.executor(), wait_holding(client, server->url("/held"), keep),
                     asio::detached);
    }
    // After this only the three task frames hold `keep`.
    keep.reset();
    ASSERT_TRUE(server->wait_for_held(3));
  }
  // Expired means each of the three waiting frames was destroyed with the runtime.
  EXPECT_TRUE(witness.expired());
  // The transfers now finish with no runtime left to resume into, and must not touch it.
  server->release();  // the transfers end after their runtime

  // The client itself is unharmed.
  Runtime rt(Runtime::Options{1, 1});
  server->serve("/now", {.body = "now"});
  auto r = block_on(rt, get(client, server->url("/now")));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(text(r->body), "now");
}

TEST_F(ClientTest, CancelledGetCompletesAtOnce) {
  m_server->serve("/held", {.body = "late", .hold = true});
  asio::cancellation_signal signal;
  // The cancellation slot is bound to the spawned task, so emitting the signal reaches the
  // suspended GET.
  auto done = asio::co_spawn(m_runtime.executor(), get(m_client, m_server->url("/held")),
                             asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  // The request must be at the server before cancelling, so the cancel hits a transfer in flight.
  ASSERT_TRUE(m_server->wait_for_held(1));
  // Emit on the runtime, where the awaiting task lives.
  asio::post(m_runtime.executor(), [&] { signal.emit(asio::cancellation_type::terminal); });
  auto r = done.get();
  ASSERT_FALSE(r);
  // The GET completes with this failure at once, without waiting for the held response.
  EXPECT_EQ(r.error().message, "operation cancelled");
  // Released afterwards only so the server can finish its connection.
  m_server->release();
}

TEST_F(ClientTest, APendingGetKeepsItsClientAlive) {
  m_server->serve("/held", {.body = "late", .hold = true});
  auto task = [](Client c, std::string url) -> Task<sash::expected<Response, Failure>> {
    auto op = c.get(std::move(url));
    // Dropping the task's own copy before awaiting leaves the pending operation as the only owner
    // besides the fixture.
    c = Client();
    auto r = co_await std::move(op);
    co_return r;
  };
  auto pending = asio::co_spawn(m_runtime.executor(), task(m_client, m_server->url("/held")),
                                asio::use_future);
  ASSERT_TRUE(m_server->wait_for_held(1));
  m_client = Client();  // no copy is left but the one inside the GET
  m_server->release();
  // A body that arrives after both copies were dropped shows the operation keeps the shared state
  // alive by itself.
  auto r = pending.get();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(text(r->body), "late");
}

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep the directories of parallel or repeated runs apart.
    m_dir = std::filesystem::temp_directory_path() /
            fmt::format("http_client_tls-{}-{}", ::getpid(),
                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(m_dir);
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }

  // Returns nullptr if the certificate or server cannot be made, with the EXPECT having already
  // recorded why; `cert` receives the certificate file path for the client to trust.
  std::unique_ptr<LoopbackServer> start(const std::string& host, std::string& cert) {
    auto pem = testing::make_self_signed_certificate(m_dir.string(), host);
    EXPECT_TRUE(pem) << pem.error();
    if (!pem) return nullptr;
    cert = pem->first;
    auto s = LoopbackServer::start({pem->first, pem->second});
    EXPECT_TRUE(s) << s.error();
    if (!s) return nullptr;
    (*s)->serve("/x", {.body = "secret"});
    return std::move(*s);
  }

  Runtime m_runtime{Runtime::Options{1, 1}};
  std::filesystem::path m_dir;
};

TEST_F(TlsTest, SelfSignedIsRefusedUnlessTrustedAndMatching) {
  std::string cert;
  auto server = start("127.0.0.1", cert);
  ASSERT_TRUE(server);
  // A client without the extra anchor rejects the self-signed certificate during the handshake, a
  // request failure.
  auto plain = *Client::build({});
  auto r = block_on(m_runtime, get(plain, server->url("/x")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, FailureStage::request);

  auto trusting = *Client::build({"", cert});
  r = block_on(m_runtime, get(trusting, server->url("/x")));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(text(r->body), "secret");

  // Trusted, but issued for another name than the one asked for.
  std::filesystem::create_directories(m_dir / "other");
  std::string other_cert;
  auto pem = testing::make_self_signed_certificate((m_dir / "other").string(), "other.example");
  ASSERT_TRUE(pem);
  auto misnamed = std::move(*LoopbackServer::start({pem->first, pem->second}));
  misnamed->serve("/x", {.body = "secret"});
  auto trusting_other = *Client::build({"", pem->first});
  r = block_on(m_runtime, get(trusting_other, misnamed->url("/x")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, FailureStage::request);

  // A trust anchor file that does not exist makes build fail instead of producing a client.
  EXPECT_FALSE(Client::build({"", (m_dir / "absent.pem").string()}));
}

// Against a real HTTP/2 server (nginx over TLS): the client offers HTTP/2,
// and concurrent GETs share one multiplexed connection.
TEST_F(TlsTest, SpeaksHttp2AndMultiplexesOneConnection) {
  auto pem = testing::make_self_signed_certificate(m_dir.string(), "127.0.0.1");
  ASSERT_TRUE(pem) << pem.error();
  std::filesystem::create_directories(m_dir / "www");
  std::ofstream(m_dir / "www" / "a.bin", std::ios::binary) << std::string(100000, 'a');
  auto nginx = testing::NginxServer::start({.work_dir = m_dir / "nginx",
                                            .root = m_dir / "www",
                                            .cert_file = pem->first,
                                            .key_file = pem->second,
                                            .access_log = true});
  ASSERT_TRUE(nginx) << nginx.error();
  auto client = *Client::build({"", pem->first});

  constexpr int k_calls = 12;
  std::vector<std::future<sash::expected<Response, Failure>>> calls;
  calls.reserve(k_calls);
  for (int i = 0; i < k_calls; ++i) {
    // Twelve GETs are started together, each with its own query, so each is logged as a separate
    // request.
    calls.push_back(asio::co_spawn(
        m_runtime.executor(), get(client, fmt::format("{}/a.bin?n={}", (*nginx)->base_url(), i)),
        asio::use_future));
  }
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), 100000u);
  }
  client = Client();  // closes the connection, so nginx stops at once
  nginx->reset();     // and with it its log

  // The access log is configured to write three fields per request: protocol, a connection
  // identifier and the URI.
  std::ifstream log(m_dir / "nginx" / "access.log");
  std::set<std::string> connections;
  int lines = 0;
  for (std::string protocol, connection, uri; log >> protocol >> connection >> uri; ++lines) {
    EXPECT_EQ(protocol, "HTTP/2.0") << uri;
    connections.insert(connection);
  }
  EXPECT_EQ(lines, k_calls);
  // One distinct identifier for 12 requests shows they were multiplexed over a single connection.
  EXPECT_EQ(connections.size(), 1u);
}

}  // namespace
}  // namespace sash::http
