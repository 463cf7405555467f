/*
 * Translates the file protocol's records to JSON and back, the packet being the outer record that
 * carries the others. Writers fill an ordered_json, which keeps insertion order, so the order of
 * the statements is the order of the members in the text. Readers chain their Read calls and take
 * the outcome of the whole chain from Finish. The keys are spelled once in each direction and have
 * to be changed in pairs.
 */
#include "norvex/protocol/file_transfer_packet.h"

#include "norvex/base/json.h"
#include "norvex/protocol/optional_member_internal.h"

namespace norvex::protocol {

using Json = nlohmann::ordered_json;

// All members are written, also at zero: a download from the start carries a requested_offset of
// 0.
Json ToJSON(const FileTransferRequest& r) {
  Json j = Json::object();
  j["version"] = r.Version;
  j["transfer_id"] = r.TransferID;
  j["requester_fingerprint"] = r.RequesterFingerprint;
  j["requested_offset"] = r.RequestedOffset;
  j["requested_at_unix"] = r.RequestedAtUnix;
  j["proof_mac"] = r.ProofMAC;
  return j;
}

Result<void> FromJSON(const Json& j, FileTransferRequest& r) {
  JSONObjectReader reader(j, "protocol.FileTransferRequest");
  reader.Read("version", r.Version)
      .Read("transfer_id", r.TransferID)
      .Read("requester_fingerprint", r.RequesterFingerprint)
      .Read("requested_offset", r.RequestedOffset)
      .Read("requested_at_unix", r.RequestedAtUnix)
      .Read("proof_mac", r.ProofMAC);
  return reader.Finish();
}

// The record has no separate mark for an unset size: a file_size of 0 and one never set are the
// same value here.
Json ToJSON(const FileTransferAccept& a) {
  Json j = Json::object();
  j["transfer_id"] = a.TransferID;
  j["status"] = a.Status;
  SetOptional(j, "file_name", a.FileName);
  SetOptional(j, "file_size", a.FileSize);
  SetOptional(j, "chunk_size", a.ChunkSize);
  SetOptional(j, "error", a.Error);
  return j;
}

Result<void> FromJSON(const Json& j, FileTransferAccept& a) {
  JSONObjectReader r(j, "protocol.FileTransferAccept");
  r.Read("transfer_id", a.TransferID)
      .Read("status", a.Status)
      .Read("file_name", a.FileName)
      .Read("file_size", a.FileSize)
      .Read("chunk_size", a.ChunkSize)
      .Read("error", a.Error);
  return r.Finish();
}

// Nonce and ciphertext go out as the texts they are held as; no base64 work happens here.
Json ToJSON(const FileTransferChunk& c) {
  Json j = Json::object();
  j["transfer_id"] = c.TransferID;
  j["index"] = c.Index;
  j["offset"] = c.Offset;
  j["plaintext_size"] = c.PlaintextSize;
  j["nonce"] = c.Nonce;
  j["ciphertext"] = c.Ciphertext;
  return j;
}

// The numbers are taken as they come; nothing here relates index, offset and plaintext size to one
// another.
Result<void> FromJSON(const Json& j, FileTransferChunk& c) {
  JSONObjectReader r(j, "protocol.FileTransferChunk");
  r.Read("transfer_id", c.TransferID)
      .Read("index", c.Index)
      .Read("offset", c.Offset)
      .Read("plaintext_size", c.PlaintextSize)
      .Read("nonce", c.Nonce)
      .Read("ciphertext", c.Ciphertext);
  return r.Finish();
}

// Unlike in the accept record, file_size is written unconditionally, so an empty file is reported
// with an explicit 0.
Json ToJSON(const FileTransferComplete& c) {
  Json j = Json::object();
  j["transfer_id"] = c.TransferID;
  j["file_size"] = c.FileSize;
  j["sha256_hex"] = c.SHA256Hex;
  SetOptional(j, "error", c.Error);
  return j;
}

Result<void> FromJSON(const Json& j, FileTransferComplete& c) {
  JSONObjectReader r(j, "protocol.FileTransferComplete");
  r.Read("transfer_id", c.TransferID)
      .Read("file_size", c.FileSize)
      .Read("sha256_hex", c.SHA256Hex)
      .Read("error", c.Error);
  return r.Finish();
}

// Writes whichever records are set and does not look at Kind. The code that builds a packet has to
// set the one record that its kind names.
Json ToJSON(const FileTransferPacket& p) {
  Json j = Json::object();
  j["version"] = p.Version;
  j["kind"] = p.Kind;
  if (p.Request) j["request"] = ToJSON(*p.Request);
  if (p.Accept) j["accept"] = ToJSON(*p.Accept);
  if (p.Chunk) j["chunk"] = ToJSON(*p.Chunk);
  if (p.Complete) j["complete"] = ToJSON(*p.Complete);
  return j;
}

Result<void> FromJSON(const Json& j, FileTransferPacket& p) {
  // The nested records are first read as raw JSON, because their targets are optionals that should
  // be filled only for a member that is present.
  Json request, accept, chunk, complete;
  JSONObjectReader r(j, "protocol.FileTransferPacket");
  r.Read("version", p.Version)
      .Read("kind", p.Kind)
      .Read("request", request)
      .Read("accept", accept)
      .Read("chunk", chunk)
      .Read("complete", complete);
  // The outer object has to be read without error before a nested record is decoded. After that
  // the first failure ends the function, so a bad accept leaves p.Chunk and p.Complete untouched.
  // Kind is not compared with the records found.
  if (auto done = r.Finish(); !done) return done;
  if (auto d = DecodeOptionalMember(request, p.Request); !d) return d;
  if (auto d = DecodeOptionalMember(accept, p.Accept); !d) return d;
  if (auto d = DecodeOptionalMember(chunk, p.Chunk); !d) return d;
  return DecodeOptionalMember(complete, p.Complete);
}

}  // namespace norvex::protocol
