// The JavaScript class `KorvelDbClient`: construction, `query` and `write`.
#include "client/client_js.h"

#include "client/options_js.h"
#include "client/write_lines.h"
#include "napi/enums.h"
#include "napi/promise.h"
#include "runtime/runtime.h"
#include "serializer/library_value_js.h"
#include "serializer/serializers_js.h"

namespace kdb::client {

const napi::NativeClass kClientClass{{0x6b6f7276656c6462ULL, 0x636c69656e740001ULL}, "KorvelDBClient"};

namespace {

using napi::Call;

// A record's tie to its environment. When a Worker's environment goes away its clients must let
// their connections go (pending writes cancelled, the HTTP I/O thread joined, the gRPC channel
// dropped) although no JavaScript runs any more; the finalizer, which may or may not come after
// that, frees what is left.
struct ClientLife {
  KorvelDBClient* record;
  napi_env env;
  bool hooked = false;
};

void release_connections(void* data) {
  auto* life = static_cast<ClientLife*>(data);
  life->hooked = false;
  KorvelDBClient& record = *life->record;
  if (record.http_client) record.http_client->shutdown();
  record.http_client.reset();
  record.flight_client.channel.reset();
}

void finalize_client(napi_env, void* data, void* hint) {
  auto* life = static_cast<ClientLife*>(hint);
  if (life->hooked) napi_remove_env_cleanup_hook(life->env, release_connections, life);
  delete static_cast<KorvelDBClient*>(data);
  delete life;
}

Result<void> attach_client(napi_env env, napi_value object, std::unique_ptr<KorvelDBClient> record) {
  auto life = std::make_unique<ClientLife>(ClientLife{record.get(), env});
  TRY(napi::wrap_raw(env, object, record.get(), finalize_client, kClientClass,
                     "Failed to initialize class `constructor`", life.get()));
  record.release();
  ClientLife* tie = life.release();
  tie->hooked = napi_add_env_cleanup_hook(env, release_connections, tie) == napi_ok;
  return {};
}

napi_value client_constructor(napi_env env, napi_callback_info info) {
  if (napi::factory_flag()) return nullptr;
  return napi::callback(env, info, 4, [](Call& call) -> Result<napi_value> {
    napi_env env = call.env();
    TRY(napi::require_new(call, "KorvelDbClient"));
    auto address = TRY(napi::string_from_js(env, call.arg(0)));
    auto token = TRY(napi::optional_from_js<std::string>(env, call.arg(1), napi::string_from_js));
    auto serializer = TRY(napi::optional_from_js<Serializer>(env, call.arg(2), serializer_from_js));
    auto options =
        TRY(napi::optional_from_js<flight::FlightOptions>(env, call.arg(3), flight_options_from_js));
    auto record = TRY(new_client(std::move(address), std::move(token), serializer, options));
    TRY(attach_client(env, call.this_arg(), std::move(record)));
    return call.this_arg();
  });
}

// query(payload): blocks until the server has opened its response, then returns the stream.
napi_value client_query(napi_env env, napi_callback_info info) {
  return napi::callback(env, info, 2, [](Call& call) -> Result<napi_value> {
    napi_env env = call.env();
    auto* client = TRY(napi::unwrap<KorvelDBClient>(env, call.this_arg(), kClientClass));
    auto payload = TRY(query_payload_from_js(env, call.arg(0)));
    std::string ticket = build_ticket(std::move(payload));
    switch (client->serializer) {
      case Serializer::Unsafe:
        return serializer::run_row_query(env, client->flight_client, std::move(ticket),
                                         serializer::RowFlavor::Unsafe);
      case Serializer::Raw: return serializer::run_raw_query(env, client->flight_client, std::move(ticket));
      case Serializer::Library:
        return serializer::run_row_query(env, client->flight_client, std::move(ticket),
                                         serializer::RowFlavor::Library);
    }
    return generic_failure("unknown serializer");
  });
}

napi_value client_write(napi_env env, napi_callback_info info) {
  return napi::callback(env, info, 4, [](Call& call) -> Result<napi_value> {
    napi_env env = call.env();
    napi_ref this_ref;
    TRY(napi::check(napi_create_reference(env, call.this_arg(), 1, &this_ref), "failed to create napi ref"));
    auto converted = [&]() -> Result<WriteRequest> {
      WriteRequest w;
      auto* client = TRY(napi::unwrap<KorvelDBClient>(env, call.this_arg(), kClientClass));
      w.address = client->address;
      w.http_client = client->http_client;
      w.body = TRY(napi::joined_string_list_from_js(env, call.arg(0), '\n'));
      w.database = TRY(napi::string_from_js(env, call.arg(1)));
      w.options = TRY(napi::optional_from_js<write::WriteOptions>(env, call.arg(2), write_options_from_js));
      w.org = TRY(napi::optional_from_js<std::string>(env, call.arg(3), napi::string_from_js));
      return w;
    }();
    if (!converted.ok()) {
      napi::release_reference_now(env, this_ref);
      return std::move(converted).error();
    }
    auto promise =
        napi::create_promise(env, [this_ref](napi_env env) { napi::release_reference_now(env, this_ref); });
    if (!promise.ok()) {
      napi::release_reference_now(env, this_ref);
      return std::move(promise).error();
    }
    auto [js_promise, settler] = std::move(promise).value();
    auto w = std::make_shared<WriteRequest>(std::move(converted).value());
    auto s = std::make_shared<napi::PromiseSettler>(std::move(settler));
    runtime::spawn(
        [w, s] { write_lines(std::move(*w), [s](Result<void> outcome) { s->settle(std::move(outcome)); }); });
    return js_promise;
  });
}

const char kClientType = 0;

// Two registrations of one type: the type alone, then its members; the registry merges them.
[[maybe_unused]] const bool registered_type = [] {
  napi::register_class(&kClientType, "KorvelDbClient", {});
  return true;
}();
// Classes reach `exports` in the order of their first registration, and files initialise in link
// order: `Value`, whose own file links after the point classes, is placed here, after the client.
[[maybe_unused]] const bool registered_value_type = [] {
  napi::register_class(&kValueType, "Value", {});
  return true;
}();
[[maybe_unused]] const bool registered_class = [] {
  napi::register_class(&kClientType, "KorvelDbClient",
                       {napi::constructor_record(client_constructor), napi::method("query", client_query),
                        napi::method("write", client_write)});
  return true;
}();

}  // namespace

}  // namespace kdb::client
