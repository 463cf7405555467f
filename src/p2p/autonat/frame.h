#pragma once

// AutoNAT messages on a stream, each behind its length as a varint. A read takes exactly one
// message, so that what follows stays on the stream for the next read.

#include <cstddef>

#include "norvex/base/bytes.h"
#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "p2p/host/stream.h"

namespace p2p::autonat {

// The stream ended inside a message.
inline const norvex::Error ErrTruncatedMessage =
    norvex::NewError("autonat: stream ended in a message");
// The stream ended cleanly where a message should have started.
inline const norvex::Error ErrNoMessage = norvex::NewError("autonat: stream ended");

norvex::Result<void> WriteFrame(const norvex::Context& ctx, host::Stream& s, norvex::ByteView msg);
// A length over kMaxMessageSize is ErrMessageTooLarge before any of the body is read; a bad
// length prefix is ErrMalformedMessage; stream errors come as they are.
norvex::Result<norvex::Bytes> ReadFrame(const norvex::Context& ctx, host::Stream& s);

}  // namespace p2p::autonat
