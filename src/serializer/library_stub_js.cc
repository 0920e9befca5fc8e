// TEMPORARY until the library serializer lands.
#include "serializer/serializers_js.h"
namespace kdb::serializer {
Result<napi_value> run_library_query(napi_env, const client::FlightClient&, std::string) {
  return generic_failure("not yet");
}
}  // namespace kdb::serializer
