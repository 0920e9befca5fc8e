#include "client/options_js.h"

#include "napi/enums.h"

namespace kdb::client {

namespace {

// A failure in reading `<type>.<name>` gets " on <type>.<name>".
template <class T>
Result<T> on_field(Result<T> r, const char* type, const char* name) {
  if (!r.ok()) return napi::on_property(std::move(r).error(), type, name);
  return r;
}

template <class T>
Result<T> on_payload(Result<T> r, const char* name) {
  return on_field(std::move(r), "QueryPayload", name);
}

// The field's value, absent when missing or `undefined`.
Result<std::optional<napi_value>> field(napi_env env, napi_value object, const char* name) {
  return on_payload(napi::get_property(env, object, name), name);
}

template <class T>
Result<T> on_write_options(Result<T> r, const char* name) {
  return on_field(std::move(r), "WriteOptions", name);
}

Result<std::optional<uint32_t>> keep_alive_property(napi_env env, napi_value options, const char* name) {
  auto v = TRY(on_field(napi::get_property(env, options, name), "FlightOptions", name));
  if (!v) return std::optional<uint32_t>();
  return std::optional<uint32_t>(TRY(on_field(napi::uint32_from_js(env, *v), "FlightOptions", name)));
}

}  // namespace

Result<QueryPayload> query_payload_from_js(napi_env env, napi_value value) {
  QueryPayload payload;
  auto database = TRY(field(env, value, "database"));
  if (!database) return napi::missing_field("database");
  payload.database = TRY(on_payload(napi::string_from_js(env, *database), "database"));

  auto query = TRY(field(env, value, "query"));
  if (!query) return napi::missing_field("query");
  payload.query = TRY(on_payload(napi::string_from_js(env, *query), "query"));

  auto type = TRY(field(env, value, "type"));
  if (type) payload.type = TRY(on_payload(query_type_from_js(env, *type), "type"));

  auto params = TRY(field(env, value, "params"));
  if (params) payload.params = TRY(on_payload(napi::string_map_from_js(env, *params), "params"));
  return payload;
}

Result<write::Precision> precision_from_js(napi_env env, napi_value value) {
  auto type_value = TRY(on_field(napi::get_property(env, value, "type"), "Precision", "type"));
  if (!type_value) return napi::missing_field("type");
  std::string type = TRY(on_field(napi::string_from_js(env, *type_value), "Precision", "type"));

  const bool v2 = type == "V2";
  if (!v2 && type != "V3") return Error(Status::InvalidArg, "Unknown variant `" + type + "`");
  auto field0 = TRY(napi::get_property(env, value, "field0"));
  if (!field0) return napi::missing_field("field0");
  if (v2) return write::Precision{write::Precision::V2{TRY(time_unit_v2_from_js(env, *field0))}};
  return write::Precision{write::Precision::V3{TRY(time_unit_v3_from_js(env, *field0))}};
}

Result<write::WriteOptions> write_options_from_js(napi_env env, napi_value value) {
  write::WriteOptions options;

  auto precision = TRY(on_write_options(napi::get_property(env, value, "precision"), "precision"));
  if (precision) options.precision = TRY(on_write_options(precision_from_js(env, *precision), "precision"));

  auto headers = TRY(on_write_options(napi::get_property(env, value, "headers"), "headers"));
  if (headers) options.headers = TRY(on_write_options(napi::string_map_from_js(env, *headers), "headers"));

  auto gzip = TRY(on_write_options(napi::get_property(env, value, "gzip"), "gzip"));
  if (!gzip) return napi::missing_field("gzip");
  options.gzip = TRY(on_write_options(napi::bool_from_js(env, *gzip), "gzip"));

  auto no_sync = TRY(on_write_options(napi::get_property(env, value, "noSync"), "noSync"));
  if (no_sync) options.no_sync = TRY(on_write_options(napi::bool_from_js(env, *no_sync), "noSync"));

  auto default_tags = TRY(on_write_options(napi::get_property(env, value, "defaultTags"), "defaultTags"));
  if (default_tags) {
    options.default_tags = TRY(on_write_options(napi::string_map_from_js(env, *default_tags), "defaultTags"));
  }
  return options;
}

Result<flight::FlightOptions> flight_options_from_js(napi_env env, napi_value value) {
  flight::FlightOptions options;
  options.keep_alive_interval = TRY(keep_alive_property(env, value, "keepAliveInterval"));
  options.keep_alive_timeout = TRY(keep_alive_property(env, value, "keepAliveTimeout"));
  return options;
}

}  // namespace kdb::client
