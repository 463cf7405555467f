/*
 * Maps a file offer message to a JSON object and back. Both directions spell out the same key
 * names, so a key renamed in one has to be renamed in the other.
 */
#include "norvex/files/offer_message.h"

#include "norvex/base/json.h"

namespace norvex::files {

nlohmann::ordered_json ToJSON(const FileOfferMessage& m) {
  // ordered_json keeps insertion order, so the assignments below fix the order of the keys in the
  // object.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["version"] = m.Version;
  j["kind"] = m.Kind;
  j["transfer_id"] = m.TransferID;
  j["file_name"] = m.FileName;
  j["file_size"] = m.FileSize;
  j["content_type"] = m.ContentType;
  j["sha256_hex"] = m.SHA256Hex;
  j["chunk_size"] = m.ChunkSize;
  j["chunk_count"] = m.ChunkCount;
  j["created_at_unix"] = m.CreatedAtUnix;
  return j;
}

Result<void> FromJSON(const nlohmann::ordered_json& j, FileOfferMessage& m) {
  JSONObjectReader r(j, "FileOfferMessage");
  r.Read("version", m.Version)
      .Read("kind", m.Kind)
      .Read("transfer_id", m.TransferID)
      .Read("file_name", m.FileName)
      .Read("file_size", m.FileSize)
      .Read("content_type", m.ContentType)
      .Read("sha256_hex", m.SHA256Hex)
      .Read("chunk_size", m.ChunkSize)
      .Read("chunk_count", m.ChunkCount)
      .Read("created_at_unix", m.CreatedAtUnix);
  // Values are not judged here: ReceiveOffer runs validateManifest after decoding.
  return r.Finish();
}

}  // namespace norvex::files
