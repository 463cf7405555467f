/*
 * Converts library queries and results to JSON and back. Writing fills an ordered object, so the
 * keys leave in the order of the statements, where a plain nlohmann::json would sort them by name.
 * Reading chains the members through one reader and reports the outcome once, from Finish.
 */
#include "norvex/protocol/shared_library.h"

#include "norvex/base/json.h"

namespace norvex::protocol {

using Json = nlohmann::ordered_json;

Json ToJSON(const SharedLibraryQuery& q) {
  Json j = Json::object();
  j["request_id"] = q.RequestID;
  j["kind"] = q.Kind;
  SetOptional(j, "query", q.Query);
  SetOptional(j, "root_id", q.RootID);
  SetOptional(j, "relative_path", q.RelativePath);
  SetOptional(j, "item_id", q.ItemID);
  // A limit of 0 is left out, so the reader cannot tell it from a limit that was never set.
  SetOptional(j, "limit", q.Limit);
  return j;
}

Result<void> FromJSON(const Json& j, SharedLibraryQuery& q) {
  JSONObjectReader r(j, "connectivity.SharedLibraryQuery");
  r.Read("request_id", q.RequestID)
      .Read("kind", q.Kind)
      .Read("query", q.Query)
      .Read("root_id", q.RootID)
      .Read("relative_path", q.RelativePath)
      .Read("item_id", q.ItemID)
      .Read("limit", q.Limit);
  return r.Finish();
}

Json ToJSON(const SharedLibraryResult& r) {
  Json j = Json::object();
  j["request_id"] = r.RequestID;
  j["kind"] = r.Kind;
  SetOptional(j, "error", r.Error);
  SetOptional(j, "items", r.Items);
  SetOptional(j, "offers", r.Offers);
  // Written only when true; a missing key therefore means the result is complete.
  SetOptional(j, "truncated", r.Truncated);
  return j;
}

Result<void> FromJSON(const Json& j, SharedLibraryResult& r) {
  JSONObjectReader reader(j, "connectivity.SharedLibraryResult");
  reader.Read("request_id", r.RequestID)
      .Read("kind", r.Kind)
      .Read("error", r.Error)
      .Read("items", r.Items)
      .Read("offers", r.Offers)
      .Read("truncated", r.Truncated);
  return reader.Finish();
}

}  // namespace norvex::protocol
