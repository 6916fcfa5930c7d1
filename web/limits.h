#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ratio>

// Limits of the HTTP and WebSocket server, chosen on purpose. Each one bounds what a single peer can make
// the server hold in memory or wait for.
namespace nuvesta::distributed::web::limits {

// Binary stream frames carry camera images in their body, so a request body may be large; 64 MiB leaves
// room for an uncompressed high-resolution frame while still refusing a runaway upload. A larger body is
// answered 413 and the connection is closed.
inline constexpr std::size_t kMaxRequestBodyBytes = 64 * 1024 * 1024;

// The request line and all header fields together. Our peers send a handful of short headers; 64 KiB is
// generous for browsers and tools and small against the body limit. A larger header block is answered 431.
inline constexpr std::size_t kMaxRequestHeaderBytes = 64 * 1024;

// A received WebSocket message may carry the same frames as an HTTP body, so the same limit applies. A
// larger message fails the connection (close code 1009).
inline constexpr std::size_t kMaxWebSocketMessageBytes = kMaxRequestBodyBytes;

// The outbound queue of one WebSocket connection is bounded both ways: by bytes, so that images cannot pile
// up, and by messages, so that a flood of small pose frames cannot either. A send that would pass either
// bound throws. One message larger than the byte bound is still accepted when the queue is empty, so any
// single message up to the message limit can always be sent to a peer that keeps up.
inline constexpr std::size_t kMaxQueuedSendBytes = 32 * 1024 * 1024;
inline constexpr std::size_t kMaxQueuedSendMessages = 4096;

// A WebSocket connection reads ahead of its controller by at most this many received messages, and goes on
// reading only while the unhandled ones hold fewer bytes than this (so one message of any allowed size is still
// read). A fast sender is not held to one message per handler round trip, and one that outpaces the handlers
// still meets TCP back-pressure with a bounded backlog.
inline constexpr std::size_t kMaxUnhandledWebSocketMessages = 64;
inline constexpr std::size_t kMaxUnhandledWebSocketBytes = 1024 * 1024;

// Time for a WebSocket opening handshake, and for a closing one: from the shutdown request until the peer
// has answered the close frame, queued messages included. After it the TCP connection is dropped.
inline constexpr std::chrono::seconds kWebSocketHandshakeTimeout{5};

// How long a stopping server waits for all the closing handshakes it started: a peer that does not read would
// otherwise hold up the stop for the whole handshake time. The connections still open then are dropped.
inline constexpr std::chrono::milliseconds kStopClosingHandshakeWait{1000};

// A WebSocket sends at most once per this interval: messages that come faster leave together, one system call for
// several, which keeps a busy server's network thread free. Messages that come further apart (a 1,000 Hz pose)
// leave one by one, as each comes.
inline constexpr std::chrono::microseconds kWebSocketMinSendInterval{500};
// While the server's WebSockets send more than this many messages a second together, the interval stretches in
// proportion, up to kWebSocketMaxSendInterval: each write to a reader on loopback also runs the reader's side of TCP
// and wakes it, and one write per socket every 0.5 ms, to 64 readers of a fast stream, is more than one network
// thread can make. Gathering longer then costs each message at most 2 ms; below this rate nothing changes.
inline constexpr double kWebSocketMessagesPerSecondAtMinSendInterval = 50'000.0;
inline constexpr std::chrono::microseconds kWebSocketMaxSendInterval{2000};
// The sending rate that sets the interval is taken over windows of this length.
inline constexpr std::chrono::milliseconds kWebSocketSendRateWindow{100};
// The network thread serves every connection, so no one turn of it may run long. Work that comes in crowds (the
// writes of one envelope to each of thousands of readers, the reads of many large bodies or floods, accepts, the
// closes of sockets whose time ran out together) runs a share per turn: at most this long, and at most
// kNetworkStepsPerTurn steps (a reader's write, say), at least one; the rest waits for later turns, behind whatever
// else came meanwhile. A write of 64 KiB to a socket's kernel buffer took 0.3 to 0.9 ms on a loaded machine, so
// a bound by count alone let one turn of 64 writes run 58 ms.
inline constexpr std::chrono::microseconds kNetworkTurnSlice{2000};
inline constexpr std::size_t kNetworkStepsPerTurn = 64;
// The most bytes that one read takes from a WebSocket: a larger message, or a flood that is read to be dropped, is read
// a piece per turn (the pieces after a message's first in turns of their own, as those of a request body), so that one
// peer that keeps sending does not hold the network thread for a copy of megabytes.
inline constexpr std::size_t kMaxBytesPerRead = 64 * 1024;
// The most WebSocket upgrades that one turn of the network thread starts (within kNetworkTurnSlice too); those of a
// crowd of clients connecting together wait for later turns, so that a request that came after them is answered in
// between.
inline constexpr std::size_t kUpgradesPerTurn = 32;
// A delayed send is due at the next multiple of this step of the clock, so that the sockets of one busy stream,
// which sent a few microseconds apart, wake together: one timer and one wake of the network thread for them all.
using WebSocketSendStep = std::chrono::duration<std::int64_t, std::ratio<1, 4000>>;  // 250 µs

// The kernel's send buffer of every connection, stream and state sockets included. Left to itself the kernel grows
// each socket's buffer up to 4 MiB (tcp_wmem), and a reader that stops reading keeps that much of the kernel's
// memory, outside every budget of the server's: 2,000 such readers held 1.5 GiB, past the machine's TCP memory
// pressure threshold. Linux doubles the size given for its own bookkeeping, so a reader holds at most 512 KiB of the kernel's
// memory. The size is the smallest that kept a reader on a LAN whole (scripts/lan_send_buffer.sh: 1 Gbit/s, 1 ms
// round trip): the head pose at 90 Hz and 1.2 MB camera images at 60 Hz both arrived whole from 256 KiB up, where
// with 128 KiB the reader got 69 of 311 images and with 64 KiB 36 of 352.
inline constexpr std::size_t kSocketSendBufferBytes = 256 * 1024;

// A WebSocket peer that sends nothing for half of this time is pinged; one that stays silent for all of it
// (no pong either) is considered dead and dropped.
inline constexpr std::chrono::seconds kWebSocketIdleTimeout{30};

// Reading one HTTP request (its header and body), including the idle time of a kept-alive connection
// before the next request begins, and writing one response.
inline constexpr std::chrono::seconds kHttpReadTimeout{60};
inline constexpr std::chrono::seconds kHttpWriteTimeout{60};

// After a refused request (too large, malformed) the server stops sending and reads and discards what the
// client still sends for at most this long, so that the client can read the refusal instead of a reset.
inline constexpr std::chrono::seconds kRefusalLingerTimeout{2};

// Bytes that all connections together may hold in requests and WebSocket messages being received (the read buffers'
// whole capacity), and in received ones until their handler is done. The largest message the programs carry is a camera image of a few MB, so this
// serves dozens of those at once and several of the largest allowed, while peers that start huge messages and
// never finish them cannot make the server hold more. A request body beyond it is refused with 503, a WebSocket
// message closes its connection with 1013 (try again later).
inline constexpr std::size_t kReceiveBudgetBytes = 256 * 1024 * 1024;

// What one connection may hold without drawing on the receive budget, and have queued to send without drawing on the
// send budget: health checks, state writes and pose frames are far smaller, so they are served even while large
// messages have used the budgets up. With every connection of one address at this, the address holds
// kMaxConnectionsPerAddress times it, 32 MiB.
inline constexpr std::size_t kUnbudgetedBytesPerConnection = 64 * 1024;

// Bytes that all WebSocket connections together may have queued to send, beyond each one's unbudgeted bytes. A reader
// that keeps up has at most a message or two queued (a few camera images of 5 MB to a few readers hold tens of MB);
// readers that fall behind each stop at kMaxQueuedSendBytes, and together at this. A message to a connection with
// an empty queue is always taken (and counted), so a reader that keeps up is served whatever the others hold; past the
// budget, a send to a connection with messages still queued throws as a full queue does.
inline constexpr std::size_t kSendBudgetBytes = 256 * 1024 * 1024;

// Blocks of this size and up (request bodies and states of several MB) come straight from the system and go back to
// it when freed. Without it the allocator keeps the memory of large requests, refused ones included, in its free
// lists for the life of the process: 40 refused 20 MB states left 390 MB held. Camera images (a few MB) stay below
// it, so their per-frame buffers are reused as before.
inline constexpr std::size_t kSystemBlockBytes = 8 * 1024 * 1024;

// Once a request or a WebSocket message has begun, it must be complete within this time, however slowly its
// bytes trickle in (the idle time-outs never fire while bytes arrive). A few MB take well under a second on a LAN;
// the largest allowed message needs about 18 Mbit/s. A late request is answered 408, a late message closes its
// WebSocket with 1008.
inline constexpr std::chrono::seconds kMessageCompletionTimeout{30};

// A new connection must have sent its first request's header within this time, and a request on a kept-alive
// connection its header within this time of its first byte: a real client sends a header in one go, so only a peer
// that holds connections open on purpose meets it. A late header is answered 408, a connection that sent nothing is
// closed.
inline constexpr std::chrono::seconds kHeaderCompletionTimeout{10};

// HTTP and WebSocket connections open at once. Every stream subscriber has a delivery thread of its own, and a
// tracking server has a few dozen readers, so this is far above any real use; it admits thousands of readers of one
// stream. Beyond it the longest idle HTTP connection (one waiting for its next request) is closed to make room, so a
// health check still gets in; when none is idle, the new connection is answered 503 and closed. At start the process
// raises its open-file limit toward this (see kDescriptorsKeptFree).
inline constexpr std::size_t kMaxConnections = 4096;

// Connections open at once from one client address: an eighth of kMaxConnections, so one address cannot take every
// slot and the others are still served at once. Past it, the address's own longest idle connection is closed to
// make room, else the new connection is answered 503.
inline constexpr std::size_t kMaxConnectionsPerAddress = 512;

// The connection limit stays this far below the process's descriptor limit, where that is lower: relays and
// attaches open sockets and event loops of their own, durable states open files, and a refused connection needs a
// descriptor for its answer.
inline constexpr std::size_t kDescriptorsKeptFree = 256;

// Once the open connections have fallen to half their highest number, and by at least this many, a crowd has left;
// kMemoryReleaseDelay later (the rest of the crowd leaving meanwhile) the memory that the allocator holds free goes
// back to the system. The allocator keeps what a crowd's connections freed, spread among the few blocks still in
// use, for the life of the process otherwise: 2,000 WebSocket readers left 37 MB behind, for good.
inline constexpr std::size_t kConnectionsGoneBeforeMemoryRelease = 64;
inline constexpr std::chrono::milliseconds kMemoryReleaseDelay{1000};

// Refused connections still being answered. Past this, further ones are closed at once without an answer, so that
// a flood of connections cannot use the descriptors up through its refusals.
inline constexpr std::size_t kMaxRefusingConnections = 64;

// The largest request body that a handler that never blocks handles on the network thread; a larger one (an image)
// goes to a handler thread, so that decoding it does not hold up the other connections.
inline constexpr std::size_t kMaxBodyBytesHandledOnNetworkThread = 64 * 1024;

// Handlers may block (waiting on another server, joining workers); the handler pool grows a thread whenever
// every thread is busy, up to this many, so one blocked handler never holds up another request.
inline constexpr std::size_t kMaxHandlerThreads = 64;

// The first handler threads start as soon as a task finds every thread busy; past this many, a thread starts only
// once a task has waited kHandlerWaitBeforeNewThread for one. A crowd of WebSocket clients arriving together posts
// hundreds of short tasks at once, which a few threads get through in milliseconds; a thread for each would stay,
// with its share of the allocator's memory, long after the crowd has gone. A handler that blocks holds up the
// requests behind it by this wait at most.
inline constexpr std::size_t kHandlerThreadsAtOnce = 8;
inline constexpr std::chrono::milliseconds kHandlerWaitBeforeNewThread{10};

// Work that waits on other servers (a sink connection change may wait a whole attach time-out on a peer that
// never answers) runs on a pool of its own, apart from the handlers that serve health, state and streams, so
// that no peer can make them wait. A handful of threads serve the few sinks a person rewires by hand; a change
// that finds all of them busy is refused at once (503) instead of queued.
inline constexpr std::size_t kMaxRemoteWorkThreads = 8;

// Bytes that all WebSocket clients of a process together (subscriptions, relays, sink connections) may hold in
// messages being received, beyond each one's kUnbudgetedBytesPerConnection. A client receives the same messages a
// server does, so the same reasoning and size apply; past it the connection that would grow is closed with 1013. The
// message size limit (kMaxWebSocketMessageBytes, closed with 1009) and the completion time-out
// (kMessageCompletionTimeout, closed with 1008) are those of the server too.
inline constexpr std::size_t kClientReceiveBudgetBytes = kReceiveBudgetBytes;

}  // namespace nuvesta::distributed::web::limits
