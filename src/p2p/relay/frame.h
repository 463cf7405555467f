#pragma once

// Hop and stop messages on a stream: each preceded by its length as a varint. Reading takes
// exactly one message and not a byte more, since what follows a successful exchange is the
// relayed connection itself.

#include <cstddef>

#include "norvex/base/bytes.h"
#include "norvex/base/context.h"
#include "norvex/base/duration.h"
#include "norvex/base/error.h"
#include "p2p/host/stream.h"
#include "p2p/relay/message.h"

namespace p2p::relay {

// The stream ended before a whole message came.
inline const norvex::Error ErrTruncatedMessage =
    norvex::NewError("relay: stream ended in a message");

norvex::Result<void> WriteMessage(const norvex::Context& ctx, host::Stream& s,
                                  norvex::ByteView msg);

// Sends a last message, then resets the stream once the remote has taken it: its end or its
// reset arrives, or linger passes. A reset straight after the write could drop the message
// unsent, and the remote would never learn why.
void SendAndReset(const norvex::Context& ctx, host::Stream& s, norvex::ByteView msg,
                  norvex::Duration linger = std::chrono::seconds(2));

// A length over max is ErrMessageTooLarge, before any of the body is read; a bad length prefix
// is ErrMalformedMessage; stream errors come as they are.
norvex::Result<norvex::Bytes> ReadMessage(const norvex::Context& ctx, host::Stream& s,
                                          size_t max = kMaxMessageSize);

}  // namespace p2p::relay
