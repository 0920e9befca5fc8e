#include "client/ticket.h"

#include "common/json_text.h"

namespace kdb::client {

const char* query_type_ticket_name(QueryType type) {
  switch (type) {
    case QueryType::Sql: return "sql";
    case QueryType::KorvelQl: return "korvelQl";
    case QueryType::FlightSql: return "flightSql";
  }
  return "sql";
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
