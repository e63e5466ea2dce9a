// The diagnostic sink: what reaches it, with which context, and that a
// replaced or cleared sink is called no more.
#include <QvONCRPC/diagnostics.h>
#include <QvONCRPC/xdr.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

void collect(const char* text, void* context) {
  static_cast<std::vector<std::string>*>(context)->push_back(text);
}

class DiagnosticSink : public testing::Test {
 protected:
  void TearDown() override { rpc_set_diagnostic_sink(nullptr, nullptr); }
};

TEST_F(DiagnosticSink, ReceivesEachTextWithItsContextUntilReplacedOrCleared) {
  std::vector<std::string> first, second;
  rpc_diagnostic("before any sink\n");  // discarded
  rpc_set_diagnostic_sink(collect, &first);
  rpc_diagnostic("xdr_bytes: out of memory\n");
  rpc_diagnostic(nullptr);  // nothing to pass on
  rpc_set_diagnostic_sink(collect, &second);
  rpc_diagnostic("two");
  rpc_set_diagnostic_sink(nullptr, &first);
  rpc_diagnostic("discarded");
  EXPECT_EQ(first, std::vector<std::string>{"xdr_bytes: out of memory\n"});
  EXPECT_EQ(second, std::vector<std::string>{"two"});
}

TEST_F(DiagnosticSink, RuntimeReportsReachIt) {
  std::vector<std::string> texts;
  rpc_set_diagnostic_sink(collect, &texts);
  // Buffer sizes beyond what a record stream may hold are refused as out
  // of memory.
  XdrStream stream{};
  xdrrec_create(&stream, 0xFFFFFFF0u, 0xFFFFFFF0u, nullptr, nullptr, nullptr);
  EXPECT_EQ(stream.ops, nullptr);
  EXPECT_EQ(texts, std::vector<std::string>{"xdrrec_create: out of memory\n"});
}

TEST_F(DiagnosticSink, StandardErrorSinkEndsEveryTextWithOneNewline) {
  testing::internal::CaptureStderr();
  rpc_diagnostic_stderr("with newline\n", nullptr);
  rpc_diagnostic_stderr("without", nullptr);
  rpc_diagnostic_stderr("", nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "with newline\nwithout\n\n");
}

void count(const char*, void* context) { ++*static_cast<int*>(context); }

// Reports from several threads while the sink changes hands: each report
// reaches exactly one sink, and the sinks' plain counters need no lock of
// their own because calls are serialised.
TEST_F(DiagnosticSink, ConcurrentReportsEachReachOneSink) {
  constexpr int kThreads = 4, kReports = 2000;
  int first = 0, second = 0;
  rpc_set_diagnostic_sink(count, &first);
  std::vector<std::thread> reporters;
  for (int t = 0; t < kThreads; ++t) {
    reporters.emplace_back([] {
      for (int i = 0; i < kReports; ++i) rpc_diagnostic("report");
    });
  }
  for (int i = 0; i < 200; ++i) {
    rpc_set_diagnostic_sink(count, i % 2 == 0 ? &second : &first);
  }
  for (std::thread& reporter : reporters) reporter.join();
  rpc_set_diagnostic_sink(nullptr, nullptr);
  EXPECT_EQ(first + second, kThreads * kReports);
}

}  // namespace
