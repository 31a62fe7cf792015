// The g++ 12 co_await rule of runtime.h, shown form by form: the unsafe
// forms destroy a temporary twice, their rewritten forms do not. The lines
// marked "unsafe on purpose" are the ones scripts/lint must flag; a test of
// the lint checks that it flags exactly those.

#include "sash/core/runtime.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace sash {
namespace {

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
constexpr bool k_compiler_has_the_fault = true;
#else
constexpr bool k_compiler_has_the_fault = false;
#endif

// Counts every construction and destruction of a Tracked and its copies.
struct Tally {
  int made = 0;
  int ended = 0;
};

// Its destructor only counts, so a second destruction shows in the tally
// without touching freed memory.
class Tracked {
 public:
  explicit Tracked(Tally* tally) : m_tally(tally) { ++m_tally->made; }
  Tracked(const Tracked& other) : m_tally(other.m_tally) { ++m_tally->made; }
  Tracked(Tracked&& other) noexcept : m_tally(other.m_tally) { ++m_tally->made; }
  Tracked& operator=(const Tracked&) = delete;
  ~Tracked() { ++m_tally->ended; }
  int one() const { return 1; }

 private:
  Tally* m_tally;
};

struct Box {  // an aggregate
  Tracked item;
};

class Holder {  // not an aggregate: it has a constructor
 public:
  explicit Holder(Tracked item) : m_item(std::move(item)) {}
  int one() const { return m_item.one(); }

 private:
  Tracked m_item;
};

Task<void> hop() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

template <class F>
Task<int> call_later(F f) {
  co_await hop();
  co_return f();
}
Task<int> open_box(Box box) {
  co_await hop();
  co_return box.item.one();
}
Task<int> look_in_box(const Box& box) {
  co_await hop();
  co_return box.item.one();
}
Task<int> open_holder(Holder holder) {
  co_await hop();
  co_return holder.one();
}
Task<int> keep(Tracked item) {
  co_await hop();
  co_return item.one();
}
Task<int> plain() {
  co_await hop();
  co_return 1;
}
Task<int> forward_box(Tally* t) {
  Tracked item(t);
  Box box{item};
  co_return co_await open_box(std::move(box));
}

using Form = Task<int> (*)(Tally*);

struct Case {
  const char* name;
  bool unsafe;
  Form form;
};

const Case k_cases[] = {
    {"capturing lambda as argument", true,
     [](Tally* t) -> Task<int> {
       Tracked item(t);
       co_return co_await call_later([item] { return item.one(); });  // unsafe on purpose
     }},
    {"aggregate braced as argument", true,
     [](Tally* t) -> Task<int> {
       Tracked item(t);
       co_return co_await open_box(Box{item});  // unsafe on purpose
     }},
    {"bare braces for an aggregate parameter", true,
     [](Tally* t) -> Task<int> {
       Tracked item(t);
       co_return co_await open_box({item});  // unsafe on purpose
     }},
    {"aggregate bound to a const reference", true,
     [](Tally* t) -> Task<int> {
       Tracked item(t);
       co_return co_await look_in_box(Box{item});  // unsafe on purpose
     }},
    {"aggregate beside the co_await", true,
     [](Tally* t) -> Task<int> {
       Tracked item(t);
       co_return Box{item}.item.one() + co_await plain();  // unsafe on purpose
     }},
    {"capturing lambda beside the co_await", true,
     [](Tally* t) -> Task<int> {
       Tracked item(t);
       co_return [item] { return item.one(); }() + co_await plain();  // unsafe on purpose
     }},
    {"named lambda moved in", false,
     [](Tally* t) -> Task<int> {
       Tracked item(t);
       auto job = [item] { return item.one(); };
       co_return co_await call_later(std::move(job));
     }},
    {"awaitable made first", false,
     [](Tally* t) -> Task<int> {
       Tracked item(t);
       auto later = call_later([item] { return item.one(); });
       co_return co_await std::move(later);
     }},
    {"named aggregate moved in", false,
     [](Tally* t) -> Task<int> {
       Tracked item(t);
       Box box{item};
       co_return co_await open_box(std::move(box));
     }},
    {"constructor temporary", false,
     [](Tally* t) -> Task<int> {
       Tracked item(t);
       co_return co_await open_holder(Holder(item));
     }},
    {"copied argument", false,
     [](Tally* t) -> Task<int> {
       Tracked item(t);
       co_return co_await keep(item);
     }},
    {"lambda without captures", false,
     [](Tally*) -> Task<int> { co_return co_await call_later([] { return 1; }); }},
    {"co_return co_await of a safe call", false, &forward_box},
};

int run(Task<int> task) {
  asio::io_context io;
  int value = 0;
  asio::co_spawn(io, std::move(task), [&](const std::exception_ptr& e, int v) {
    if (e) std::rethrow_exception(e);
    value = v;
  });
  io.run();
  return value;
}

TEST(CoAwaitRule, UnsafeFormsDestroyATemporaryTwiceAndTheirRewritesDoNot) {
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    Tally tally;
    EXPECT_GE(run(c.form(&tally)), 1);
    const int extra = c.unsafe && k_compiler_has_the_fault ? 1 : 0;
    EXPECT_EQ(tally.ended - tally.made, extra)
        << tally.made << " made, " << tally.ended << " ended";
  }
}

#if defined(__SANITIZE_ADDRESS__)
// The same fault on a shared_ptr: the reference count drops twice, the
// object goes while still owned, and AddressSanitizer catches the next use.
Task<void> release_twice(std::shared_ptr<std::string> text) {
  co_await call_later([text] { return static_cast<int>(text->size()); });  // unsafe on purpose
}

Task<void> release_once(std::shared_ptr<std::string> text) {
  auto job = [text] { return static_cast<int>(text->size()); };
  co_await call_later(std::move(job));
}

void run_void(Task<void> task) {
  asio::io_context io;
  asio::co_spawn(io, std::move(task), asio::detached);
  io.run();
}
#endif

TEST(CoAwaitRuleDeathTest, UnsafeFormIsAUseAfterFreeUnderAddressSanitizer) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs AddressSanitizer (the asan preset)";
#else
  if (!k_compiler_has_the_fault) GTEST_SKIP() << "this compiler destroys the capture once";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto text = std::make_shared<std::string>(100, 'x');
        run_void(release_twice(text));
        text.reset();
      },
      "heap-use-after-free");
  auto text = std::make_shared<std::string>(100, 'x');
  run_void(release_once(text));
  EXPECT_EQ(text.use_count(), 1);
#endif
}

}  // namespace
}  // namespace sash
