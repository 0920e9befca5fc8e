#include "query/result_task.h"

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "arrow/Message_generated.h"
#include "wait_util.h"

namespace kdb::query {
namespace {

namespace fb = org::apache::arrow::flatbuf;
using Item = runtime::QueryItem<int>;
using waiting::eventually;

// Stands in for the DoGet reactor: counts what the task asks of the call.
struct FakeControl final : flight::ReadControl {
  std::atomic<int> reads{0};
  std::atomic<bool> cancelled{false};
  void read_next() override { ++reads; }
  void cancel() override { cancelled = true; }
};

std::shared_ptr<flight::FlightData> message(flatbuffers::FlatBufferBuilder& b, fb::MessageHeader type,
                                            flatbuffers::Offset<void> header) {
  b.Finish(fb::CreateMessage(b, fb::MetadataVersion::V5, type, header, 0));
  auto out = std::make_shared<flight::FlightData>();
  out->set_data_header(std::string(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize()));
  return out;
}

// A schema without columns, then batches that carry only their row count.
std::shared_ptr<flight::FlightData> schema_message() {
  flatbuffers::FlatBufferBuilder b;
  auto s = fb::CreateSchema(b, fb::Endianness::Little,
                            b.CreateVector(std::vector<flatbuffers::Offset<fb::Field>>{}));
  return message(b, fb::MessageHeader::Schema, s.Union());
}

std::shared_ptr<flight::FlightData> batch_message(int64_t rows) {
  flatbuffers::FlatBufferBuilder b;
  auto rb = fb::CreateRecordBatch(b, rows, b.CreateVectorOfStructs(std::vector<fb::FieldNode>{}),
                                  b.CreateVectorOfStructs(std::vector<fb::Buffer>{}));
  return message(b, fb::MessageHeader::RecordBatch, rb.Union());
}

// One item per row, numbered on from the rows of the batches before.
struct Rows {
  std::atomic<int> batches{0};
  int next = 0;
  BatchStep<int> step() {
    return [this](arrow::RecordBatch batch, std::function<void(Result<std::vector<int>>)> done) {
      ++batches;
      std::vector<int> items;
      for (int64_t i = 0; i < batch.num_rows; ++i) items.push_back(next++);
      done(std::move(items));
    };
  }
};

struct Query {
  explicit Query(size_t capacity) {
    auto [tx, rx] = runtime::make_channel<Item>(capacity);
    receiver = std::move(rx);
    task = std::make_shared<ResultTask<int>>(std::move(tx), rows.step());
  }
  // Hands the task one message once it has asked for it, as the reactor does.
  void deliver(std::shared_ptr<flight::FlightData> m) {
    int asked = ++given;
    ASSERT_TRUE(eventually([&] { return control.reads.load() >= asked; }))
        << "no read asked for message " << asked;
    task->on_message(control, std::move(m));
  }
  // What the stream side sees, up to the end.
  std::vector<Item> drain() {
    std::vector<Item> out;
    while (auto item = receiver.recv()) out.push_back(std::move(*item));
    return out;
  }

  FakeControl control;
  Rows rows;
  runtime::Receiver<Item> receiver;
  std::shared_ptr<ResultTask<int>> task;
  int given = 0;
};

std::string describe(const std::vector<Item>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ',';
    out += std::holds_alternative<int>(item) ? std::to_string(std::get<int>(item))
                                             : std::get<Error>(item).reason;
  }
  return out;
}

TEST(ResultTask, FailureComesAfterTheQueuedItems) {
  struct Case {
    const char* name;
    bool bad_bytes;  // else the response breaks
    const char* expected;
    bool cancels;
  } cases[] = {
      {"broken response", false, "0,1,2,DoGet failed: INTERNAL: gone", false},
      {"bytes that are no Arrow", true, "0,1,2,Invalid Arrow data from the server: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Query q(100);
    q.control.reads = 1;  // the reactor asks for the first message itself
    q.deliver(schema_message());
    q.deliver(batch_message(3));
    if (c.bad_bytes) {
      auto junk = std::make_shared<flight::FlightData>();
      junk->set_data_header("not a message");
      q.deliver(junk);
      // The cancelled call still reads on to its end.
      ASSERT_TRUE(eventually([&] { return q.control.reads.load() > q.given; }));
      q.task->on_end(generic_failure("DoGet failed: CANCELLED"));
    } else {
      ASSERT_TRUE(eventually([&] { return q.control.reads.load() > q.given; }));
      q.task->on_end(generic_failure("DoGet failed: INTERNAL: gone"));
    }
    std::string seen = describe(q.drain());
    EXPECT_EQ(seen.rfind(c.expected, 0), 0u) << seen;
    EXPECT_EQ(seen.find("CANCELLED"), std::string::npos) << seen;
    EXPECT_EQ(q.control.cancelled.load(), c.cancels);
  }
}

TEST(ResultTask, ReadsOnWithoutWorkOnceTheConsumerIsGone) {
  for (bool failed_end : {false, true}) {
    SCOPED_TRACE(failed_end ? "failed end" : "clean end");
    Query q(100);
    q.control.reads = 1;
    q.deliver(schema_message());
    q.deliver(batch_message(2));
    ASSERT_TRUE(eventually([&] { return q.control.reads.load() > q.given; }));
    q.receiver.close();
    q.deliver(batch_message(5));
    q.deliver(batch_message(5));
    EXPECT_TRUE(eventually([&] { return q.control.reads.load() > q.given; }));
    EXPECT_EQ(q.rows.batches.load(), 1);  // later batches were not turned into items
    q.task->on_end(failed_end ? Result<void>(generic_failure("DoGet failed: CANCELLED")) : Result<void>());
    EXPECT_FALSE(q.control.cancelled.load());
  }
}

TEST(ResultTask, AsksForNoMessageWhileTheChannelIsFull) {
  Query q(4);
  q.control.reads = 1;
  q.deliver(schema_message());
  q.deliver(batch_message(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(q.control.reads.load(), q.given);  // four queued, six waiting, nothing more asked for

  std::vector<int> got;
  for (int i = 0; i < 10; ++i) {
    auto item = q.receiver.recv();
    ASSERT_TRUE(item && std::holds_alternative<int>(*item));
    got.push_back(std::get<int>(*item));
  }
  ASSERT_TRUE(eventually([&] { return q.control.reads.load() > q.given; }));
  EXPECT_EQ(q.control.reads.load(), q.given + 1);
  q.task->on_end(Result<void>());
  EXPECT_TRUE(q.drain().empty());
  for (int i = 0; i < 10; ++i) EXPECT_EQ(got[i], i);
}

}  // namespace
}  // namespace kdb::query
