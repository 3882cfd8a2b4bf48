// Checks, the per-thread report entry and the errors they raise.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "orvane-utils/logging.h"

namespace orvane {
namespace {

struct Caught {
  std::string what;
  std::string file;
  int32_t line = -1;
  int32_t code = -1;
  bool internal = false;
};

Caught catchError(const std::function<void()>& body) {
  Caught out;
  try {
    body();
  } catch (const InternalError& e) {
    out = {e.what(), e.file(), e.line(), e.code(), true};
  } catch (const Error& e) {
    out = {e.what(), e.file(), e.line(), e.code(), false};
  }
  return out;
}

bool endsWith(const std::string& text, const std::string& tail) {
  // Checking sizes first keeps the subtraction in compare from wrapping when tail is longer.
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Each check of the catalogue written as the headers write it, with the
// report text it must leave.
TEST(Report, CatalogueTexts) {
  struct Case {
    const char* name;
    std::function<void()> body;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"two texts and two integers",
       [] {
         // The locals carry the names used in the condition, because the report repeats the
         // condition's text, e.g. "(begin <= _value)".
         const int64_t begin = 0, _value = -1;
         ORVANE_CHECK(begin <= _value, "{}.{}: vaule {} is smaller than the lower bound {}",
                      "orvane::zemi::PadNode", "pads", _value, begin);
       },
       "Check failed: (begin <= _value) is false\n"
       "orvane::zemi::PadNode.pads: vaule -1 is smaller than the lower bound 0"},
      {"one text",
       [] {
         const bool has = false;
         ORVANE_CHECK(has, "can't cast {}", "BILINEAR");
       },
       "Check failed: (has) is false\ncan't cast BILINEAR"},
      {"signed and unsigned 64-bit",
       [] {
         // The two extremes show both 64-bit types printed in full, with no sign or width lost.
         const int64_t index = std::numeric_limits<int64_t>::min();
         ORVANE_CHECK(index >= 0, "Index {} out of bounds {}", index,
                      std::numeric_limits<uint64_t>::max());
       },
       "Check failed: (index >= 0) is false\n"
       "Index -9223372036854775808 out of bounds 18446744073709551615"},
      {"no argument",
       [] {
         const void* p = nullptr;
         ORVANE_CHECK(p != nullptr, "ValueError: cannot index a null array");
       },
       "Check failed: (p != nullptr) is false\nValueError: cannot index a null array"},
      {"no message",
       [] {
         const void* data_ = nullptr;
         // With no message the report still ends in the newline after the check line.
         ORVANE_CHECK(data_ != nullptr);
       },
       "Check failed: (data_ != nullptr) is false\n"},
      {"check line written by hand",
       [] {
         const int64_t cap = -1;
         // CHECK_LINE puts its given text in place of the generated "(cond) is false" line.
         ORVANE_CHECK_LINE(cap >= 0, "Check failed: cap >= 0",
                           "ValueError: cannot construct an Array of negative size");
       },
       "Check failed: cap >= 0\nValueError: cannot construct an Array of negative size"},
      {"plain report",
       [] {
         // THROW writes no check line at all, only the formatted message.
         ORVANE_THROW("cast type mismatch, source type is {}, but target type is {}", "int",
                      "longint&");
       },
       "cast type mismatch, source type is int, but target type is longint&"},
      {"two unsigned",
       [] {
         const uint64_t tbits = 32, sbits = 8;
         ORVANE_CHECK(tbits == sbits, "sizeof(T) not match element_dtype, {} vs. {}", tbits, sbits);
       },
       "Check failed: (tbits == sbits) is false\nsizeof(T) not match element_dtype, 32 vs. 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Caught caught = catchError(c.body);
    EXPECT_EQ(caught.what, c.text);
    // Checks without an explicit code report code 1.
    EXPECT_EQ(caught.code, 1);
    EXPECT_FALSE(caught.internal);
  }
}

TEST(Report, WhereAndCodeAreFieldsNotText) {
  int line = 0;
  const Caught caught = catchError([&] {
    // __LINE__ + 1 names the line of the check below, which must be the line the error records.
    line = __LINE__ + 1;
    ORVANE_CHECK(line < 0, "negative {}", line);
  });
  EXPECT_TRUE(endsWith(caught.file, "test_report.cc")) << caught.file;
  EXPECT_EQ(caught.line, line);
  EXPECT_EQ(caught.code, 1);
  // File and line are kept as fields and never added to the text.
  EXPECT_EQ(caught.what.find("test_report"), std::string::npos);
  EXPECT_EQ(caught.what, "Check failed: (line < 0) is false\nnegative " + std::to_string(line));

  EXPECT_EQ(catchError([] { ORVANE_CHECK_CODE(7, 1 == 2, "x"); }).code, 7);
  EXPECT_EQ(catchError([] { ORVANE_THROW_CODE(9, "y"); }).code, 9);
}

TEST(Report, InternalChecksRaiseInternalError) {
  const Caught caught = catchError([] { ORVANE_INTERNAL_CHECK(1 + 1 == 3, "math is {}", "off"); });
  EXPECT_TRUE(caught.internal);
  EXPECT_EQ(caught.what, "Check failed: (1 + 1 == 3) is false\nmath is off");
  // The next report on the thread is an ordinary Error again.
  EXPECT_FALSE(catchError([] { ORVANE_CHECK(false, "plain"); }).internal);
}

TEST(Report, ErrorClasses) {
  static_assert(std::is_base_of_v<std::runtime_error, Error>);
  static_assert(std::is_base_of_v<Error, InternalError>);
  const Error error("message");
  EXPECT_STREQ(error.what(), "message");
  try {
    throw InternalError("inner");
  } catch (const Error& e) {  // caught as the base
    EXPECT_STREQ(e.what(), "inner");
  }
}

// message(): what the check says, its check line left out; a report without
// a check line whole, every line of it.
TEST(Report, MessageIsTheReportWithoutItsCheckLine) {
  struct Case {
    const char* name;
    std::function<void()> body;
    std::string message;
  };
  // message() drops only a leading check line; a multi-line message, or a report without a check
  // line, stays whole.
  const std::vector<Case> cases = {
      {"check", [] { ORVANE_CHECK(1 == 2, "can't cast {}", "BILINEAR"); }, "can't cast BILINEAR"},
      {"check of two lines", [] { ORVANE_CHECK(1 == 2, "first\nsecond"); }, "first\nsecond"},
      {"check without message", [] { ORVANE_CHECK(1 == 2); }, ""},
      {"check line written by hand", [] { ORVANE_CHECK_LINE(1 == 2, "Check failed: 1 == 2", "by hand"); },
       "by hand"},
      {"internal check", [] { ORVANE_INTERNAL_CHECK(1 == 2, "math is {}", "off"); }, "math is off"},
      {"plain report", [] { ORVANE_THROW("no check line"); }, "no check line"},
      {"plain report of two lines", [] { ORVANE_THROW("first\nsecond"); }, "first\nsecond"},
      {"constructed", [] { throw Error("made by hand\nwhole"); }, "made by hand\nwhole"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.body();
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(Report, HoldingCheckBuildsNothingAndEvaluatesNoArgument) {
  // A fresh thread guarantees its report entry has never been built by earlier tests.
  std::thread([] {
    int evaluated = 0;
    // A passing check never evaluates its format arguments, so both increments are skipped and
    // evaluated stays 0.
    ORVANE_CHECK(true, "{}", ++evaluated);
    ORVANE_CHECK_LINE(1 > 0, "Check failed: 1 > 0", "{}", ++evaluated);
    EXPECT_EQ(evaluated, 0);
    // The entry is built lazily, on the first failing check.
    EXPECT_FALSE(detail::threadLogEntryBuilt());
    EXPECT_THROW(ORVANE_CHECK(false, "first"), Error);
    EXPECT_TRUE(detail::threadLogEntryBuilt());
  }).join();
}

TEST(Report, ASecondReportOnTheSameThreadHoldsOnlyItsOwnText) {
  std::thread([] {
    const Caught first = catchError([] { ORVANE_CHECK(false, "first failure"); });
    // The address taken after the first report is compared after the second to show that one entry
    // per thread is reused.
    detail::LogExcept::Entry* entry = &detail::threadLogEntry();
    const Caught second = catchError([] { ORVANE_THROW("second"); });
    EXPECT_EQ(first.what, "Check failed: (false) is false\nfirst failure");
    EXPECT_EQ(second.what, "second");
    EXPECT_EQ(&detail::threadLogEntry(), entry) << "the entry is reused";

    // A report abandoned after init (its message failed to compose) does not
    // leak into the next one.
    detail::threadLogEntry().init(__FILE__, __LINE__, 1);
    detail::threadLogEntry().stream << "half written";
    EXPECT_EQ(catchError([] { ORVANE_THROW("third"); }).what, "third");
  }).join();
}

TEST(Report, EntriesOfTwoThreadsDoNotMix) {
  std::promise<void> a_opened, b_done;
  std::string a_text, b_text;
  const detail::LogExcept::Entry* a_entry = nullptr;
  const detail::LogExcept::Entry* b_entry = nullptr;

  std::thread a([&] {
    // openReport returns this thread's entry, which stays open while b reports.
    detail::LogExcept::Entry& entry = detail::openReport(__FILE__, __LINE__, 1, "Check failed: (a) is false");
    a_entry = &entry;
    entry.stream << "from a, ";
    a_opened.set_value();
    // Waiting here forces both threads to have a report open at once.
    b_done.get_future().wait();  // b reports while a's report is open
    entry.stream << "still a";
    a_text = catchError([&] { detail::finishReport(entry); }).what;
  });
  std::thread b([&] {
    a_opened.get_future().wait();
    b_entry = &detail::threadLogEntry();
    b_text = catchError([] { ORVANE_CHECK(false, "from b"); }).what;
    b_done.set_value();
  });
  a.join();
  b.join();
  // Distinct addresses show that each thread has its own entry.
  EXPECT_NE(a_entry, b_entry);
  EXPECT_EQ(a_text, "Check failed: (a) is false\nfrom a, still a");
  EXPECT_EQ(b_text, "Check failed: (false) is false\nfrom b");
}

}  // namespace
}  // namespace orvane
