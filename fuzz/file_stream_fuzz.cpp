#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "norvex/base/json.h"
#include "norvex/connectivity/codec.h"

// A download's packets read from one reader: the acceptance first, then chunk and completion
// packets until one fails; every packet that decodes writes and reads back to the same text, and
// a chunk's own writer and reader give what the general ones give.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto reader = norvex::connectivity::PacketReader::OverText(
      std::string(reinterpret_cast<const char*>(data), size), 7);
  if (!norvex::connectivity::decodeFileTransferAccept(reader, "t1")) return 0;
  for (int i = 0; i < 16; ++i) {
    auto packet = norvex::connectivity::decodeFileTransferStreamPacket(reader);
    if (!packet) return 0;
    auto text = norvex::CanonicalJSON(ToJSON(*packet));
    if (!text) std::abort();
    norvex::protocol::FileTransferPacket again;
    if (!norvex::DecodeJSON(*text, again)) std::abort();
    auto text2 = norvex::CanonicalJSON(ToJSON(again));
    if (!text2 || *text2 != *text) std::abort();
    const bool chunkOnly = packet->Kind == norvex::protocol::kFilePacketKindChunk &&
                           packet->Chunk && !packet->Request && !packet->Accept &&
                           !packet->Complete;
    if (!chunkOnly) continue;
    // The chunk's own writer and reader agree with the general ones.
    if (norvex::connectivity::fileTransferChunkLine(*packet->Chunk) != *text + "\n") std::abort();
    auto quick = norvex::connectivity::parseCanonicalFileTransferChunk(*text);
    if (!quick) continue;
    auto quickText = norvex::CanonicalJSON(ToJSON(*quick));
    auto chunkText = norvex::CanonicalJSON(ToJSON(*packet->Chunk));
    if (!quickText || !chunkText || *quickText != *chunkText) std::abort();
  }
  return 0;
}
