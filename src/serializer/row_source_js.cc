#include "serializer/row_source_js.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "common/json_text.h"
#include "napi/row_stream.h"
#include "query/result_task.h"
#include "runtime/channel.h"
#include "runtime/query_item.h"
#include "serializer/library_serializer.h"
#include "serializer/library_value_js.h"
#include "serializer/row_batch.h"
#include "serializer/serializers_js.h"

namespace kdb::serializer {

namespace {

using RowBatchItem = runtime::QueryItem<std::shared_ptr<const PreparedBatch>>;

// Rows handed to `pull` per call of `take`; they stay counted against the channel's bound until
// the next call.
constexpr int64_t kGrant = 64;
// Queued batches are joined under one builder up to this many rows.
constexpr int64_t kJoinRows = 4096;

// Read by every row builder: integers beyond 2^53 as BigInt ("unsafe") or rounded ("library"),
// non-finite floats as null ("unsafe"), bits of bitmaps.
constexpr const char kHelpersSource[] = R"JS((function () {
  'use strict';
  const TWO32 = 4294967296;
  return {
    fin(x) { return x - x === 0 ? x : null; },
    bit(v, o, i) { const j = o + i; return (v[j >> 3] >> (j & 7)) & 1; },
    i64(w, b, i) {
      const lo = w[2 * i] >>> 0;
      const hi = w[2 * i + 1];
      return (hi > -2097152 && hi < 2097152) || (hi === -2097152 && lo !== 0) ? hi * TWO32 + lo : b[i];
    },
    u64(w, b, i) {
      const hi = w[2 * i + 1] >>> 0;
      return hi < 2097152 ? hi * TWO32 + (w[2 * i] >>> 0) : b[i];
    },
    n64(w, i) { return w[2 * i + 1] * TWO32 + (w[2 * i] >>> 0); },
  };
}))JS";

std::string js_string(std::string_view text) {
  std::string out;
  append_json_string(out, std::string(text));
  return out;
}

std::string value_expression(const PreparedBatch& batch, size_t k) {
  const ColumnPlan& p = batch.plans[k];
  const bool unsafe = batch.flavor == RowFlavor::Unsafe;
  const std::string n = std::to_string(k);
  const std::string pk = "p" + n, qk = "q" + n;
  std::string e;
  switch (p.kind) {
    case ColumnKind::Null: return "null";
    case ColumnKind::Constant: return pk;
    case ColumnKind::Float64:
    case ColumnKind::Float32: e = unsafe ? "fin(" + pk + "[i])" : pk + "[i]"; break;
    case ColumnKind::Int8:
    case ColumnKind::UInt8:
    case ColumnKind::Int16:
    case ColumnKind::UInt16:
    case ColumnKind::Int32:
    case ColumnKind::UInt32: e = pk + "[i]"; break;
    case ColumnKind::Int64: e = unsafe ? "i64(" + pk + "," + qk + ",i)" : "n64(" + pk + ",i)"; break;
    case ColumnKind::UInt64: e = unsafe ? "u64(" + pk + "," + qk + ",i)" : qk + "[i]"; break;
    case ColumnKind::Bool: e = "bit(" + pk + "," + qk + ",i)===1"; break;
    case ColumnKind::Text: e = pk + "[" + qk + "[i]]"; break;
    case ColumnKind::TextRow: e = "cell(" + n + ",i)"; break;
    case ColumnKind::Int64Unit: e = "i64(" + pk + "," + qk + ",i)+" + js_string(p.suffix); break;
    case ColumnKind::Int32Unit: e = pk + "[i]+" + js_string(p.suffix); break;
    case ColumnKind::Cell: return "cell(" + n + ",i)";
  }
  if (p.nullable) e = "(v" + n + "===null||bit(v" + n + ",o" + n + ",i)===1?" + e + ":null)";
  return e;
}

// (function(h){...; return function(c){ const p0=c[0],...; return function(i){ return {...}; }; }; })
std::string factory_source(const PreparedBatch& batch) {
  std::string s = "(function(h){'use strict';const fin=h.fin,bit=h.bit,i64=h.i64,u64=h.u64,n64=h.n64;";
  s += "return function(c){";
  const size_t keys = batch.keys.size();
  for (size_t k = 0; k < keys; ++k) {
    const std::string n = std::to_string(k), b = std::to_string(4 * k);
    s += "const p" + n + "=c[" + b + "],q" + n + "=c[" + std::to_string(4 * k + 1) + "],v" + n + "=c[" +
         std::to_string(4 * k + 2) + "],o" + n + "=c[" + std::to_string(4 * k + 3) + "];";
  }
  s += "const cell=c[" + std::to_string(4 * keys) + "];";
  s += "return function(i){return {";
  for (size_t k = 0; k < keys; ++k) {
    if (k) s += ',';
    // "__proto__" must be a computed key, or it would set the prototype instead of a property.
    const bool proto = batch.keys[k] == "__proto__";
    if (proto) s += '[';
    append_json_string(s, batch.keys[k]);
    if (proto) s += ']';
    s += ':';
    s += value_expression(batch, k);
  }
  s += "};};};})";
  return s;
}

Result<napi_value> typed(napi_env env, napi_typedarray_type type, size_t length, napi_value ab) {
  napi_value out;
  TRY(napi::check(napi_create_typedarray(env, type, length, ab, 0, &out), "Failed to create a typed array"));
  return out;
}

napi_typedarray_type array_type(ColumnKind kind) {
  switch (kind) {
    case ColumnKind::Int8: return napi_int8_array;
    case ColumnKind::UInt8: return napi_uint8_array;
    case ColumnKind::Int16: return napi_int16_array;
    case ColumnKind::UInt16: return napi_uint16_array;
    case ColumnKind::Int32:
    case ColumnKind::Int32Unit: return napi_int32_array;
    case ColumnKind::UInt32: return napi_uint32_array;
    case ColumnKind::Float32: return napi_float32_array;
    default: return napi_float64_array;
  }
}

// Batches delivered by one row builder, one after the other, and the first row of each.
struct BatchRun {
  std::vector<std::shared_ptr<const PreparedBatch>> parts;
  std::vector<int64_t> starts;
  int64_t rows = 0;

  void add(std::shared_ptr<const PreparedBatch> batch) {
    starts.push_back(rows);
    rows += batch->rows;
    parts.push_back(std::move(batch));
  }
};

// Keeps a run for its row builder's `cell` calls for as long as the builder lives.
struct CellHolder {
  std::shared_ptr<const BatchRun> run;
};

napi_value cell(napi_env env, napi_callback_info info) {
  return napi::callback(env, info, 2, [](napi::Call& call) -> Result<napi_value> {
    napi_env env = call.env();
    const BatchRun& run = *static_cast<CellHolder*>(call.data())->run;
    uint32_t k = 0;
    int64_t i = 0;
    TRY(napi::check(napi_get_value_uint32(env, call.arg(0), &k), "Failed to read a column"));
    TRY(napi::check(napi_get_value_int64(env, call.arg(1), &i), "Failed to read a row"));
    if (i < 0 || i >= run.rows) return generic_failure("row out of range");
    const size_t part =
        size_t(std::upper_bound(run.starts.begin(), run.starts.end(), i) - run.starts.begin()) - 1;
    const PreparedBatch& b = *run.parts[part];
    i -= run.starts[part];
    if (k >= b.plans.size()) return generic_failure("column out of range");
    if (b.plans[k].kind == ColumnKind::TextRow) return napi::to_js(env, text_at(*b.plans[k].column, i));
    if (b.flavor == RowFlavor::Unsafe) return json_value_to_js(env, b.reader->get(k, i));
    return value_to_js(env, convert_list_cell(*b.plans[k].column, i));
  });
}

// Bits [offset, offset + rows) of buffer `b` of each part's column `key`, one after the other from bit 0.
void join_bits(const BatchRun& run, size_t key, size_t b, uint8_t* out) {
  int64_t at = 0;
  for (const auto& part : run.parts) {
    const arrow::ArrayData& a = *part->plans[key].column;
    const arrow::Buffer buf = b < a.buffers.size() ? a.buffers[b] : arrow::Buffer{};
    for (int64_t i = 0; i < part->rows; ++i, ++at) {
      const int64_t bit = a.offset + i;
      const bool set = buf.data == nullptr || (size_t(bit >> 3) < buf.size && arrow::get_bit(buf.data, bit));
      if (set) out[at >> 3] |= uint8_t(1u << (at & 7));
    }
  }
}

class BatchRowSource final : public napi::RowSource {
 public:
  BatchRowSource(napi_env env, runtime::Receiver<RowBatchItem> receiver, std::function<void()> on_release)
      : env_(env), receiver_(std::move(receiver)), on_release_(std::move(on_release)) {}
  ~BatchRowSource() override {
    receiver_ = {};
    if (on_release_) on_release_();
    for (auto& f : factories_) napi_delete_reference(env_, f.ref);
    if (helpers_) napi_delete_reference(env_, helpers_);
    for (auto& slots : pool_)
      for (auto& slot : slots)
        if (slot.ref) napi_delete_reference(env_, slot.ref);
  }

  Take take(napi_env env, uint32_t* count, napi_value* value, Error* error) override {
    receiver_.consume(granted_);
    granted_ = 0;
    if (current_ && next_ < current_->rows) {
      const int64_t g = std::min<int64_t>(kGrant, current_->rows - next_);
      next_ += g;
      granted_ = uint64_t(g);
      *count = uint32_t(g);
      return Take::Grant;
    }
    current_.reset();
    RowBatchItem item;
    if (stash_) {
      item = std::move(*stash_);
      stash_.reset();
    } else {
      switch (receiver_.try_recv(item)) {
        case runtime::Receiver<RowBatchItem>::Poll::Empty: return Take::Empty;
        case runtime::Receiver<RowBatchItem>::Poll::End: return Take::End;
        case runtime::Receiver<RowBatchItem>::Poll::Item: break;
      }
    }
    if (auto* failure = std::get_if<Error>(&item)) {
      *error = std::move(*failure);
      return Take::Failed;
    }
    auto run = std::make_shared<BatchRun>();
    run->add(std::get<0>(std::move(item)));
    // Small batches of one column set that are already queued share one builder: the cost of a
    // builder is then paid once for all of them.
    while (run->rows < kJoinRows && receiver_.try_recv(item) == runtime::Receiver<RowBatchItem>::Poll::Item) {
      auto* next = std::get_if<0>(&item);
      if (!next || (*next)->signature != run->parts[0]->signature || run->rows + (*next)->rows > kJoinRows) {
        stash_ = std::move(item);
        break;
      }
      run->add(std::move(*next));
    }
    auto builder = make_builder(env, run);
    if (!builder.ok()) {
      *error = std::move(builder).error();
      return Take::Failed;
    }
    // Views and tables are copies: the batches themselves are needed further only by `cell`.
    current_ = run;
    next_ = 0;
    *value = builder.value();
    return Take::Builder;
  }

  void on_ready(std::function<void()> waker) override {
    if (stash_) return waker();
    receiver_.on_ready(std::move(waker));
  }

 private:
  Result<napi_value> factory(napi_env env, const PreparedBatch& b) {
    napi_value fn;
    for (const auto& f : factories_) {
      if (f.signature != b.signature) continue;
      TRY(napi::check(napi_get_reference_value(env, f.ref, &fn), "Failed to get a row builder"));
      return fn;
    }
    if (!helpers_) {
      napi_value make = TRY(napi::environment_function(env, kHelpersSource));
      napi_value undef, h;
      napi_get_undefined(env, &undef);
      napi_status s = napi_call_function(env, undef, make, 0, nullptr, &h);
      if (s != napi_ok) return napi::pending_or(env, s, "Failed to create the row helpers");
      TRY(napi::check(napi_create_reference(env, h, 1, &helpers_), "Failed to keep the row helpers"));
    }
    const std::string source = factory_source(b);
    napi_value script, make, h, undef;
    TRY(napi::check(napi_create_string_utf8(env, source.data(), source.size(), &script),
                    "Failed to create a row builder"));
    napi_status s = napi_run_script(env, script, &make);
    if (s != napi_ok) return napi::pending_or(env, s, "Failed to compile a row builder");
    TRY(napi::check(napi_get_reference_value(env, helpers_, &h), "Failed to get the row helpers"));
    napi_get_undefined(env, &undef);
    s = napi_call_function(env, undef, make, 1, &h, &fn);
    if (s != napi_ok) return napi::pending_or(env, s, "Failed to create a row builder");
    // A few column sets are kept: a column whose texts sometimes repeat and sometimes do not
    // alternates between two of them.
    napi_ref ref;
    TRY(napi::check(napi_create_reference(env, fn, 1, &ref), "Failed to keep a row builder"));
    if (factories_.size() == kFactories) {
      napi_delete_reference(env, factories_.front().ref);
      factories_.erase(factories_.begin());
    }
    factories_.push_back({b.signature, ref});
    return fn;
  }

  // An array buffer of at least `bytes` bytes holding `bytes` bytes copied from `src` (as many as it
  // has, zeros after). Each column keeps its buffers from batch to batch: a batch's rows are all built
  // before the next batch's builder exists, so the old contents are dead by then, and buffers made
  // afresh for every batch would wait for the engine's major collections to be freed.
  Result<napi_value> buffer(napi_env env, size_t key, size_t which, const uint8_t* src, size_t available,
                            size_t bytes, void** data) {
    if (pool_.size() <= key) pool_.resize(key + 1);
    Pooled& slot = pool_[key][which];
    napi_value ab = nullptr;
    void* dst = nullptr;
    if (slot.ref && slot.capacity >= bytes) {
      TRY(napi::check(napi_get_reference_value(env, slot.ref, &ab), "Failed to get an ArrayBuffer"));
      size_t length = 0;
      if (ab)
        TRY(napi::check(napi_get_arraybuffer_info(env, ab, &dst, &length), "Failed to get an ArrayBuffer"));
      if (!ab || length < bytes) ab = nullptr;
    }
    if (!ab) {
      TRY(napi::check(napi_create_arraybuffer(env, bytes, &dst, &ab), "Failed to create an ArrayBuffer"));
      if (slot.ref) napi_delete_reference(env, slot.ref);
      slot.ref = nullptr;
      TRY(napi::check(napi_create_reference(env, ab, 1, &slot.ref), "Failed to keep an ArrayBuffer"));
      slot.capacity = bytes;
    }
    if (bytes) {
      const size_t n = src ? std::min(available, bytes) : 0;
      if (n) std::memcpy(dst, src, n);
      if (n < bytes) std::memset(static_cast<uint8_t*>(dst) + n, 0, bytes - n);
    }
    if (data) *data = dst;
    return ab;
  }

  // Buffer `b` of `a` from bit `a.offset` on, for `rows` bits: the bytes and the bit offset left.
  Result<napi_value> bitmap(napi_env env, size_t key, size_t which, const arrow::ArrayData& a, size_t b,
                            int64_t rows, uint32_t* bit) {
    const arrow::Buffer& buf = a.buffers[b];
    const int64_t first = a.offset >> 3;
    *bit = uint32_t(a.offset & 7);
    const size_t bytes = size_t((int64_t(*bit) + rows + 7) >> 3);
    const size_t available = buf.size > size_t(first) ? buf.size - size_t(first) : 0;
    napi_value ab =
        TRY(buffer(env, key, which, buf.data ? buf.data + first : nullptr, available, bytes, nullptr));
    return typed(env, napi_uint8_array, bytes, ab);
  }

  Result<napi_value> make_builder(napi_env env, const std::shared_ptr<const BatchRun>& run_ptr) {
    const BatchRun& run = *run_ptr;
    const PreparedBatch& b = *run.parts[0];  // every part has the same keys and plans
    const bool single = run.parts.size() == 1;
    napi_value make = TRY(factory(env, b));
    const size_t keys = b.plans.size();
    const size_t rows = size_t(run.rows);
    napi_value c, null, zero;
    TRY(napi::check(napi_create_array_with_length(env, 4 * keys + 1, &c), "Failed to create an array"));
    napi_get_null(env, &null);
    napi_create_uint32(env, 0, &zero);
    auto set = [&](size_t at, napi_value v) {
      return napi::check(napi_set_element(env, c, uint32_t(at), v), "Failed to set an array element");
    };
    // The bits of buffer `buf` of column `k`: copied bytes with a bit offset for one batch, joined
    // from bit 0 for several.
    auto bits = [&](size_t k, size_t which, size_t buf, napi_value* view,
                    napi_value* offset) -> Result<void> {
      uint32_t bit = 0;
      if (single) {
        *view = TRY(bitmap(env, k, which, *b.plans[k].column, buf, run.rows, &bit));
      } else {
        void* data = nullptr;
        const size_t bytes = (rows + 7) / 8;
        napi_value ab = TRY(buffer(env, k, which, nullptr, 0, bytes, &data));
        join_bits(run, k, buf, static_cast<uint8_t*>(data));
        *view = TRY(typed(env, napi_uint8_array, bytes, ab));
      }
      return napi::check(napi_create_uint32(env, bit, offset), "Failed to create a number");
    };
    for (size_t k = 0; k < keys; ++k) {
      const ColumnPlan& p = b.plans[k];
      napi_value pv = null, qv = null, vv = null, ov = zero;
      switch (p.kind) {
        case ColumnKind::Null:
        case ColumnKind::Cell:
        case ColumnKind::TextRow: break;
        case ColumnKind::Constant: pv = TRY(napi::to_js(env, p.constant)); break;
        case ColumnKind::Bool: TRY(bits(k, 0, 1, &pv, &qv)); break;
        case ColumnKind::Text: {
          size_t texts = 0;
          for (const auto& part : run.parts) texts += part->plans[k].texts.size();
          TRY(napi::check(napi_create_array_with_length(env, texts, &pv), "Failed to create an array"));
          void* data = nullptr;
          napi_value ab = TRY(buffer(env, k, 1, nullptr, 0, rows * 4, &data));
          auto* index = static_cast<int32_t*>(data);
          uint32_t t = 0;
          for (const auto& part : run.parts) {
            const ColumnPlan& pp = part->plans[k];
            const int32_t base = int32_t(t);
            for (const auto& text : pp.texts) {
              napi_value v = TRY(napi::to_js(env, text));
              TRY(napi::check(napi_set_element(env, pv, t++, v), "Failed to set an array element"));
            }
            for (size_t i = 0; i < pp.index.size(); ++i) *index++ = base + pp.index[i];
          }
          qv = TRY(typed(env, napi_int32_array, rows, ab));
          break;
        }
        default: {
          const size_t width = value_width(p.kind);
          void* data = nullptr;
          napi_value ab = TRY(buffer(env, k, 0, nullptr, 0, rows * width, &data));
          auto* out = static_cast<uint8_t*>(data);
          for (const auto& part : run.parts) {
            const arrow::ArrayData& a = *part->plans[k].column;
            const size_t n = size_t(part->rows);
            if (p.half) {
              auto* f = reinterpret_cast<float*>(out);
              for (size_t i = 0; i < n; ++i) f[i] = arrow::half_to_float(a.value<uint16_t>(int64_t(i)));
            } else {
              const arrow::Buffer& buf = a.buffers[1];
              const size_t skip = size_t(a.offset) * width;
              const size_t available = buf.data && buf.size > skip ? buf.size - skip : 0;
              const size_t want = n * width;
              if (available) std::memcpy(out, buf.data + skip, std::min(available, want));
            }
            out += n * width;
          }
          if (width == 8 && p.kind != ColumnKind::Float64) {
            pv = TRY(typed(env, napi_int32_array, 2 * rows, ab));
            qv = TRY(typed(env, p.kind == ColumnKind::UInt64 ? napi_biguint64_array : napi_bigint64_array,
                           rows, ab));
          } else {
            pv = TRY(typed(env, array_type(p.kind), rows, ab));
          }
          break;
        }
      }
      bool validity = false;
      for (const auto& part : run.parts) validity = validity || part->plans[k].has_validity;
      if (validity) TRY(bits(k, 2, 0, &vv, &ov));
      TRY(set(4 * k, pv));
      TRY(set(4 * k + 1, qv));
      TRY(set(4 * k + 2, vv));
      TRY(set(4 * k + 3, ov));
    }
    napi_value cell_fn = null;
    if (b.has_cells) {
      auto holder = std::make_unique<CellHolder>(CellHolder{run_ptr});
      TRY(napi::check(napi_create_function(env, "cell", NAPI_AUTO_LENGTH, cell, holder.get(), &cell_fn),
                      "Failed to create a row builder"));
      TRY(napi::check(
          napi_add_finalizer(
              env, cell_fn, holder.get(),
              [](napi_env, void* data, void*) { delete static_cast<CellHolder*>(data); }, nullptr, nullptr),
          "Failed to create a row builder"));
      holder.release();
    }
    TRY(set(4 * keys, cell_fn));
    napi_value undef, builder;
    napi_get_undefined(env, &undef);
    napi_status s = napi_call_function(env, undef, make, 1, &c, &builder);
    if (s != napi_ok) return napi::pending_or(env, s, "Failed to create a row builder");
    return builder;
  }

  napi_env env_;
  runtime::Receiver<RowBatchItem> receiver_;
  std::function<void()> on_release_;
  std::shared_ptr<const BatchRun> current_;
  std::optional<RowBatchItem> stash_;  // taken while joining batches, delivered next
  int64_t next_ = 0;
  uint64_t granted_ = 0;
  struct Factory {
    std::string signature;
    napi_ref ref;
  };
  static constexpr size_t kFactories = 4;
  std::vector<Factory> factories_;
  napi_ref helpers_ = nullptr;
  struct Pooled {
    napi_ref ref = nullptr;
    size_t capacity = 0;
  };
  std::vector<std::array<Pooled, 3>> pool_;  // per key: values, index or bit offset, validity
};

// The channel weight of an item: a batch counts as its rows, a failure as nothing.
uint64_t row_batch_weight(const RowBatchItem& item) {
  auto* batch = std::get_if<0>(&item);
  return batch ? uint64_t((*batch)->rows) : 0;
}

// The per-batch step of a row query.
void row_batch_step(arrow::RecordBatch batch, RowFlavor flavor,
                    std::function<void(Result<std::vector<std::shared_ptr<const PreparedBatch>>>)> done) {
  std::vector<std::shared_ptr<const PreparedBatch>> items;
  if (batch.num_rows <= 0) return done(std::move(items));  // a batch of no rows yields no item
  auto prepared = prepare_row_batch(std::move(batch), flavor);
  if (!prepared.ok()) return done(std::move(prepared).error());
  items.push_back(std::move(prepared).value());
  done(std::move(items));
}

}  // namespace

Result<napi_value> run_row_query(napi_env env, const flight::FlightClient& flight, std::string ticket,
                                 RowFlavor flavor) {
  auto open = TRY(query::fetch_query_stream<std::shared_ptr<const PreparedBatch>>(
      flight, std::move(ticket),
      [flavor](arrow::RecordBatch batch, auto done) {
        row_batch_step(std::move(batch), flavor, std::move(done));
      },
      row_batch_weight));
  // Letting the stream go cancels the call behind it.
  return napi::make_row_stream(
      env, std::make_unique<BatchRowSource>(env, std::move(open.receiver),
                                            [call = std::move(open.call)] { call.cancel(); }));
}

}  // namespace kdb::serializer
