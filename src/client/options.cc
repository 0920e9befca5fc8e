#include "client/options.h"

namespace kdb::client {

const char* query_type_ticket_name(QueryType type) {
  switch (type) {
    case QueryType::Sql: return "sql";
    case QueryType::KorvelQl: return "korvelQl";
    case QueryType::FlightSql: return "flightSql";
  }
  return "sql";
}

void append_json_string(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;  // start of the pending run of bytes that need no escape
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

std::string build_ticket(QueryPayload payload) {
  std::string out;
  out.reserve(64 + payload.database.size() + payload.query.size());
  out += "{\"database\":";
  append_json_string(out, payload.database);
  if (payload.params) {
    out += ",\"params\":{";
    bool first = true;
    for (const auto& [k, v] : *payload.params) {  // std::map: ascending byte order
      if (!first) out += ',';
      first = false;
      append_json_string(out, k);
      out += ':';
      append_json_string(out, v);
    }
    out += '}';
  }
  out += ",\"query_type\":\"";
  out += query_type_ticket_name(payload.type.value_or(QueryType::Sql));
  out += "\",\"sql_query\":";
  append_json_string(out, payload.query);
  out += '}';
  return out;
}

}  // namespace kdb::client
