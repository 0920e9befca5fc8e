// Arrow layer figures on a 1,000,000-row batch of a typical shape (a nanosecond timestamp, two
// dictionary-encoded tag columns, two Float64 fields):
//   decode / copy   reading the record batch message into arrays, against one memcpy of its body;
//   write / memcpy  serialize_batch_to_ipc, against memcpy of the same number of bytes;
//   JSON rows per second.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "arrow/ipc_reader.h"
#include "arrow/ipc_writer.h"
#include "arrow/json_rows.h"

namespace {
using namespace kdb::arrow;

constexpr int64_t kRows = 1000000;

struct Data {
  std::vector<std::vector<uint8_t>> owned;
  RecordBatch batch;
  std::vector<uint8_t> stream;
  // Offsets into `stream` of the record batch message (its header and its body).
  size_t header_at = 0, header_len = 0, body_at = 0, body_len = 0;
  StreamDecoder decoder;  // holds schema and dictionaries
};

Buffer own(Data& d, std::vector<uint8_t> v) {
  d.owned.push_back(std::move(v));
  return {d.owned.back().data(), d.owned.back().size()};
}

template <class T>
std::vector<uint8_t> bytes_of(const std::vector<T>& v) {
  std::vector<uint8_t> out(v.size() * sizeof(T));
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

std::shared_ptr<const ArrayData> flat(Data& d, TypeId id, std::vector<uint8_t> values) {
  auto a = std::make_shared<ArrayData>();
  a->type = make_type(id);
  a->length = kRows;
  a->buffers = {Buffer{}, own(d, std::move(values))};
  return a;
}

std::pair<std::shared_ptr<const DataType>, std::shared_ptr<const ArrayData>> tags(Data& d, int64_t id,
                                                                                  int distinct) {
  std::vector<int32_t> offsets{0};
  std::string chars;
  for (int k = 0; k < distinct; ++k) {
    chars += "host-" + std::to_string(k);
    offsets.push_back(int32_t(chars.size()));
  }
  auto values = std::make_shared<ArrayData>();
  values->type = make_type(TypeId::Utf8);
  values->length = distinct;
  values->buffers = {Buffer{}, own(d, bytes_of(offsets)),
                     own(d, std::vector<uint8_t>(chars.begin(), chars.end()))};
  auto t = std::make_shared<DataType>();
  t->id = TypeId::Dictionary;
  t->dictionary_id = id;
  t->value_type = values->type;
  std::vector<int32_t> keys(kRows);
  for (int64_t i = 0; i < kRows; ++i) keys[i] = int32_t((i * 7919) % distinct);
  auto a = std::make_shared<ArrayData>();
  a->type = t;
  a->length = kRows;
  a->buffers = {Buffer{}, own(d, bytes_of(keys))};
  a->dictionary = values;
  return {t, a};
}

Data& data() {
  static Data* d = [] {
    auto* d = new Data;
    d->owned.reserve(16);
    auto schema = std::make_shared<Schema>();
    auto ts_type = std::make_shared<DataType>();
    ts_type->id = TypeId::Timestamp;
    ts_type->unit = TimeUnit::Nanosecond;
    std::vector<int64_t> ts(kRows);
    std::vector<double> f1(kRows), f2(kRows);
    for (int64_t i = 0; i < kRows; ++i) {
      ts[i] = 1700000000000000000 + i * 1000000;
      f1[i] = double(i) * 0.5;
      f2[i] = double(i % 1000) / 7;
    }
    auto ts_col = std::make_shared<ArrayData>(*flat(*d, TypeId::Int64, bytes_of(ts)));
    ts_col->type = ts_type;
    auto [t1, c1] = tags(*d, 0, 10);
    auto [t2, c2] = tags(*d, 1, 1000);
    schema->fields = {{"time", false, ts_type},
                      {"host", true, t1},
                      {"region", true, t2},
                      {"usage", true, make_type(TypeId::Float64)},
                      {"load", true, make_type(TypeId::Float64)}};
    d->batch = RecordBatch{
        schema,
        kRows,
        {ts_col, c1, c2, flat(*d, TypeId::Float64, bytes_of(f1)), flat(*d, TypeId::Float64, bytes_of(f2))}};
    auto bytes = serialize_batch_to_ipc(d->batch);
    if (!bytes.ok()) std::abort();
    d->stream.assign(bytes->data(), bytes->data() + bytes->size());
    // Feed schema and dictionaries to the decoder; remember the record batch message.
    size_t at = 0;
    while (at + 8 <= d->stream.size()) {
      int32_t len;
      std::memcpy(&len, d->stream.data() + at + 4, 4);
      if (len == 0) break;
      std::span<const uint8_t> header(d->stream.data() + at + 8, size_t(len));
      size_t body = size_t(message_body_length(header).value());
      std::span<const uint8_t> b(d->stream.data() + at + 8 + len, body);
      auto r = d->decoder.decode(header, b, nullptr);
      if (!r.ok()) std::abort();
      if (r->has_value())
        d->header_at = at + 8, d->header_len = size_t(len), d->body_at = at + 8 + len, d->body_len = body;
      at += 8 + size_t(len) + body;
    }
    return d;
  }();
  return *d;
}

void BM_DecodeRecordBatch(benchmark::State& state) {
  Data& d = data();
  std::span<const uint8_t> header(d.stream.data() + d.header_at, d.header_len);
  std::span<const uint8_t> body(d.stream.data() + d.body_at, d.body_len);
  for (auto _ : state) {
    auto r = d.decoder.decode(header, body, nullptr);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.body_len));
}

void BM_CopyBody(benchmark::State& state) {
  Data& d = data();
  std::vector<uint8_t> dst(d.body_len);
  for (auto _ : state) {
    std::memcpy(dst.data(), d.stream.data() + d.body_at, d.body_len);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.body_len));
}

void BM_SerializeBatch(benchmark::State& state) {
  Data& d = data();
  for (auto _ : state) {
    auto r = serialize_batch_to_ipc(d.batch);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.stream.size()));
}

// The writer fills fresh memory each time, so the peer copies into fresh memory too.
void BM_MemcpyStream(benchmark::State& state) {
  Data& d = data();
  for (auto _ : state) {
    auto* dst = static_cast<uint8_t*>(std::malloc(d.stream.size()));
    std::memcpy(dst, d.stream.data(), d.stream.size());
    benchmark::DoNotOptimize(dst);
    std::free(dst);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.stream.size()));
}

void BM_JsonRows(benchmark::State& state) {
  Data& d = data();
  for (auto _ : state) {
    auto r = record_batch_to_json_rows(d.batch);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kRows);
}

BENCHMARK(BM_DecodeRecordBatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyBody)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SerializeBatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyStream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonRows)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's time per iteration to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.iterations > 0) seconds[r.benchmark_name()] = r.GetAdjustedRealTime() / 1e3;  // ms -> s
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  data();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& s = reporter.seconds;
  auto get = [&](const char* n) { return s.count(n) ? s[n] : 0.0; };
  double decode = get("BM_DecodeRecordBatch"), copy = get("BM_CopyBody");
  double write = get("BM_SerializeBatch"), mcpy = get("BM_MemcpyStream"), rows = get("BM_JsonRows");
  std::printf("\nbatch: %lld rows, record batch body %zu bytes, IPC chunk %zu bytes\n", (long long)kRows,
              data().body_len, data().stream.size());
  if (decode > 0 && copy > 0)
    std::printf("decode time / body copy time: %.3f (target below 1)\n", decode / copy);
  if (write > 0 && mcpy > 0)
    std::printf("writer bytes/s / memcpy bytes/s: %.3f (target at least 0.5)\n", mcpy / write);
  if (rows > 0) std::printf("JSON rows per second: %.0f\n", double(kRows) / rows);
  return 0;
}
