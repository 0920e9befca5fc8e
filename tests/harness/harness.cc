// Test-only module: the product's registrations plus functions that expose the binding layer's
// readers and conversions to node --test. Never loaded by index.js.
#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

#include "common/wall_clock.h"
#include "napi/enums.h"
#include "napi/napi.h"
#include "napi/promise.h"
#include "napi/stream.h"
#include "napi/string_enum.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "serializer/library_value_js.h"
#include "serializer/row_factory_js.h"

namespace kdb::harness {
namespace {

using napi::Call;

const napi::EnumDef* enum_by_name(std::string_view name) {
  for (const auto* def : {&client::kQueryTypeEnum, &client::kTimeUnitV2Enum, &client::kTimeUnitV3Enum,
                          &client::kSerializerEnum}) {
    if (name == def->name) return def;
  }
  return nullptr;
}

// readEnum(name, value) -> variant index
napi_value read_enum(napi_env env, napi_callback_info info) {
  return napi::callback(env, info, 2, [](Call& call) -> Result<napi_value> {
    auto name = TRY(napi::string_from_js(call.env(), call.arg(0)));
    const auto* def = enum_by_name(name);
    if (def == nullptr) return generic_failure("no such enum");
    int i = TRY(napi::enum_from_js(call.env(), call.arg(1), *def));
    return napi::to_js_int64(call.env(), i);
  });
}

napi_value quoted(napi_env env, napi_callback_info info) {
  return napi::callback(env, info, 1, [](Call& call) -> Result<napi_value> {
    auto text = TRY(napi::string_from_js(call.env(), call.arg(0)));
    return napi::to_js(call.env(), napi::quoted_form(text));
  });
}

napi_value string_map(napi_env env, napi_callback_info info) {
  return napi::callback(env, info, 1, [](Call& call) -> Result<napi_value> {
    auto map = TRY(napi::string_map_from_js(call.env(), call.arg(0)));
    napi_value out = TRY(napi::new_object(call.env()));
    for (auto& [k, v] : map) {
      napi_value s = TRY(napi::to_js(call.env(), v));
      TRY(napi::set_named(call.env(), out, k.c_str(), s));
    }
    return out;
  });
}

napi_value string_list(napi_env env, napi_callback_info info) {
  return napi::callback(env, info, 1, [](Call& call) -> Result<napi_value> {
    auto list = TRY(napi::string_list_from_js(call.env(), call.arg(0)));
    return napi::to_js_string_array(call.env(), list);
  });
}

// throwStatus(status, reason): throws the error record with that status number.
napi_value throw_status(napi_env env, napi_callback_info info) {
  return napi::callback(env, info, 2, [](Call& call) -> Result<napi_value> {
    auto status = TRY(napi::uint32_from_js(call.env(), call.arg(0)));
    auto reason = TRY(napi::string_from_js(call.env(), call.arg(1)));
    return Error(static_cast<Status>(status), reason);
  });
}

// callThenFail(fn): calls fn (which may throw) and then fails with a GenericFailure; a pending
// exception from fn must win.
napi_value call_then_fail(napi_env env, napi_callback_info info) {
  return napi::callback(env, info, 1, [](Call& call) -> Result<napi_value> {
    napi_value result;
    napi_call_function(call.env(), call.this_arg(), call.arg(0), 0, nullptr, &result);
    return generic_failure("the failure after the call");
  });
}

// settleLater(outcome, ms): a promise settled from a worker: "resolve" resolves with 42,
// "reject" rejects with Cancelled "", "panic" drops the settler.
napi_value settle_later(napi_env env, napi_callback_info info) {
  return napi::callback(env, info, 2, [](Call& call) -> Result<napi_value> {
    auto outcome = TRY(napi::string_from_js(call.env(), call.arg(0)));
    auto ms = TRY(napi::uint32_from_js(call.env(), call.arg(1)));
    auto [promise, settler] = TRY(napi::create_promise(call.env()));
    auto shared = std::make_shared<napi::PromiseSettler>(std::move(settler));
    runtime::spawn([shared, outcome, ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      if (outcome == "resolve") {
        shared->resolve([](napi_env env) { return napi::to_js_int64(env, 42); });
      } else if (outcome == "reject") {
        shared->reject(Error(Status::Cancelled, ""));
      } else {
        *shared = napi::PromiseSettler();  // dropped without a result
      }
    });
    return promise;
  });
}

// numberStream(count, failAfter, delayMs) -> [stream, sentCounter()]: a producer on a worker sends
// 0..count-1 (blocking while the channel is full); with failAfter >= 0 a failure item follows that
// many numbers. sentCounter() tells how many items the producer has handed to the channel.
struct Counter {
  std::atomic<uint32_t> sent{0};
};

Result<napi_value> number_to_js(napi_env env, uint32_t&& n) { return napi::to_js_uint32(env, n); }

napi_value number_stream(napi_env env, napi_callback_info info) {
  return napi::callback(env, info, 3, [](Call& call) -> Result<napi_value> {
    auto count = TRY(napi::uint32_from_js(call.env(), call.arg(0)));
    auto fail_after = TRY(napi::int64_from_js(call.env(), call.arg(1)));
    auto delay = TRY(napi::uint32_from_js(call.env(), call.arg(2)));
    auto [tx, rx] = runtime::make_channel<runtime::QueryItem<uint32_t>>(runtime::kItemChannelCapacity);
    auto counter = std::make_shared<Counter>();
    auto sender = std::make_shared<runtime::Sender<runtime::QueryItem<uint32_t>>>(std::move(tx));
    runtime::spawn_blocking([sender, counter, count, fail_after, delay] {
      for (uint32_t i = 0; i < count; ++i) {
        if (fail_after >= 0 && i == fail_after) {
          sender->send(Error(Status::GenericFailure, "producer failed"));
          break;
        }
        if (delay) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        if (!sender->send(i)) break;
        counter->sent++;
      }
      sender->close();
    });
    napi_value stream = TRY(napi::make_channel_stream<uint32_t>(call.env(), std::move(rx), number_to_js));
    napi_value sent_fn;
    auto* holder = new std::shared_ptr<Counter>(counter);
    TRY(napi::check(napi_create_function(
                        call.env(), "sent", NAPI_AUTO_LENGTH,
                        [](napi_env env, napi_callback_info info) -> napi_value {
                          void* data;
                          napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data);
                          napi_value v;
                          napi_create_uint32(env, (*static_cast<std::shared_ptr<Counter>*>(data))->sent, &v);
                          return v;
                        },
                        holder, &sent_fn),
                    "fn"));
    napi_add_finalizer(
        call.env(), sent_fn, holder,
        [](napi_env, void* d, void*) { delete static_cast<std::shared_ptr<Counter>*>(d); }, nullptr, nullptr);
    napi_value out;
    napi_create_array_with_length(call.env(), 2, &out);
    napi_set_element(call.env(), out, 0, stream);
    napi_set_element(call.env(), out, 1, sent_fn);
    return out;
  });
}

// valueForms() -> the JavaScript forms of a fixed list of row values.
napi_value value_forms(napi_env env, napi_callback_info info) {
  return napi::callback(env, info, 0, [](Call& call) -> Result<napi_value> {
    std::vector<OptionalValue> values;
    values.push_back(Value(value::Int32WithUnit{-5, "ms"}));
    values.push_back(Value(value::Int64WithUnit{42, "ns"}));
    values.push_back(Value(value::Int64WithUnit{7, "\xc2\xb5s"}));
    values.push_back(Value(value::Int64WithUnit{INT64_MAX, "s"}));
    values.push_back(Value(int64_t{(1LL << 53) + 1}));
    values.push_back(Value(int64_t{-1}));
    values.push_back(Value(uint64_t{5}));
    values.push_back(Value(UINT64_MAX));
    values.push_back(Value(uint8_t{255}));
    values.push_back(Value(int8_t{-128}));
    values.push_back(Value(0.1f));
    values.push_back(Value(std::numeric_limits<double>::quiet_NaN()));
    values.push_back(Value(value::Date32{365}));
    values.push_back(Value(value::Date64{-1}));
    values.push_back(Value(value::List{{Value(int32_t{1}), Value(value::Null{}), Value(int32_t{3})}}));
    values.push_back(Value(value::List{}));
    values.push_back(Value(value::Unsupported{}));
    values.push_back(Value(value::String{"<unsupported type>"}));
    values.push_back(std::nullopt);
    values.push_back(Value(value::Null{}));
    values.push_back(Value(value::Float16{-std::numeric_limits<float>::infinity()}));
    values.push_back(Value(value::FixedSizeList{{Value(true), Value(value::StringView{"v"})}}));
    napi_value array;
    napi_create_array(call.env(), &array);
    for (size_t i = 0; i < values.size(); ++i) {
      napi_value v = TRY(value_to_js(call.env(), std::move(values[i])));
      napi_set_element(call.env(), array, static_cast<uint32_t>(i), v);
    }
    return array;
  });
}

// makeRows(keys, rows, maxArity) -> one object per row (an array of values in key order), built by a
// row factory that uses a factory function for at most maxArity keys.
napi_value make_rows(napi_env env, napi_callback_info info) {
  return napi::callback(env, info, 3, [](Call& call) -> Result<napi_value> {
    napi_env env = call.env();
    auto keys = TRY(napi::string_list_from_js(env, call.arg(0)));
    auto max_arity = TRY(napi::uint32_from_js(env, call.arg(2)));
    serializer::RowFactory factory(env, max_arity);
    TRY(factory.prepare(keys));
    uint32_t count = 0;
    TRY(napi::check(napi_get_array_length(env, call.arg(1), &count), "rows"));
    napi_value out;
    TRY(napi::check(napi_create_array_with_length(env, count, &out), "out"));
    for (uint32_t r = 0; r < count; ++r) {
      napi_value row;
      TRY(napi::check(napi_get_element(env, call.arg(1), r, &row), "row"));
      std::vector<napi_value> values(keys.size());
      for (uint32_t i = 0; i < values.size(); ++i)
        TRY(napi::check(napi_get_element(env, row, i, &values[i]), "value"));
      napi_value object = TRY(factory.make(values.data(), values.size()));
      TRY(napi::check(napi_set_element(env, out, r, object), "set"));
    }
    return out;
  });
}

// setWallClock(seconds, nanoseconds) puts the clock that points read at that instant;
// setWallClock() gives them the system's clock again.
std::atomic<int64_t> g_clock_seconds{0}, g_clock_nanoseconds{0};

WallTime set_clock() { return {g_clock_seconds.load(), g_clock_nanoseconds.load()}; }

napi_value set_wall_clock(napi_env env, napi_callback_info info) {
  return napi::callback(env, info, 2, [](Call& call) -> Result<napi_value> {
    napi_valuetype t = napi_undefined;
    napi_typeof(call.env(), call.arg(0), &t);
    if (t == napi_undefined) {
      set_wall_clock_source(nullptr);
    } else {
      g_clock_seconds = TRY(napi::int64_from_js(call.env(), call.arg(0)));
      g_clock_nanoseconds = TRY(napi::int64_from_js(call.env(), call.arg(1)));
      set_wall_clock_source(set_clock);
    }
    napi_value undefined;
    napi_get_undefined(call.env(), &undefined);
    return undefined;
  });
}

napi_value init(napi_env env, napi_value exports) {
  exports = napi::register_module(env, exports);
  if (exports == nullptr) return nullptr;
  napi_property_descriptor props[] = {
      {"readEnum", nullptr, read_enum, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"quoted", nullptr, quoted, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"stringMap", nullptr, string_map, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"stringList", nullptr, string_list, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"throwStatus", nullptr, throw_status, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"callThenFail", nullptr, call_then_fail, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"settleLater", nullptr, settle_later, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"valueForms", nullptr, value_forms, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"numberStream", nullptr, number_stream, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"makeRows", nullptr, make_rows, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"setWallClock", nullptr, set_wall_clock, nullptr, nullptr, nullptr, napi_default, nullptr},
  };
  napi_define_properties(env, exports, sizeof props / sizeof props[0], props);
  return exports;
}

}  // namespace
}  // namespace kdb::harness

NAPI_MODULE_INIT() { return kdb::harness::init(env, exports); }
