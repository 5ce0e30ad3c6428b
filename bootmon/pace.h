#pragma once

namespace bootmon {

// How fast the queue goes to the board.
enum class Pace {
  Tick50ms,  // one string per 50 ms tick: the board's timing is the tick's
  Ready,     // the next string as soon as the port took the last and the flash is ready
};

}  // namespace bootmon
