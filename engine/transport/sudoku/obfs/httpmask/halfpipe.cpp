#include "transport/sudoku/obfs/httpmask/halfpipe.h"

#include "common/net/deadline/pipe.h"

namespace tessik::sudoku::httpmask {

// Two one-way pipes: closing one end of a pipe is shutting one direction, and the pipe already
// tells its reader end of stream when the writer closed and its writer the closed-pipe error
// when the reader did.
std::pair<std::unique_ptr<halfPipeConn>, std::unique_ptr<halfPipeConn>> newHalfPipe() {
  auto [aToBWriter, aToBReader] = deadline::Pipe();
  auto [bToAWriter, bToAReader] = deadline::Pipe();
  auto a = std::make_unique<halfPipeConn>(std::move(bToAReader), std::move(aToBWriter));
  auto b = std::make_unique<halfPipeConn>(std::move(aToBReader), std::move(bToAWriter));
  return {std::move(a), std::move(b)};
}

}  // namespace tessik::sudoku::httpmask
