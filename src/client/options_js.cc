#include "client/options_js.h"

#include "napi/enums.h"

namespace kdb::client {

namespace {

// The field's value, absent when missing or `undefined`; failures get " on QueryPayload.<field>".
Result<std::optional<napi_value>> field(napi_env env, napi_value object, const char* name) {
  auto v = napi::get_property(env, object, name);
  if (!v.ok()) return napi::on_property(std::move(v).error(), "QueryPayload", name);
  return v;
}

template <class T>
Result<T> convert(Result<T> r, const char* name) {
  if (!r.ok()) return napi::on_property(std::move(r).error(), "QueryPayload", name);
  return r;
}

}  // namespace

Result<QueryPayload> query_payload_from_js(napi_env env, napi_value value) {
  QueryPayload payload;
  auto database = TRY(field(env, value, "database"));
  if (!database) return napi::missing_field("database");
  payload.database = TRY(convert(napi::string_from_js(env, *database), "database"));

  auto query = TRY(field(env, value, "query"));
  if (!query) return napi::missing_field("query");
  payload.query = TRY(convert(napi::string_from_js(env, *query), "query"));

  auto type = TRY(field(env, value, "type"));
  if (type) payload.type = TRY(convert(query_type_from_js(env, *type), "type"));

  auto params = TRY(field(env, value, "params"));
  if (params) payload.params = TRY(convert(napi::string_map_from_js(env, *params), "params"));
  return payload;
}

}  // namespace kdb::client
