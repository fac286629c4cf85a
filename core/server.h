#pragma once
// The connection to the app: dialling it, the read loop that turns lines into action tasks, and
// the one writer through which every answer and pushed message reaches the socket.
//
// The connection is the core's lifeline: the read loop ends on the first line that is not an
// action, on the end of the stream or on a read failure, and the process then exits.
//
// Writing: any task or engine hook hands a whole serialised line to the writer and returns at
// once; the writer owns the socket's write side and writes queued lines in order, several per
// system call when they have piled up, so lines never interleave and nobody waits on the socket.
// Answers are always queued. Pushed messages (logs, latency results, new connections) are
// dropped and counted once more than kPushedBacklog bytes of them wait, so an app that stops
// reading costs bounded memory and never stalls the engine (core/channel.h).
// All functions are thread-safe.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/runtime.h"
#include "core/action.h"

namespace tessik::core {

// Dials `address` (a decimal number: TCP port on 127.0.0.1; anything else: a Unix-domain
// stream socket path), then reads actions until the channel ends. Fails only when the dial
// fails.
Status startServer(std::string_view address);

// The worker that owns the connection; the action tasks run there.
asio::any_io_executor ChannelExecutor();

// True once the connection is set.
bool Connected();

// Queues one line (without its line end). Nothing happens while no connection is set.
void send(std::string bytes);
// As `send`, and runs `then` on the channel's worker once the line was written (or the write
// failed).
void sendThen(std::string bytes, std::function<void()> then);
// A pushed message: {"id":"","method":"message","data":{"type":..,"data":..},"code":0}.
// `data` is a JSON text.
void sendMessage(MessageType type, std::string_view data);
// The same message with its data written in place: the line up to the data, with room for
// `dataSize` bytes of it and the rest of the line. The caller appends the JSON text of the data
// and hands the line to sendMessageLine, so a record of every connection is never copied.
std::string messageHead(MessageType type, size_t dataSize);
void sendMessageLine(std::string line);

// Sets the result's data and code 0 (success) or -1 (error) and sends it.
void success(ActionResult& result, std::string data);
// Sends a success answer the handler wrote whole: `line` starts with the result's Head and
// holds the data; the code is added here.
void successWritten(std::string line);
void error(ActionResult& result, std::string data);

// Pushed lines dropped so far because the app did not read them.
uint64_t DroppedMessages();

}  // namespace tessik::core
