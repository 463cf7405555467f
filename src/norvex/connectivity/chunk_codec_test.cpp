/*
 * Holds the hand-written chunk packet writer and reader against the general JSON path, which
 * serves as the reference. The writer must give generalLine's text byte for byte; the stream
 * decoder must give the packet or the error text that generalDecode gives, whichever way it takes
 * inside. A last test reads several packets from one PacketReader at different read sizes, so the
 * state carried from one packet to the next is exercised too. Nonces and ciphertexts are random,
 * so expectations come from the chunk built in the same test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "norvex/base/bytes.h"
#include "norvex/base/encoding.h"
#include "norvex/base/random.h"
#include "norvex/connectivity/codec.h"

namespace norvex::connectivity {
namespace {

// Nothing is encrypted here: size is only the number put in the packet and cipherBytes sets the
// length of the random ciphertext, so the two need not agree. That lets a case claim a negative
// size and still carry one byte of ciphertext.
protocol::FileTransferChunk sampleChunk(std::string id, int64_t index, int64_t offset, int size,
                                        size_t cipherBytes) {
  Bytes nonce(24), sealed(cipherBytes);
  FillRandom(nonce);
  FillRandom(sealed);
  return protocol::FileTransferChunk{.TransferID = std::move(id),
                                     .Index = index,
                                     .Offset = offset,
                                     .PlaintextSize = size,
                                     .Nonce = Base64URLEncode(nonce),
                                     .Ciphertext = Base64URLEncode(sealed)};
}

std::string generalLine(const protocol::FileTransferChunk& chunk) {
  protocol::FileTransferPacket p;
  p.Version = protocol::kFileTransferPacketVersion;
  p.Kind = std::string(protocol::kFilePacketKindChunk);
  p.Chunk = chunk;
  // The newline is added by hand because CanonicalJSON gives only the value, while
  // fileTransferChunkLine ends its text with one.
  return *CanonicalJSON(ToJSON(p)) + "\n";
}

// What the general reader makes of a packet's text: the packet or the error's text.
struct Outcome {
  bool ok = false;
  std::string error;
  std::string canonical;
};

Outcome generalDecode(const std::string& text) {
  protocol::FileTransferPacket p;
  auto r = DecodeJSON(text, p);
  if (!r) return {.ok = false, .error = r.error().Text(), .canonical = {}};
  // DecodeJSON does not judge the version, so the check and its text are repeated here to match
  // decodeFileTransferStreamPacket; the "version 2" case depends on it.
  if (p.Version != protocol::kFileTransferPacketVersion) {
    return {.ok = false, .error = "invalid file transfer packet version", .canonical = {}};
  }
  return {.ok = true, .error = {}, .canonical = *CanonicalJSON(ToJSON(p))};
}

Outcome streamDecode(const std::string& text) {
  // Reads of 7000 bytes cut the ciphertext of a full chunk many times, so the end of the value has
  // to be found across several reads.
  auto reader = PacketReader::OverText(text + "\n", 7000);
  auto p = decodeFileTransferStreamPacket(reader, 1 << 20);
  if (!p) {
    std::string e = p.error().Text();
    return {.ok = false, .error = e, .canonical = {}};
  }
  return {.ok = true, .error = {}, .canonical = *CanonicalJSON(ToJSON(*p))};
}

TEST(ChunkLine, IsTheGeneralWritersTextForAnyChunk) {
  // Covers the ends of each integer type, an empty id, and an id with a quote, a backslash, HTML
  // characters, a control byte, a two-byte character and a byte that is not UTF-8. The lowest
  // values are written as a subtraction because C++ has no negative literals: 9223372036854775808
  // alone does not fit int64_t.
  const protocol::FileTransferChunk cases[] = {
      sampleChunk("t1", 0, 0, 65536, 65552),
      sampleChunk("3f2a-transfer", 16383, int64_t{16383} * 65536, 1, 17),
      sampleChunk("", 0, 0, 0, 16),
      sampleChunk("quote\" back\\slash <&> \x01 \xc3\xa9 \xff", -1, -9223372036854775807 - 1,
                  -2147483647 - 1, 1),
      sampleChunk("t", 9223372036854775807, 9223372036854775807, 2147483647, 3),
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fileTransferChunkLine(c), generalLine(c)) << c.TransferID;
  }
}

// The canonical text takes the short way and gives what the general reader gives; every other
// text, good or bad, is judged by the general reader with its own texts.
TEST(ChunkLine, ReadsBackAsTheGeneralReaderReadsIt) {
  const auto chunk = sampleChunk("t1", 3, 196608, 65536, 65552);
  // The newline is cut off because parseCanonicalFileTransferChunk takes the packet's text alone
  // and refuses anything after the last brace.
  const std::string canonical = generalLine(chunk).substr(0, generalLine(chunk).size() - 1);
  auto parsed = parseCanonicalFileTransferChunk(canonical);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->TransferID, "t1");
  EXPECT_EQ(parsed->Index, 3);
  EXPECT_EQ(parsed->Offset, 196608);
  EXPECT_EQ(parsed->PlaintextSize, 65536);
  EXPECT_EQ(parsed->Nonce, chunk.Nonce);
  EXPECT_EQ(parsed->Ciphertext, chunk.Ciphertext);

  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string s = canonical;
    const size_t at = s.find(from);
    // A pattern that is not found would leave the canonical text unchanged and the case would test
    // nothing new, so that counts as a failure.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  };
  const std::string cipherStart = R"("ciphertext":")";
  struct Case {
    std::string name;
    std::string text;
    // Whether parseCanonicalFileTransferChunk must accept the text itself; false says only that it
    // declines, not that the packet is bad. "Nineteen digits" is a valid int64_t, for example, but
    // is left to the general reader.
    bool short_way;
  } cases[] = {
      {"canonical", canonical, true},
      {"negative zero", replaced(R"("index":3)", R"("index":-0)"), true},
      {"white space", replaced(R"(,"index")", R"(, "index")"), false},
      {"members reordered",
       replaced(R"("index":3,"offset":196608)", R"("offset":196608,"index":3)"), false},
      {"key in other case", replaced(R"("index")", R"("Index")"), false},
      {"repeated member", replaced(R"("index":3)", R"("index":9,"index":3)"), false},
      {"escaped id", replaced(R"("t1")", R"("t\u0031")"), false},
      {"non-ASCII id", replaced(R"("t1")", "\"t\xc3\xa9\""), false},
      {"invalid UTF-8 id", replaced(R"("t1")", "\"t\xff\""), false},
      {"control byte in ciphertext", replaced(cipherStart, cipherStart + "\x01"), false},
      {"byte 0x7f in ciphertext", replaced(cipherStart, cipherStart + "\x7f"), false},
      {"leading zero", replaced(R"("index":3)", R"("index":03)"), false},
      {"fraction", replaced(R"("index":3)", R"("index":3.0)"), false},
      {"exponent", replaced(R"("index":3)", R"("index":3e0)"), false},
      {"nineteen digits", replaced(R"("offset":196608)", R"("offset":1000000000000000000)"), false},
      {"over int64", replaced(R"("offset":196608)", R"("offset":9223372036854775808)"), false},
      {"size over int", replaced(R"("plaintext_size":65536)", R"("plaintext_size":2147483648)"),
       false},
      {"index as string", replaced(R"("index":3)", R"("index":"3")"), false},
      {"version 2", replaced(R"("version":1)", R"("version":2)"), false},
      {"unknown member", replaced(R"("nonce")", R"("extra":1,"nonce")"), false},
      {"unterminated", canonical.substr(0, canonical.size() - 1), false},
  };
  for (const auto& c : cases) {
    // The way taken is checked apart from the result, since a parser that declined everything
    // would still pass the comparisons below.
    EXPECT_EQ(parseCanonicalFileTransferChunk(c.text).has_value(), c.short_way) << c.name;
    const Outcome want = generalDecode(c.text);
    const Outcome got = streamDecode(c.text);
    EXPECT_EQ(got.ok, want.ok) << c.name;
    // The one case where the texts differ by design: the stream decoder turns the JSON reader's
    // "unexpected end of JSON input" into its own "unexpected EOF".
    if (c.name == "unterminated") {
      EXPECT_EQ(got.error, "unexpected EOF") << c.name;
      continue;
    }
    EXPECT_EQ(got.error, want.error) << c.name;
    EXPECT_EQ(got.canonical, want.canonical) << c.name;
  }
}

// Two chunk packets and a completion on one stream, cut into reads that split strings, escapes
// and the newline between packets: each packet is read whole and nothing of the next is lost.
TEST(ChunkLine, PacketsFollowingEachOtherAreReadOneByOne) {
  const auto first = sampleChunk("t1", 0, 0, 65536, 65552);
  // The quote in the id is written with a backslash, which the short parser declines, so this
  // packet goes through the general reader between a chunk that takes the short way and a
  // completion.
  auto second = sampleChunk("t\"1", 1, 65536, 100, 116);
  std::string text = fileTransferChunkLine(first) + fileTransferChunkLine(second) +
                     *CanonicalJSON(ToJSON(fileTransferCompletePacket("t1", 65636, "ab", ""))) +
                     "\n";
  for (size_t readSize : {size_t{1}, size_t{5}, size_t{4096}, size_t{65536}}) {
    auto reader = PacketReader::OverText(text, readSize);
    // The bound, 196608 bytes, is a fresh budget for each call and not a total for the stream. All
    // three calls must share the reader, which remembers that the newline after the last value is
    // still to be skipped.
    auto a = decodeFileTransferStreamPacket(reader, 2 * 65536 + 65536);
    ASSERT_TRUE(a) << a.error().Text();
    ASSERT_TRUE(a->Chunk);
    EXPECT_EQ(a->Chunk->Ciphertext, first.Ciphertext);
    auto b = decodeFileTransferStreamPacket(reader, 2 * 65536 + 65536);
    ASSERT_TRUE(b) << b.error().Text();
    ASSERT_TRUE(b->Chunk);
    EXPECT_EQ(b->Chunk->TransferID, "t\"1");
    EXPECT_EQ(b->Chunk->Ciphertext, second.Ciphertext);
    auto c = decodeFileTransferStreamPacket(reader, 2 * 65536 + 65536);
    ASSERT_TRUE(c) << c.error().Text();
    ASSERT_TRUE(c->Complete);
    // 65636 is the two plaintext sizes together, 65536 + 100.
    EXPECT_EQ(c->Complete->FileSize, 65636);
  }
}

}  // namespace
}  // namespace norvex::connectivity
