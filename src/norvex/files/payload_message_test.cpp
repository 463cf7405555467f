/*
 * Checks that DecodeFilePayloadChunk and the generic DecodeJSON agree on a table of chunk texts,
 * in the decoded record as well as in the error text. Both outcomes are turned into one string, so
 * a single comparison covers success and failure alike.
 */
#include "norvex/files/payload_message.h"

#include <gtest/gtest.h>

#include <string>

#include "norvex/base/format.h"
#include "norvex/base/json.h"

namespace norvex::files {
namespace {

// Flattens a result into a comparable string: the record's canonical JSON with the version
// appended, or the error text behind a prefix. The test builds its expected string in the same
// format, so the two have to change together.
std::string decoded(const Result<FilePayloadChunkMessage>& m) {
  if (!m) return "error: " + m.error().Text();
  return *CanonicalJSON(ToJSON(*m)) + Sprintf(" version=%d", m->Version);
}

// The chunk decoder reads every text as the generic decoder does, whether or not the text is
// in the form it reads in place.
TEST(FilePayloadChunk, DecodesAsTheGenericDecoder) {
  // The first three texts fit the in-place layout, including -0, negative numbers and empty
  // strings. The others leave it in one way each, such as a leading space, swapped keys, a capital
  // letter, an escape, a leading zero or a trailing byte. 4294967297 is 2^32 + 1, which would
  // become 1 if cut to 32 bits, and the repeated "index" makes the reader give up after it has
  // already stored numbers.
  const std::string texts[] = {
      R"({"version":1,"kind":"file_payload_chunk","transfer_id":"t1","offer_message_id":"o1","index":2,"offset":131072,"data":"aGVsbG8=","created_at_unix":1760000000})",
      R"({"version":1,"kind":"file_payload_chunk","transfer_id":"t1","index":0,"offset":0,"data":"","created_at_unix":0})",
      R"({"version":-0,"kind":"k","transfer_id":"","index":-5,"offset":-1,"data":"YQ==","created_at_unix":-7})",
      R"({ "version":1,"kind":"file_payload_chunk","transfer_id":"t1","index":0,"offset":0,"data":"YQ==","created_at_unix":1})",
      R"({"kind":"file_payload_chunk","version":1,"transfer_id":"t1","index":0,"offset":0,"data":"YQ==","created_at_unix":1})",
      R"({"Version":1,"kind":"file_payload_chunk","transfer_id":"t1","index":0,"offset":0,"data":"YQ==","created_at_unix":1})",
      R"({"version":1,"kind":"file\u005fpayload_chunk","transfer_id":"t\"1","index":0,"offset":0,"data":"YQ==","created_at_unix":1})",
      R"({"version":1.5,"kind":"file_payload_chunk","transfer_id":"t1","index":0,"offset":0,"data":"YQ==","created_at_unix":1})",
      R"({"version":1,"kind":"file_payload_chunk","transfer_id":"t1","index":01,"offset":0,"data":"YQ==","created_at_unix":1})",
      R"({"version":1,"kind":"file_payload_chunk","transfer_id":"t1","index":99999999999999999999,"offset":0,"data":"YQ==","created_at_unix":1})",
      R"({"version":4294967297,"kind":"file_payload_chunk","transfer_id":"t1","index":0,"offset":0,"data":"YQ==","created_at_unix":1})",
      R"({"version":1,"kind":"file_payload_chunk","transfer_id":"t1","index":0,"offset":0,"data":"YQ","created_at_unix":1})",
      R"({"version":1,"kind":"file_payload_chunk","transfer_id":"t1","index":0,"offset":0,"data":"Y-Q_","created_at_unix":1})",
      R"({"version":1,"kind":"file_payload_chunk","transfer_id":"t1","index":0,"offset":0,"data":null,"created_at_unix":1})",
      R"({"version":1,"kind":"file_payload_chunk","transfer_id":"t1","index":0,"offset":0,"data":"YQ==","created_at_unix":1}x)",
      R"({"version":1,"kind":"file_payload_chunk","transfer_id":"t1","index":0,"offset":0,"data":"YQ==","created_at_unix":1,"index":3})",
      R"({"version":1,"kind":"file_payload_chunk","transfer_id":"t1","index":0,"offset":0,"data":"YQ==")",
      "{\"version\":1,\"kind\":\"caf\xc3\xa9\",\"transfer_id\":\"t1\",\"index\":0,\"offset\":0,"
      "\"data\":\"YQ==\",\"created_at_unix\":1}",
  };
  for (const std::string& text : texts) {
    // Names the failing text in the output, as all of them run within one test.
    SCOPED_TRACE(text);
    // A fresh record for each text, so no field carries over from the one before.
    FilePayloadChunkMessage generic;
    auto r = DecodeJSON(text, generic);
    const std::string want =
        r ? *CanonicalJSON(ToJSON(generic)) + Sprintf(" version=%d", generic.Version)
          : "error: " + r.error().Text();
    // EXPECT rather than ASSERT lets the remaining texts run after a mismatch.
    EXPECT_EQ(decoded(DecodeFilePayloadChunk(text)), want);
  }
}

}  // namespace
}  // namespace norvex::files
