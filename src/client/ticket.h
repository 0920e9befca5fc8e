#pragma once
// The query payload a script passes to `query` and the Flight ticket built from it: compact JSON
// with the keys in ascending byte order.

#include <map>
#include <optional>
#include <string>

#include "common/enums.h"

namespace kdb::client {

struct QueryPayload {
  std::string database;
  std::string query;
  std::optional<QueryType> type;
  std::optional<std::map<std::string, std::string>> params;
};

// The ticket's spelling of a query kind ("sql", "korvelQl", "flightSql").
const char* query_type_ticket_name(QueryType type);

// {"database":..,"params":{..},"query_type":..,"sql_query":..}; "params" only when given.
std::string build_ticket(QueryPayload payload);

}  // namespace kdb::client
